// Buffered output files of the raster writers.
#include "tellan/core/raster_export/byte_sink.hpp"

#include "tellan/base/fs/atomic_write.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tellan::core {
namespace {

using tellan::fs::write_all;

std::unexpected<CoreError> errno_io_error(int err) { return core_fail("IO_ERROR", std::strerror(err)); }

}  // namespace

// Truncates a file that already exists; the buffer's room is reserved up front so that write()
// need not grow it piece by piece.
CoreResult<BufferedFile> BufferedFile::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_io_error(errno);
    BufferedFile file(fd);
    file.buffer_.reserve(kBufferSize);
    return file;
}

// The source is left with descriptor -1, so its destructor neither writes nor closes the file that
// the new object now owns.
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
    // offset_ counts bytes on acceptance, so it runs ahead of the descriptor's position by what is
    // still buffered.
    offset_ += bytes.size();
    if (buffer_.size() + bytes.size() <= kBufferSize) {
        buffer_.append(bytes);
        return {};
    }
    // Earlier bytes must reach the file before these, or a large piece written directly would
    // overtake them.
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= kBufferSize) {
        // Large pieces (whole strips) go straight to the file in one write.
        if (!write_all(fd_, bytes)) return errno_io_error(errno);
        return {};
    }
    buffer_.append(bytes);
    return {};
}

// Flushes first because the position may lie in bytes that are still buffered. pwrite leaves the
// descriptor's own position alone, so later appends continue at the end of the file.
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

// Goes straight to the descriptor and touches neither buffer_ nor offset_, so the target must be
// room already reserved with skip().
CoreResult<void> BufferedFile::write_pieces_at(std::uint64_t position, std::span<const std::string_view> pieces) {
    constexpr std::size_t kBatch = 64;
    std::size_t next = 0;
    std::size_t done = 0;  // bytes of pieces[next] already written
    while (next < pieces.size()) {
        iovec batch[kBatch];
        std::size_t n = 0;
        for (std::size_t i = next; i < pieces.size() && n < kBatch; ++i, ++n) {
            // A short write can end inside a piece, and that piece is then the first of the next
            // batch, so the skip applies to it alone.
            const std::size_t skip = i == next ? done : 0;
            batch[n] = {const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip};
        }
        const ssize_t written = ::pwritev(fd_, batch, static_cast<int>(n), static_cast<off_t>(position));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno_io_error(errno);
        }
        position += static_cast<std::uint64_t>(written);
        auto left = static_cast<std::size_t>(written);
        // With pieces of 10 and 20 bytes and 15 written, the first is passed, 5 are left over, and
        // the next batch starts 5 bytes into the second.
        while (next < pieces.size() && left >= pieces[next].size() - done) {
            left -= pieces[next].size() - done;
            done = 0;
            ++next;
        }
        done += left;
    }
    return {};
}

CoreResult<void> BufferedFile::skip(std::uint64_t count) {
    // After the flush the descriptor's position equals offset_, which the relative seek below
    // relies on.
    if (auto r = flush(); !r) return r;
    // The file reaches past the room at once, which reads as zeros until written.
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return errno_io_error(errno);
    if (static_cast<std::uint64_t>(st.st_size) < offset_ + count &&
        ::ftruncate(fd_, static_cast<off_t>(offset_ + count)) != 0)
        return errno_io_error(errno);
    if (::lseek(fd_, static_cast<off_t>(count), SEEK_CUR) < 0) return errno_io_error(errno);
    offset_ += count;
    return {};
}

void BufferedFile::start_writeback(std::uint64_t position, std::uint64_t count) {
    ::sync_file_range(fd_, static_cast<off_t>(position), static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
}

CoreResult<void> BufferedFile::flush() {
    if (buffer_.empty()) return {};
    bool ok = write_all(fd_, buffer_);
    // errno is saved before other calls can change it. The buffer is emptied even on failure, so
    // the destructor does not write the same bytes again.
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
