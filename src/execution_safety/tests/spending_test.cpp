// The spending ledger: budgets, booked generations, charges and the status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "execution_safety/tests/ledger_fixture.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::execution_safety {
namespace {

using testing::LedgerFolder;

// Exercises the spending ledger against real SQLite files in temporary folders. A generation is
// booked first, with a charge that is either known to be nothing or still unknown, and an unknown
// charge is filled in later, once. The status adds up one account's rows for one conversation and
// is compared here as JSON text, in credits, while the tables hold millionths of a credit. Further
// tests cover connection reuse, two processes booking at once, and reading a charge out of a
// gateway answer.
std::string spending_text(const ai_channels::AiChannels& channels, const std::string& owner, const std::string& conv) {
    return json::to_text(budget_credits_json(execution_budget_status(channels, owner, conv).value()));
}

TEST(SpendingLedger, BudgetsAreWholeCreditsInRangeOrCleared) {
    LedgerFolder ledger;
    struct Case {
        std::optional<std::uint32_t> credits;
        const char* stored;  // none: refused
    };
    // Both ends of the range are tried together with their neighbours: 1 and 100,000,000 are
    // accepted, 0 and 100,000,001 refused. One credit is stored as 1,000,000 units.
    const Case cases[] = {{1, "1000000"}, {100'000'000, "100000000000000"}, {std::nullopt, "NULL"}, {0, nullptr},
                          {100'000'001, nullptr}};
    for (const auto& c : cases) {
        // Each case has its own conversation, with 77 naming the one that has no value, so a
        // refused case can check that no row exists for it at all.
        const std::string conv = "c-" + std::to_string(c.credits.value_or(77));
        auto set = set_conversation_budget(ledger.channels, "u1", conv, c.credits);
        if (!c.stored) {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error().code, "EXECUTION_SAFETY");
            EXPECT_EQ(set.error().message, kBudgetRange);
            EXPECT_TRUE(ledger.column("SELECT budget FROM execution_budgets WHERE conversation='" + conv + "'").empty());
            continue;
        }
        ASSERT_TRUE(set) << set.error().message;
        // Clearing stores a row whose budget is NULL, which differs from the refused cases, where
        // there is no row.
        EXPECT_EQ(ledger.column("SELECT budget FROM execution_budgets WHERE conversation='" + conv + "'"),
                  std::vector<std::string>{c.stored});
    }
    // A refused value is checked before the store is opened: no folder appears.
    LedgerFolder fresh;
    ASSERT_FALSE(set_conversation_budget(fresh.channels, "u1", "c", 0));
    EXPECT_FALSE(std::filesystem::exists(fresh.channels.folder));

    // Clearing keeps the row and reads as no budget.
    ASSERT_TRUE(set_conversation_budget(ledger.channels, "u1", "c-1", std::nullopt));
    // c-1 held one credit from the first case, so the null shows that an existing budget was
    // really cleared.
    EXPECT_EQ(spending_text(ledger.channels, "u1", "c-1"),
              R"({"budgetCredits":null,"spentCredits":0.0,"unknownRequests":0,"recordedRequests":0})");
}

TEST(SpendingLedger, FiguresFollowBookingsAndCharges) {
    LedgerFolder ledger;
    // A conversation the ledger has never seen reads as all zeros and not as an error.
    EXPECT_EQ(spending_text(ledger.channels, "u1", "none"),
              R"({"budgetCredits":null,"spentCredits":0.0,"unknownRequests":0,"recordedRequests":0})");
    // The last argument says whether the charge is still unknown. With false the generation counts
    // as recorded but never as uncharged, so nothing has to be asked about it later.
    ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", "g-free", false));
    ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", "g-paid", true));
    ASSERT_TRUE(record_generation_cost(ledger.channels, "u2", "A", "g-other", true));  // another account
    auto status = execution_budget_status(ledger.channels, "u1", "A").value();
    // g-free is missing because its cost is known, and g-other because it belongs to another
    // account, although its conversation has the same name.
    EXPECT_EQ(status.unchargedGenerations, std::set<std::string>{"g-paid"});
    EXPECT_EQ(spending_text(ledger.channels, "u1", "A"),
              R"({"budgetCredits":null,"spentCredits":0.0,"unknownRequests":1,"recordedRequests":2})");

    ASSERT_TRUE(fill_generation_charge(ledger.channels, "u1", "A", "g-paid", 1'500'000));
    // A known charge never changes; a fill for another conversation does nothing.
    ASSERT_TRUE(fill_generation_charge(ledger.channels, "u1", "A", "g-paid", 9'000'000));
    // g-other was booked in conversation A, so a fill that names B matches no row. The call still
    // reports success, and only the stored NULL checked at the end shows that nothing happened.
    ASSERT_TRUE(fill_generation_charge(ledger.channels, "u2", "B", "g-other", 9'000'000));
    // Written directly because set_conversation_budget takes whole credits only. The status rounds
    // 2,999,999 units down to 2 credits, so it never shows more budget than there is.
    ledger.exec("INSERT INTO execution_budgets VALUES('u1','A',2999999)");
    EXPECT_EQ(spending_text(ledger.channels, "u1", "A"),
              R"({"budgetCredits":2,"spentCredits":1.5,"unknownRequests":0,"recordedRequests":2})");
    EXPECT_EQ(ledger.column("SELECT charge FROM execution_costs WHERE owner='u2'"), std::vector<std::string>{"NULL"});
}

TEST(SpendingLedger, AChargeBeyondTheLargestBudgetStaysUnknown) {
    LedgerFolder ledger;
    struct Case {
        std::int64_t charge;
        const char* stored;
    };
    // The accepted range runs from 0 to kMaxChargeUnits, both included. The cases just outside it,
    // the largest 64-bit value and a negative one must all leave the charge unknown.
    const Case cases[] = {{0, "0"},
                          {kMaxChargeUnits, "100000000000000"},
                          {kMaxChargeUnits + 1, "NULL"},
                          {std::numeric_limits<std::int64_t>::max(), "NULL"},
                          {-1, "NULL"}};
    for (const auto& c : cases) {
        const std::string generation = "g" + std::to_string(c.charge);
        ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", generation, true));
        // An amount out of range is not an error for the caller: the fill succeeds and the row
        // keeps its NULL, so the generation still counts as unknown.
        ASSERT_TRUE(fill_generation_charge(ledger.channels, "u1", "A", generation, c.charge));
        EXPECT_EQ(ledger.column("SELECT charge FROM execution_costs WHERE generation='" + generation + "'"),
                  std::vector<std::string>{c.stored})
            << c.charge;
    }
}

// Charges stored before they were bounded: their sum passes the 64-bit range, and the status
// still reads, spent to the limit, so the budget's review comes instead of a failed turn.
TEST(SpendingLedger, ChargesWhoseSumOverflowsReadAsSpentToTheLimit) {
    LedgerFolder ledger;
    ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", "g1", true));
    // The values go in as owner, generation, conversation and charge, past the limit that
    // fill_generation_charge applies. Two charges at the 64-bit maximum already overflow when
    // added, and g4 adds 5 more.
    ledger.exec("INSERT INTO execution_costs VALUES('u1','g2','A',9223372036854775807),"
                "('u1','g3','A',9223372036854775807),('u1','g4','A',5)");
    auto status = execution_budget_status(ledger.channels, "u1", "A");
    ASSERT_TRUE(status) << status.error().message;
    // The sum stops at the maximum. A wrapped sum could turn negative and make an overspent
    // conversation look as if it had budget left.
    EXPECT_EQ(status->spent, std::numeric_limits<std::int64_t>::max());
    // The cap affects the total only: g1 is still listed as unknown, and all four rows are
    // counted.
    EXPECT_EQ(status->unchargedGenerations, std::set<std::string>{"g1"});
    EXPECT_EQ(status->unknownRequests, 1u);
    EXPECT_EQ(status->recordedRequests, 4u);
    // A damaged charge is still a ledger failure, not a figure.
    ledger.exec("INSERT INTO execution_costs VALUES('u1','g5','A','lots')");
    // One charge that is text makes the whole status fail. Skipping the row would give a total
    // that looks valid but is too low.
    auto damaged = execution_budget_status(ledger.channels, "u1", "A");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message, kLedgerError);
}

TEST(SpendingLedger, AGenerationBelongsToOneConversation) {
    LedgerFolder ledger;
    ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", "g", true));
    ASSERT_TRUE(fill_generation_charge(ledger.channels, "u1", "A", "g", 42));
    // Booking again with an unknown charge must not reset the 42 to NULL, or a repeated booking
    // would lose a cost that was already settled.
    ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", "g", true));  // again: unchanged
    auto other = record_generation_cost(ledger.channels, "u1", "B", "g", false);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, kGenerationConversationMismatch);
    // The query has no filter, so the single result also shows that the refused booking for B
    // added no row of its own.
    EXPECT_EQ(ledger.column("SELECT conversation||':'||charge FROM execution_costs"), std::vector<std::string>{"A:42"});
    // The same generation id under another account is that account's own.
    EXPECT_TRUE(record_generation_cost(ledger.channels, "u2", "B", "g", false));
}

// Each of the ledger's calls hands its connection back to the process's kept ones: a model
// request makes several, and a fresh connection each was ~1 ms of the request.
TEST(SpendingLedger, CallsGiveTheirConnectionBack) {
    // Each entry makes one ledger call and reduces its result to success or failure, so the loop
    // can treat the four calls alike.
    const std::vector<std::pair<std::string, std::function<bool(const ai_channels::AiChannels&)>>> calls{
        {"budget", [](const auto& c) { return bool(set_conversation_budget(c, "u1", "A", 5)); }},
        {"booking", [](const auto& c) { return bool(record_generation_cost(c, "u1", "A", "g", true)); }},
        {"charge", [](const auto& c) { return bool(fill_generation_charge(c, "u1", "A", "g", 7)); }},
        {"status", [](const auto& c) { return bool(execution_budget_status(c, "u1", "A")); }},
    };
    for (const auto& [name, call] : calls) {
        // A new folder for each call means that no earlier call can have left a connection to this
        // database.
        LedgerFolder ledger;
        ASSERT_TRUE(call(ledger.channels)) << name;
        auto next = execution_safety_store_open(ledger.channels);
        ASSERT_TRUE(next) << name;
        // The connection can only be a reused one if the call just made handed its own back.
        EXPECT_TRUE(next->reused()) << name;
    }
    // Kept connections see what another one wrote.
    LedgerFolder ledger;
    // This connection stays open while the calls below run, so they have to work on another one
    // beside it. The status then has to show both the booking and the budget they wrote.
    auto held = execution_safety_store_open(ledger.channels);
    ASSERT_TRUE(held);
    ASSERT_TRUE(record_generation_cost(ledger.channels, "u1", "A", "g", false));
    ASSERT_TRUE(set_conversation_budget(ledger.channels, "u1", "A", 3));
    EXPECT_EQ(spending_text(ledger.channels, "u1", "A"),
              R"({"budgetCredits":3,"spentCredits":0.0,"unknownRequests":0,"recordedRequests":1})");
}

// Two processes book one generation in two conversations at the same moment: exactly one
// succeeds, and the row is that one's.
TEST(SpendingLedger, ConcurrentBookingsInTwoConversationsLetOneSucceed) {
    LedgerFolder ledger;
    // The store is opened once before the rounds, so that the two processes compete over the
    // booking and not over creating the database.
    ASSERT_TRUE(execution_safety_store_open(ledger.channels));
    // The outcome depends on timing, so the race is repeated with a new generation each round.
    // Either process may win; the checks below hold in both cases.
    for (int round = 0; round < 12; ++round) {
        const std::string generation = "g-" + std::to_string(round);
        // The pipe is the starting signal: the child blocks in read until the parent writes a
        // byte, which brings the two bookings close together.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child closes its copy of the write end, so its read ends instead of hanging if
            // the parent goes away without writing.
            close(go[1]);
            char byte;
            (void)!read(go[0], &byte, 1);
            auto booked = record_generation_cost(ledger.channels, "u1", "B", generation, true);
            // The exit code carries the child's result: 0 for booked, 1 for refused because of the
            // other conversation, 2 for any other failure. _exit leaves without unwinding or
            // running exit handlers, so the ledger's destructor cannot delete the folder the
            // parent is still using.
            _exit(booked ? 0 : (booked.error().message == kGenerationConversationMismatch ? 1 : 2));
        }
        close(go[0]);
        (void)!write(go[1], "x", 1);
        auto mine = record_generation_cost(ledger.channels, "u1", "A", generation, true);
        close(go[1]);
        int wstatus = 0;
        // Waiting for the child makes sure its booking is finished before the row is read, and
        // collects the process before the next round starts.
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        ASSERT_TRUE(WIFEXITED(wstatus));
        const int theirs = WEXITSTATUS(wstatus);
        // Code 2 would mean an unrelated failure, such as a locked database, which must not pass
        // as losing the race.
        ASSERT_NE(theirs, 2);
        if (!mine) EXPECT_EQ(mine.error().message, kGenerationConversationMismatch);
        // The two sides must differ: this fails when both bookings succeed and also when both are
        // refused.
        EXPECT_NE(bool(mine), theirs == 0) << generation;
        // The stored conversation must be the winner's, so a loser that reported a refusal but
        // overwrote the row would be caught.
        EXPECT_EQ(ledger.column("SELECT conversation FROM execution_costs WHERE generation='" + generation + "'"),
                  std::vector<std::string>{mine ? "A" : "B"});
    }
}

// generation_charge_of gives a charge only when the answer states a final one. No value means that
// the cost stays unknown and can be asked for again, while 0 would settle it as free.
TEST(SpendingLedger, GatewayBillingGivesACharge) {
    struct Case {
        const char* answer;
        std::optional<std::int64_t> charge;
    };
    // A settled charge may be text or a whole number, with at most one leading plus, so "+1200"
    // gives 1200 but "++5" gives nothing. The largest 64-bit value is read as it is, since the
    // limit on charges is applied only when the ledger is filled; one more no longer fits. A
    // pending state gives no charge even when an amount is present.
    const Case cases[] = {
        {R"({"billing":{"state":"settled","chargeNanoCny":"1500000"}})", 1'500'000},
        {R"({"billing":{"state":"settled","chargeNanoCny":250}})", 250},
        {R"({"billing":{"state":"settled","chargeNanoCny":"+1200"}})", 1200},
        {R"({"billing":{"state":"settled","chargeNanoCny":"9223372036854775807"}})", std::numeric_limits<std::int64_t>::max()},
        {R"({"billing":{"state":"settled","chargeNanoCny":"9223372036854775808"}})", std::nullopt},
        {R"({"billing":{"state":"settled","chargeNanoCny":"-5"}})", std::nullopt},
        {R"({"billing":{"state":"settled","chargeNanoCny":"+-5"}})", std::nullopt},
        {R"({"billing":{"state":"settled","chargeNanoCny":"++5"}})", std::nullopt},
        {R"({"billing":{"state":"settled","chargeNanoCny":"+"}})", std::nullopt},
        {R"({"billing":{"state":"settled","chargeNanoCny":2.5}})", std::nullopt},
        {R"({"billing":{"state":"settled","chargeNanoCny":"12x"}})", std::nullopt},
        {R"({"billing":{"state":"released","chargeNanoCny":"0"}})", 0},
        {R"({"billing":{"state":"released","chargeNanoCny":"300"}})", std::nullopt},
        // Only the text "0" releases a generation at no charge.
        {R"({"billing":{"state":"released","chargeNanoCny":0}})", std::nullopt},
        {R"({"billing":{"state":"released","chargeNanoCny":"00"}})", std::nullopt},
        {R"({"billing":{"state":"released","chargeNanoCny":"-0"}})", std::nullopt},
        {R"({"billing":{"state":"released","chargeNanoCny":"+0"}})", std::nullopt},
        {R"({"billing":{"state":"pending","chargeNanoCny":"300"}})", std::nullopt},
        {R"({"billing":null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    // Billing that is null or absent must also come back as no value, so an incomplete answer is
    // handled like a pending one.
    for (const auto& c : cases) EXPECT_EQ(generation_charge_of(json::parse(c.answer).value()), c.charge) << c.answer;
}

}  // namespace
}  // namespace tellan::execution_safety
