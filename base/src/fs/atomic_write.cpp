// Temporary file, fsync, rename, fsync of the folder.
#include "tellan/base/fs/atomic_write.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tellan::fs {
namespace {

std::string system_error_text(int err) { return std::strerror(err); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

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

std::expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view contents,
                                              unsigned mode) {
    auto folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / fmt::format(".{}.XXXXXX", path.filename().string())).string();
    Fd tmp(::mkostemp(pattern.data(), O_CLOEXEC));
    if (tmp.get() < 0) return std::unexpected(system_error_text(errno));

    auto fail_and_remove = [&](int err) -> std::expected<void, std::string> {
        ::unlink(pattern.c_str());
        return std::unexpected(system_error_text(err));
    };
    // mkostemp creates the file 0600.
    if (mode != 0600 && ::fchmod(tmp.get(), static_cast<mode_t>(mode)) != 0) return fail_and_remove(errno);
    if (!write_all(tmp.get(), contents)) return fail_and_remove(errno);
    if (::fsync(tmp.get()) != 0) return fail_and_remove(errno);
    if (::close(tmp.release()) != 0) return fail_and_remove(errno);
    if (::rename(pattern.c_str(), path.c_str()) != 0) return fail_and_remove(errno);

    // The rename is durable only once the folder's entry is on disk.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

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
