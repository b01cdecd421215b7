// The free-space check an imagery job runs before its first tile: a conservative disk
// budget, the volume under each directory it writes to, and the verdict per volume.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::core {

inline constexpr std::uint64_t kVolumeReserveBytes = 16777216;

// One directory the job writes to ("workspace" or "cache").
struct DiskLocation {
    std::string role;
    std::string path;
    std::uint64_t requiredBytes = 0;
};

// One disk volume and the directories on it.
struct DiskVolumeCheck {
    std::vector<DiskLocation> locations;
    std::uint64_t requiredBytes = 0;
    std::uint64_t availableBytes = 0;
    bool sufficient = false;
};

struct DiskPreflight {
    std::vector<DiskVolumeCheck> volumes;
};

constexpr auto json_record(json::tag<DiskLocation>) {
    using namespace json::decl;
    return record<DiskLocation>("DiskLocation", skipping, field("role", &DiskLocation::role),
                                field("path", &DiskLocation::path),
                                field("requiredBytes", &DiskLocation::requiredBytes));
}
constexpr auto json_record(json::tag<DiskVolumeCheck>) {
    using namespace json::decl;
    return record<DiskVolumeCheck>("DiskVolumeCheck", skipping, field("locations", &DiskVolumeCheck::locations),
                                   field("requiredBytes", &DiskVolumeCheck::requiredBytes),
                                   field("availableBytes", &DiskVolumeCheck::availableBytes),
                                   field("sufficient", &DiskVolumeCheck::sufficient));
}
constexpr auto json_record(json::tag<DiskPreflight>) {
    using namespace json::decl;
    return record<DiskPreflight>("DiskPreflight", skipping, field("volumes", &DiskPreflight::volumes));
}

struct DiskBudget {
    std::uint64_t workspace_bytes = 0;
    std::uint64_t cache_bytes = 0;
    friend bool operator==(const DiskBudget&, const DiskBudget&) = default;
};

// Bytes the job may need in the workspace and in the tile cache; RESOURCE_LIMIT
// "Disk budget overflow" when a figure does not fit.
Result<DiskBudget> disk_budget(std::uint64_t tiles, std::uint16_t tile_size, std::uint64_t output_copies,
                               bool extra_copy, bool cache_used);

// Free bytes available to this process on the volume holding `path`, or DISK_CHECK_FAILED.
Result<std::uint64_t> free_disk_space(const std::filesystem::path& path);

// Measures the volume under each directory (from the nearest existing ancestor) and adds
// the budgets of directories that share a volume.
Result<DiskPreflight> preflight_storage(const std::filesystem::path& workspace,
                                        const std::optional<std::filesystem::path>& cache,
                                        std::uint64_t workspace_bytes, std::uint64_t cache_bytes);

// DISK_INSUFFICIENT with the volumes of the preflight as detail.
struct StorageShortfall {
    CommandError error;
    std::vector<DiskVolumeCheck> volumes;
};

// Nothing when every volume has room; otherwise the shortfall of the first that has not.
std::expected<void, StorageShortfall> require_sufficient_storage(const DiskPreflight& preflight);

}  // namespace tellan::core
