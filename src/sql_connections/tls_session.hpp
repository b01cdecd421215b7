// The TLS session of one DBHub child: an owner-only folder `tmp/.sql-tls-session-<uuid>` in
// the owner folder holding `settings.json` (mode, CA, client pair, NTLM domain) and `ca.pem`,
// marked live by the lock of its `.lease` and deleted when the session is dropped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::sql_connections {

inline constexpr std::string_view kSqlTlsSessionPrefix = ".sql-tls-session-";

// The CA text to use (none when absent or blank), or INPUT_TLS_INVALID.
Result<std::optional<std::string>> check_ca_certificate(const std::optional<std::string>& ca, std::string_view ssl_mode);

class SqlTlsSession {
public:
    explicit SqlTlsSession(std::filesystem::path folder) : folder_(std::move(folder)) {}
    SqlTlsSession(SqlTlsSession&& other) noexcept;
    SqlTlsSession& operator=(SqlTlsSession&&) = delete;
    ~SqlTlsSession();

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path file() const { return folder_ / "settings.json"; }
    const std::optional<std::filesystem::path>& ca() const { return ca_; }

private:
    friend Result<SqlTlsSession> create_sql_tls_session(platform::CredentialStore&, const std::filesystem::path&,
                                                        std::string_view, std::string_view,
                                                        const std::optional<std::string>&, bool,
                                                        const std::optional<std::string>&);
    std::filesystem::path folder_;
    std::optional<std::filesystem::path> ca_;
    int lock_fd_ = -1;
};

// Makes the session of a connection; the client pair is loaded from its identity file when
// `client_certificate` is set. Stale session folders of the owner are swept first.
Result<SqlTlsSession> create_sql_tls_session(platform::CredentialStore& credentials, const std::filesystem::path& base,
                                             std::string_view id, std::string_view ssl_mode,
                                             const std::optional<std::string>& ca, bool client_certificate,
                                             const std::optional<std::string>& domain);

}  // namespace tellan::sql_connections
