// The one-call start of a stored imagery plan in a workspace that grants full access: the
// plan is checked, renewed, approved for its owner and handed to the job start.
#pragma once

#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/task_engine/job_records.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::data_jobs {

inline constexpr std::string_view kFullAccessOnly = "当前工作区要求逐次确认下载计划";

// The owner is checked before the plan is renewed, so another conversation's plan is never touched.
Result<task_engine::Job> jobs_start_auto(const app::ManagedState& state, const std::string& planId,
                                         const std::string& conversationId, const std::string& idempotencyKey);

}  // namespace tellan::data_jobs
