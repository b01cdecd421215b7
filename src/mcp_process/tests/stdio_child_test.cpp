#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "mcp_peers.hpp"
#include "mcp_process/stdio_child.hpp"
#include "tellan/base/json/reader.hpp"

#ifndef TELLAN_MCP_PEERS
#error "the tests need the folder of the MCP peers"
#endif

namespace tellan::mcp_process {
namespace {

using namespace std::chrono_literals;

// A folder tree under the system's temporary folder that lives as long as the object. The random
// suffix keeps runs apart, and paths handed out must not be used after destruction.
class Tree {
public:
    Tree() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("mcp-process-" + std::to_string(rd()));
        fs::create_directories(root_);
    }
    // Links are removed themselves and not followed, so a link's target is touched only if it lies
    // in the tree.
    ~Tree() { fs::remove_all(root_); }
    fs::path file(const std::string& rel) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete when its path is returned.
        std::ofstream(p) << "x";
        return p;
    }
    fs::path link(const std::string& rel, const std::string& target) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // The target is stored as given and is read relative to the link's own folder. It need not
        // exist, which is how the dangling case is made.
        fs::create_symlink(target, p);
        return p;
    }
    fs::path dir(const std::string& rel) {
        fs::create_directories(root_ / rel);
        return root_ / rel;
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// Sets PATH for one scope, or removes it when the value is absent. The old text is copied into a
// string first, because setenv may invalidate the pointer from getenv.
struct PathGuard {
    std::optional<std::string> saved;
    explicit PathGuard(const std::optional<std::string>& value) {
        if (const char* p = std::getenv("PATH")) saved = p;
        if (value) ::setenv("PATH", value->c_str(), 1);
        else ::unsetenv("PATH");
    }
    ~PathGuard() {
        if (saved) ::setenv("PATH", saved->c_str(), 1);
    }
};

TEST(NodeRuntimeResolve, FindsNodeAndTheNpmScriptInEachLayout) {
    Tree t;
    // An agent runtime folder, a complete installation (node beside bin links, npm under
    // lib), an incomplete one, and an agent folder without the npm script.
    t.file("agent/node");
    t.file("agent/npm/bin/npx-cli.js");
    t.file("install/lib/node_modules/npm/bin/npm-cli.js");
    t.file("install/lib/node_modules/npm/bin/npx-cli.js");
    t.file("install/bin/node");
    t.link("install/bin/npx", "../lib/node_modules/npm/bin/npx-cli.js");
    t.link("install/dangling/npx", "../nowhere/npx-cli.js");
    t.file("half/bin/node");
    t.file("half/bin/npx");  // a file, but the installation around it lacks npm
    t.file("agent-no-npm/node");
    t.dir("work");
    const fs::path r = t.root();
    // The incomplete installation comes first, so a bare npm is found only if the search goes on
    // past a folder that has node without npm.
    const std::string install_path = (r / "half/bin").string() + ":" + (r / "install/bin").string();

    struct Case {
        std::string name;
        std::string command;
        std::optional<fs::path> agent;
        std::optional<std::string> path;
        std::vector<std::string> argv;  // empty: fails with `error`
        std::optional<fs::path> node_dir;
        std::string error;
    };
    const std::string incomplete = "MCP 所需的 Node/npm 运行环境不完整，请修复应用或选择完整的本机 Node 安装";
    // The relative case starts from r/work: "../install/bin/npx" gives the folder
    // r/work/../install/bin. The node path keeps that "..", while the script path is normalized to
    // r/install/lib/node_modules/npm/bin/npx-cli.js.
    const Case cases[] = {
        {"bare NPX.CMD with the agent runtime", "NPX.CMD", r / "agent", install_path,
         {(r / "agent/node").string(), (r / "agent/npm/bin/npx-cli.js").string(), "-y", "pkg"}, r / "agent", ""},
        {"bare npm found on the second PATH folder", "npm", std::nullopt, install_path,
         {(r / "install/bin/node").string(), (r / "install/lib/node_modules/npm/bin/npm-cli.js").string(), "-y", "pkg"},
         r / "install/bin", ""},
        {"agent runtime without the script: PATH is not searched", "npm", r / "agent", install_path, {}, {}, incomplete},
        {"bare npx without PATH", "npx", std::nullopt, std::nullopt, {}, {},
         "未找到 MCP 所需的 Node/npm，请修复应用或选择完整的本机 Node 安装"},
        {"bare node without agent runtime: as configured", "node", std::nullopt, install_path, {"node", "-y", "pkg"},
         std::nullopt, ""},
        {"node with a folder: as configured", (r / "install/bin/node").string(), r / "agent", install_path,
         {(r / "install/bin/node").string(), "-y", "pkg"}, std::nullopt, ""},
        {"bare node with the agent runtime", "node", r / "agent", install_path,
         {(r / "agent/node").string(), "-y", "pkg"}, r / "agent", ""},
        {"bare node, agent runtime without node", "node.exe", r / "work", install_path, {}, {},
         "MCP 所需的配套 Node 运行环境缺失，请修复应用"},
        {"npx named through a link, relative to the work folder", "../install/bin/npx", std::nullopt, std::nullopt,
         {(r / "work/../install/bin/node").string(), (r / "install/lib/node_modules/npm/bin/npx-cli.js").string(),
          "-y", "pkg"},
         r / "work/../install/bin", ""},
        {"a link that ends nowhere", (r / "install/dangling/npx").string(), std::nullopt, std::nullopt, {}, {},
         "所选 npm/npx 启动文件不存在，请检查本机 Node 安装"},
        {"npx named in an incomplete installation", (r / "half/bin/npx").string(), std::nullopt, std::nullopt, {}, {},
         incomplete},
        {"another program", "python3", r / "agent", install_path, {"python3", "-y", "pkg"}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Lives for one iteration, so each case starts from the original PATH, also after a
        // continue.
        PathGuard guard(c.path);
        // The same two arguments are used throughout, which shows that they follow the script, or
        // the program where there is no script.
        auto got = mcp_node_runtime_resolve(c.command, {"-y", "pkg"}, c.agent, r / "work");
        if (c.argv.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), CommandError("MCP_RUNTIME_MISSING", c.error)) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(got->command.argv, c.argv) << c.name;
        EXPECT_EQ(got->node_dir, c.node_dir) << c.name;
    }
}

TEST(StdioCommandResolve, PutsTheNodeFolderFirstAndOnce) {
    struct Case {
        std::optional<std::string> path;
        std::string node_dir;
        std::string expected;  // empty: PATH invalid
    };
    // The first case holds the node folder twice, once with a trailing separator, and both must
    // collapse into the one in front. The last has a colon in the node folder, which PATH cannot
    // express.
    const Case cases[] = {
        {"/opt/node/bin/:/usr/bin:/opt/node/bin", "/opt/node/bin", "/opt/node/bin:/usr/bin"},
        {std::nullopt, "/opt/node/bin", "/opt/node/bin"},
        {"/usr/bin", "/opt/node:odd", ""},
    };
    for (const auto& c : cases) {
        process::Launch l;
        // Without a path the environment stays empty, so the PATH entry has to be added rather
        // than replaced.
        if (c.path) l.env = {{"HOME", "/h"}, {"PATH", *c.path}};
        auto ok = mcp_stdio_command_resolve(l, fs::path(c.node_dir));
        if (c.expected.empty()) {
            ASSERT_FALSE(ok);
            EXPECT_EQ(ok.error(), CommandError("MCP_RUNTIME_PATH_INVALID", "MCP 的 PATH 配置无效，请检查本机启动环境"));
            continue;
        }
        ASSERT_TRUE(ok);
        auto it = std::find_if(l.env.begin(), l.env.end(), [](auto& e) { return e.first == "PATH"; });
        ASSERT_NE(it, l.env.end());
        EXPECT_EQ(it->second, c.expected);
    }
    // Without a node folder the call succeeds and leaves PATH as it was.
    process::Launch untouched;
    untouched.env = {{"PATH", "/usr/bin"}};
    ASSERT_TRUE(mcp_stdio_command_resolve(untouched, std::nullopt));
    EXPECT_EQ(untouched.env.front().second, "/usr/bin");
}

// Expects a result whose first content item is text; callers assert that the call succeeded before
// they use it.
std::string text_of(const json::Value& result) { return result.find("content")->as_array().at(0).find("text")->as_string(); }

// Processes whose environment carries the marker: the child and whatever it started.
std::vector<pid_t> marked(const std::string& marker) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        // Only folders of /proc with all-digit names are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // If the file cannot be opened, the text stays empty and the process does not match.
        std::ifstream env(e.path() / "environ", std::ios::binary);
        std::string all;
        try {
            all.assign(std::istreambuf_iterator<char>(env), {});
        } catch (const std::exception&) {
            continue;  // ended while it was read
        }
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself contain one, so the last is taken.
        // The state letter is two characters on: in "12 (node) Z 1" the parenthesis is at index 8
        // and Z at 10.
        auto paren = line.rfind(')');
        bool zombie = paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
        // A zombie has already ended and merely waits to be reaped, so it does not count as
        // running.
        if (!zombie && all.find(marker) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

TEST(StdioChild, NpxServerGetsOnlyTheAllowedEnvironmentAndItsGroupEndsWithTheConnection) {
    // The marker is put only into the secret and never into this process's environment, so the
    // test itself does not match when processes are searched for it.
    const std::string marker = "mark-" + std::to_string(std::random_device{}());
    ::setenv("TELLAN_CODEX_BRIDGE_TOKEN", "bridge-secret", 1);
    ::setenv("TELLAN_TEST_NAMED", "named-value", 1);
    ::setenv("TELLAN_TEST_UNNAMED", "unnamed-value", 1);
    records::McpServerSettings settings;
    // The second name is not set anywhere; it must be skipped without making the launch fail.
    settings.envVars = {"TELLAN_TEST_NAMED", "TELLAN_TEST_NOT_SET"};
    records::ConnectorSecret secret;
    // The lower-case spelling checks that the bridge variable is refused in any letter case, and
    // from the secret as well as from the environment.
    secret.env = {{"TELLAN_TEST_MARK", marker}, {"tellan_codex_bridge_token", "from-secret"}};

    // No agent runtime is given, so npx is found through PATH. The peers folder is the working
    // folder, and --no-install makes npx use what is installed there.
    auto launch = mcp_stdio_launch("npx", {"--no-install", "mcp-server-everything", "stdio"}, settings, secret,
                                   std::nullopt, mcp::testing::peers_dir());
    ASSERT_TRUE(launch) << launch.error();
    auto transport = mcp_child_spawn(*launch);
    ASSERT_TRUE(transport) << transport.error();
    auto client = mcp::Client::connect(std::move(*transport), {});
    ASSERT_TRUE(client) << client.error().message;

    // The tool answers with the server's own environment as JSON text, so this sees what arrived
    // after npx passed it on.
    auto env = (*client)->call_tool("get-env", json::Value(), 10s);
    ASSERT_TRUE(env);
    auto vars = json::parse(text_of(*env));
    ASSERT_TRUE(vars && vars->is_object());
    const std::vector<std::string> allowed{"PATH", "HOME", "USER", "LOGNAME", "LANG", "TZ", "TMPDIR",
                                           "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                           "TELLAN_TEST_NAMED", "TELLAN_TEST_MARK"};
    for (const auto& [name, value] : vars->as_object()) {
        // npm adds its own npm_* variables and its config for the script it runs.
        bool npm_own = name.starts_with("npm_") || name == "NODE" || name == "INIT_CWD" || name == "COLOR" ||
                       name == "EDITOR" || name == "PWD" || name == "NODE_OPTIONS" || name.starts_with("LC_");
        EXPECT_TRUE(npm_own || std::find(allowed.begin(), allowed.end(), name) != allowed.end()) << name;
    }
    EXPECT_EQ(vars->find("TELLAN_TEST_NAMED")->as_string(), "named-value");
    EXPECT_FALSE(vars->find("TELLAN_TEST_UNNAMED"));
    EXPECT_FALSE(vars->find("TELLAN_CODEX_BRIDGE_TOKEN"));
    EXPECT_FALSE(vars->find("tellan_codex_bridge_token"));
    EXPECT_TRUE(vars->find("PATH")->as_string().starts_with("/"));

    // Has to be taken before closing. It shows that the marker search finds the processes, without
    // which the empty result below would prove nothing.
    auto running = marked(marker);
    EXPECT_GE(running.size(), 2u);  // npx and the server it started
    (*client)->close();
    // Ending takes a moment, so the search is repeated up to 100 times with 10 ms pauses, about
    // one second plus the time of the scans.
    for (int i = 0; i < 100 && !marked(marker).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(marked(marker).empty());
    ::unsetenv("TELLAN_CODEX_BRIDGE_TOKEN");
}

TEST(StdioChild, FilesystemServerThroughNpxListsAFolder) {
    Tree t;
    t.file("shared/notes.txt");
    // The shared folder is passed as the server's argument and is the same folder the tool is
    // asked to list.
    auto launch = mcp_stdio_launch("npx", {"--no-install", "mcp-server-filesystem", (t.root() / "shared").string()}, {},
                                   {}, std::nullopt, mcp::testing::peers_dir());
    ASSERT_TRUE(launch) << launch.error();
    auto transport = mcp_child_spawn(*launch);
    ASSERT_TRUE(transport);
    auto client = mcp::Client::connect(std::move(*transport), {});
    ASSERT_TRUE(client) << client.error().message;
    auto listed = (*client)->call_tool("list_directory", json::object({{"path", (t.root() / "shared").string()}}), 20s);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_NE(text_of(*listed).find("notes.txt"), std::string::npos);
}

TEST(StdioChild, MissingWorkFolderAndUnstartableProgram) {
    records::McpServerSettings settings;
    settings.cwd = "no/such/folder";
    // A bare node without agent runtime would resolve as configured, so the folder is the only
    // thing that can fail here.
    auto launch = mcp_stdio_launch("node", {}, settings, {}, std::nullopt, fs::temp_directory_path());
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error(), CommandError("MCP_WORKDIR_MISSING", "MCP 工作目录不存在，请检查插件配置"));

    // Built by hand to skip resolution, so the failure comes from starting the program; its text
    // must name the path.
    process::Launch l;
    l.argv = {"/no/such/program"};
    auto spawned = mcp_child_spawn(l);
    ASSERT_FALSE(spawned);
    EXPECT_NE(spawned.error().find("/no/such/program"), std::string::npos);
}

}  // namespace
}  // namespace tellan::mcp_process
