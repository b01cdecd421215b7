// Reading files that must be regular files, piece by piece. The open never blocks: a FIFO
// or a device in a file's place opens at once and is then refused instead of stalling the
// reader, and the memory a read takes is one fixed buffer whatever the file's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tellan::fs {

class RegularFile {
public:
    // The size of the pieces handed to a reader.
    static constexpr std::size_t kPiece = 256 * 1024;

    enum class Link { follow, refuse };

    // Opens `path` for reading. With `Link::refuse` a link as the final component is refused
    // (for paths already resolved, so one swapped in since is not followed). The error is
    // the system's text; a file of another type gives "not a regular file".
    static std::expected<RegularFile, std::string> open(const std::filesystem::path& path, Link link = Link::follow);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    // The length the file had when it was opened.
    std::uint64_t size() const { return size_; }

    // Hands the contents to `sink` in pieces of at most kPiece bytes, from the current
    // position to the end or until `sink` answers false. The error is the system's text.
    std::expected<void, std::string> read(const std::function<bool(std::string_view)>& sink);

private:
    RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace tellan::fs
