/*
 * Opens the private folder of one local account and loads or creates the key, account and session
 * kept there. Reads go through an owner and file-type check before the contents are used, and
 * records are written as JSON through an atomic replace. Opening takes the key first, because a
 * new key must end with a new, signed-out session on disk. The port and the lock can be used
 * without an opened folder: a program takes the lock, then opens, so that two starts do not create
 * the files at once.
 */
#include "local_account/account_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "local_account/sign_in_grants.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"

namespace tellan::local_account {

namespace stdfs = std::filesystem;

namespace {

// A stored key of another length counts as damaged and is replaced on opening.
constexpr std::size_t kKeyBytes = 32;

// Port 0 reads back as no port, since 0 asks the system to choose one.
struct ServiceRecord {
    std::uint16_t port = 0;
};

constexpr auto json_record(json::tag<ServiceRecord>) {
    using namespace json::decl;
    return record<ServiceRecord>("ServiceRecord", skipping, field("port", &ServiceRecord::port));
}

// Nothing, or a regular file of this user; anything else is refused.
std::expected<void, std::string> own_file_or_none(const stdfs::path& path) {
    struct stat st{};
    // lstat looks at the link itself, so a symbolic link fails the regular-file test below instead
    // of being followed.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(path.string() + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + " is not a regular file");
    if (st.st_uid != ::geteuid()) return std::unexpected(path.string() + " belongs to another user");
    return {};
}

// The contents of one of the folder's files; none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_own(const stdfs::path& path) {
    if (auto own = own_file_or_none(path); !own) return std::unexpected(own.error());
    bool missing = false;
    auto text = fs::read_file(path, &missing);
    // The file can vanish between the check and the read, so the read itself decides whether it is
    // absent.
    if (missing) return std::optional<std::string>();
    if (!text) return std::unexpected(path.string() + ": " + text.error());
    return std::optional<std::string>(std::move(*text));
}

template <class T>
std::expected<void, std::string> write_record(const stdfs::path& path, const T& value) {
    auto written = fs::atomic_write(path, json::to_text(value) + "\n", 0600);
    if (!written) return std::unexpected(path.string() + ": " + written.error());
    return {};
}

// The login name, when it makes a display name; else "local".
std::string login_name() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // entry's strings lie in the buffer, hence the copy into a string.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return "local";
    std::string name = found->pw_name;
    // The limit counts bytes: 13 three-byte UTF-8 characters (39 bytes) pass, 14 (42 bytes) give
    // "local". Bytes from 0x80 up are accepted, control bytes are not.
    const bool plain = !name.empty() && name.size() <= 40 && name.front() != ' ' && name.back() != ' ' &&
                       std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
    return plain ? name : "local";
}

}  // namespace

std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::expected<AccountFolder, std::string> AccountFolder::open(const stdfs::path& dir) {
    if (auto made = fs::create_private_directories(dir); !made) return std::unexpected(dir.string() + ": " + made.error());
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
    // Comes after the owner check, so modes are changed on the user's own folder and not on
    // another's.
    if (auto narrowed = fs::narrow_to_private(dir); !narrowed) return std::unexpected(dir.string() + ": " + narrowed.error());

    AccountFolder folder(dir);
    bool new_key = false;
    auto key = read_own(dir / kKeyFile);
    if (!key) return std::unexpected(key.error());
    // The outer result was an error for a refused or unreadable file; here an empty optional means
    // there is no file yet.
    if (*key && (*key)->size() == kKeyBytes) {
        folder.key_ = std::move(**key);
    } else {
        // A missing or damaged key is made anew; tokens signed with the old one end with it.
        folder.key_ = random_bytes(kKeyBytes);
        auto written = fs::atomic_write(dir / kKeyFile, folder.key_, 0600);
        if (!written) return std::unexpected((dir / kKeyFile).string() + ": " + written.error());
        new_key = true;
    }

    auto account = read_own(dir / kAccountFile);
    if (!account) return std::unexpected(account.error());
    if (*account) {
        auto read = json::from_text<Account>(**account);
        // Everything the program keeps for the account is keyed by its id: never replaced.
        if (!read || read->userId.empty())
            return std::unexpected((dir / kAccountFile).string() + " cannot be read; the account it holds is kept: " +
                                   "repair or remove the file");
        folder.account_ = std::move(*read);
    } else {
        // The id is "local-" and the first 32 of the 64 hex digits, 38 characters in all.
        folder.account_ = Account{"local-" + sha256_hex(random_token()).substr(0, 32), login_name(), unix_seconds()};
        if (auto written = write_record(dir / kAccountFile, folder.account_); !written) return std::unexpected(written.error());
    }

    auto session = read_own(dir / kSessionFile);
    if (!session) return std::unexpected(session.error());
    if (*session) {
        // A damaged session only signs the account out.
        if (auto read = json::from_text<Session>(**session)) folder.session_ = *read;
    }
    // Signs the account out under the new key: a session at generation 7 is stored as generation
    // 8, expiry 0, not signed in. A brand-new folder goes from 0 to 1.
    if (new_key) {
        if (auto saved = folder.save_session(Session{folder.session_.generation + 1, 0, false}); !saved)
            return std::unexpected(saved.error());
    }
    return folder;
}

std::expected<void, std::string> AccountFolder::save_session(const Session& session) {
    // The file comes first: when the write fails, the session in memory stays as it was and still
    // agrees with the disk.
    if (auto written = write_record(dir_ / kSessionFile, session); !written) return written;
    session_ = session;
    return {};
}

std::optional<std::uint16_t> AccountFolder::saved_port() const { return local_account::saved_port(dir_); }

// A missing, refused or unparsable file gives none just as port 0 does, so the caller cannot tell
// them apart and falls back to another port.
std::optional<std::uint16_t> saved_port(const stdfs::path& dir) {
    auto text = read_own(dir / kServiceFile);
    if (!text || !*text) return std::nullopt;
    auto record = json::from_text<ServiceRecord>(**text);
    if (!record || record->port == 0) return std::nullopt;
    return record->port;
}

std::expected<void, std::string> AccountFolder::save_port(std::uint16_t port) {
    return write_record(dir_ / kServiceFile, ServiceRecord{port});
}

// Three outcomes: a lock, an empty optional when another holder has it and `wait` is false, or an
// error.
std::expected<std::optional<FolderLock>, std::string> FolderLock::take(const stdfs::path& dir, bool wait) {
    const stdfs::path path = dir / kLockFile;
    if (auto own = own_file_or_none(path); !own) return std::unexpected(own.error());
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor and the lock with
    // it; O_NOFOLLOW refuses a link put there after the check.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    int locked;
    do locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // Kept before close, which may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<FolderLock>();
        return std::unexpected(path.string() + ": " + std::strerror(error));
    }
    return std::optional<FolderLock>(FolderLock(fd));
}

// Closing the descriptor gives up the lock; a moved-from object holds -1 and releases nothing. The
// file stays on disk, since removing it would let a later start lock a new file while a waiter
// still holds the old one.
FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tellan::local_account
