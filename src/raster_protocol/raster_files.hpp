// RasterFiles: the raster files the web view may read through tellan-raster, by id. Each
// entry keeps the file's identity from registration, so the scheme serves that file only.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tellan::raster_protocol {

struct RasterFile {
    std::filesystem::path path;       // as registered
    std::filesystem::path canonical;  // absolute, links resolved
    dev_t device = 0;
    ino_t inode = 0;
};

class RasterFiles {
public:
    // Records the file under `id` (an id already present takes the new file). Fails with a
    // reason when the file cannot be resolved or is not a regular file.
    std::expected<void, std::string> register_file(std::string id, const std::filesystem::path& path);
    std::optional<RasterFile> find(const std::string& id) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, RasterFile> files_;
};

}  // namespace tellan::raster_protocol
