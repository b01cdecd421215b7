/*
 * Checks CA texts and builds the private folder through which TLS settings and keys reach a
 * database child process. Creation validates the CA, loads the client identity if wanted, sweeps
 * old folders, then leases a new one and writes settings.json and perhaps ca.pem. The
 * SqlTlsSession object owns the folder and its lock, and its destructor gives both up, so the
 * object must outlive the child's use of the files.
 */
#include "sql_connections/tls_session.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <unistd.h>

#include "database_tls/client_identity.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/text.hpp"

namespace tellan::sql_connections {

namespace fsys = std::filesystem;

namespace {

CommandError unreadable() { return {"INPUT_CREDENTIAL_FAILED", "数据库证书无法读取，请在本机重新配置"}; }

// Every CERTIFICATE section reads, and there is at least one.
bool readable_certificates(std::string_view text) {
    // The BIO reads text in place without copying it. The caller has already limited the size, so
    // the cast to int cannot overflow.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    std::size_t count = 0;
    bool ok = true;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
        if (std::string_view(name) == "CERTIFICATE") {
            // d2i_X509 moves the pointer it is given, so it gets a copy and data still points at
            // the block to free.
            const unsigned char* p = data;
            X509* cert = d2i_X509(nullptr, &p, length);
            if (cert) {
                ++count;
                X509_free(cert);
            } else {
                ok = false;
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    // Reaching the end of the text leaves a PEM error in OpenSSL's queue, which later OpenSSL
    // calls on this thread could mistake for their own.
    ERR_clear_error();
    BIO_free(bio);
    return ok && count > 0;
}

// With exclusive set, an existing file is an error; otherwise it is emptied and rewritten.
// O_NOFOLLOW refuses a symbolic link as the last part of the path. close stands first in the
// return so that the descriptor is closed even after a failed write.
bool write_new(const fsys::path& path, std::string_view bytes, bool exclusive) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC), 0600);
    if (fd < 0) return false;
    bool ok = fs::write_all(fd, bytes) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

}  // namespace

Result<std::optional<std::string>> check_ca_certificate(const std::optional<std::string>& ca, std::string_view ssl_mode) {
    // Tested before the mode, so a missing or blank CA is fine with "disable" and gives an empty
    // optional, not an error.
    if (!ca || text::trim(*ca).empty()) return std::optional<std::string>{};
    // The size test comes first because readable_certificates casts the length to int. Text that
    // passes is returned as given, without trimming.
    if (ca->size() > 262'144 || ssl_mode == "disable" || ca->find("PRIVATE KEY") != std::string::npos ||
        !readable_certificates(*ca))
        return fail("INPUT_TLS_INVALID", "请选择有效的 CA 证书并启用加密连接");
    return std::optional<std::string>(*ca);
}

SqlTlsSession::SqlTlsSession(SqlTlsSession&& other) noexcept
    : folder_(std::move(other.folder_)), ca_(std::move(other.ca_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
    // A moved-from path has no guaranteed value, and an empty folder_ is what tells the destructor
    // to do nothing. Without this, the source could release the folder that the new object owns.
    other.folder_.clear();
}

SqlTlsSession::~SqlTlsSession() {
    if (folder_.empty()) return;
    if (ca_)
        database_tls::release_lease_folder(folder_, {"settings.json", "ca.pem"}, lock_fd_);
    else
        database_tls::release_lease_folder(folder_, {"settings.json"}, lock_fd_);
}

Result<SqlTlsSession> create_sql_tls_session(platform::CredentialStore& credentials, const fsys::path& base,
                                             std::string_view id, std::string_view ssl_mode,
                                             const std::optional<std::string>& ca_text, bool client_certificate,
                                             const std::optional<std::string>& domain) {
    // The CA and the identity are settled before anything is created, so a bad input leaves no
    // folder behind.
    auto ca = check_ca_certificate(ca_text, ssl_mode);
    if (!ca) return std::unexpected(ca.error());
    std::optional<database_tls::Secret> identity;
    if (client_certificate) {
        auto loaded = database_tls::client_tls_identity_load(credentials, base, id, ssl_mode);
        if (!loaded) return std::unexpected(loaded.error());
        identity = std::move(*loaded);
    }
    if (!fs::create_private_directories(base / "tmp")) return std::unexpected(unreadable());
    database_tls::sweep_lease_folders(base / "tmp", kSqlTlsSessionPrefix, {"settings.json", "ca.pem"});
    auto made = database_tls::lease_folder_create(base / "tmp", kSqlTlsSessionPrefix);
    if (!made) return std::unexpected(unreadable());
    const fsys::path folder = made->folder;
    // From here on the session owns the folder, and each error return below releases it through
    // the destructor. ca_ is set before ca.pem is written so that the cleanup covers that file
    // too.
    SqlTlsSession session(folder);
    session.lock_fd_ = made->lock_fd;
    if (*ca) session.ca_ = folder / "ca.pem";

    // Members in ascending byte order of their names, written straight into one buffer that
    // is wiped afterwards.
    std::string text = "{";
    auto member = [&](std::string_view name, std::string_view value) {
        if (text.size() > 1) text += ',';
        json::append_string(text, name);
        text += ':';
        json::append_string(text, value);
    };
    // Growing the buffer would leave key text behind in freed memory, out of reach of the wipe.
    // PEM lengths count twice because a newline takes two characters in JSON.
    text.reserve(64 + (*ca ? (*ca)->size() * 2 : 0) + (identity ? (identity->certificate.size() + identity->key.size()) * 2 : 0));
    if (*ca) member("ca", **ca);
    if (identity) {
        member("cert", identity->certificate);
        member("key", identity->key);
    }
    member("mode", ssl_mode);
    if (domain) member("ntlmDomain", *domain);
    text += '}';
    bool written = write_new(session.file(), text, true);
    // Wiped before the result is looked at, so a failed write clears the buffer as well.
    database_tls::wipe(text);
    // The CA is written a second time as plain PEM, for readers that need a certificate file and
    // not a JSON member.
    if (!written || (*ca && !write_new(folder / "ca.pem", **ca, false))) return std::unexpected(unreadable());
    return session;
}

}  // namespace tellan::sql_connections
