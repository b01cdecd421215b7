// Client TLS identities of saved database connections (a PEM certificate chain and an
// unencrypted PEM key). Each lives in `<base>/certificates/<id>.client-tls`, sealed with
// AES-256-GCM under a random per-user key kept in the credential store; the associated data
// binds the file to its owner folder and connection id. A loaded identity reaches a child
// through a lease folder (0700, files 0600) that exists only while the child runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::database_tls {

// The credential-store entry that holds the sealing key (Base64 of 32 random bytes).
inline constexpr std::string_view kIdentityKeyService = "Tellan-database-tls";
inline constexpr std::string_view kIdentityKeyUser = "identity-key";
inline constexpr std::size_t kIdentityFileMaxBytes = 524'288;
inline constexpr std::string_view kLeasePrefix = ".tls-session-";

// Overwrites the whole allocation of a text with zeros, then empties it.
void wipe(std::string& text);

// The plaintext of an identity file. The key text is wiped when the value goes.
struct Secret {
    std::string certificate;
    std::string key;
    Secret() = default;
    Secret(std::string c, std::string k) : certificate(std::move(c)), key(std::move(k)) {}
    Secret(Secret&& other) noexcept = default;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(key); }
};

// Whether a pair is given (false when both are empty), or INPUT_TLS_INVALID when it is half
// given, does not fit the TLS mode, is too large, holds an encrypted key or does not load.
Result<bool> client_key_pem_check(const std::optional<std::string>& certificate, const std::optional<std::string>& key,
                                  std::string_view ssl_mode);

// `<base>/certificates/<id>.client-tls`; INPUT_CREDENTIAL_FAILED when the id is no UUID.
Result<std::filesystem::path> client_tls_identity_path(const std::filesystem::path& base, std::string_view id);

// Seals and writes a new identity file; an existing file under the id is an error and stays.
// The key text is wiped whatever the outcome.
Result<void> client_tls_identity_store(platform::CredentialStore& credentials, const std::filesystem::path& base,
                                       std::string_view id, std::string certificate, std::string key);

// Reads, opens and checks an identity file against the connection's TLS mode.
Result<Secret> client_tls_identity_load(platform::CredentialStore& credentials, const std::filesystem::path& base,
                                        std::string_view id, std::string_view ssl_mode);

// Creates a new folder only the current user can open (0700); an existing one is an error.
Result<void> tls_lease_folder_create(const std::filesystem::path& path);

// A new lease folder `parent/<prefix><UUID>` with its `.lease` made and locked. The lock file
// is locked as `kLeaseMakingName` and then renamed to `.lease`, so no sweep can take it first.
inline constexpr std::string_view kLeaseMakingName = ".lease-making";
struct LeaseFolder {
    std::filesystem::path folder;
    int lock_fd = -1;
};
Result<LeaseFolder> lease_folder_create(const std::filesystem::path& parent, std::string_view prefix);

// A lease folder holding `client.pem`, `client.key` and the locked `.lease`. Dropping it
// deletes the key, the certificate, the lock file and the folder, in that order.
class ClientTlsLease {
public:
    explicit ClientTlsLease(LeaseFolder made) : folder_(std::move(made.folder)), lock_fd_(made.lock_fd) {}
    ClientTlsLease(ClientTlsLease&& other) noexcept;
    ClientTlsLease& operator=(ClientTlsLease&&) = delete;
    ClientTlsLease(const ClientTlsLease&) = delete;
    ~ClientTlsLease();

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path certificate_path() const { return folder_ / "client.pem"; }
    std::filesystem::path key_path() const { return folder_ / "client.key"; }
    // Writes the pair's files (0600).
    bool write(const Secret& secret) const;

private:
    std::filesystem::path folder_;
    int lock_fd_ = -1;
};

// A lease for a data-input connection object ({clientCertificate, tlsRoot, id, sslMode}):
// none when `clientCertificate` is not true.
Result<std::optional<ClientTlsLease>> database_tls_lease_files(platform::CredentialStore& credentials,
                                                               const json::Value& connection);

// Deletes the lease folders in `<base>/certificates` whose `.lease` nobody holds, and those
// left without a `.lease` by a crash once they are older than `kStaleLeaseAge`.
inline constexpr std::chrono::seconds kStaleLeaseAge{600};
void stale_tls_lease_sweep(const std::filesystem::path& base);

// The same sweep over one folder for entries named `prefix` + UUID, deleting `files` before
// `.lease` and the folder (TLS session folders use it with their own prefix and files).
void sweep_lease_folders(const std::filesystem::path& folder, std::string_view prefix,
                         std::initializer_list<std::string_view> files);

// Releases a lease folder: the named files in order, then the lock file (either name), then the
// folder, and last closes `lock_fd` when one is held, so a sweep's lock covers what it removes.
// Failures are ignored.
void release_lease_folder(const std::filesystem::path& folder, std::initializer_list<std::string_view> files,
                          int lock_fd);

}  // namespace tellan::database_tls
