// Saved online connections of an account: records in `online-inputs/<owner key>/
// connections.json` (address without secret pairs, header names), secrets in the credential
// store under `Tellan-online-input`, "<owner key>:<connection id>".
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "online_inputs/online_client.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/credential_store.hpp"
#include "tellan/records/stored_connections.hpp"
#include "tellan/task_engine/online_request.hpp"

namespace tellan::online_inputs {

inline constexpr std::string_view kOnlineCredentialService = "Tellan-online-input";

using Connection = records::OnlineConnection;

struct OnlineConnectionInput {
    std::string name;
    std::string url;
    std::map<std::string, std::string> headers;
};
constexpr auto json_record(json::tag<OnlineConnectionInput>) {
    using namespace json::decl;
    using I = OnlineConnectionInput;
    return record<I>("OnlineConnectionInput", skipping, field("name", &I::name), field("url", &I::url),
                     field("headers", &I::headers).defaulted());
}

// Where an account's connections live and the store that keeps their secrets.
struct ConnectionStore {
    std::filesystem::path data_dir;  // the application-data folder
    platform::CredentialStore* credentials = nullptr;
};

std::string online_owner_key(std::string_view owner);
Result<std::filesystem::path> online_inputs_dir(const std::filesystem::path& data_dir, std::string_view owner);

Result<std::vector<Connection>> load_online_connections(const std::filesystem::path& folder);
Result<void> save_online_connection_record(const std::filesystem::path& folder, const Connection& connection);
Result<void> remove_online_connection_record(const std::filesystem::path& folder, std::string_view id);

Result<Connection> online_connection_save(const ConnectionStore& store, std::string_view owner,
                                          const OnlineConnectionInput& draft);
Result<std::vector<Connection>> online_connections_list(const ConnectionStore& store, std::string_view owner);
Result<void> online_connection_remove(const ConnectionStore& store, std::string_view owner, std::string_view id);

// The connection's address and revision (SHA-256 of its stored JSON text).
Result<std::pair<std::string, std::string>> online_connection_revision(const ConnectionStore& store,
                                                                       std::string_view owner, std::string_view id);

// The check of a stored online download spec against its source before a plan is made or
// its task starts: a public address comes back normalised, a connection's revision is
// recorded on first use and must not change afterwards.
Result<void> check_online_connection_unchanged(task_engine::OnlineSpec& spec, const ConnectionStore& store,
                                               std::string_view owner);

// A client for a saved connection: its address, headers and secret query pairs; with a
// pinned revision, a connection edited since fails with INPUT_CONNECTION_CHANGED.
Result<OnlineClient> open_online_connection(const ConnectionStore& store, std::string_view owner, std::string_view id,
                                            const std::optional<std::string>& revision,
                                            OnlineClientOptions options = {});

}  // namespace tellan::online_inputs
