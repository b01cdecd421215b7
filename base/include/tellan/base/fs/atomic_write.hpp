// Replacing a file whole: a reader sees the old contents or the new, never a mix.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tellan::fs {

// Writes `contents` to a temporary file in the target's folder, flushes it to disk,
// renames it over `path` and flushes the folder. On failure the target is unchanged
// and the error is the system's text. State files are private to the user (0600); a file
// handed to the user or other programs passes its own mode.
std::expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view contents,
                                              unsigned mode = 0600);

// The same replacement with the contents written piece by piece: the temporary file is
// made at `open`, and `commit` flushes it, renames it over the target and flushes the
// folder. Dropped uncommitted, the temporary file is removed and the target left as it was.
class AtomicFile {
public:
    static std::expected<AtomicFile, std::string> open(const std::filesystem::path& path, unsigned mode = 0600);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    std::expected<void, std::string> write(std::string_view piece);
    std::expected<void, std::string> commit();

private:
    AtomicFile(std::filesystem::path path, std::string temporary, int fd)
        : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}
    std::expected<void, std::string> fail(int error);

    std::filesystem::path path_;
    std::string temporary_;
    int fd_ = -1;
};

// Writes all of `data` to the descriptor, retrying interrupted and short writes; false
// with errno set on failure.
bool write_all(int fd, std::string_view data);

// Flushes a file or a folder (its entries) to disk; false when it cannot be opened or flushed.
bool sync_path(const std::filesystem::path& path);

// Reads a whole file; the error is the system's text. `not_found` is set when the file
// does not exist.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, bool* not_found = nullptr);

}  // namespace tellan::fs
