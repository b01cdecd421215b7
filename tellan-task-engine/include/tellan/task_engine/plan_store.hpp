// Plans in the ledger: reading, the plan of one tool execution saved once, renewal of an
// expired plan, and the visibility marks that hide a plan from the task lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan.hpp"
#include "tellan/task_engine/source_records.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

enum class PlanVisibility { discarded, cleaned };

// "tool-" and the SHA-256 of the tool execution id; INVALID_TOOL_EXECUTION_ID unless the id
// has 16 to 200 bytes of ASCII letters, digits, "-", "_" and ":".
Result<std::string> tool_plan_id(std::string_view tool_execution_id);

Result<std::optional<StoredPlan>> ledger_plan_get(Ledger& ledger, std::string_view plan_id);
// The undecoded body, read on the caller's connection (inside its transaction).
Result<std::optional<std::string>> ledger_plan_body(Ledger& ledger, std::string_view plan_id);
Result<std::optional<StoredPlan>> ledger_tool_plan_get(Ledger& ledger, std::string_view tool_execution_id);

// Plans and stores the request for the tool execution, once: a plan already saved for it
// is returned unchanged, and of two concurrent saves both return the one stored first.
Result<StoredPlan> ledger_save_tool_plan(Ledger& ledger, std::string_view tool_execution_id, TaskSpec spec,
                                         const RegisteredSource& source, UtcTime now);

// Gives an expired plan without a job a fresh expiry when planning it again against the
// source yields the same hash; a current plan is returned unchanged.
Result<StoredPlan> ledger_renew_plan(Ledger& ledger, std::string_view plan_id, std::string_view expected_hash,
                                     const RegisteredSource& source, UtcTime now);

Result<std::optional<PlanVisibility>> ledger_plan_visibility(Ledger& ledger, std::string_view plan_id);
// PLAN_DISCARDED when the plan is hidden, whichever the mark.
Result<void> ledger_ensure_plan_visible(Ledger& ledger, std::string_view plan_id);
// Hides the plan ("discarded" or "cleaned") or, with none, shows it again.
Result<void> ledger_set_plan_visibility(Ledger& ledger, std::string_view plan_id,
                                        std::optional<std::string_view> state, UtcTime now);
// An enabled schedule uses the plan as its template, or an unfinished run uses it.
Result<bool> ledger_plan_in_schedule_use(Ledger& ledger, std::string_view plan_id);

namespace detail {
// Plans the request and inserts it under `plan_id` unless a plan is stored there already;
// runs on the caller's connection, inside or outside its transaction.
Result<void> plan_and_insert(Ledger& ledger, std::string_view plan_id, TaskSpec spec, const RegisteredSource& source,
                             UtcTime now);
}  // namespace detail

}  // namespace tellan::task_engine
