// The registry of raster files.
#include "raster_protocol/raster_files.hpp"

#include <sys/stat.h>

namespace tellan::raster_protocol {

// Keeps raster files by id in a map behind one lock. Registration resolves the path and reads the
// device and inode before it takes the lock, so file access does not hold up find. A failure
// returns before the map is touched, so an entry already under that id stays.
std::expected<void, std::string> RasterFiles::register_file(std::string id, const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected("raster file cannot be resolved: " + ec.message());
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(std::string("raster file is not a regular file"));
    std::lock_guard guard(lock_);
    files_[std::move(id)] = RasterFile{path, std::move(canonical), st.st_dev, st.st_ino};
    return {};
}

std::optional<RasterFile> RasterFiles::find(const std::string& id) const {
    std::lock_guard guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    // Hands out a copy, which stays valid after the lock is released even if another thread
    // replaces the entry.
    return it->second;
}

}  // namespace tellan::raster_protocol
