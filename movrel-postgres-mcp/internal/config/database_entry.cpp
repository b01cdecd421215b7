// Database entries: validation, host lists and connection URLs.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "config/config.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::config {
namespace {

using textfmt::Quote;

constexpr std::array<std::string_view, 6> kTargetSessionAttrs = {"any",     "read-write", "read-only",
                                                                 "primary", "standby",    "prefer-standby"};

// Gives every failure in this file the same CONFIG code, so only the message tells them apart.
std::unexpected<tellan::CommandError> fail_database_entry(std::string message) { return tellan::fail("CONFIG", std::move(message)); }

// Takes unsigned char because std::isalnum is undefined for negative values, which bytes above 127
// would be where plain char is signed.
bool alnum(unsigned char c) { return std::isalnum(c) != 0; }

// Percent-encodes, byte by byte, whatever is neither alphanumeric nor in keep. With the password's
// keep set, "p@ss" becomes "p%40ss", so the @ cannot end the credentials early. No caller keeps
// '%', so a literal one becomes "%25".
std::string escape(std::string_view s, std::string_view keep) {
    std::string out;
    for (unsigned char c : s) {
        if (alnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Encoding for query values, stricter than escape: a space becomes '+', a real '+' becomes "%2B",
// and "/etc/ca.pem" becomes "%2Fetc%2Fca.pem".
std::string form_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port: "::1" and 5432 give "[::1]:5432", "db" and 5432 give "db:5432". Pass the host without
// brackets, as ParseHostEntries stores it.
std::string formatHostPort(std::string_view host, std::int64_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// The refused characters would split the host list or end the host part of the URL. Colons pass
// because IPv6 addresses need them, and an empty host passes too, so callers test for that
// themselves.
tellan::Result<void> validateHostname(std::string_view host) {
    if (host.find_first_of(", \t\n\r@/?") != std::string_view::npos) {
        return fail_database_entry(fmt::format(
            "invalid hostname {}: must not contain commas, whitespace, or URI-special characters", Quote(host)));
    }
    return {};
}

// Reads a comma-separated list: "db1:5433, [::1]:6000, fe80::1" gives db1 with 5433, ::1 with 6000
// and fe80::1 with 5432. Blank pieces are skipped, so empty text yields an empty list and not an
// error.
tellan::Result<std::vector<HostEntry>> ParseHostEntries(std::string_view text) {
    std::vector<HostEntry> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        auto raw = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Going one past the end is what stops the loop. With "a," the start lands on the size, 2,
        // which allows one more pass over an empty piece before it ends.
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        auto piece = textfmt::TrimSpace(raw);
        if (piece.empty()) continue;
        HostEntry entry;
        // Set before parsing, so it stands unless a port is written in the piece.
        entry.port = 5432;
        auto read_port = [&](std::string_view p) -> tellan::Result<void> {
            auto v = textfmt::ParseDecimal(p);
            if (!v) {
                return fail_database_entry(fmt::format("invalid port in host entry {}: parsing {}: invalid syntax",
                                               Quote(piece), Quote(p)));
            }
            entry.port = *v;
            return {};
        };
        if (piece.front() == '[') {
            auto close = piece.find(']');
            if (close == std::string_view::npos) {
                return fail_database_entry(fmt::format("missing closing bracket in host entry {}", Quote(piece)));
            }
            // For "[::1]:6000" the bracket closes at index 4, so three characters from index 1
            // give "::1" and the rest is ":6000".
            entry.host = std::string(piece.substr(1, close - 1));
            auto rest = piece.substr(close + 1);
            if (!rest.empty()) {
                if (rest[0] != ':') {
                    return fail_database_entry(fmt::format("unexpected characters after bracket in host entry {}", Quote(piece)));
                }
                if (auto r = read_port(rest.substr(1)); !r) return std::unexpected(r.error());
            }
        } else {
            auto colons = std::count(piece.begin(), piece.end(), ':');
            // Two or more colons without brackets mean a bare IPv6 address, which cannot carry a
            // port: "fe80::1:5433" is taken whole as the host, with port 5432.
            if (colons >= 2) {
                entry.host = std::string(piece);
            } else if (colons == 1) {
                auto c = piece.find(':');
                entry.host = std::string(piece.substr(0, c));
                if (auto r = read_port(piece.substr(c + 1)); !r) return std::unexpected(r.error());
            } else {
                entry.host = std::string(piece);
            }
        }
        // Covers both the bracketed and the plain form. An explicit port 0 is refused here,
        // although Validate accepts 0 in hosts as "not given".
        if (entry.port < 1 || entry.port > 65535) {
            return fail_database_entry(fmt::format("port {} out of range (1-65535) in host entry {}", entry.port, Quote(piece)));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

tellan::Result<void> NamedDatabaseConfig::Validate() const {
    auto q = Quote(name);
    if (!host.empty() && !hosts.empty()) {
        return fail_database_entry(fmt::format(
            "database {}: cannot set both 'host' and 'hosts'; use 'hosts' for multi-host or 'host' for single-host", q));
    }
    if (!host.empty()) {
        if (auto r = validateHostname(host); !r) return fail_database_entry(fmt::format("database {}: {}", q, r.error().message));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i].host.empty()) return fail_database_entry(fmt::format("database {}: hosts[{}] has empty host", q, i));
        if (auto r = validateHostname(hosts[i].host); !r) {
            return fail_database_entry(fmt::format("database {}: hosts[{}]: {}", q, i, r.error().message));
        }
        // 0 is let through because BuildConnectionString replaces it with 5432.
        if (hosts[i].port != 0 && (hosts[i].port < 1 || hosts[i].port > 65535)) {
            return fail_database_entry(fmt::format("database {}: hosts[{}] has invalid port {}", q, i, hosts[i].port));
        }
    }
    if (!target_session_attrs.empty()) {
        if (hosts.empty()) {
            return fail_database_entry(fmt::format(
                "database {}: target_session_attrs requires 'hosts' to be set for multi-host connections", q));
        }
        bool known = false;
        for (auto v : kTargetSessionAttrs) known = known || v == target_session_attrs;
        if (!known) {
            return fail_database_entry(fmt::format(
                "database {}: invalid target_session_attrs {}; valid values: any, read-write, read-only, primary, "
                "standby, prefer-standby",
                q, Quote(target_session_attrs)));
        }
    }
    // The two differ in emptiness only when exactly one is set; both or neither is fine.
    if (sslcert.empty() != sslkey.empty()) {
        return fail_database_entry(fmt::format("database {}: 'sslcert' and 'sslkey' must be set together", q));
    }
    return {};
}

std::string NamedDatabaseConfig::BuildConnectionString() const {
    std::string out = "postgres://";
    out += escape(user, "-_.~$&+,;=");
    if (!password.empty()) out += ":" + escape(password, "-_.~$&+,;=");
    out += "@";
    // Brackets and colons must be kept here, or the "[::1]:5432" from formatHostPort would be
    // broken by the encoding.
    constexpr std::string_view host_keep = "-_.~!$&'()*+,;=:[]<>\"";
    if (!hosts.empty()) {
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (i > 0) out += ",";
            out += escape(formatHostPort(hosts[i].host, hosts[i].port == 0 ? 5432 : hosts[i].port), host_keep);
        }
    } else {
        out += escape(formatHostPort(host, port == 0 ? 5432 : port), host_keep);
    }
    if (!database.empty()) out += "/" + escape(database, "-_.~$&+,/:;=@");
    std::vector<std::pair<std::string, std::string>> params;
    if (!connect_timeout.empty()) {
        auto d = textfmt::ParseDuration(connect_timeout);
        // Integer division drops the fraction: 2500000000 nanoseconds become "2".
        if (d.ok()) params.emplace_back("connect_timeout", std::to_string(d.nanos / 1000000000));
    }
    if (!sslcert.empty()) params.emplace_back("sslcert", sslcert);
    if (!sslkey.empty()) params.emplace_back("sslkey", sslkey);
    if (!sslmode.empty()) params.emplace_back("sslmode", sslmode);
    if (!sslrootcert.empty()) params.emplace_back("sslrootcert", sslrootcert);
    // Tests hosts again because this method can run on an entry that was never validated.
    if (!target_session_attrs.empty() && !hosts.empty()) params.emplace_back("target_session_attrs", target_session_attrs);
    for (std::size_t i = 0; i < params.size(); ++i) {
        out += i == 0 ? "?" : "&";
        out += params[i].first + "=" + form_encode(params[i].second);
    }
    return out;
}

const NamedDatabaseConfig* Config::GetDatabaseByName(std::string_view name) const {
    for (const auto& db : databases) {
        if (db.name == name) return &db;
    }
    return nullptr;
}

}  // namespace movrel::config
