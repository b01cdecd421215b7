// Non-blocking opens of regular files and reads through one fixed buffer.
#include "tellan/base/fs/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace tellan::fs {

std::expected<RegularFile, std::string> RegularFile::open(const std::filesystem::path& path, Link link) {
    // O_NONBLOCK keeps the open of a pipe without a writer from hanging. The type is then checked
    // on the descriptor, so the file checked is the file read.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (link == Link::refuse) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file"));
    }
    // The file is read from start to end once; the kernel may read ahead accordingly.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The size is the one at opening; read() does not rely on it and goes on to the end of the
    // file.
    return RegularFile(fd, static_cast<std::uint64_t>(st.st_size));
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // The source is left at -1, so only one object closes the descriptor.
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Passes pieces of at most kPiece bytes to `sink`; each view is valid only during that call, since
// the buffer is reused. A sink returning false ends the read with success, so the caller must
// remember that it stopped. After an error, earlier pieces have already been delivered.
std::expected<void, std::string> RegularFile::read(const std::function<bool(std::string_view)>& sink) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
    for (;;) {
        const ssize_t got = ::read(fd_, buffer.get(), kPiece);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (got == 0 || !sink(std::string_view(buffer.get(), static_cast<std::size_t>(got)))) return {};
    }
}

}  // namespace tellan::fs
