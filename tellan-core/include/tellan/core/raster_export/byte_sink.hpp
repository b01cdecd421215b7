// Destinations of encoded bytes: a file behind a small buffer, or a string in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tellan/core/imagery/core_error.hpp"

namespace tellan::core {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Failures are "IO_ERROR" with the system's text.
    virtual CoreResult<void> write(std::string_view bytes) = 0;
};

class StringSink final : public ByteSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    CoreResult<void> write(std::string_view bytes) override {
        out_.append(bytes);
        return {};
    }

private:
    std::string& out_;
};

// A created (or truncated) file written through an 8 KiB buffer; `offset` counts every byte
// handed in, so it is the file position of the next byte.
class BufferedFile final : public ByteSink {
public:
    static constexpr std::size_t kBufferSize = 8192;

    static CoreResult<BufferedFile> create(const std::filesystem::path& path);
    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&&) = delete;
    ~BufferedFile();

    CoreResult<void> write(std::string_view bytes) override;
    // Writes `bytes` at an earlier position, after flushing what is buffered.
    CoreResult<void> write_at(std::uint64_t position, std::string_view bytes);
    // Writes the pieces one after another from `position` on, past the buffer and without
    // moving `offset`; the buffer is left as it is.
    CoreResult<void> write_pieces_at(std::uint64_t position, std::span<const std::string_view> pieces);
    // Moves `offset` on by `count` bytes, zero until written in place.
    CoreResult<void> skip(std::uint64_t count);
    // Starts the write-back of a written range without waiting for it.
    void start_writeback(std::uint64_t position, std::uint64_t count);
    CoreResult<void> flush();
    // Flushes, then forces the file's data to stable storage.
    CoreResult<void> sync();
    std::uint64_t offset() const { return offset_; }

private:
    explicit BufferedFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::string buffer_;
};

}  // namespace tellan::core
