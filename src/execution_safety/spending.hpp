// The conversation spending ledger in channels.sqlite: budgets, the cost of every model
// request (generation) of an agent turn, and the spending status the rest of the program reads.
// Amounts are units of one millionth of a credit.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/sqlite/kept_database.hpp"

namespace tellan::ai_channels {
struct AiChannels;
}

namespace tellan::execution_safety {

inline constexpr std::int64_t kUnitsPerCredit = 1'000'000;
inline constexpr std::uint32_t kMaxBudgetCredits = 100'000'000;
// The largest charge one generation may book: the largest budget a conversation may have.
inline constexpr std::int64_t kMaxChargeUnits = std::int64_t{kMaxBudgetCredits} * kUnitsPerCredit;

inline constexpr std::string_view kLedgerError = "无法读取或保存会话费用记录。";
inline constexpr std::string_view kBudgetRange = "会话预算需为 1–100,000,000 Credits，或留空。";
inline constexpr std::string_view kGenerationConversationMismatch = "模型请求的会话归属不一致。";

// EXECUTION_SAFETY with `message`.
CommandError safety_error(std::string_view message);

struct SpendingStatus {
    std::optional<std::int64_t> budget;
    std::set<std::string> unchargedGenerations;
    std::int64_t spent = 0;
    std::uint32_t unknownRequests = 0;
    std::uint32_t recordedRequests = 0;
};

// The `spending` object as the web view and the agent runtime see it.
struct SpendingJson {
    std::optional<std::int64_t> budgetCredits;
    double spentCredits = 0;
    std::uint32_t unknownRequests = 0;
    std::uint32_t recordedRequests = 0;
    friend bool operator==(const SpendingJson&, const SpendingJson&) = default;
};
constexpr auto json_record(json::tag<SpendingJson>) {
    using namespace json::decl;
    using S = SpendingJson;
    return record<S>("SpendingJson", skipping, field("budgetCredits", &S::budgetCredits),
                     field("spentCredits", &S::spentCredits), field("unknownRequests", &S::unknownRequests),
                     field("recordedRequests", &S::recordedRequests));
}

// channels.sqlite with the ledger's three tables, on one of the process's kept connections.
Result<sqlite::KeptDatabase> execution_safety_store_open(const ai_channels::AiChannels& channels);

// Sets (1..100,000,000 whole credits) or clears (none) the conversation's budget.
Result<void> set_conversation_budget(const ai_channels::AiChannels& channels, const std::string& owner,
                                     const std::string& conversation, std::optional<std::uint32_t> budgetCredits);

// Books one model request of the conversation: its charge unknown (hosted gateway) or nothing
// (a route the gateway does not bill). Booking it again in the same conversation changes
// nothing; a generation booked in another conversation is refused.
Result<void> record_generation_cost(const ai_channels::AiChannels& channels, const std::string& owner,
                                    const std::string& conversation, const std::string& generation, bool cost_unknown);

// Fills the charge of a booked generation when it is still unknown; a known charge never
// changes. `charge` none, negative or above kMaxChargeUnits leaves it unknown (and does nothing).
Result<void> fill_generation_charge(const ai_channels::AiChannels& channels, const std::string& owner,
                                    const std::string& conversation, const std::string& generation,
                                    std::optional<std::int64_t> charge);

// The charge a gateway generation answer settles: 0 for "released" with the text "0", the
// charge of a "settled" one (a decimal text with an optional sign, or an integer; not
// negative); none for anything else.
std::optional<std::int64_t> generation_charge_of(const json::Value& generation);

Result<SpendingStatus> execution_budget_status(const ai_channels::AiChannels& channels, const std::string& owner,
                                               const std::string& conversation);

SpendingJson budget_credits_json(const SpendingStatus& status);

}  // namespace tellan::execution_safety
