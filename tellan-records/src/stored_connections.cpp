// The secret query split of service addresses.
#include "tellan/records/stored_connections.hpp"

#include <array>

#include "tellan/base/http/url.hpp"
#include "tellan/task_engine/online_request.hpp"

namespace tellan::records {

// Splits a service address into an address without secrets and a map of its secret query values,
// with the task engine's rule deciding which names are secret.
bool is_secret_query_name(std::string_view name) { return task_engine::is_credential_query_key(name); }

std::optional<SplitServiceUrl> split_secret_query(std::string_view url) {
    auto parsed = http::parse_url(url);
    if (!parsed) return std::nullopt;
    SplitServiceUrl out;
    if (parsed->query) {
        http::FormPairs kept;
        for (auto& [name, value] : http::form_decode(*parsed->query)) {
            // When a secret name is repeated, the last value wins.
            if (is_secret_query_name(name)) out.secret_query.insert_or_assign(name, std::move(value));
            else kept.emplace_back(std::move(name), std::move(value));
        }
        if (!out.secret_query.empty()) {
            if (kept.empty()) parsed->query.reset();
            else parsed->query = http::form_encode(kept);
        }
    }
    // Without secrets the caller's text is returned as given, so its spelling and encoding do not
    // change.
    out.url = out.secret_query.empty() ? std::string(url) : http::url_serialize(*parsed);
    return out;
}

}  // namespace tellan::records
