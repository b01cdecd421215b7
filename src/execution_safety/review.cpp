// Counting an agent turn's completed actions and applying a review's decision.
#include "execution_safety/review.hpp"

#include <limits>

#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::execution_safety {
namespace {

// Folds the messages of an agent turn into an ExecutionMonitor, decides from it and the spending
// status whether a review is due, and writes the user's decision to the ledger. Messages enter
// through observe_runtime_message, which passes completed items to note_completed_item; there the
// fingerprints of the action and its outcome extend or clear a repeat streak. review_due looks at
// that streak only after the spending reasons. apply_review_decision works on the database alone
// and leaves the monitor as it is.
const json::Value kNull;

// Yields kNull for a non-object or a missing key, so lookups can be chained without checks, as
// with params and then item. The result is a reference, so the message must outlive it.
const json::Value& member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return kNull;
    const json::Value* found = v.find(key);
    return found ? *found : kNull;
}

// The first character that is not whitespace decides, so plain text, numbers such as 12 and quoted
// strings stay strings. Empty or blank text gives false.
bool starts_structured(const std::string& text) {
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '{' || c == '[';
    }
    return false;
}

std::unexpected<CommandError> review_ledger_failure() { return std::unexpected(safety_error(kLedgerError)); }

}  // namespace

json::Value canonical_json(const json::Value& value) {
    switch (value.kind()) {
    case json::Kind::string: {
        const std::string& text = value.as_string();
        if (!starts_structured(text)) return value;
        auto parsed = json::parse(text);
        // Text that only looks like JSON, such as "[draft", stays the string it was.
        if (!parsed) return value;
        // The parsed value goes through again, so JSON text nested in strings is unfolded level by
        // level: the string {"a":"[1]"} ends as an object whose a is the array [1].
        return canonical_json(*parsed);
    }
    case json::Kind::array: {
        json::Array out;
        out.reserve(value.as_array().size());
        for (const auto& item : value.as_array()) out.push_back(canonical_json(item));
        return json::Value(std::move(out));
    }
    case json::Kind::object: {
        json::Object out;
        for (const auto& [key, item] : value.as_object()) out.emplace(key, canonical_json(item));
        return json::Value(std::move(out));
    }
    default:
        return value;
    }
}

// Values that differ only in spacing or in being sent as JSON text get the same fingerprint: the
// string "[1, 2]" and the array [1,2] match.
std::string action_fingerprint(const json::Value& value) { return sha256_hex(json::to_text(canonical_json(value))); }

void note_completed_item(ExecutionMonitor& monitor, const std::string& id, const std::string& title,
                         const json::Value& input, const json::Value& outcome) {
    // insert reports false for an id already present, so a completion delivered twice neither
    // extends nor clears the streak.
    if (!monitor.seenItems.insert(id).second) return;
    // Title and input are hashed together, so the same arguments given to two tools are two
    // actions.
    const std::string action = action_fingerprint(json::Value(json::Array{json::Value(title), input}));
    const std::string result = action_fingerprint(outcome);
    auto known = monitor.outcomes.find(action);
    // The comparison is with this action's own last outcome, even if other actions ran in between.
    // For A giving x, B giving y, then both again, the streak goes 0, 0, 1, 2. A new action or a
    // changed outcome sets it to 0.
    if (known != monitor.outcomes.end() && known->second == result) {
        // Stops at the maximum, since wrapping to 0 would drop the streak below the threshold in
        // review_due.
        if (monitor.repeatStreak < std::numeric_limits<std::uint32_t>::max()) ++monitor.repeatStreak;
    } else {
        monitor.repeatStreak = 0;
    }
    monitor.outcomes[action] = result;
    monitor.lastTool = title;
}

void observe_runtime_message(ExecutionMonitor& monitor, const json::Value& message) {
    const json::Value& type = member(message, "type");
    if (!type.is_string()) return;
    if (type.as_string() == "tool") {
        const json::Value& managed = member(message, "policyManaged");
        // A flag that is absent or not a boolean counts as unset, and the call is kept.
        if (managed.is_bool() && managed.as_bool()) return;
        const json::Value& request = member(message, "requestId");
        const json::Value& tool = member(message, "tool");
        if (!request.is_string() || !tool.is_string()) return;
        // A second call with the same requestId replaces the first. Missing arguments are stored
        // as null.
        monitor.pendingToolCalls[request.as_string()] = PendingToolCall{tool.as_string(), member(message, "arguments")};
        return;
    }
    if (type.as_string() != "event") return;
    const json::Value& method = member(message, "method");
    if (!method.is_string() || method.as_string() != "item/completed") return;
    const json::Value& item = member(member(message, "params"), "item");
    const json::Value& id = member(item, "id");
    const json::Value& kind = member(item, "type");
    if (!id.is_string() || !kind.is_string()) return;
    auto pair = [](const json::Value& a, const json::Value& b) { return json::Value(json::Array{a, b}); };
    if (kind.as_string() == "commandExecution") {
        // Output is part of the outcome along with the exit code, so the same command with new
        // output clears the streak.
        note_completed_item(monitor, id.as_string(), "运行命令", member(item, "command"),
                            pair(member(item, "exitCode"), member(item, "aggregatedOutput")));
    } else if (kind.as_string() == "mcpToolCall") {
        const json::Value& server = member(item, "server");
        const json::Value& tool = member(item, "tool");
        // The title goes into the action's fingerprint, so the server name keeps equally named
        // tools of two servers apart.
        const std::string title = (server.is_string() ? server.as_string() : std::string("MCP")) + " / " +
                                  (tool.is_string() ? tool.as_string() : std::string("tool"));
        note_completed_item(monitor, id.as_string(), title, member(item, "arguments"),
                            pair(member(item, "result"), member(item, "error")));
    } else if (kind.as_string() == "fileChange") {
        // The status alone is the outcome here, so the same changes ending in the same status
        // count as a repeat.
        note_completed_item(monitor, id.as_string(), "修改文件", member(item, "changes"), member(item, "status"));
    }
}

// apply_review_decision stores these names in the reason column, so renaming one would leave older
// rows with the old text.
std::string_view review_reason_name(ReviewReason reason) {
    switch (reason) {
    case ReviewReason::budget: return "budget";
    case ReviewReason::unknownCost: return "unknownCost";
    case ReviewReason::repeat: return "repeat";
    }
    return "repeat";
}

std::optional<ReviewReason> review_reason(const SpendingStatus& status, const std::set<std::string>& acknowledged) {
    // Without a budget, neither spending nor unknown charges call for a review.
    if (!status.budget) return std::nullopt;
    // Reaching the budget is enough: 5,000,000 units spent of 5,000,000 already gives budget.
    if (status.spent >= *status.budget) return ReviewReason::budget;
    for (const auto& generation : status.unchargedGenerations)
        if (!acknowledged.contains(generation)) return ReviewReason::unknownCost;
    return std::nullopt;
}

std::optional<ReviewReason> review_due(const SpendingStatus& status, const std::set<std::string>& acknowledged,
                                       const ExecutionMonitor& monitor) {
    if (auto reason = review_reason(status, acknowledged)) return reason;
    // The first run of an action leaves the streak at 0, so when one action repeats alone, the
    // fourth run with the same outcome brings it to 3 and makes the review due.
    if (monitor.policySignalled || monitor.repeatStreak > 2) return ReviewReason::repeat;
    return std::nullopt;
}

Result<void> apply_review_decision(const ai_channels::AiChannels& channels, const std::string& owner,
                                   const std::string& conversation, const std::string& run,
                                   const std::string& request, ReviewReason reason, const ReviewDecision& decision,
                                   UtcTime now) {
    auto db = execution_safety_store_open(channels);
    if (!db) return std::unexpected(db.error());
    // Deferred: a budget change committed by another connection between the reads and the
    // upsert fails the upsert instead of being overwritten.
    if (!db->exec("BEGIN")) return review_ledger_failure();
    // The connection is one the process keeps, so a failure after BEGIN has to end the
    // transaction. The rollback's own result is dropped because the earlier error is the one to
    // return.
    auto rollback = [&] { (void)db->exec("ROLLBACK"); };
    std::optional<std::uint32_t> added;
    // The other two kinds skip the budget and leave added empty, which stores a null in the
    // additional column.
    if (decision.kind == ReviewDecision::Kind::continue_with_credits) {
        added = decision.additionalCredits;
        auto budget = db->prepare("SELECT budget FROM execution_budgets WHERE owner=?1 AND conversation=?2");
        // COALESCE turns the null sum of a conversation without charges into 0. Generations with
        // an unknown charge are null and add nothing.
        auto spent = db->prepare("SELECT COALESCE(SUM(charge),0) FROM execution_costs WHERE owner=?1 AND conversation=?2");
        if (!budget || !spent) return rollback(), review_ledger_failure();
        budget->bind(1, owner).bind(2, conversation);
        spent->bind(1, owner).bind(2, conversation);
        auto budget_row = budget->step();
        auto spent_row = spent->step();
        // A missing budget row is accepted, but the sum yields a row even for no charges, so its
        // absence is an error.
        if (!budget_row || !spent_row || !*spent_row) return rollback(), review_ledger_failure();
        std::int64_t base = spent->column_int64(0);
        // Credits are added to the larger of spent and budget, so a review that came before the
        // budget was reached does not lower it. A null budget counts as none.
        if (*budget_row && !budget->is_null(0)) base = std::max(base, budget->column_int64(0));
        // A statement that was stepped but not reset stays active and would hold its read open
        // past COMMIT.
        budget->reset();
        spent->reset();
        // Rounds the base up to whole credits before adding. A base of 2,500,000 units with 3
        // credits added gives 3,499,999 / 1,000,000 = 3, plus 3 = 6 credits, stored as 6,000,000
        // units.
        const std::int64_t credits = (base + kUnitsPerCredit - 1) / kUnitsPerCredit + *added;
        if (credits > kMaxBudgetCredits) return rollback(), std::unexpected(safety_error(kAddedBudgetTooLarge));
        auto upsert = db->prepare(
            "INSERT INTO execution_budgets VALUES(?1,?2,?3) ON CONFLICT(owner,conversation) DO UPDATE SET budget=excluded.budget");
        if (!upsert) return rollback(), review_ledger_failure();
        upsert->bind(1, owner).bind(2, conversation).bind(3, credits * kUnitsPerCredit);
        if (!upsert->run()) return rollback(), review_ledger_failure();
    }
    // The table's key is owner and request, so a second decision for the same request fails here,
    // and the rollback takes back its budget raise. Credits are thus added once per request.
    auto insert = db->prepare("INSERT INTO execution_reviews VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
    if (!insert) return rollback(), review_ledger_failure();
    insert->bind(1, owner).bind(2, conversation).bind(3, run).bind(4, request).bind(5, review_reason_name(reason));
    // Both continue kinds are stored as "continue"; the additional column tells them apart.
    insert->bind(6, decision.kind == ReviewDecision::Kind::stop ? "stop" : "continue");
    if (added) insert->bind(7, static_cast<std::int64_t>(*added));
    else insert->bind_null(7);
    insert->bind(8, format_rfc3339(now, UtcOffset::plus_zero));
    if (!insert->run()) return rollback(), review_ledger_failure();
    // A failed COMMIT, for instance on a busy database, can leave the transaction open, hence the
    // rollback here too.
    if (!db->exec("COMMIT")) return rollback(), review_ledger_failure();
    return {};
}

}  // namespace tellan::execution_safety
