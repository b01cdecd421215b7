// The spending commands: reading a conversation's status and reconciling unknown costs.
#include <gtest/gtest.h>

#include <map>

#include "ai_channels/tests/channel_fixture.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "execution_safety/spending_commands.hpp"
#include "execution_safety/tests/ledger_fixture.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::execution_safety {
namespace {

using testing::LedgerFolder;

// Checks the spending commands at two levels: through the command table with a signed-in account,
// and by calling reconcile_spending with a scripted gateway. For the second, ReconcileTest books
// generations with unknown charges, GatewayAnswers plays both the account and the gateway, and
// run() makes one reconciling pass. The ledger and the list of asked generations last across
// passes in a test, so the tests can follow which charges are asked for next and what remains
// stored after a failure.
TEST(SpendingCommands, CommandsFollowTheirRows) {
    app::CommandTable table;
    add_spending_commands(table);
    for (std::string name : {"execution_spending_get", "execution_spending_reconcile"}) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        // The registered kind and parameters must agree with the command's vocabulary row, so
        // changing either side alone fails here.
        EXPECT_EQ(table.find(name)->kind, row->kind) << name;
        EXPECT_TRUE(app::testing::MatchesRow(table.find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

TEST(SpendingCommands, GetAnswersTheSignedInAccountsStatusOnly) {
    ai_channels::testing::ChannelHarness h;
    add_spending_commands(h.harness().table());
    ASSERT_TRUE(record_generation_cost(h.channels(), "user-1", "c1", "g1", true));
    // The same conversation id is booked under a second account. The answer below must count one
    // request and not two, which shows that figures are kept per account as well as per
    // conversation.
    ASSERT_TRUE(record_generation_cost(h.channels(), "user-2", "c1", "g2", false));
    EXPECT_TRUE(app::testing::Resolved(h.call("execution_spending_get", R"({"accountId":"user-1","conversationId":"c1"})"),
                                       R"({"budgetCredits":null,"spentCredits":0.0,"unknownRequests":1,"recordedRequests":1})"));
    EXPECT_TRUE(app::testing::Rejected(h.call("execution_spending_get", R"({"accountId":"user-2","conversationId":"c1"})"),
                                       "EXECUTION_SAFETY", "账号已切换，请重新读取会话费用。"));
    // With nobody signed in, the answer is the sign-in error and not the one for a switched
    // account, although the requested id does not match here either.
    h.sign_in("");
    EXPECT_TRUE(app::testing::Rejected(h.call("execution_spending_get", R"({"accountId":"user-1","conversationId":"c1"})"),
                                       "AUTH_REQUIRED", "请先登录 Tellan"));
}

// A gateway stand-in: each generation's answer, and the order in which they were asked for.
struct GatewayAnswers {
    std::map<std::string, std::string> billing;  // generation -> billing JSON; missing: no answer
    std::vector<std::string> asked;
    std::string user = "u1";
    std::size_t switch_after = 0;  // the account changes after this many requests (0: never)
    std::string conversation = "A";

    // Both functions hold a pointer to this object, so it must outlive the sources made from it.
    // They read its fields at call time, which lets an account change in the middle of a pass take
    // effect.
    ReconcileSources sources() {
        return {[this]() -> Result<std::string> { return user; },
                [this](const std::string& generation) -> Result<json::Value> {
                    // The request is noted before the lookup, so generations without an answer
                    // count as asked too.
                    asked.push_back(generation);
                    // The account changes while this request is being answered: the answer still
                    // arrives, and the next look at the signed-in user sees u2.
                    if (switch_after && asked.size() == switch_after) user = "u2";
                    auto it = billing.find(generation);
                    if (it == billing.end()) return std::unexpected(CommandError("NETWORK", "down"));
                    return json::parse(R"({"generationId":")" + generation + R"(","conversationId":")" + conversation +
                                       R"(","billing":)" + it->second + "}")
                        .value();
                }};
    }
};

// 1,000,000 units are one credit, so in these tests the spent credits equal the number of settled
// generations.
constexpr const char* kSettled = R"({"state":"settled","chargeNanoCny":"1000000"})";
constexpr const char* kPending = R"({"state":"pending","chargeNanoCny":null})";

class ReconcileTest : public ::testing::Test {
protected:
    // Generations are booked with an unknown charge. A null billing leaves the gateway without an
    // entry, which makes it fail for that generation.
    void book(int count, const char* prefix, const char* billing) {
        for (int i = 0; i < count; ++i) {
            const std::string g = prefix + std::to_string(i);
            ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", g, true));
            if (billing) gateway.billing[g] = billing;
        }
    }
    Result<SpendingJson> run() { return reconcile_spending(ledger.channels, gateway.sources(), "A"); }
    LedgerFolder ledger;
    GatewayAnswers gateway;
};

TEST_F(ReconcileTest, EightAtATimeUntilAllAreKnown) {
    auto none = run();
    ASSERT_TRUE(none);
    // With nothing unknown, a pass succeeds without asking the gateway at all.
    EXPECT_TRUE(gateway.asked.empty());
    book(10, "g", kSettled);
    auto first = run().value();
    // Of ten unknown charges the first pass settles eight, leaving 2 unknown and 8.0 credits
    // spent; the second asks only for those two, so the total is 10 requests and not 16.
    EXPECT_EQ(gateway.asked.size(), 8u);
    EXPECT_EQ(first.unknownRequests, 2u);
    EXPECT_EQ(first.spentCredits, 8.0);
    auto second = run().value();
    EXPECT_EQ(gateway.asked.size(), 10u);
    EXPECT_EQ(json::to_text(second), R"({"budgetCredits":null,"spentCredits":10.0,"unknownRequests":0,"recordedRequests":10})");
}

TEST_F(ReconcileTest, PendingGenerationsDoNotHideTheRest) {
    book(8, "a", kPending);  // first in the set's own order, pending for good
    book(1, "z", kSettled);
    book(1, "y", nullptr);   // the gateway does not answer: skipped
    (void)run().value();
    auto second = run().value();
    auto third = run().value();
    // Three full passes of eight. Even after z0 is settled nine charges remain unknown, so the
    // third pass still has eight to ask for.
    EXPECT_EQ(gateway.asked.size(), 24u);
    // If each pass took the first eight in set order, a0 to a7 would fill it every time and z0
    // would never be charged.
    EXPECT_EQ(ledger.column("SELECT charge FROM execution_costs WHERE generation='z0'"), std::vector<std::string>{"1000000"});
    // The eight pending generations and the unanswered y0 stay unknown.
    EXPECT_EQ(third.unknownRequests, 9u);
    EXPECT_EQ(second.spentCredits, 1.0);
    // Every generation was asked for within the first two runs.
    std::set<std::string> first_two(gateway.asked.begin(), gateway.asked.begin() + 16);
    // Two passes make 16 requests, enough to reach all ten generations only if those not yet asked
    // go before those already asked.
    EXPECT_EQ(first_two.size(), 10u);
}

TEST_F(ReconcileTest, ReleasedIsFreeAndPendingStaysUnknown) {
    ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", "free", true));
    ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", "later", true));
    gateway.billing["free"] = R"({"state":"released","chargeNanoCny":"0"})";
    gateway.billing["later"] = kPending;
    // A released generation is stored with a known charge of 0, so it leaves the unknown count
    // without adding to the spending.
    EXPECT_EQ(json::to_text(run().value()),
              R"({"budgetCredits":null,"spentCredits":0.0,"unknownRequests":1,"recordedRequests":2})");
    EXPECT_EQ(ledger.column("SELECT generation FROM execution_costs WHERE charge IS NULL"),
              std::vector<std::string>{"later"});
}

TEST_F(ReconcileTest, AnAccountSwitchEndsItKeepingWhatWasStored) {
    book(5, "g", kSettled);
    gateway.switch_after = 3;
    auto switched = run();
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().message, "账号已切换，费用核对已取消。");
    EXPECT_EQ(gateway.asked.size(), 3u);
    // The third answer is stored although the account changed during its request; the switch is
    // noticed before a fourth is sent. The charges already written stay, so a later pass need not
    // ask for them again.
    EXPECT_EQ(ledger.column("SELECT COUNT(*) FROM execution_costs WHERE charge IS NOT NULL"), std::vector<std::string>{"3"});
}

TEST_F(ReconcileTest, AnAnswerForAnotherConversationIsRefused) {
    book(1, "g", kSettled);
    gateway.conversation = "B";
    // A failed request is only skipped, but an answer that names another conversation fails the
    // whole pass, and its charge is not written.
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "模型费用结果的请求归属不一致。");
    EXPECT_EQ(ledger.column("SELECT COUNT(*) FROM execution_costs WHERE charge IS NULL"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tellan::execution_safety
