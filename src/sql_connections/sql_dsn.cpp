#include "sql_connections/sql_dsn.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

#include "tellan/base/text.hpp"

namespace tellan::sql_connections {

namespace fsys = std::filesystem;

namespace {

std::unexpected<CommandError> invalid(std::string message) { return fail("INPUT_INVALID", std::move(message)); }

// The userinfo percent-encode set, with "%" added so that a decoder gets back the exact text.
std::string encode_userinfo(std::string_view text) {
    static constexpr std::string_view kSet = " \"#<>?`{}/:;=@[\\]^|%";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7F || kSet.find(static_cast<char>(c)) != std::string_view::npos) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The host of a non-special URL: a bracketed IPv6 address, or an opaque host.
std::optional<std::string> parse_host(std::string_view value) {
    if (value.starts_with("[")) {
        if (!value.ends_with("]")) return std::nullopt;
        std::string inner(value.substr(1, value.size() - 2));
        in6_addr addr{};
        if (::inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
        char buffer[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, &addr, buffer, sizeof buffer);
        return "[" + std::string(buffer) + "]";
    }
    if (value.starts_with(":")) return std::nullopt;
    value = value.substr(0, value.find(':'));
    static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    std::string out;
    for (unsigned char c : value) {
        if (kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return std::nullopt;
        if (c < 0x20 || c >= 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool plain_relative(std::string_view rel) {
    if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return false;
    if (rel.size() >= 2 && std::isalpha(static_cast<unsigned char>(rel[0])) && rel[1] == ':') return false;
    bool first = true;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view part = rel.substr(start, end - start);
        if (!part.empty()) {
            if (part == ".." || (first && part == ".")) return false;
            first = false;
        }
        start = end + 1;
    }
    return true;
}

bool database_extension(const fsys::path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == "db" || ext == "gpkg" || ext == "sqlite" || ext == "sqlite3";
}

}  // namespace

Result<std::optional<std::string>> check_sql_auth_mode(std::string_view kind, std::string_view auth_mode,
                                                       const std::optional<std::string>& domain) {
    std::string_view trimmed = domain ? text::trim(*domain) : std::string_view();
    if (auth_mode == "password" && trimmed.empty()) return std::optional<std::string>{};
    if (kind == "sqlserver" && auth_mode == "windowsDomain") {
        bool ok = !trimmed.empty() && trimmed.size() <= 255;
        bool alnum = false;
        for (std::int32_t i = 0, n = static_cast<std::int32_t>(trimmed.size()); ok && i < n;) {
            UChar32 cp;
            U8_NEXT(trimmed.data(), i, n, cp);
            bool letter = cp >= 0 && (u_isUAlphabetic(cp) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0);
            alnum = alnum || letter;
            ok = letter || cp == '-' || cp == '.' || cp == '_';
        }
        if (!ok || !alnum) return fail("INPUT_AUTH_CONFIG", "请填写有效的 Windows 域名");
        return std::optional<std::string>(std::string(trimmed));
    }
    return fail("INPUT_AUTH_MODE", "所选数据库不支持此认证方式");
}

Result<fsys::path> resolve_sqlite_file(const fsys::path& root, std::string_view rel) {
    if (!plain_relative(rel)) return fail("WORKSPACE_DENIED", "数据库文件需要位于当前工作区");
    std::error_code ec;
    fsys::path canonical_root = fsys::canonical(root, ec);
    if (ec) return fail("WORKSPACE_READ_FAILED", "工作区不可用");
    std::string relative(rel);
    std::ranges::replace(relative, '\\', '/');
    fsys::path resolved = fsys::canonical(canonical_root / relative, ec);
    if (ec) return fail("INPUT_NOT_FOUND", "数据库文件不存在");
    auto [root_end, _] = std::ranges::mismatch(canonical_root, resolved);
    if (root_end != canonical_root.end() || !fsys::is_regular_file(resolved, ec) || !database_extension(resolved))
        return fail("WORKSPACE_DENIED", "请选择工作区内的 SQLite 或 GeoPackage 文件");
    return resolved;
}

Result<std::string> build_sql_dsn(const records::SqlConnection& c, std::string_view password) {
    if (c.kind == "sqlite") {
        if (!c.fileRoot) return invalid("数据库工作区缺失");
        auto file = resolve_sqlite_file(*c.fileRoot, c.relativePath.value_or(""));
        if (!file) return std::unexpected(file.error());
        std::string path = text::replace_invalid_utf8(file->string());
        std::string prefix = path.starts_with("//") ? "sqlite:////" : path.starts_with("/") ? "sqlite://" : "sqlite:///";
        return prefix + path;
    }
    if (c.kind.empty() || !std::isalpha(static_cast<unsigned char>(c.kind[0])) ||
        !std::ranges::all_of(c.kind, [](unsigned char ch) { return std::isalnum(ch) || ch == '+' || ch == '-' || ch == '.'; }))
        return invalid("数据库类型无效");
    std::string host;
    if (c.host) {
        auto parsed = parse_host(*c.host);
        if (!parsed) return invalid("数据库主机无效");
        host = std::move(*parsed);
    }
    if (host.empty()) return invalid("数据库端口无效");
    std::string user = encode_userinfo(c.user.value_or(""));
    std::string secret = encode_userinfo(password);
    if (c.database.find_first_of(std::string_view("\0\n\r#?", 5)) != std::string::npos)
        return invalid("数据库名称包含连接地址保留字符");
    std::string dsn = c.kind + "://";
    if (!user.empty() || !secret.empty()) {
        dsn += user;
        if (!secret.empty()) dsn += ":" + secret;
        dsn += "@";
    }
    dsn += host;
    if (c.port) dsn += ":" + std::to_string(*c.port);
    dsn += "/" + c.database + "?sslmode=" + (c.sslMode == "disable" ? "disable" : "require");
    std::fill(secret.begin(), secret.end(), '\0');
    return dsn;
}

}  // namespace tellan::sql_connections
