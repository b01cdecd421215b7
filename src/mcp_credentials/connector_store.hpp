// MCP connector entries as the client connections see them: the extension store file, a
// connector's settings entry, its secret in the credential store, and the OAuth mark.
#pragma once

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/platform/credential_store.hpp"
#include "tellan/records/extension_records.hpp"

namespace tellan::mcp_credentials {

namespace fs = std::filesystem;

inline constexpr std::string_view kExtensionsFileName = "agent-extensions.json";
inline constexpr std::string_view kSecretService = "Tellan-private-MCP";
// A holder of a lock file (a credential prompt, a stuck process) is waited for this long.
inline constexpr std::chrono::seconds kLockWait{60};

// The extension store's file, its writers' in-process lock and the credential store of its
// secrets. The extension store module owns the full state; connections need only these.
struct ExtensionState {
    fs::path file;
    std::mutex write_lock;
    std::shared_ptr<platform::CredentialStore> credentials;
    std::optional<fs::path> agent_runtime_dir;
    // How long a writer waits for the store's lock file.
    std::chrono::milliseconds lock_wait = kLockWait;
};

// An exclusive lock on a file, held while the value lives.
class FileLock {
public:
    enum class Failure { open, lock };
    // Opens (creating, never truncating) and locks the file, waiting at most `limit`. A file
    // that another process deleted or replaced while this one waited is opened again, so
    // every holder locks the file that is at the path.
    static std::expected<FileLock, Failure> acquire(const fs::path& path, std::chrono::milliseconds limit);
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The store as on disk (a missing file is an empty store) with the built-in skill added or
// refreshed in place, keeping its stored `enabled`.
Result<records::ExtensionStore> extension_store_load(const ExtensionState& state);

// One change of the store: under the in-process lock and the lock file, loads the store, lets
// `change` edit it and, when it changed, writes it whole (temporary file, flush, rename,
// folder flush). A refusal of `change` writes nothing. Gives the store as it now stands.
Result<records::ExtensionStore> extension_store_transaction(
    ExtensionState& state, const std::function<Result<void>(records::ExtensionStore&)>& change);

// The built-in skill as the loader places it (enabled).
records::Skill builtin_skill();
inline constexpr std::string_view kBuiltinSkillId = "builtin-source-creator";

// The user name of a connector's credential-store entries: SHA-256 of the store path, ":", id.
std::string connector_entry_user(const fs::path& store_file, std::string_view connector_id);

Result<records::ConnectorSecret> mcp_secret_load(ExtensionState& state, std::string_view connector_id);
Result<void> mcp_secret_save(ExtensionState& state, std::string_view connector_id, const records::ConnectorSecret& secret);
Result<void> mcp_secret_delete(ExtensionState& state, std::string_view connector_id);

// The file and server address of an online connector of `owner`.
struct ConnectorTarget {
    fs::path file;
    std::string url;
};
Result<ConnectorTarget> oauth_connector_lookup(ExtensionState& state, std::string_view connector_id,
                                               std::string_view owner);

// The runtime settings of a connector for an account (empty for a connector without entry).
Result<records::McpServerSettings> mcp_connector_resolve(ExtensionState& state, std::string_view connector_id,
                                                         const std::optional<std::string>& owner);

// Records whether an OAuth sign-in is in force for the connector: drops any stored
// Authorization header and rewrites the header names under the store's locks.
Result<void> connector_oauth_update(ExtensionState& state, std::string_view connector_id, std::string_view owner,
                                    bool oauth);

}  // namespace tellan::mcp_credentials
