// The imagery plans bound to the signed-in account and one conversation: listed with their
// visibility mark and first job, and hidden ("clean", "discard") or shown again ("restore").
// Nothing is deleted: plans, jobs and files stay.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/task_engine/job_records.hpp"
#include "tellan/task_engine/plan.hpp"

namespace tellan::app {
class CommandTable;
class ManagedState;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::imagery_task_cleanup {

struct ImageryTaskRecord {
    task_engine::StoredPlan stored;
    std::string recordState;  // "visible", "discarded" or "cleaned"
    std::optional<task_engine::Job> job;
};
constexpr auto json_record(json::tag<ImageryTaskRecord>) {
    using namespace json::decl;
    return record<ImageryTaskRecord>("ImageryTaskRecord", skipping, field("stored", &ImageryTaskRecord::stored),
                                     field("recordState", &ImageryTaskRecord::recordState),
                                     field("job", &ImageryTaskRecord::job));
}

// A plan an operation on many plans refused, with the refusal's code and message.
struct ClaimRejection {
    std::string planId;
    std::string code;
    std::string message;
};
constexpr auto json_record(json::tag<ClaimRejection>) {
    using namespace json::decl;
    return record<ClaimRejection>("ClaimRejection", skipping, field("planId", &ClaimRejection::planId),
                                  field("code", &ClaimRejection::code), field("message", &ClaimRejection::message));
}

struct CleanupResult {
    std::vector<std::string> changed;
    std::vector<ClaimRejection> rejected;
    bool filesPreserved = true;
};
constexpr auto json_record(json::tag<CleanupResult>) {
    using namespace json::decl;
    return record<CleanupResult>("CleanupResult", skipping, field("changed", &CleanupResult::changed),
                                 field("rejected", &CleanupResult::rejected),
                                 field("filesPreserved", &CleanupResult::filesPreserved));
}

json::Value imagery_cleanup_result_serialize(const CleanupResult& result);

// In binding order. A plan bound under another workspace folder than the conversation's
// current one is left out, as is a bound plan the ledger no longer holds.
Result<std::vector<ImageryTaskRecord>> imagery_tasks_list(const app::ManagedState& state,
                                                          const std::string& conversationId);

// Holds the running-job registry's lock throughout, so no job of these plans starts meanwhile.
Result<CleanupResult> imagery_tasks_cleanup(const app::ManagedState& state, const std::string& conversationId,
                                            const std::vector<std::string>& planIds, const std::string& action);

void add_imagery_task_commands(app::CommandTable& table);
void add_imagery_task_setup(app::SetupSteps& steps);

}  // namespace tellan::imagery_task_cleanup
