// The read-only cache views: what the tile cache holds with the live job and operation
// state, and the check of a proposed new cache folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cache_management/cache_operations.hpp"
#include "tellan/core/cache_maintenance/cache_inventory.hpp"
#include "tellan/core/cache_maintenance/cache_location_store.hpp"

namespace tellan::cache_management {

using core::CacheInventory;
using CacheRelocationPreflight = core::RelocationPreflight;

struct CacheStatus {
    std::string directory;
    CacheInventory inventory;
    std::vector<std::string> activeJobs;
    std::optional<CacheOperation> operation;
    friend bool operator==(const CacheStatus&, const CacheStatus&) = default;
};
constexpr auto json_record(json::tag<CacheStatus>) {
    using namespace json::decl;
    using S = CacheStatus;
    return record<S>("CacheStatus", skipping, field("directory", &S::directory), field("inventory", &S::inventory),
                     field("activeJobs", &S::activeJobs), field("operation", &S::operation));
}

Result<CacheStatus> cache_inventory(app::ManagedState& state);
Result<CacheRelocationPreflight> cache_relocation_preflight(app::ManagedState& state, const std::string& target_path);

}  // namespace tellan::cache_management
