// Counting a turn's actions, when a review is due, and applying the user's decision.
#include <gtest/gtest.h>

#include "execution_safety/review.hpp"
#include "execution_safety/tests/ledger_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::execution_safety {
namespace {

using testing::LedgerFolder;

// Checks the three stages of an execution review: messages update an ExecutionMonitor, review_due
// picks a reason from the spending status, the acknowledged generations and the monitor, and
// apply_review_decision stores the user's choice. The monitor tests work in memory and build their
// messages as JSON text. The decision tests write to a ledger in a temporary folder and read its
// rows back with SQL, so they check what was stored as well as what was returned.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// The output goes into the JSON text unescaped, so a caller must pass text without quotes or
// backslashes, or parsed() fails. The command is fixed, which leaves the exit code and output as
// the only things that can tell two actions apart.
json::Value command_event(std::string_view id, int exit_code, std::string_view output) {
    return parsed(R"({"type":"event","method":"item/completed","params":{"item":{"id":")" + std::string(id) +
                  R"(","type":"commandExecution","command":"ls -l","exitCode":)" + std::to_string(exit_code) +
                  R"(,"aggregatedOutput":")" + std::string(output) + R"("}}})");
}

TEST(ExecutionMonitor, RepeatedActionsWithTheSameOutcomeBuildAStreak) {
    ExecutionMonitor monitor;
    struct Step {
        const char* id;
        int exit_code;
        const char* output;
        std::uint32_t streak;
    };
    // The first action has nothing to match, so the streak counts repeats and not actions: i1
    // gives 0, i2 gives 1. At i5 only the exit code differs and at i6 only the output, and either
    // one is enough to start again from 0.
    const Step steps[] = {{"i1", 0, "a", 0}, {"i2", 0, "a", 1}, {"i2", 0, "a", 1},  // the same item again counts once
                          {"i3", 0, "a", 2}, {"i4", 0, "a", 3}, {"i5", 1, "a", 0},  // another exit code resets
                          {"i6", 1, "b", 0}, {"i7", 1, "b", 1}};
    for (const auto& s : steps) {
        observe_runtime_message(monitor, command_event(s.id, s.exit_code, s.output));
        EXPECT_EQ(monitor.repeatStreak, s.streak) << s.id;
        // A streak of 3, which is four matching actions in a row, is the point where a review
        // falls due; i3 with a streak of 2 is still below it. The default status and empty set
        // leave the streak as the only possible reason.
        if (std::string_view(s.id) == "i4") EXPECT_EQ(review_due({}, {}, monitor), ReviewReason::repeat);
        if (std::string_view(s.id) == "i3") EXPECT_EQ(review_due({}, {}, monitor), std::nullopt);
    }
    EXPECT_EQ(monitor.lastTool, "运行命令");
    // The counter is put at the 32-bit maximum and the next action repeats i7: same command, and
    // an outcome written as the array of exit code 1 and output "b". The streak must hold at the
    // maximum, since wrapping to 0 would lose the review that is due.
    monitor.repeatStreak = 4'294'967'295u;
    note_completed_item(monitor, "x", "运行命令", json::Value("ls -l"), parsed(R"([1,"b"])"));
    EXPECT_EQ(monitor.repeatStreak, 4'294'967'295u);
}

TEST(ExecutionMonitor, ArgumentsAsTextAndAsObjectsShareOneFingerprint) {
    // Leading spaces, key order and the nested object's order all differ from as_object. The
    // canonical form parses the text and sorts keys at both levels, while the array keeps its
    // order because that carries meaning.
    const json::Value as_text(std::string(R"(  {"b":1,"a":["x",{"d":null,"c":true}]})"));
    const json::Value as_object = parsed(R"({"a":["x",{"c":true,"d":null}],"b":1})");
    EXPECT_EQ(json::to_text(canonical_json(as_text)), R"({"a":["x",{"c":true,"d":null}],"b":1})");
    EXPECT_EQ(action_fingerprint(as_text), action_fingerprint(as_object));
    // Pins the fingerprint to the SHA-256 of the canonical text, so a change in key sorting or
    // spacing shows up here even if both forms still agree with each other.
    EXPECT_EQ(action_fingerprint(as_object), sha256_hex(R"({"a":["x",{"c":true,"d":null}],"b":1})"));
    // Text that only looks structured stays text.
    EXPECT_EQ(json::to_text(canonical_json(json::Value(std::string("{not json")))), R"("{not json")");
    // Strings inside a structure are opened too: "[1, 2]" becomes an array, while "x[1]" does not
    // parse as JSON and stays a string.
    EXPECT_EQ(json::to_text(canonical_json(parsed(R"(["[1, 2]", "x[1]"])"))), R"([[1,2],"x[1]"])");
}

TEST(ExecutionMonitor, ObservesToolCallsAndItemKinds) {
    struct Case {
        const char* message;
        bool pending;
    };
    // A call becomes pending when policyManaged is absent or false. A true flag, a request id that
    // is not a string, or a message type other than "tool" leaves the monitor's pending calls
    // alone.
    const Case tools[] = {
        {R"({"type":"tool","requestId":"r1","tool":"read_layer","arguments":{"a":1}})", true},
        {R"({"type":"tool","requestId":"r2","tool":"read_layer","policyManaged":false})", true},
        {R"({"type":"tool","requestId":"r3","tool":"read_layer","policyManaged":true})", false},
        {R"({"type":"tool","requestId":4,"tool":"read_layer"})", false},
        {R"({"type":"model","requestId":"r5","tool":"read_layer"})", false},
    };
    ExecutionMonitor monitor;
    for (const auto& c : tools) {
        // One monitor serves all the cases and its calls stay pending, so each case compares with
        // the size just before it: 0 to 1 for r1, 1 to 2 for r2, then 2 throughout.
        const auto before = monitor.pendingToolCalls.size();
        observe_runtime_message(monitor, parsed(c.message));
        EXPECT_EQ(monitor.pendingToolCalls.size(), before + (c.pending ? 1 : 0)) << c.message;
    }
    EXPECT_EQ(json::to_text(monitor.pendingToolCalls.at("r1").arguments), R"({"a":1})");
    // A call without arguments is still recorded, with null in their place.
    EXPECT_TRUE(monitor.pendingToolCalls.at("r2").arguments.is_null());

    struct Item {
        const char* item;
        const char* title;  // none: ignored
    };
    // An MCP title is "server / tool", with "MCP" or "tool" filling in for a missing half. An
    // agent message is no action, and an item whose id is a number is ignored even though its type
    // is a known one.
    const Item items[] = {
        {R"({"id":"m1","type":"mcpToolCall","server":"pg","tool":"query","arguments":"{}"})", "pg / query"},
        {R"({"id":"m2","type":"mcpToolCall","tool":"query"})", "MCP / query"},
        {R"({"id":"m3","type":"mcpToolCall","server":"pg"})", "pg / tool"},
        {R"({"id":"f1","type":"fileChange","changes":[],"status":"completed"})", "修改文件"},
        {R"({"id":"o1","type":"agentMessage"})", nullptr},
        {R"({"id":7,"type":"fileChange"})", nullptr},
    };
    for (const auto& c : items) {
        // The marker separates an ignored item, which leaves "-", from one that would merely
        // repeat the previous title.
        monitor.lastTool = "-";
        observe_runtime_message(monitor, parsed(std::string(R"({"type":"event","method":"item/completed","params":{"item":)") +
                                                c.item + "}}"));
        EXPECT_EQ(monitor.lastTool, c.title ? c.title : "-") << c.item;
    }
}

TEST(ExecutionMonitor, ReviewReasonsInOrder) {
    // Spending equal to the budget already counts as reached. This status also has an
    // unacknowledged generation, so with the signalled monitor all three reasons apply at once and
    // the budget must win.
    SpendingStatus reached{.budget = 5'000'000, .unchargedGenerations = {"g1"}, .spent = 5'000'000};
    SpendingStatus unknown{.budget = 5'000'000, .unchargedGenerations = {"g1", "g2"}, .spent = 1};
    SpendingStatus no_budget{.unchargedGenerations = {"g1"}, .spent = 99'000'000};
    ExecutionMonitor calm, signalled;
    signalled.policySignalled = true;
    EXPECT_EQ(review_due(reached, {}, signalled), ReviewReason::budget);
    // Only g1 is acknowledged, so g2 still raises the unknown cost, ahead of the policy signal.
    // Once both are acknowledged, the signal alone is reported as a repeat.
    EXPECT_EQ(review_due(unknown, {"g1"}, signalled), ReviewReason::unknownCost);
    EXPECT_EQ(review_due(unknown, {"g1", "g2"}, calm), std::nullopt);
    EXPECT_EQ(review_due(unknown, {"g1", "g2"}, signalled), ReviewReason::repeat);
    // Without a budget neither 99 credits spent nor an unacknowledged generation asks for a
    // review.
    EXPECT_EQ(review_due(no_budget, {}, calm), std::nullopt);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty ledger and
// generation ids from g1.
class ReviewDecisionTest : public ::testing::Test {
protected:
    // The time is fixed so that the stored text can be compared exactly; its 250,000,000
    // nanoseconds appear as ".250".
    Result<void> apply(std::string request, ReviewDecision decision, ReviewReason reason = ReviewReason::budget) {
        return apply_review_decision(ledger.channels, "u1", "A", "run-1", request, reason, decision,
                                     UtcTime::from_unix(1'700'000'000, 250'000'000));
    }
    // Units are millionths of a credit. Each call books a new generation because a charge that is
    // already known is not replaced, so a reused id would add nothing to the total.
    void spend(std::int64_t units) {
        const std::string g = "g" + std::to_string(++generations);
        ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", g, true));
        ASSERT_TRUE(fill_generation_charge(ledger.channels, "u1", "A", g, units));
    }
    std::vector<std::string> budget() { return ledger.column("SELECT budget FROM execution_budgets"); }
    LedgerFolder ledger;
    int generations = 0;
};

// The added credits go on top of the larger of the current budget and the spending rounded up to
// whole credits, so a continued turn is not over its budget at once.
TEST_F(ReviewDecisionTest, AddedCreditsCountFromWhatWasSpent) {
    using K = ReviewDecision::Kind;
    spend(500'000);
    ASSERT_TRUE(apply("execution-review-1", {K::continue_with_credits, 1}));
    EXPECT_EQ(budget(), std::vector<std::string>{"2000000"});  // ceil(0.5) + 1

    ASSERT_TRUE(set_conversation_budget(ledger.channels, "u1", "A", 5));
    spend(6'700'000);  // 7.2 spent against 5
    // 7.2 spent rounds up to 8, which exceeds the budget of 5, and 8 + 10 gives 18.
    ASSERT_TRUE(apply("execution-review-2", {K::continue_with_credits, 10}));
    EXPECT_EQ(budget(), std::vector<std::string>{"18000000"});

    ASSERT_TRUE(set_conversation_budget(ledger.channels, "u1", "A", 50));  // budget above spent is the base
    ASSERT_TRUE(apply("execution-review-3", {K::continue_with_credits, 1}));
    EXPECT_EQ(budget(), std::vector<std::string>{"51000000"});

    EXPECT_EQ(ledger.column("SELECT reason||','||decision||','||additional||','||created FROM execution_reviews ORDER BY request"),
              (std::vector<std::string>{"budget,continue,1,2023-11-14T22:13:20.250+00:00",
                                        "budget,continue,10,2023-11-14T22:13:20.250+00:00",
                                        "budget,continue,1,2023-11-14T22:13:20.250+00:00"}));
}

TEST_F(ReviewDecisionTest, RefusedOrStoppedReviewsLeaveTheBudget) {
    using K = ReviewDecision::Kind;
    // This is the largest budget allowed, so even one more credit must be refused.
    ASSERT_TRUE(set_conversation_budget(ledger.channels, "u1", "A", 100'000'000));
    auto too_large = apply("execution-review-1", {K::continue_with_credits, 1});
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message, kAddedBudgetTooLarge);
    // The refusal stores no review row either, so the budget and the review change together or not
    // at all.
    EXPECT_TRUE(ledger.column("SELECT request FROM execution_reviews").empty());

    ASSERT_TRUE(apply("execution-review-2", {K::stop, 0}, ReviewReason::repeat));
    ASSERT_TRUE(apply("execution-review-3", {K::continue_turn, 0}, ReviewReason::unknownCost));
    EXPECT_EQ(budget(), std::vector<std::string>{"100000000000000"});
    // In SQL, joining text with NULL gives NULL, so COALESCE is needed to see the rest of a row
    // that has no added credits.
    EXPECT_EQ(ledger.column("SELECT reason||','||decision||','||COALESCE(additional,'NULL') FROM execution_reviews ORDER BY request"),
              (std::vector<std::string>{"repeat,stop,NULL", "unknownCost,continue,NULL"}));
    // One review is decided once.
    auto again = apply("execution-review-2", {K::stop, 0});
    ASSERT_FALSE(again);
    // The request id alone makes this a duplicate: the reason is now budget where the first
    // decision had repeat, and it still fails.
    EXPECT_EQ(again.error().message, kLedgerError);
}

}  // namespace
}  // namespace tellan::execution_safety
