/*
 * Seals a connection's certificate and key into a file, and later lends them out as PEM files in a
 * locked, short-lived folder. Storing turns the pair into JSON and encrypts it with a key from the
 * credential store; loading reverses that and checks the pair against the TLS mode.
 * `database_tls_lease_files` joins the steps: load, sweep old folders, make a new one, write the
 * files. Processes coordinate through the lock on `.lease`: a sweep leaves a folder alone while
 * its owner holds that lock, so the descriptor must stay open as long as the files are needed.
 */
#include "database_tls/client_identity.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>

#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::database_tls {

namespace fsys = std::filesystem;

namespace {

// Part of the associated data of each identity file, so changing a letter makes files already
// stored fail to open. The assert notices a changed length, not a changed letter.
constexpr std::string_view kEntropyLabel = "Tellan-client-tls:";  // 18 characters
static_assert(kEntropyLabel.size() == 18);
// Together with the key limit this is 327,680 bytes, which leaves 196,608 of
// `kIdentityFileMaxBytes` for JSON escapes, nonce and tag.
constexpr std::size_t kCertificateMaxBytes = 262'144;
constexpr std::size_t kKeyMaxBytes = 65'536;
// A sealed file is nonce, ciphertext, tag. `seal` and `unseal` both compute their offsets from
// these two sizes, so existing files depend on them.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

CommandError tls_invalid() {
    return {"INPUT_TLS_INVALID", "请提供匹配的客户端证书和 PEM 私钥；双向证书需要启用 TLS"};
}
// Stands for a bad id, a file error, a credential-store error and a failed decryption alike; a
// caller can't tell them apart.
CommandError credential_failed() {
    return {"INPUT_CREDENTIAL_FAILED", "客户端证书无法保存或读取，请在本机重新配置证书和私钥"};
}

// Accepted ids become part of a file name, so this check also keeps `/` and `..` out of the path.
// It looks at the form alone, not at the version or variant digits.
bool is_uuid(std::string_view id) {
    // Hyphenated (any case), optionally in braces or with the urn prefix; or 32 bare digits.
    if (id.starts_with("urn:uuid:")) id.remove_prefix(9);
    if (id.size() == 38 && id.front() == '{' && id.back() == '}') id = id.substr(1, 36);
    // The cast matters because passing a negative `char` to `isxdigit` is undefined.
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (id.size() == 32) return std::ranges::all_of(id, hex);
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Groups of 8-4-4-4-12 digits put the dashes at 8, 13, 18 and 23.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !hex(id[i])) return false;
    }
    return true;
}

// The associated data that ties a sealed file to its folder and id. `/data/u1` and `/data/u1/`
// both give the owner `u1`, because a trailing slash leaves an empty filename and the parent's is
// taken. The id goes in as spelled, so loading needs the same letter case as storing.
std::string entropy_text(const fsys::path& base, std::string_view id) {
    std::string owner = base.has_filename() ? base.filename().string() : base.parent_path().filename().string();
    return std::string(kEntropyLabel) + text::replace_invalid_utf8(owner) + ":" + std::string(id);
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the caller's memory without copying it, so `text` must outlive it. The size limits
// in `client_key_pem_check` keep the length within `int`.
Bio memory_bio(std::string_view text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Without a callback OpenSSL would ask for a passphrase on the terminal; -1 makes an encrypted key
// fail to load instead.
int no_passphrase(char*, int, int, void*) { return -1; }

std::size_t count_certificates(std::string_view text) {
    auto bio = memory_bio(text);
    std::size_t count = 0;
    // Blocks of other kinds are skipped. The loop stops at the end of the text or at the first
    // certificate that doesn't parse, so the count covers those before it.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)) {
        X509_free(cert);
        ++count;
    }
    return count;
}

bool has_private_key(std::string_view text) {
    auto bio = memory_bio(text);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
    if (!key) return false;
    EVP_PKEY_free(key);
    return true;
}

// The sealing key, made on first use. A lock in the application-data folder keeps two
// processes from making two keys at once.
std::optional<std::string> sealing_key(platform::CredentialStore& credentials, const fsys::path& base, bool create) {
    auto entry = platform::CredentialEntry::open(credentials, std::string(kIdentityKeyService),
                                                 std::string(kIdentityKeyUser));
    if (!entry) return std::nullopt;
    // The length check matters later: OpenSSL gets a bare pointer to the key and reads 32 bytes
    // from it.
    auto decode = [](std::string stored) -> std::optional<std::string> {
        auto raw = base64::decode(stored);
        wipe(stored);
        if (!raw || raw->size() != 32) return std::nullopt;
        return raw;
    };
    // An existing key is read without the lock. If the entry doesn't decode, the result is empty
    // and the entry stays, since a replacement couldn't open the files sealed before.
    auto stored = entry->read();
    if (stored) return decode(std::move(*stored));
    // Other read errors may hide an existing key, so a missing entry is the one case that leads to
    // a new key. Loading passes `create` as false: a fresh key couldn't open an existing file.
    if (!create || stored.error().kind != platform::CredentialError::Kind::NoEntry) return std::nullopt;

    // Two levels above the base: for `/data/users/u1` this is `/data/.identity-key.lock`. Sibling
    // owner folders thus share one lock, as they share one store entry.
    fsys::path lock_path = base.parent_path().parent_path() / ".identity-key.lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    std::optional<std::string> key;
    // Another process may have stored a key between the first read and the lock; without this
    // second read its key would be overwritten.
    if (auto again = entry->read()) {
        key = decode(std::move(*again));
    } else if (again.error().kind == platform::CredentialError::Kind::NoEntry) {
        std::string raw(32, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) == 1) {
            std::string encoded = base64::encode(raw);
            // The key is returned only once the store has it. Otherwise a file would be sealed
            // under a key that is lost afterwards.
            if (entry->write(encoded)) key = std::move(raw);
            wipe(encoded);
        }
    }
    ::close(fd);
    return key;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Returns nonce, ciphertext and tag in one string. GCM adds no padding, so 100 bytes of text give
// 128: nonce at 0 to 11, ciphertext at 12 to 111, tag at 112 to 127. The nonce is drawn anew for
// each call because reusing one under the same key breaks GCM.
std::optional<std::string> seal(const std::string& key, std::string_view aad, std::string_view plain) {
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(bytes, kNonceBytes) != 1) return std::nullopt;
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    // The update with a null output feeds in the associated data, which is authenticated but not
    // stored, and must come before the text. The tag can be fetched only after the final step. 12
    // bytes is GCM's default nonce length, so none is set.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceBytes + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, bytes + kNonceBytes + plain.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<std::string> unseal(const std::string& key, std::string_view aad, std::string_view sealed) {
    // Keeps the subtraction below from wrapping; exactly 28 bytes is an empty text.
    if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    std::size_t body = sealed.size() - kNonceBytes - kTagBytes;
    std::string plain(body, '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    std::array<unsigned char, kTagBytes> tag{};
    std::copy_n(bytes + kNonceBytes + body, kTagBytes, tag.begin());
    // The update already writes decrypted bytes, but they are unproven until the final call has
    // compared the tag. A wrong key, another folder name or id, or a changed byte makes that call
    // fail.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                bytes + kNonceBytes, static_cast<int>(body)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    if (!ok) {
        wipe(plain);
        return std::nullopt;
    }
    return plain;
}

// The plaintext form: {"certificate":…,"key":…}; the two-element array form is read too.
struct SecretText {
    std::string certificate;
    std::string key;
};
constexpr auto json_record(json::tag<SecretText>) {
    using namespace json::decl;
    return record<SecretText>("Secret", skipping, field("certificate", &SecretText::certificate),
                              field("key", &SecretText::key));
}

std::optional<Secret> parse_secret(const std::string& plain) {
    if (auto object = json::from_text<SecretText>(plain)) return Secret(std::move(object->certificate), std::move(object->key));
    if (auto pair = json::from_text<std::pair<std::string, std::string>>(plain))
        return Secret(std::move(pair->first), std::move(pair->second));
    return std::nullopt;
}

// `O_EXCL` fails on a name that exists, even as a symbolic link. `O_CLOEXEC` matters for the lease
// lock: a child that inherited the descriptor would keep the folder locked after its owner closed
// it.
int open_new_private(const fsys::path& path, int flags) {
    return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// A file already under this name is emptied and keeps its mode; 0600 applies to one created here.
bool write_new_file(const fsys::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = fs::write_all(fd, bytes) && ::fsync(fd) == 0;
    // `close` stands on the left so that it runs after a failed write too, and its own failure
    // counts as a failed write.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

}  // namespace

// Growing to the capacity brings leftovers of an earlier, longer text into reach without a new
// allocation. `OPENSSL_cleanse` is used because a plain fill just before the memory is freed may
// be optimized away.
void wipe(std::string& text) {
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The old key is wiped first, since the string's own move assignment would let go of its buffer
// with the text still in it.
Secret& Secret::operator=(Secret&& other) noexcept {
    wipe(key);
    certificate = std::move(other.certificate);
    key = std::move(other.key);
    return *this;
}

Result<bool> client_key_pem_check(const std::optional<std::string>& certificate, const std::optional<std::string>& key,
                                  std::string_view ssl_mode) {
    // Whitespace counts as absent, so a blank certificate with an empty key gives false rather
    // than an error.
    bool has_cert = certificate && !text::trim(*certificate).empty();
    bool has_key = key && !text::trim(*key).empty();
    if (!has_cert && !has_key) return false;
    if (has_cert != has_key) return std::unexpected(tls_invalid());
    // Modes such as `prefer` let libpq fall back to a connection without TLS, so a pair given with
    // them is refused. An empty mode is refused as well.
    if (ssl_mode != "require" && ssl_mode != "verify-ca" && ssl_mode != "verify-full") return std::unexpected(tls_invalid());
    if (certificate->size() > kCertificateMaxBytes || key->size() > kKeyMaxBytes) return std::unexpected(tls_invalid());
    // `Secret` wipes its key text but not its certificate text, so a key inside the certificate is
    // turned away. `ENCRYPTED` occurs both in the PKCS#8 heading and in the older `Proc-Type`
    // header.
    if (certificate->find("PRIVATE KEY") != std::string::npos || key->find("ENCRYPTED") != std::string::npos ||
        key->find("PRIVATE KEY") == std::string::npos)
        return std::unexpected(tls_invalid());
    if (count_certificates(*certificate) == 0) return std::unexpected(tls_invalid());
    // The newline keeps the key's END line apart from the certificate's BEGIN line when the key
    // has no final newline. The joined text holds the key, so it is wiped before the result is
    // looked at.
    std::string joined = *key + "\n" + *certificate;
    bool loads = has_private_key(joined) && count_certificates(joined) > 0;
    wipe(joined);
    if (!loads) return std::unexpected(tls_invalid());
    return true;
}

Result<fsys::path> client_tls_identity_path(const fsys::path& base, std::string_view id) {
    if (!is_uuid(id)) return std::unexpected(credential_failed());
    return base / "certificates" / (std::string(id) + ".client-tls");
}

Result<void> client_tls_identity_store(platform::CredentialStore& credentials, const fsys::path& base,
                                       std::string_view id, std::string certificate, std::string key) {
    // Taking ownership first means the returns below wipe this key through the destructor.
    Secret secret(std::move(certificate), std::move(key));
    auto path = client_tls_identity_path(base, id);
    if (!path) return std::unexpected(path.error());
    std::string plain = json::to_text(SecretText{secret.certificate, secret.key});
    auto sealing = sealing_key(credentials, base, true);
    std::optional<std::string> sealed;
    // Sealing comes before the folder and file are made, so a failure here leaves nothing on disk.
    if (sealing) sealed = seal(*sealing, entropy_text(base, id), plain);
    wipe(plain);
    if (sealing) wipe(*sealing);
    if (!sealed) return std::unexpected(credential_failed());

    std::error_code ec;
    if (!fs::create_private_directories(path->parent_path())) return std::unexpected(credential_failed());
    // An identity already stored under the id makes this fail, and the return leaves that file
    // untouched.
    int fd = open_new_private(*path, O_WRONLY);
    if (fd < 0) return std::unexpected(credential_failed());
    bool ok = fs::write_all(fd, *sealed) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    // The file was created by this call, so it may be removed. A partial one left behind would
    // make the next attempt under the same id fail.
    if (!ok) {
        fsys::remove(*path, ec);
        return std::unexpected(credential_failed());
    }
    return {};
}

Result<Secret> client_tls_identity_load(platform::CredentialStore& credentials, const fsys::path& base,
                                        std::string_view id, std::string_view ssl_mode) {
    auto path = client_tls_identity_path(base, id);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // Checked before reading, so an oversized file isn't pulled into memory, and again afterwards
    // because the file may have grown in between.
    auto size = fsys::file_size(*path, ec);
    if (ec || size > kIdentityFileMaxBytes) return std::unexpected(credential_failed());
    auto sealed = fs::read_file(*path);
    if (!sealed || sealed->size() > kIdentityFileMaxBytes) return std::unexpected(credential_failed());
    auto sealing = sealing_key(credentials, base, false);
    if (!sealing) return std::unexpected(credential_failed());
    auto plain = unseal(*sealing, entropy_text(base, id), *sealed);
    wipe(*sealing);
    if (!plain) return std::unexpected(credential_failed());
    auto secret = parse_secret(*plain);
    wipe(*plain);
    if (!secret) return std::unexpected(credential_failed());
    // The connection's mode is part of this check, so a stored pair is refused if the mode no
    // longer fits it.
    auto checked = client_key_pem_check(secret->certificate, secret->key, ssl_mode);
    if (!checked) return std::unexpected(checked.error());
    // False means both texts are blank, which is no error for a form but is one for a stored
    // identity.
    if (!*checked) return std::unexpected(tls_invalid());
    return std::move(*secret);
}

// `mkdir` fails on a name that exists, a symbolic link included, so success means the folder is
// new.
Result<void> tls_lease_folder_create(const fsys::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(credential_failed());
    // The mode passed to mkdir is narrowed by the umask, never widened; set it exactly.
    if (::chmod(path.c_str(), 0700) != 0) {
        ::rmdir(path.c_str());
        return std::unexpected(credential_failed());
    }
    return {};
}

Result<LeaseFolder> lease_folder_create(const fsys::path& parent, std::string_view prefix) {
    // Another round follows a failed rename only; a folder or lock that can't be made ends the
    // call at once.
    for (int i = 0; i < 8; ++i) {
        fsys::path folder = parent / (std::string(prefix) + random_uuid_v4());
        if (auto made = tls_lease_folder_create(folder); !made) return std::unexpected(made.error());
        // The lock file is made and locked under a name no sweep opens, then renamed into place,
        // so a sweep never sees this folder's `.lease` unlocked.
        const fsys::path making = folder / kLeaseMakingName;
        const int fd = open_new_private(making, O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            if (fd >= 0) ::close(fd);
            release_lease_folder(folder, {}, -1);
            return std::unexpected(credential_failed());
        }
        // The lock belongs to the open file, not to its name, so it survives the rename. The
        // caller takes over the descriptor, and closing it gives up the folder.
        if (::rename(making.c_str(), (folder / ".lease").c_str()) == 0) return LeaseFolder{std::move(folder), fd};
        // Swept as stale while its owner stood still past the stale age: make another.
        release_lease_folder(folder, {}, fd);
    }
    return std::unexpected(credential_failed());
}

ClientTlsLease::ClientTlsLease(ClientTlsLease&& other) noexcept
    : folder_(std::move(other.folder_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
    // A moved-from path has no guaranteed value. Clearing it marks `other` as empty, so its
    // destructor doesn't delete the folder that now belongs to this lease.
    other.folder_.clear();
}

ClientTlsLease::~ClientTlsLease() {
    if (!folder_.empty()) release_lease_folder(folder_, {"client.key", "client.pem"}, lock_fd_);
}

// If the key can't be written the certificate may remain, and dropping the lease removes it.
bool ClientTlsLease::write(const Secret& secret) const {
    return write_new_file(certificate_path(), secret.certificate) && write_new_file(key_path(), secret.key);
}

Result<std::optional<ClientTlsLease>> database_tls_lease_files(platform::CredentialStore& credentials,
                                                               const json::Value& connection) {
    const json::Value* flag = connection.is_object() ? connection.find("clientCertificate") : nullptr;
    // A missing, non-boolean or false flag is a success without a lease, so connections that use
    // no client certificate go on normally.
    if (!flag || !flag->is_bool() || !flag->as_bool()) return std::optional<ClientTlsLease>{};
    const json::Value* root = connection.find("tlsRoot");
    const json::Value* id = connection.find("id");
    if (!root || !root->is_string() || !id || !id->is_string()) return std::unexpected(credential_failed());
    const json::Value* mode = connection.find("sslMode");
    // A missing mode becomes an empty text, which the check during loading refuses.
    std::string ssl_mode = mode && mode->is_string() ? mode->as_string() : std::string();
    fsys::path base = root->as_string();
    // Loaded before the sweep and the new folder, so an unusable identity leaves no lease behind.
    auto secret = client_tls_identity_load(credentials, base, id->as_string(), ssl_mode);
    if (!secret) return std::unexpected(secret.error());
    stale_tls_lease_sweep(base);
    std::error_code ec;
    fsys::path certificates = fsys::canonical(base / "certificates", ec);
    if (ec) return std::unexpected(credential_failed());
    auto made = lease_folder_create(certificates, kLeasePrefix);
    if (!made) return std::unexpected(made.error());
    // From here the lease owns the folder, and a failed write below deletes it through the
    // destructor.
    ClientTlsLease lease(std::move(*made));
    if (!lease.write(*secret)) return std::unexpected(credential_failed());
    return std::optional<ClientTlsLease>(std::move(lease));
}

void release_lease_folder(const fsys::path& folder, std::initializer_list<std::string_view> files, int lock_fd) {
    std::error_code ec;
    for (auto name : files) fsys::remove(folder / name, ec);
    fsys::remove(folder / kLeaseMakingName, ec);
    fsys::remove(folder / ".lease", ec);
    // Removes an empty folder only, so one with a file not named here stays.
    fsys::remove(folder, ec);
    if (lock_fd >= 0) ::close(lock_fd);
}

void sweep_lease_folders(const fsys::path& folder, std::string_view prefix,
                         std::initializer_list<std::string_view> files) {
    std::error_code ec;
    fsys::path canonical = fsys::canonical(folder, ec);
    if (ec) return;
    for (fsys::directory_iterator it(canonical, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = text::replace_invalid_utf8(it->path().filename().string());
        if (!name.starts_with(prefix) || !is_uuid(std::string_view(name).substr(prefix.size()))) continue;
        // Built from the raw file name, as `name` may have had invalid UTF-8 replaced and then
        // wouldn't match the disk.
        fsys::path entry = canonical / it->path().filename();
        std::error_code entry_ec;
        // Doesn't follow links, so a symbolic link with a fitting name is skipped and its target
        // is left alone.
        auto status = fsys::symlink_status(entry, entry_ec);
        if (entry_ec || status.type() != fsys::file_type::directory) continue;
        if (fsys::canonical(entry, entry_ec) != entry || entry_ec) continue;
        int fd = ::open((entry / ".lease").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            // A crash before the lock file was renamed into place leaves no `.lease`: such a
            // folder goes once it is stale.
            if (errno != ENOENT) continue;
            // Last written 599 seconds ago, the folder stays, since its owner may be between
            // making it and renaming the lock; from 600 seconds on it goes.
            auto written = fsys::last_write_time(entry, entry_ec);
            if (entry_ec || fsys::file_time_type::clock::now() - written < kStaleLeaseAge) continue;
        } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            // The lock is held, so the owner is still using the folder; `LOCK_NB` makes the sweep
            // move on instead of waiting.
            continue;
        }
        // `fd` is -1 for a stale folder without `.lease`. Otherwise it holds the lock just taken,
        // and the call closes it after the removal.
        release_lease_folder(entry, files, fd);
    }
}

void stale_tls_lease_sweep(const fsys::path& base) { sweep_lease_folders(base / "certificates", kLeasePrefix, {"client.key", "client.pem"});
}

}  // namespace tellan::database_tls
