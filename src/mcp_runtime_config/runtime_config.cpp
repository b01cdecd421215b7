/*
 * Reads a plugin's MCP server entry into typed settings, checks them, and later turns the
 * environment variables they name into HTTP headers. Reading ends with the same check that is
 * offered separately, so settings from either way obey one set of rules. Settings hold variable
 * names only; values are read from the environment when the references are resolved. The header
 * builder serves both stages, first with placeholder values and then with the real ones.
 */
#include "mcp_runtime_config/runtime_config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::mcp_runtime_config {
namespace {

constexpr std::string_view kInvalid = "MCP_CONFIG_INVALID";

std::unexpected<CommandError> invalid(std::string_view message) { return fail(std::string(kInvalid), std::string(message)); }

bool has_line_break_or_nul(std::string_view s) {
    // The length is given because the set begins with a NUL; without it the view would end there
    // and be empty.
    return s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool equal_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter because tolower is undefined for negative values, which a plain
               // char can hold for non-ASCII bytes.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The characters HTTP allows in a header name: letters, digits and these marks. Spaces, colons and
// control characters are therefore refused.
bool token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Names that configuration may not set. They are in lower case because they are compared with
// folded names. Authorization is not among them, so a secret or a bearer variable can supply it.
constexpr std::string_view kManagedHeaders[] = {
    "host", "accept", "upgrade", "connection", "content-type", "content-length", "mcp-session-id",
    "transfer-encoding", "proxy-authorization", "mcp-protocol-version"};

Result<void> tool_list_ok(const std::vector<std::string>& names) {
    // The limits are 1000 names of 1 to 256 bytes each. An empty list passes, and duplicates are
    // not looked for.
    if (names.size() > 1000) return invalid("MCP 工具筛选列表无效");
    for (const auto& n : names)
        if (n.empty() || n.size() > 256 || has_line_break_or_nul(n)) return invalid("MCP 工具筛选列表无效");
    return {};
}

std::string env_required(std::string_view name) {
    return "MCP 需要本机环境变量 " + std::string(name) + "，请配置后重新启动应用";
}

// The variable's value when it is set and valid Unicode.
std::optional<std::string> environment_text(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // Unset and badly encoded give the same result. A variable that is set but empty counts as
    // present, so a caller that needs content must test for it.
    if (!v || !text::valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

bool valid_reference_name(std::string_view name) {
    // An equals sign would end the name in an environment entry. The bridge variable is refused in
    // any letter case, so configuration cannot refer to it.
    return !name.empty() && name.size() <= 256 && !has_line_break_or_nul(name) &&
           name.find('=') == std::string_view::npos && !equal_ci(name, kBridgeTokenVariable);
}

Result<McpServerSettings> plugin_mcp_runtime_read(const json::Value& entry, bool local) {
    json::Object out;
    // An explicit null is treated like an absent key.
    auto find = [&](std::string_view key) -> const json::Value* {
        const json::Value* v = entry.find(key);
        return v && !v->is_null() ? v : nullptr;
    };
    constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
        {"cwd", "cwd"},
        {"env_http_headers", "envHttpHeaders"},
        {"bearer_token_env_var", "bearerTokenEnvVar"},
        {"startup_timeout_sec", "startupTimeoutSec"},
        {"tool_timeout_sec", "toolTimeoutSec"},
        {"enabled_tools", "enabledTools"},
        {"disabled_tools", "disabledTools"},
    };
    for (const auto& [from, to] : kCopied)
        if (const json::Value* v = find(from)) out[std::string(to)] = *v;

    // The seconds key wins when both are present. Otherwise milliseconds are converted: 1500
    // becomes 1.5. A zero gets through here and is refused by the timeout check.
    if (!out.contains("startupTimeoutSec"))
        if (const json::Value* ms = find("startup_timeout_ms")) {
            if (ms->kind() != json::Kind::unsigned_integer) return invalid("MCP startup_timeout_ms 须为正整数");
            out["startupTimeoutSec"] = static_cast<double>(ms->as_u64()) / 1000.0;
        }

    if (const json::Value* vars = find("env_vars")) {
        if (!vars->is_array()) return invalid("MCP env_vars 须为数组");
        json::Array names;
        for (const auto& element : vars->as_array()) {
            std::string name;
            if (element.is_string()) {
                name = element.as_string();
            } else if (element.is_object()) {
                for (const auto& [key, value] : element.as_object())
                    if (key != "name" && key != "source") return invalid("MCP 环境变量引用含未知字段");
                // A missing or null source means local, the one source accepted.
                if (const json::Value* source = element.find("source"); source && !source->is_null())
                    if (!source->is_string() || source->as_string() != "local")
                        return fail("PLUGIN_COMPONENT_UNSUPPORTED", "此桌面应用仅支持本机环境变量来源");
                const json::Value* n = element.find("name");
                if (!n || !n->is_string()) return invalid("MCP 环境变量引用缺少名称");
                name = n->as_string();
            } else {
                return invalid("MCP env_vars 须包含名称或本机来源对象");
            }
            // A repeated name is kept once at its first place: "A", {"name": "A"}, "B" gives A and
            // B. The later limit of 50 thus counts distinct names.
            if (std::find(names.begin(), names.end(), json::Value(name)) == names.end()) names.emplace_back(name);
        }
        out["envVars"] = std::move(names);
    }

    auto settings = json::from_value<McpServerSettings>(json::Value(std::move(out)));
    if (!settings) return invalid("MCP 运行配置类型无效");
    if (auto ok = mcp_runtime_config_parse(*settings, local); !ok) return std::unexpected(ok.error());
    return std::move(*settings);
}

Result<void> mcp_runtime_config_parse(const McpServerSettings& s, bool local) {
    if (s.cwd && (text::trim(*s.cwd).empty() || s.cwd->size() > 4096 || has_line_break_or_nul(*s.cwd)))
        return invalid("MCP 工作目录无效");
    if (s.envVars.size() > 50 || s.envHttpHeaders.size() > 20) return invalid("MCP 环境变量引用过多");
    for (const auto& n : s.envVars)
        if (!valid_reference_name(n)) return invalid("MCP 环境变量引用名称无效");
    for (const auto& [header, variable] : s.envHttpHeaders)
        if (!valid_reference_name(variable)) return invalid("MCP 环境变量引用名称无效");
    if (s.bearerTokenEnvVar && !valid_reference_name(*s.bearerTokenEnvVar)) return invalid("MCP 环境变量引用名称无效");
    // The real values are not read yet, so each header gets "x" to check the names alone: their
    // characters, managed names, and duplicates that differ in letter case. Size and content of
    // the values are checked when the references are resolved.
    std::map<std::string, std::string> placeholders;
    for (const auto& [header, variable] : s.envHttpHeaders) placeholders[header] = "x";
    if (auto headers = mcp_header_map_build(placeholders); !headers) return std::unexpected(headers.error());
    // The two transports exclude each other's fields: a local server takes no HTTP credentials
    // from variables, and an HTTP server takes no working folder or variable list.
    if (local && (s.bearerTokenEnvVar || !s.envHttpHeaders.empty())) return invalid("本机 MCP 不使用 HTTP 认证变量");
    if (!local && (s.cwd || !s.envVars.empty())) return invalid("HTTP MCP 不使用工作目录或本机环境变量列表");
    for (const auto& t : {s.startupTimeoutSec, s.toolTimeoutSec})
        if (t)
            if (auto span = mcp_timeout_secs_parse(*t); !span) return std::unexpected(span.error());
    if (s.enabledTools)
        if (auto ok = tool_list_ok(*s.enabledTools); !ok) return ok;
    return tool_list_ok(s.disabledTools);
}

Result<HeaderMap> mcp_env_references_resolve(const McpServerSettings& s, const ConnectorSecret& secret) {
    // Starts from the secret's headers; variables then override them, and the bearer token comes
    // last and replaces any Authorization header.
    std::map<std::string, std::string> headers = secret.headers;
    // The map tells "X-Key" from "x-key", but the builder refuses such a pair as duplicates.
    // Removing every spelling first makes the new value a replacement instead of an error.
    auto drop = [&](std::string_view name) {
        std::erase_if(headers, [&](const auto& h) { return equal_ci(h.first, name); });
    };
    for (const auto& [header, variable] : s.envHttpHeaders) {
        auto value = environment_text(variable);
        if (!value) return fail("MCP_ENV_REQUIRED", env_required(variable));
        drop(header);
        headers[header] = *value;
    }
    if (s.bearerTokenEnvVar) {
        auto value = environment_text(*s.bearerTokenEnvVar);
        // An empty token is refused, since it would send "Bearer " with nothing after it. Other
        // headers may be empty.
        if (!value || value->empty()) return fail("MCP_ENV_REQUIRED", env_required(*s.bearerTokenEnvVar));
        drop("authorization");
        headers["Authorization"] = "Bearer " + *value;
    }
    return mcp_header_map_build(headers);
}

Result<HeaderMap> mcp_header_map_build(const std::map<std::string, std::string>& headers) {
    std::size_t bytes = 0;
    for (const auto& [name, value] : headers) bytes += name.size() + value.size();
    // The byte limit covers names and values together, over all headers.
    if (headers.size() > 20 || bytes > 16384) return invalid("请求头过多或过长");
    HeaderMap out;
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); }))
            return invalid("请求头名称无效");
        std::string folded = lower(name);
        if (std::find(std::begin(kManagedHeaders), std::end(kManagedHeaders), folded) != std::end(kManagedHeaders))
            return invalid("此请求头由 MCP 协议管理");
        for (unsigned char c : value)
            if ((c < 32 && c != '\t') || c == 127) return invalid("请求头内容无效");
        // Names are stored folded, so "X-A" and "x-a" meet here and the second insertion fails.
        if (!out.emplace(std::move(folded), value).second) return invalid("请求头名称不能重复");
    }
    return out;
}

Result<std::chrono::nanoseconds> mcp_timeout_secs_parse(double seconds) {
    constexpr double kSecondsLimit = 18446744073709551616.0;  // 2^64
    // Written as negations so that NaN, for which every comparison is false, is refused too.
    if (!(seconds >= 0) || !(seconds < kSecondsLimit)) return invalid("MCP 超时须为正数秒");
    const double nanos = std::nearbyint(seconds * 1e9);  // ties to even in the default mode
    // Tests the rounded value: 4e-10 seconds is 0.4 ns, rounds to 0 and is refused like zero
    // itself.
    if (!(nanos > 0)) return invalid("MCP 超时须为有效的正数秒");
    using N = std::chrono::nanoseconds;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Leaves room for the current steady clock reading, so that now plus the timeout still fits in
    // nanoseconds. 1e10 seconds passes the first limit but is 1e19 ns, above the maximum of about
    // 9.22e18. The test also keeps the cast below in range.
    const double room = static_cast<double>(N::max().count()) - static_cast<double>(std::chrono::duration_cast<N>(now).count());
    if (nanos >= room) return invalid("MCP 超时须为有效的正数秒");
    return N(static_cast<N::rep>(nanos));
}

}  // namespace tellan::mcp_runtime_config
