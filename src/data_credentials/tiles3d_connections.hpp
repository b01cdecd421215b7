// The saved 3D data connections of each account: profiles in the ledger file's table
// `tiles3d_connections`, secrets (token, request headers, query credentials) in the OS
// credential store under `Tellan-data-tiles3d`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/credential_store.hpp"
#include "tellan/records/connection_drafts.hpp"
#include "tellan/records/stored_connections.hpp"

namespace tellan::data_credentials {

inline constexpr std::string_view kTiles3dCredentialTarget = "Tellan-data-tiles3d";
inline constexpr std::size_t kMaxSecretsText = 49'152;
inline constexpr std::size_t kMaxConnectionHeaders = 32;

using Tiles3dConnection = records::Tiles3dConnection;
using Tiles3dSecrets = records::Tiles3dSecrets;

using ConnectionDraft = records::ConnectionDraft;

// The ledger file that holds the table and the credential store that holds the secrets.
struct Tiles3dStore {
    std::filesystem::path ledger_path;
    platform::CredentialStore* credentials = nullptr;
};

// A saved connection with its locally stored secret (empty when it has none).
struct ResolvedConnection {
    Tiles3dConnection connection;
    Tiles3dSecrets secrets;
};

// What `tiles3d_connection_save` is given; absent members are "not given".
struct SecretsChange {
    std::optional<std::string> token;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::vector<std::string>> removeHeaders;
    std::optional<std::map<std::string, std::string>> query;
};

// The secret's compact text: token, headers, query, map entries in key order.
std::string write_tiles3d_secrets_text(const Tiles3dSecrets& secrets);

// A draft prepared for a desktop step (`step`, the step's own id) is that step's one
// connection: preparing it again, as a step offered again after a page reload does, replaces
// the draft of the same connection instead of adding another. Its stored secrets stay only
// while the address they are sent to (the tileset address's origin, or the ion API) stays.
Result<Tiles3dConnection> prepare_tiles3d_connection(const Tiles3dStore& store, std::string_view owner,
                                                     const ConnectionDraft& draft,
                                                     std::optional<std::string_view> step = std::nullopt);
Result<Tiles3dConnection> save_tiles3d_connection(const Tiles3dStore& store, std::string_view owner,
                                                  std::string_view id, const SecretsChange& change);
Result<void> remove_tiles3d_connection(const Tiles3dStore& store, std::string_view owner, std::string_view id);
// Newest first.
Result<std::vector<Tiles3dConnection>> list_tiles3d_connections(const Tiles3dStore& store, std::string_view owner);
Result<Tiles3dConnection> load_tiles3d_connection(const Tiles3dStore& store, std::string_view owner,
                                                  std::string_view id);
// The connection at the expected revision with a complete credential.
Result<ResolvedConnection> data_connection_credentials(const Tiles3dStore& store, std::string_view owner,
                                                       std::string_view id, std::string_view revision);

// The address the connection names: its tileset address, else its ion asset endpoint.
std::string tiles3d_connection_url(const Tiles3dConnection& connection, std::string_view ion_api_origin);

}  // namespace tellan::data_credentials
