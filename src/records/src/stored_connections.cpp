// The secret query split of service addresses.
#include "tellan/records/stored_connections.hpp"

#include <array>

#include "tellan/base/http/url.hpp"

namespace tellan::records {
namespace {

// Names of query parameters that carry credentials: the service keys and signatures the
// online inputs know, and the usual password and cloud-signature names.
constexpr std::array<std::string_view, 15> kSecretQueryNames = {
    "tk",     "key",    "sig",    "auth",          "token",           "apikey",
    "api_key", "signature", "access_token", "password", "passwd", "secret",
    "client_secret", "x-amz-signature", "x-amz-security-token"};

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Compares whole names: "KEY" matches "key", but "keyword" does not.
bool is_secret_query_name(std::string_view name) {
    for (auto secret : kSecretQueryNames)
        if (equal_ignoring_ascii_case(name, secret)) return true;
    return false;
}

// Moves credential parameters out of the address into secret_query and returns the rest as url; an
// address that does not parse gives nullopt.
std::optional<SplitServiceUrl> split_secret_query(std::string_view url) {
    auto parsed = http::parse_url(url);
    if (!parsed) return std::nullopt;
    SplitServiceUrl out;
    if (parsed->query) {
        http::FormPairs kept;
        for (auto& [name, value] : http::form_decode(*parsed->query)) {
            // If the same name occurs twice, the later value replaces the earlier one.
            if (is_secret_query_name(name)) out.secret_query.insert_or_assign(name, std::move(value));
            else kept.emplace_back(std::move(name), std::move(value));
        }
        if (!out.secret_query.empty()) {
            // Dropping the query altogether avoids leaving an empty one behind when every
            // parameter was secret.
            if (kept.empty()) parsed->query.reset();
            else parsed->query = http::form_encode(kept);
        }
    }
    // With nothing taken out, the caller's text is returned unchanged, since parsing and
    // serializing again could alter its spelling.
    out.url = out.secret_query.empty() ? std::string(url) : http::url_serialize(*parsed);
    return out;
}

}  // namespace tellan::records
