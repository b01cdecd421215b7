// Where the tile cache lives (the default folder or the one `cache-location.json` names),
// and the check of a proposed new folder before a relocation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/core/imagery/core_error.hpp"

namespace tellan::core {

inline constexpr std::string_view kCacheLocationFile = "cache-location.json";
inline constexpr std::string_view kDefaultCacheFolder = "tile-cache";

// The cache folder exactly as configured, or the data folder's `tile-cache`.
CoreResult<std::filesystem::path> cache_location_load(const std::filesystem::path& ledger_path);

struct RelocationPreflight {
    std::string sourcePath;
    std::string targetPath;
    std::uint64_t fileCount = 0;
    std::uint64_t bytes = 0;
    std::uint64_t availableBytes = 0;
    std::vector<std::string> blockers;
    friend bool operator==(const RelocationPreflight&, const RelocationPreflight&) = default;
};

constexpr auto json_record(json::tag<RelocationPreflight>) {
    using namespace json::decl;
    using P = RelocationPreflight;
    return record<P>("RelocationPreflight", skipping, field("sourcePath", &P::sourcePath),
                     field("targetPath", &P::targetPath), field("fileCount", &P::fileCount),
                     field("bytes", &P::bytes), field("availableBytes", &P::availableBytes),
                     field("blockers", &P::blockers));
}

// Resolves both folders and lists what stands against moving the cache to `target`.
CoreResult<RelocationPreflight> relocation_preflight(const std::filesystem::path& ledger_path,
                                                     const std::filesystem::path& target);

}  // namespace tellan::core
