// Temporary file, fsync, rename, fsync of the folder.
#include "tellan/base/fs/atomic_write.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tellan/base/fs/unique_fd.hpp"

namespace tellan::fs {
namespace {

std::string system_error_text(int err) { return std::strerror(err); }

using Fd = fs::UniqueFd;

}  // namespace

// Loops because write(2) may take only part of the data: if 4 of 10 bytes go out, the next pass
// sends the other 6. On false, errno still holds the cause and some bytes may already be in the
// file.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::expected<AtomicFile, std::string> AtomicFile::open(const std::filesystem::path& path, unsigned mode) {
    auto folder = path.parent_path();
    // A bare name such as "a.txt" has no parent. The temporary must share the target's folder,
    // because rename cannot cross file systems.
    if (folder.empty()) folder = ".";
    // For "d/a.txt" this is "d/.a.txt.XXXXXX"; mkostemp replaces the X's in place, so the string
    // then holds the real name.
    std::string pattern = (folder / fmt::format(".{}.XXXXXX", path.filename().string())).string();
    Fd tmp(::mkostemp(pattern.data(), O_CLOEXEC));
    if (tmp.get() < 0) return std::unexpected(system_error_text(errno));
    // From here the object owns descriptor and name, so each early return closes and unlinks
    // through it.
    AtomicFile file(path, std::move(pattern), tmp.release());
    // mkostemp creates the file 0600.
    if (mode != 0600 && ::fchmod(file.fd_, static_cast<mode_t>(mode)) != 0) return std::unexpected(file.fail(errno).error());
    return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)) {
    // A moved-from string has unspecified contents; left filled, the source's destructor would
    // delete the file the new object is writing.
    other.temporary_.clear();
}

// Without a successful commit this drops the temporary and leaves the target untouched; after one,
// both members are unset and nothing happens.
AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

// Takes the error by value because close and unlink may overwrite errno. Afterwards the object is
// spent: further writes and commits return EBADF.
std::expected<void, std::string> AtomicFile::fail(int error) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    return std::unexpected(system_error_text(error));
}

std::expected<void, std::string> AtomicFile::write(std::string_view piece) {
    if (fd_ < 0) return std::unexpected(system_error_text(EBADF));
    if (!write_all(fd_, piece)) return fail(errno);
    return {};
}

// The data is flushed before the rename, so the target's name does not come to point at contents
// that are not yet on disk.
std::expected<void, std::string> AtomicFile::commit() {
    if (fd_ < 0) return std::unexpected(system_error_text(EBADF));
    if (::fsync(fd_) != 0) return fail(errno);
    // fd_ becomes -1 before the result is looked at, so fail() does not close the same number
    // twice.
    if (::close(std::exchange(fd_, -1)) != 0) return fail(errno);
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return fail(errno);
    temporary_.clear();
    // The rename is durable only once the folder's entry is on disk.
    auto folder = path_.parent_path();
    if (folder.empty()) folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view contents,
                                              unsigned mode) {
    auto file = AtomicFile::open(path, mode);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->write(contents); !written) return written;
    return file->commit();
}

// `not_found` may be null; it is set only for ENOENT, letting a caller tell a missing file from an
// unreadable one.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, bool* not_found) {
    if (not_found) *not_found = false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (not_found && errno == ENOENT) *not_found = true;
        return std::unexpected(system_error_text(errno));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool sync_path(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace tellan::fs
