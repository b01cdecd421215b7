/*
 * Turns a configured stdio MCP command into a launch description and then into a child with its
 * transport. The launch is built in a fixed order: the working folder is checked, the command is
 * resolved against it, the environment is collected, and last the node folder is moved to the
 * front of that environment's PATH. Spawning is a separate step on the finished launch. No state
 * is kept between calls, but results depend on the process environment and the file system.
 */
#include "mcp_process/stdio_child.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "tellan/base/text.hpp"

extern char** environ;

namespace tellan::mcp_process {
namespace {

constexpr std::string_view kRuntimeMissing = "MCP_RUNTIME_MISSING";
constexpr std::string_view kChildVariables[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "TZ", "TMPDIR",
                                                "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"};

std::unexpected<CommandError> missing(std::string_view message) {
    return fail(std::string(kRuntimeMissing), std::string(message));
}

bool regular_file(const fs::path& p) {
    // The error_code overload reports an absent or unreadable path as false instead of throwing.
    // Links are followed, so a dangling link is false too.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string lowered_name(const fs::path& command) {
    std::string name = command.filename().string();
    // A name that is not valid UTF-8 becomes empty, which matches neither node nor npm, so such a
    // command is passed on as configured.
    if (!text::valid_utf8(name)) return {};
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

bool npm_name(std::string_view n) { return n == "npm" || n == "npx" || n == "npm.cmd" || n == "npx.cmd"; }

std::vector<std::string> split_path(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto colon = value.find(':', start);
        auto entry = value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        // Empty entries are dropped: "/a::/b:" gives "/a" and "/b", and an empty value gives no
        // entries.
        if (!entry.empty()) out.emplace_back(entry);
        if (colon == std::string_view::npos) return out;
        start = colon + 1;
    }
}

// Paths compared component by component: a trailing separator makes no difference.
bool same_path(const fs::path& a, const fs::path& b) {
    auto strip = [](fs::path p) {
        p = p.lexically_normal();
        // Normalizing keeps a trailing separator, so "/opt/bin/" has an empty file name and its
        // parent path is "/opt/bin". The root is excluded and stays as it is.
        if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
        return p;
    };
    return strip(a) == strip(b);
}

bool bridge_variable(std::string_view name) {
    std::string_view bridge = "TELLAN_CODEX_BRIDGE_TOKEN";
    // The sizes must match first, since std::equal reads as many characters from the second range
    // as the first one has. Only the given name is raised to upper case, as the constant already
    // is.
    return name.size() == bridge.size() && std::equal(name.begin(), name.end(), bridge.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

Result<std::pair<fs::path, fs::path>> npm_script_locate(const fs::path& folder, std::string_view script,
                                                        bool agent_layout) {
    const std::string file = std::string(script) + "-cli.js";
    fs::path node = folder / "node";
    std::vector<fs::path> scripts;
    if (agent_layout) {
        scripts.push_back(folder / "npm" / "bin" / file);
    } else {
        scripts.push_back(folder / ".." / "lib" / "node_modules" / "npm" / "bin" / file);
        // Only /usr/bin gets this second candidate, and the lib layout wins when both scripts
        // exist.
        if (same_path(folder, "/usr/bin")) scripts.push_back(fs::path("/usr/share/nodejs/npm/bin") / file);
    }
    if (regular_file(node))
        for (const auto& s : scripts)
            if (regular_file(s)) return std::pair{node, s.lexically_normal()};
    return missing("MCP 所需的 Node/npm 运行环境不完整，请修复应用或选择完整的本机 Node 安装");
}

std::optional<std::pair<fs::path, fs::path>> path_node_search(std::string_view script) {
    const char* path = std::getenv("PATH");
    // This is the PATH of the running program, not the one later built for the child, so a PATH in
    // the connector's secret does not influence which installation is found.
    if (!path) return std::nullopt;
    // A folder with node but no npm script does not end the search: its error is discarded and the
    // next folder is tried.
    for (const auto& entry : split_path(path))
        if (auto found = npm_script_locate(entry, script, false)) return *found;
    return std::nullopt;
}

Result<ResolvedCommand> mcp_node_runtime_resolve(const std::string& command, const std::vector<std::string>& args,
                                                 const std::optional<fs::path>& agent_runtime_dir,
                                                 const fs::path& work_dir) {
    const fs::path cmd(command);
    // One path component means bare: "npx" is bare, "./npx" and "/opt/bin/npx" are not.
    const bool bare = std::distance(cmd.begin(), cmd.end()) == 1;
    const std::string name = lowered_name(cmd);
    ResolvedCommand out;
    if (bare && (name == "node" || name == "node.exe") && agent_runtime_dir) {
        fs::path node = *agent_runtime_dir / "node";
        if (!regular_file(node)) return missing("MCP 所需的配套 Node 运行环境缺失，请修复应用");
        out.command.argv = {node.string()};
        out.command.argv.insert(out.command.argv.end(), args.begin(), args.end());
        out.node_dir = *agent_runtime_dir;
        return out;
    }
    // Here the command goes through unchanged and node_dir stays empty, so PATH is not edited
    // later. Besides other programs this covers node named with a folder, and bare node without an
    // agent runtime.
    if (!npm_name(name)) {
        out.command.argv = {command};
        out.command.argv.insert(out.command.argv.end(), args.begin(), args.end());
        return out;
    }
    const std::string script = name.starts_with("npx") ? "npx" : "npm";
    std::pair<fs::path, fs::path> found;
    // With an agent runtime, its npm is the only candidate for a bare name. If it is incomplete
    // the error is returned, without falling back to PATH.
    if (bare && agent_runtime_dir) {
        auto located = npm_script_locate(*agent_runtime_dir, script, true);
        if (!located) return std::unexpected(located.error());
        found = *located;
    } else if (bare) {
        auto searched = path_node_search(script);
        if (!searched) return missing("未找到 MCP 所需的 Node/npm，请修复应用或选择完整的本机 Node 安装");
        found = *searched;
    } else {
        fs::path named = cmd.is_absolute() ? cmd : work_dir / cmd;
        if (!regular_file(named)) return missing("所选 npm/npx 启动文件不存在，请检查本机 Node 安装");
        if (!named.has_parent_path()) return missing("所选 Node 安装路径无效");
        // The folder is taken from the path as written, not from a link's target: for
        // install/bin/npx linking into lib, node is looked for in install/bin.
        auto located = npm_script_locate(named.parent_path(), script, false);
        if (!located) return std::unexpected(located.error());
        found = *located;
    }
    out.command.argv = {found.first.string(), found.second.string()};
    out.command.argv.insert(out.command.argv.end(), args.begin(), args.end());
    out.node_dir = found.first.parent_path();
    return out;
}

std::vector<std::pair<std::string, std::string>> mcp_child_environment(const records::McpServerSettings& settings,
                                                                      const records::ConnectorSecret& secret) {
    std::vector<std::pair<std::string, std::string>> env;
    // Each name is held once. A later source replaces the value in place, so the order of the
    // steps below is the precedence, and the secret wins over inherited values. Every source
    // passes through here, which is what keeps the bridge variable out.
    auto set = [&](const std::string& name, std::string value) {
        if (bridge_variable(name)) return;
        auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
        if (it != env.end()) it->second = std::move(value);
        else env.emplace_back(name, std::move(value));
    };
    auto copy = [&](const std::string& name) {
        if (auto v = process::passed_on(name)) set(name, std::move(*v));
    };
    for (auto name : kChildVariables) copy(std::string(name));
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos && entry.starts_with("LC_")) set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& name : settings.envVars) copy(name);
    for (const auto& [name, value] : secret.env) set(name, value);
    return env;
}

Result<void> mcp_stdio_command_resolve(process::Launch& command, const std::optional<fs::path>& node_dir) {
    if (!node_dir) return {};
    auto it = std::find_if(command.env.begin(), command.env.end(), [](const auto& e) { return e.first == "PATH"; });
    std::vector<std::string> entries{node_dir->string()};
    if (it != command.env.end())
        for (auto& entry : split_path(it->second))
            if (!same_path(entry, *node_dir)) entries.push_back(std::move(entry));
    std::string joined;
    // Only the node folder can contain a colon, as the other entries came from splitting at
    // colons. On failure the environment has not been touched yet.
    for (const auto& e : entries) {
        // A folder whose name holds the separator cannot be written into PATH.
        if (e.find(':') != std::string::npos)
            return fail("MCP_RUNTIME_PATH_INVALID", "MCP 的 PATH 配置无效，请检查本机启动环境");
        if (!joined.empty()) joined.push_back(':');
        joined += e;
    }
    if (it != command.env.end()) it->second = std::move(joined);
    else command.env.emplace_back("PATH", std::move(joined));
    return {};
}

std::expected<std::unique_ptr<mcp::Transport>, std::string> mcp_child_spawn(process::Launch command) {
    command.in = process::Stream::Pipe;
    command.out = process::Stream::Pipe;
    command.err = process::Stream::Null;
    command.err_fd = -1;
    command.die_with_owner = true;
    command.keep_env.clear();
    auto child = process::Child::start(command);
    if (!child) return std::unexpected(child.error());
    return mcp::stdio_transport(std::move(*child));
}

Result<process::Launch> mcp_stdio_launch(const std::string& command, const std::vector<std::string>& args,
                                         const records::McpServerSettings& settings,
                                         const records::ConnectorSecret& secret,
                                         const std::optional<fs::path>& agent_runtime_dir, const fs::path& base_dir) {
    fs::path work = settings.cwd ? base_dir / fs::path(*settings.cwd) : base_dir;
    std::error_code ec;
    // Checked before resolving, because a relative npm or npx path is looked up from this folder.
    // An error during the check also counts as missing.
    if (!fs::is_directory(work, ec)) return fail("MCP_WORKDIR_MISSING", "MCP 工作目录不存在，请检查插件配置");
    auto resolved = mcp_node_runtime_resolve(command, args, agent_runtime_dir, work);
    if (!resolved) return std::unexpected(resolved.error());
    process::Launch launch = std::move(resolved->command);
    launch.directory = work;
    // Must come before the PATH step, which edits the entry collected here. In the other order the
    // node folder would be overwritten.
    launch.env = mcp_child_environment(settings, secret);
    if (auto ok = mcp_stdio_command_resolve(launch, resolved->node_dir); !ok) return std::unexpected(ok.error());
    return launch;
}

}  // namespace tellan::mcp_process
