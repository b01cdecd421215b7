// The read-only cache views: what the tile cache holds with the live job and operation
// state, and the check of a proposed new cache folder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache_management/cache_operations.hpp"
#include "tellan/core/cache_maintenance/cache_inventory.hpp"
#include "tellan/core/cache_maintenance/cache_location_store.hpp"

namespace tellan::cache_management {

using core::CacheInventory;
using CacheRelocationPreflight = core::RelocationPreflight;

// What one cache holds, as the user knows it: the source, the area and the levels of the
// downloads that filled it (several for a shared cache).
struct CacheContent {
    std::string key;  // the job id of a per-job cache, the revision of a shared one
    std::string sourceName;
    std::array<double, 4> bounds{};  // west, south, east, north, around every download's area
    std::vector<std::uint8_t> zoomLevels;
    std::uint64_t downloads = 0;
    friend bool operator==(const CacheContent&, const CacheContent&) = default;
};
constexpr auto json_record(json::tag<CacheContent>) {
    using namespace json::decl;
    using C = CacheContent;
    return record<C>("CacheContent", skipping, field("key", &C::key), field("sourceName", &C::sourceName),
                     field("bounds", &C::bounds), field("zoomLevels", &C::zoomLevels),
                     field("downloads", &C::downloads));
}

struct CacheStatus {
    std::string directory;
    CacheInventory inventory;
    std::vector<std::string> activeJobs;
    std::optional<CacheOperation> operation;
    // The caches whose downloads the signed-in account can see, in inventory order.
    std::vector<CacheContent> contents;
    friend bool operator==(const CacheStatus&, const CacheStatus&) = default;
};
constexpr auto json_record(json::tag<CacheStatus>) {
    using namespace json::decl;
    using S = CacheStatus;
    return record<S>("CacheStatus", skipping, field("directory", &S::directory), field("inventory", &S::inventory),
                     field("activeJobs", &S::activeJobs), field("operation", &S::operation),
                     field("contents", &S::contents).defaulted());
}

Result<CacheStatus> cache_inventory(app::ManagedState& state);
Result<CacheRelocationPreflight> cache_relocation_preflight(app::ManagedState& state, const std::string& target_path);

}  // namespace tellan::cache_management
