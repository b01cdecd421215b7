// The plan record: a normalised imagery request with its tile grids, totals, disk budget,
// source fingerprint, plan hash and expiry, as stored in the `body` of a `plans` row.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/core/tile_grid.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

using core::PlanTileGrid;

struct Plan {
    SchemaVersion schemaVersion = SchemaVersion::v0_1;
    TaskSpec spec;
    std::string sourceName;
    std::string attribution;
    std::string license;
    std::string sourceFingerprint;
    std::string policyVersion;
    std::vector<PlanTileGrid> tileGrids;
    std::uint64_t totalTiles = 0;
    std::uint64_t decodedRgbaBytes = 0;
    std::uint64_t requiredFreeDiskBytes = 0;  // absent in plans stored before it existed
    UtcTime createdAt;
    UtcTime expiresAt;
    std::string planHash;
    friend bool operator==(const Plan&, const Plan&) = default;
};
constexpr auto json_record(json::tag<Plan>) {
    using namespace json::decl;
    return record<Plan>("Plan", rejecting, field("schemaVersion", &Plan::schemaVersion), field("spec", &Plan::spec),
                        field("sourceName", &Plan::sourceName), field("attribution", &Plan::attribution),
                        field("license", &Plan::license), field("sourceFingerprint", &Plan::sourceFingerprint),
                        field("policyVersion", &Plan::policyVersion), field("tileGrids", &Plan::tileGrids),
                        field("totalTiles", &Plan::totalTiles), field("decodedRgbaBytes", &Plan::decodedRgbaBytes),
                        field("requiredFreeDiskBytes", &Plan::requiredFreeDiskBytes).defaulted(),
                        field("createdAt", &Plan::createdAt), field("expiresAt", &Plan::expiresAt),
                        field("planHash", &Plan::planHash));
}

// A stored plan as the ledger hands it out.
struct StoredPlan {
    std::string planId;
    Plan plan;
    friend bool operator==(const StoredPlan&, const StoredPlan&) = default;
};
constexpr auto json_record(json::tag<StoredPlan>) {
    using namespace json::decl;
    return record<StoredPlan>("StoredPlan", rejecting, field("planId", &StoredPlan::planId),
                              field("plan", &StoredPlan::plan));
}

}  // namespace tellan::task_engine
