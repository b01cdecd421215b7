// Buffered output files of the raster writers.
#include "tellan/core/raster_export/byte_sink.hpp"

#include "tellan/base/fs/atomic_write.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

namespace tellan::core {
namespace {

using tellan::fs::write_all;

std::unexpected<CoreError> errno_io_error(int err) { return core_fail("IO_ERROR", std::strerror(err)); }

}  // namespace

CoreResult<BufferedFile> BufferedFile::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_io_error(errno);
    BufferedFile file(fd);
    file.buffer_.reserve(kBufferSize);
    return file;
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), buffer_(std::move(other.buffer_)) {}

BufferedFile::~BufferedFile() {
    if (fd_ >= 0) {
        // A writer dropped after a failure keeps what reached the file so far.
        write_all(fd_, buffer_);
        ::close(fd_);
    }
}

CoreResult<void> BufferedFile::write(std::string_view bytes) {
    offset_ += bytes.size();
    if (buffer_.size() + bytes.size() <= kBufferSize) {
        buffer_.append(bytes);
        return {};
    }
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= kBufferSize) {
        // Large pieces (whole strips) go straight to the file in one write.
        if (!write_all(fd_, bytes)) return errno_io_error(errno);
        return {};
    }
    buffer_.append(bytes);
    return {};
}

CoreResult<void> BufferedFile::write_at(std::uint64_t position, std::string_view bytes) {
    if (auto r = flush(); !r) return r;
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_io_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        position += static_cast<std::uint64_t>(n);
    }
    return {};
}

CoreResult<void> BufferedFile::flush() {
    if (buffer_.empty()) return {};
    bool ok = write_all(fd_, buffer_);
    int err = errno;
    buffer_.clear();
    if (!ok) return errno_io_error(err);
    return {};
}

CoreResult<void> BufferedFile::sync() {
    if (auto r = flush(); !r) return r;
    if (::fsync(fd_) != 0) return errno_io_error(errno);
    return {};
}

}  // namespace tellan::core
