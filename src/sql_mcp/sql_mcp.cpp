#include "sql_mcp/sql_mcp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <cstdlib>
#include <mutex>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/path_checks.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::sql_mcp {

namespace fsys = std::filesystem;

const std::string_view kDbhubToml =
    "[[sources]]\r\n"
    "id = \"default\"\r\n"
    "dsn = \"${TELLAN_DBHUB_DSN}\"\r\n"
    "connection_timeout = 15\r\n"
    "query_timeout = 20\r\n"
    "\r\n"
    "[[tools]]\r\n"
    "name = \"execute_sql\"\r\n"
    "source = \"default\"\r\n"
    "readonly = true\r\n"
    "max_rows = 500\r\n"
    "\r\n"
    "[[tools]]\r\n"
    "name = \"search_objects\"\r\n"
    "source = \"default\"\r\n";

namespace {

CommandError invalid(std::string message) { return {"INPUT_RUNTIME_INVALID", std::move(message)}; }

bool plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.front() == '.') return false;
    if (path.size() >= 2 && path[1] == ':') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// What a listed file looked like when it was hashed: cheap to compare before each start.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool operator==(const Stamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
Stamp stamp_of(const struct stat& st) { return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

// Reads a file whole through one descriptor, with the stamp of that descriptor.
std::optional<std::pair<std::string, Stamp>> read_stamped(const fsys::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[1 << 16];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return std::pair{std::move(bytes), stamp_of(st)};
}

struct VerifiedRuntime {
    fsys::path folder;
    std::map<std::string, Stamp> stamps;  // relative path to stamp
};
std::mutex verified_mutex;
std::optional<VerifiedRuntime> verified_runtime;
// The stamps of the last verification of each folder (the once-cell holds the first folder).
std::map<fsys::path, std::map<std::string, Stamp>> stamps_by_folder;

}  // namespace

Result<void> sql_mcp_runtime_verify(const fsys::path& folder, std::string_view manifest_sha256, std::string_view toml) {
    auto manifest = fs::read_file(folder / "manifest.json");
    auto config = fs::read_file(folder / "dbhub.toml");
    if (!manifest || sha256_hex(*manifest) != manifest_sha256 || !config || *config != toml)
        return std::unexpected(invalid("内置数据库 MCP 校验失败"));
    auto parsed = json::parse(*manifest);
    const json::Value* files = parsed && parsed->is_object() ? parsed->find("files") : nullptr;
    if (!files || !files->is_object()) return std::unexpected(invalid("数据库 MCP 清单无效"));
    std::error_code ec;
    const fsys::path root = fsys::canonical(folder, ec);
    if (ec) return std::unexpected(invalid("内置数据库 MCP 文件缺失"));
    std::map<std::string, Stamp> stamps;
    for (const auto& [path, digest] : files->as_object()) {  // keys in ascending byte order
        if (!plain_relative(path)) return std::unexpected(invalid("数据库 MCP 清单路径无效"));
        auto read = read_stamped(folder / path);
        if (!read) return std::unexpected(invalid("内置数据库 MCP 文件缺失"));
        // The runtime is its own folder: a listed file reached through a link out of it is refused.
        if (!fs::canonical_within(folder / path, root)) return std::unexpected(invalid("内置数据库 MCP 文件校验失败"));
        if (sha256_hex(read->first) != (digest.is_string() ? digest.as_string() : std::string()))
            return std::unexpected(invalid("内置数据库 MCP 文件校验失败"));
        stamps.emplace(path, read->second);
    }
    std::lock_guard lock(verified_mutex);
    stamps_by_folder[folder] = std::move(stamps);
    return {};
}

Result<fsys::path> sql_mcp_runtime_prepare(const std::vector<fsys::path>& candidates, std::string_view manifest_sha256) {
    {
        std::lock_guard lock(verified_mutex);
        if (verified_runtime) return verified_runtime->folder;
    }
    auto folder = std::ranges::find_if(candidates, [](const fsys::path& c) {
        std::error_code ec;
        return fsys::is_regular_file(c / "manifest.json", ec);
    });
    if (folder == candidates.end()) return fail("INPUT_RUNTIME_MISSING", "内置数据库 MCP 缺失，请准备运行环境或修复应用");
    if (auto ok = sql_mcp_runtime_verify(*folder, manifest_sha256); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(verified_mutex);
    if (!verified_runtime) verified_runtime = VerifiedRuntime{*folder, stamps_by_folder[*folder]};
    return verified_runtime->folder;
}

Result<void> sql_mcp_runtime_recheck(const fsys::path& folder) {
    std::map<std::string, Stamp> stamps;
    {
        std::lock_guard lock(verified_mutex);
        auto it = stamps_by_folder.find(folder);
        if (it == stamps_by_folder.end()) return {};
        stamps = it->second;
    }
    for (const auto& [path, stamp] : stamps) {
        struct stat st {};
        if (::stat((folder / path).c_str(), &st) != 0) return std::unexpected(invalid("内置数据库 MCP 文件缺失"));
        if (!(stamp_of(st) == stamp)) return std::unexpected(invalid("内置数据库 MCP 文件校验失败"));
    }
    return {};
}

Result<SqlMcpSession> sql_mcp_run(SqlMcpLaunch launch, std::shared_ptr<void> held) {
    auto wipe_dsn = [&] { std::fill(launch.dsn.begin(), launch.dsn.end(), '\0'); };
    if (auto same = sql_mcp_runtime_recheck(launch.runtime_dir); !same) {
        wipe_dsn();
        return std::unexpected(same.error());
    }
    // Node runs from the descriptor that was compared with its verified stamp.
    int node_fd = ::open(launch.node.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat node_stat {};
    if (node_fd < 0 || ::fstat(node_fd, &node_stat) != 0) {
        if (node_fd >= 0) ::close(node_fd);
        wipe_dsn();
        return fail("INPUT_RUNTIME_MISSING", "内置 Node 运行环境缺失");
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } node_closer{node_fd};
    {
        std::lock_guard lock(verified_mutex);
        auto folder = stamps_by_folder.find(launch.runtime_dir);
        std::error_code ec;
        auto rel = fsys::relative(launch.node, launch.runtime_dir, ec).generic_string();
        if (folder != stamps_by_folder.end() && folder->second.contains(rel) && !(folder->second.at(rel) == stamp_of(node_stat))) {
            wipe_dsn();
            return std::unexpected(invalid("内置数据库 MCP 文件校验失败"));
        }
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("INPUT_RUNTIME_MISSING", "无法启动内置数据库 MCP");
    process::Launch command;
    command.argv = {launch.node.string(), (launch.runtime_dir / kDbhubEntry).string(), "--transport=stdio",
                    "--config=" + (launch.runtime_dir / "dbhub.toml").string()};
    command.directory = launch.runtime_dir;
    command.keep_env = {"TMPDIR", "HOME"};
    command.env = {{"TELLAN_DBHUB_DSN", launch.dsn}};
    if (launch.tls_file) command.env.emplace_back("TELLAN_DBHUB_TLS_FILE", launch.tls_file->string());
    if (launch.ca_file) command.env.emplace_back("NODE_EXTRA_CA_CERTS", launch.ca_file->string());
    command.in = process::Stream::Pipe;
    command.out = process::Stream::Pipe;
    command.err_fd = pipe_fds[1];
    command.die_with_owner = true;
    command.exec_fd = node_fd;
    auto child = process::Child::start(command);
    ::close(pipe_fds[1]);
    for (auto& [key, value] : command.env) std::fill(value.begin(), value.end(), '\0');
    wipe_dsn();
    if (!child) {
        ::close(pipe_fds[0]);
        return fail("INPUT_RUNTIME_MISSING", "无法启动内置数据库 MCP");
    }
    SqlMcpSession session;
    session.held = std::move(held);
    session.stderr_text = std::make_unique<ChildStderr>(pipe_fds[0]);

    mcp::ClientOptions options;
    options.startup_timeout = launch.handshake_limit;
    auto client = mcp::Client::connect(mcp::stdio_transport(std::move(*child), std::chrono::milliseconds(500)), options);
    if (!client) {
        // The failed handshake has closed the transport: the child is killed and reaped.
        if (client.error().kind == mcp::Failure::Kind::timeout) return fail("INPUT_TIMEOUT", "数据库连接超时");
        // DBHub first lists its source (the DSN's parameters among them): only what follows
        // its last "Fatal error:" is the failure.
        std::string text = session.stderr_text->text_within(std::chrono::seconds(1));
        auto fatal = text.rfind("Fatal error:");
        return std::unexpected(sql_mcp_error_classify(
            fatal == std::string::npos ? std::string_view(text) : std::string_view(text).substr(fatal), std::nullopt));
    }
    session.client = std::move(*client);
    const json::Value& info = session.client->server_info();
    if (!info.is_object()) return fail("INPUT_RUNTIME_INVALID", "数据库 MCP 未返回服务信息");
    const json::Value* name = info.find("name");
    const json::Value* version = info.find("version");
    if (!name || !name->is_string() || name->as_string() != kServerName || !version || !version->is_string() ||
        version->as_string() != kServerVersion)
        return fail("INPUT_RUNTIME_INVALID", "数据库 MCP 版本不匹配");
    auto tools = session.client->list_tools(std::chrono::seconds(10));
    if (!tools) {
        if (tools.error().kind == mcp::Failure::Kind::timeout) return fail("INPUT_TIMEOUT", "数据库工具发现超时");
        return fail("INPUT_READ_FAILED", "数据库工具发现失败");
    }
    auto has = [&](std::string_view wanted) {
        return std::ranges::any_of(*tools, [&](const json::Value& t) {
            const json::Value* n = t.is_object() ? t.find("name") : nullptr;
            return n && n->is_string() && n->as_string() == wanted;
        });
    };
    if (!has("execute_sql") || !has("search_objects")) return fail("INPUT_RUNTIME_INVALID", "数据库 MCP 缺少所需工具");
    session.server_info = info;
    session.protocol_version = session.client->protocol_version();
    return session;
}

Result<json::Value> sql_mcp_call_tool(SqlMcpSession& session, std::string_view tool, const json::Value& arguments,
                                      std::chrono::milliseconds limit) {
    if (tool != "execute_sql" && tool != "search_objects") return fail("INPUT_INVALID", "数据库工具名称无效");
    if (!arguments.is_object()) return fail("INPUT_INVALID", "数据库参数无效");
    auto result = session.client->call_tool(tool, arguments, limit);
    if (!result) {
        if (result.error().kind == mcp::Failure::Kind::timeout) return fail("INPUT_TIMEOUT", "数据库查询超时，请缩小查询");
        return fail("INPUT_READ_FAILED", "数据库 MCP 连接已中断");
    }
    ++session.tool_calls;
    if (!result->is_object()) return fail("INPUT_READ_FAILED", "数据库结果无效");
    std::string joined;
    bool first = true;
    if (const json::Value* content = result->find("content"); content && content->is_array()) {
        for (const auto& item : content->as_array()) {
            const json::Value* text = item.is_object() ? item.find("text") : nullptr;
            if (!text || !text->is_string()) continue;
            if (!first) joined += '\n';
            joined += text->as_string();
            first = false;
            if (joined.size() > kReplyMaxBytes) break;
        }
    }
    if (joined.size() > kReplyMaxBytes) return fail("INPUT_TOO_LARGE", "数据库结果过大，请减少列、行数或查询范围");
    auto reply = json::parse(joined);
    if (!reply) return fail("INPUT_READ_FAILED", "数据库 MCP 返回无效 JSON");
    const json::Value* is_error = result->find("isError");
    bool errored = is_error && is_error->is_bool() && is_error->as_bool();
    const json::Value* success = reply->is_object() ? reply->find("success") : nullptr;
    if (!errored && success && success->is_bool() && success->as_bool()) {
        const json::Value* data = reply->find("data");
        return data ? *data : json::Value();
    }
    const json::Value* error = reply->is_object() ? reply->find("error") : nullptr;
    const json::Value* code = reply->is_object() ? reply->find("code") : nullptr;
    return std::unexpected(sql_mcp_error_classify(error && error->is_string() ? error->as_string() : std::string(),
                                                  code && code->is_string() ? std::optional<std::string_view>(code->as_string())
                                                                            : std::nullopt));
}

namespace {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return lower;
}

// A refused statement's text without what it quotes of the query: the names and literals in
// quotes, and the statement DBHub appends after "\nsql: ".
std::string without_quoted_names(std::string_view text) {
    text = text.substr(0, text.find("\nsql: "));
    std::string out;
    char open = 0;
    for (char c : text) {
        if (open) {
            if (c == open) open = 0;
        } else if (c == '\'' || c == '"' || c == '`') {
            open = c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

CommandError sql_mcp_error_classify(std::string_view text, std::optional<std::string_view> code) {
    if (code && *code == "READONLY_VIOLATION") return {"INPUT_READ_ONLY", "当前数据连接用于读取，不执行写入 SQL"};
    std::string lower = ascii_lower(text);
    auto any = [&](const std::string& in, std::initializer_list<std::string_view> words) {
        return std::ranges::any_of(words, [&](std::string_view w) { return in.find(w) != std::string::npos; });
    };
    // A table named user_passwords or a column ssl_cipher that a statement names is no sign-in
    // or TLS failure of the connection.
    bool refused_statement = code && (*code == "EXECUTION_ERROR" || *code == "SEARCH_ERROR");
    const std::string own = refused_statement ? ascii_lower(without_quoted_names(text)) : lower;
    if (any(own, {"authentication", "authenticate", "password", "access denied", "login failed", "ora-01017", "elogin"}))
        return {"INPUT_AUTH_REQUIRED", "数据库需要有效的认证信息，请在本机输入密码"};
    if (any(own, {"certificate", "tls", "ssl"})) return {"INPUT_TLS_FAILED", "数据库加密连接失败，请检查连接方式和证书"};
    // MariaDB and MySQL end a statement past DBHub's query limit without the word "timeout".
    if (any(lower, {"timeout", "timed out", "max_statement_time exceeded", "maximum statement execution time exceeded"}))
        return {"INPUT_TIMEOUT", "数据库连接或查询超时，请检查网络或缩小查询"};
    return {"INPUT_READ_FAILED", "数据库读取失败，请检查地址、数据库、表和账号权限"};
}

}  // namespace tellan::sql_mcp
