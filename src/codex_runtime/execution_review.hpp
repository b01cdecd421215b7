// A turn's execution review: the spending and repetition state of one live run, the user's
// answer to a held review, the settling of a generation's cost and of a forwarded tool
// request, and the retried final receipt write.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "execution_safety/review.hpp"
#include "execution_safety/spending.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::ai_channels {
struct AiChannels;
}

namespace tellan::codex_runtime {

inline constexpr std::string_view kReviewMethod = "tellan/executionReview";
inline constexpr std::string_view kReviewPrefix = "execution-review-";
inline constexpr std::string_view kRepeatContinuation =
    "The native runtime detected stalled operations, including unchanged prerequisites or failure families. The "
    "human chose to continue with a changed approach. Reuse the durable checkpoint; resolve the blocked condition "
    "or use a materially different valid method. Continue only the original authorized goal.";

struct HeldReview {
    execution_safety::SpendingStatus snapshot;
    std::string id;
    execution_safety::ReviewReason reason = execution_safety::ReviewReason::budget;
    std::optional<execution_safety::ReviewDecision> decision;
};

// Guarded by `monitor.lock`.
struct ExecutionReview {
    execution_safety::ExecutionMonitor monitor;
    std::optional<HeldReview> held;
    std::map<std::string, json::Value> answered;
    std::set<std::string> acknowledged;
};

// Takes the user's answer (`value` of a "response") for `request_id`: true when it was the
// answer to this run's review, false when the response is someone else's. Caller holds the lock.
Result<bool> execution_review_answer(ExecutionReview& review, const std::string& request_id, const json::Value& answer);

// Counts the answer [value, error] of a forwarded tool request once. Caller holds the lock.
void pending_tool_settle(ExecutionReview& review, const std::string& request_id, const json::Value& answer);

// Records the charge of a finished generation on its cost entry (0 when not charged).
Result<void> execution_cost_settle(const ai_channels::AiChannels& channels, const std::string& owner,
                                   const std::string& conversation, const std::string& generation,
                                   const json::Value& record, bool charged);

// Runs `write`, and again after each wait while it fails; the last failure is returned.
Result<void> write_retried(const std::function<Result<void>()>& write,
                           const std::vector<std::chrono::milliseconds>& waits);

}  // namespace tellan::codex_runtime
