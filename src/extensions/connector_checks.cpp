/*
 * Refuses connector entries whose parts are malformed or do not fit their kind, and builds the
 * final URL of an HTTP entry. mcp_settings_check judges the program and secret parts,
 * mcp_url_check judges the address alone, and http_mcp_settings_check runs both before it joins
 * the query to the address. No state is kept between calls, and the first broken rule ends a check
 * with its error.
 */
#include "extensions/connector_checks.hpp"

#include <algorithm>

#include "mcp_runtime_config/runtime_config.hpp"
#include "tellan/base/text.hpp"

namespace tellan::extensions {
namespace {

// The explicit length 3 is needed because the set begins with NUL, which would otherwise end the
// literal at once.
bool has_line_char(std::string_view s) { return s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos; }

// Accepts both separators, so C:\tools\npx.cmd gives npx.cmd; a path ending in a separator gives
// an empty name.
std::string_view file_name_of(std::string_view program) {
    auto cut = program.find_last_of("\\/");
    return cut == std::string_view::npos ? program : program.substr(cut + 1);
}

bool is_npm_launcher(std::string_view program) {
    auto name = file_name_of(program);
    return ascii_iequals(name, "npm.cmd") || ascii_iequals(name, "npx.cmd");
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Sizes are compared first because std::equal reads as many bytes from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::unexpected<CommandError> mcp_config_invalid(std::string message) {
    return fail("MCP_CONFIG_INVALID", std::move(message));
}

// Expects the extension without its dot.
bool is_windows_script_extension(std::string_view extension) {
    return ascii_iequals(extension, "cmd") || ascii_iequals(extension, "bat") || ascii_iequals(extension, "ps1");
}

// Header errors are passed on unchanged, and the map built here is dropped because only its
// validity matters.
Result<void> mcp_settings_check(const std::optional<std::string>& program, const records::ConnectorSecret& secret) {
    if (auto headers = mcp_runtime_config::mcp_header_map_build(secret.headers); !headers)
        return std::unexpected(headers.error());
    constexpr std::string_view kKey = "Key 参数名称或内容无效";
    if (secret.query.size() > 12) return mcp_config_invalid(std::string(kKey));
    for (const auto& [name, value] : secret.query) {
        // Names are 1 to 80 ASCII letters, digits, underscores or dashes; a value must not be
        // empty.
        bool name_ok = !name.empty() && name.size() <= 80 && std::ranges::all_of(name, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
        if (!name_ok || value.empty() || value.size() > 8192 || has_line_char(value))
            return mcp_config_invalid(std::string(kKey));
    }
    if (program) {
        if (program->size() > 4096 || text::trim(*program).empty() || has_line_char(*program))
            return mcp_config_invalid("请输入本机可执行程序，不要包含参数或换行");
        auto name = file_name_of(*program);
        auto dot = name.rfind('.');
        // run.bat is refused, while npm.cmd and npx.cmd pass. A name whose only dot comes first,
        // such as .cmd, does not count as having an extension.
        if (dot != std::string_view::npos && dot != 0 && is_windows_script_extension(name.substr(dot + 1)) &&
            !is_npm_launcher(*program))
            return mcp_config_invalid("请选择可执行程序；脚本请通过 node、python 等运行器及参数数组启动");
        if (!secret.headers.empty() || !secret.query.empty())
            return mcp_config_invalid("本机 MCP 使用环境变量认证，无需 HTTP 认证参数");
    } else if (!secret.args.empty() || !secret.env.empty()) {
        return mcp_config_invalid("HTTP MCP 不使用本机参数或环境变量");
    }
    constexpr std::string_view kArgs = "本机 MCP 参数过多、过长或含无效字符";
    // Matters only for stdio entries, since an HTTP entry with arguments or variables was already
    // refused above.
    if (secret.args.size() > 128 || secret.env.size() > 50) return mcp_config_invalid(std::string(kArgs));
    // Line breaks are allowed in arguments, unlike in the program; only NUL is refused.
    for (const auto& arg : secret.args)
        if (arg.size() > 8192 || arg.find('\0') != std::string::npos) return mcp_config_invalid(std::string(kArgs));
    // An equals sign would blur where the name ends in a NAME=value pair. Empty values are
    // accepted.
    for (const auto& [name, value] : secret.env)
        if (name.empty() || name.size() > 256 || name.find_first_of(std::string_view("\0=", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos)
            return mcp_config_invalid("环境变量名称或内容无效");
    return {};
}

Result<void> mcp_url_check(std::string_view address) {
    auto url = http::parse_url(address);
    if (!url) return fail("INVALID_MCP_URL", "MCP 地址无效");
    auto refused = [] { return fail("INVALID_MCP_URL", "仅支持 HTTPS 或本机 HTTP 的 MCP 地址，且地址不能包含凭证"); };
    // Password, query and fragment are refused for being present, whatever they contain.
    if (!url->username.empty() || url->password || url->query || url->fragment || url->host.empty()) return refused();
    if (url->scheme == "https") return {};
    if (url->scheme == "http" && http::is_direct_local_host(url->host)) return {};
    return refused();
}

Result<http::Url> http_mcp_settings_check(std::string_view address, const records::ConnectorSecret& secret) {
    if (auto checked = mcp_url_check(address); !checked) return std::unexpected(checked.error());
    // Passing no program marks the entry as HTTP, so arguments and environment variables are
    // refused.
    if (auto checked = mcp_settings_check(std::nullopt, secret); !checked) return std::unexpected(checked.error());
    auto url = http::parse_url(address);
    if (!url) return fail("INVALID_MCP_URL", "MCP 地址无效");
    // Overwrites nothing, because mcp_url_check has already refused an address with its own query.
    if (!secret.query.empty())
        url->query = http::form_encode(http::FormPairs(secret.query.begin(), secret.query.end()));
    return *url;
}

}  // namespace tellan::extensions
