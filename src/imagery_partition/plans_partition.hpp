// plans_partition_create: an imagery request split into part plans of the conversation's
// workspace, sized to the free space of its drive. Idempotent by content: the account, the
// conversation, the canonical workspace folder and the normalised request give the operation
// id under which the partition is recorded once and replayed. Nothing is started.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan.hpp"
#include "tellan/task_engine/source_records.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::imagery_partition {

inline constexpr std::string_view kRenewalPolicy =
    "Only expired, unstarted plans receive fresh approvals; existing jobs and exact partition geometry remain unchanged";
inline constexpr std::string_view kEstimateKind = "conservative-native-free-space-budget-not-transfer-size";
inline constexpr std::string_view kNextWhenAllFit = "每个分片仍需原生任务确认；规划不授予执行权限";
inline constexpr std::string_view kNextWhenShort =
    "整体空间预检预算超过当前可用容量。保留完整分片，选择更大工作区或明确采用分批下载并迁出成果；以实际任务记录核对已执行的分片";

struct PartitionSummary {
    std::array<double, 4> requestedBounds{};
    std::uint64_t totalTiles = 0;
    std::uint64_t partCount = 0;
    std::uint64_t renewedExpiredUnstartedPlans = 0;
    std::string renewalPolicy = std::string(kRenewalPolicy);
    bool exactGridCoverage = true;
    std::uint64_t overlappingTiles = 0;
    std::uint64_t missingTiles = 0;
    bool downloadStartedByThisCall = false;
    std::uint64_t chosenTilesPerPart = 0;
    std::uint64_t requiredFreeDiskBytes = 0;
    std::uint64_t largestPartFreeDiskBytes = 0;
    std::uint64_t availableDiskBytes = 0;
    bool canStoreAllParts = false;
    bool canStoreLargestPart = false;
    std::string estimateKind = std::string(kEstimateKind);
    std::string next;
};
constexpr auto json_record(json::tag<PartitionSummary>) {
    using namespace json::decl;
    using S = PartitionSummary;
    return record<S>("PartitionSummary", skipping, field("requestedBounds", &S::requestedBounds),
                     field("totalTiles", &S::totalTiles), field("partCount", &S::partCount),
                     field("renewedExpiredUnstartedPlans", &S::renewedExpiredUnstartedPlans),
                     field("renewalPolicy", &S::renewalPolicy), field("exactGridCoverage", &S::exactGridCoverage),
                     field("overlappingTiles", &S::overlappingTiles), field("missingTiles", &S::missingTiles),
                     field("downloadStartedByThisCall", &S::downloadStartedByThisCall),
                     field("chosenTilesPerPart", &S::chosenTilesPerPart),
                     field("requiredFreeDiskBytes", &S::requiredFreeDiskBytes),
                     field("largestPartFreeDiskBytes", &S::largestPartFreeDiskBytes),
                     field("availableDiskBytes", &S::availableDiskBytes),
                     field("canStoreAllParts", &S::canStoreAllParts),
                     field("canStoreLargestPart", &S::canStoreLargestPart), field("estimateKind", &S::estimateKind),
                     field("next", &S::next));
}

struct PartitionResult {
    std::vector<task_engine::StoredPlan> plans;
    PartitionSummary partition;
};
constexpr auto json_record(json::tag<PartitionResult>) {
    using namespace json::decl;
    return record<PartitionResult>("PartitionResult", skipping, field("plans", &PartitionResult::plans),
                                   field("partition", &PartitionResult::partition));
}

// The confirmed output CRS for these formats: tile containers take EPSG:3857 only, any
// other system is confirmed through the GIS runtime.
Result<std::string> output_crs_for_formats(std::string_view crs, const std::vector<task_engine::OutputFormat>& formats);

// The largest tile count up to `max_tiles` whose disk budget fits the available bytes; 0
// when not even one tile fits. RESOURCE_LIMIT when a probed budget overflows.
Result<std::uint64_t> partition_tiles_per_part(std::uint64_t format_count, std::uint64_t max_tiles,
                                               std::uint16_t tile_size, std::uint64_t available_bytes);

// Each part planned again in its own folder directly inside the workspace:
// "imagery-<first 16 digits of the operation hash>-<the part's folder>".
Result<std::vector<task_engine::Plan>> partition_parts_relocate(std::vector<task_engine::Plan> parts,
                                                                const std::filesystem::path& workspace,
                                                                std::string_view hash_prefix,
                                                                const task_engine::RegisteredSource& source,
                                                                UtcTime now);

// The newest ledger plan of this owner for the part's folder when it is still usable: it has
// a job, or it has not expired. PARTITION_RECORD_HIDDEN when that plan is hidden.
Result<std::optional<task_engine::StoredPlan>> partition_part_existing_plan(task_engine::Ledger& ledger,
                                                                            std::string_view owner_id,
                                                                            std::string_view conversation_id,
                                                                            std::string_view canonical_workspace,
                                                                            const task_engine::Plan& part, UtcTime now);

// The tool execution id is taken and not used: the operation id comes from the content alone.
Result<PartitionResult> plans_partition_create(const app::ManagedState& state, const std::string& conversationId,
                                               task_engine::TaskSpec spec, const std::string& toolExecutionId);

}  // namespace tellan::imagery_partition
