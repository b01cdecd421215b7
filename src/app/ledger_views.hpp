// Read-only views of the ledger: one job, one stored plan, the plan of one tool execution,
// the free space of a plan's output disk, one registered source and the list of sources. A
// job or plan bound to another account reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/task_engine/job_records.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan.hpp"
#include "tellan/task_engine/source_records.hpp"

namespace tellan::app {

class CommandTable;
class ManagedState;

// The ledger at the application state's path, migrated.
Result<task_engine::Ledger> app_ledger_open(const ManagedState& state);

// PLAN_NOT_OWNED when the plan is bound to an account other than the signed-in one (the
// signed-in lookup's error when nobody is signed in); a plan bound to no account passes.
Result<void> plan_account_check(const ManagedState& state, task_engine::Ledger& ledger, std::string_view plan_id);

Result<std::optional<task_engine::Job>> job_get(const ManagedState& state, const std::string& jobId);
Result<std::optional<task_engine::StoredPlan>> plan_get(const ManagedState& state, const std::string& planId);
Result<std::optional<task_engine::StoredPlan>> plan_for_tool_execution(const ManagedState& state,
                                                                        const std::string& toolExecutionId);
// What a plan asks of its output folder's disk, and what that disk has free now.
struct PlanFreeSpace {
    std::uint64_t requiredBytes = 0;
    std::uint64_t availableBytes = 0;
    bool sufficient = false;
};
constexpr auto json_record(json::tag<PlanFreeSpace>) {
    using namespace json::decl;
    return record<PlanFreeSpace>("PlanFreeSpace", skipping, field("requiredBytes", &PlanFreeSpace::requiredBytes),
                                 field("availableBytes", &PlanFreeSpace::availableBytes),
                                 field("sufficient", &PlanFreeSpace::sufficient));
}

// The plan's free space, or none for a plan not stored or not the account's; DISK_CHECK_FAILED
// when the disk cannot be measured.
Result<std::optional<PlanFreeSpace>> plan_free_space(const ManagedState& state, const std::string& planId);
Result<std::optional<task_engine::RegisteredSource>> source_get(const ManagedState& state, const std::string& sourceId);
Result<std::vector<task_engine::RegisteredSource>> sources_all(const ManagedState& state);

void add_ledger_view_commands(CommandTable& table);

}  // namespace tellan::app
