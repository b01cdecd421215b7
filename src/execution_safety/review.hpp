// What an agent turn's review needs from the ledger: the per-turn record of completed actions
// (which repeated an earlier action with the same outcome), the canonical form and fingerprint
// of actions, the reason a review is due, and applying the user's decision.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "execution_safety/spending.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::execution_safety {

inline constexpr std::string_view kAddedBudgetTooLarge = "追加的预算过大。";

struct PendingToolCall {
    std::string tool;
    json::Value arguments;
};

// One agent turn's state; the caller holds `lock` around observe_runtime_message and
// note_completed_item. The turn (the agent runtime host) adds its own members beside these.
struct ExecutionMonitor {
    std::mutex lock;
    std::map<std::string, PendingToolCall> pendingToolCalls;
    std::set<std::string> seenItems;
    std::map<std::string, std::string> outcomes;  // action fingerprint -> outcome fingerprint
    std::uint32_t repeatStreak = 0;               // saturating
    bool policySignalled = false;
    std::string lastTool;
};

// Feeds a message of the agent host ("tool" calls and "item/completed" events count; the rest
// is ignored). Never fails.
void observe_runtime_message(ExecutionMonitor& monitor, const json::Value& message);

// Counts one finished action once per id.
void note_completed_item(ExecutionMonitor& monitor, const std::string& id, const std::string& title,
                         const json::Value& input, const json::Value& outcome);

// Strings holding a JSON object or array are parsed and made canonical; objects are rebuilt in
// ascending key order (json::Value keeps that order already); arrays keep theirs.
json::Value canonical_json(const json::Value& value);
// SHA-256 of the canonical compact text, 64 lowercase hex digits.
std::string action_fingerprint(const json::Value& value);

enum class ReviewReason { budget, unknownCost, repeat };
std::string_view review_reason_name(ReviewReason reason);

// "budget" when a budget exists and is reached, else "unknownCost" when a budget exists and an
// uncharged generation is not acknowledged; none otherwise ("repeat" is the monitor's).
std::optional<ReviewReason> review_reason(const SpendingStatus& status, const std::set<std::string>& acknowledged);
// The full order: budget, unknownCost, then repeat (policy signal or a streak above 2).
std::optional<ReviewReason> review_due(const SpendingStatus& status, const std::set<std::string>& acknowledged,
                                       const ExecutionMonitor& monitor);

struct ReviewDecision {
    enum class Kind { stop, continue_turn, continue_with_credits } kind = Kind::stop;
    std::uint32_t additionalCredits = 0;  // 1..100,000,000 for continue_with_credits
};

// Raises the budget for added credits (counted from what was spent when the budget was
// exceeded) and records the review row, together in one transaction.
Result<void> apply_review_decision(const ai_channels::AiChannels& channels, const std::string& owner,
                                   const std::string& conversation, const std::string& run,
                                   const std::string& request, ReviewReason reason, const ReviewDecision& decision,
                                   UtcTime now);

}  // namespace tellan::execution_safety
