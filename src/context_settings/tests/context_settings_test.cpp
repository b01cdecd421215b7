// Context preferences, the effective limits of a model and the two settings commands.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai_channels/tests/channel_fixture.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "context_settings/context_settings.hpp"

namespace tellan::context_settings {
namespace {

using ai_channels::testing::ChannelHarness;
using ai_channels::testing::model_json;

// Checks how a context budget and a compaction percentage combine with a model's limits, and how
// those settings are stored, reported and refused. One table-driven test calls the resolver
// directly; the fixture tests run load, update and report against a real database while lambdas
// supply the signed-in account and the model limits. The last test goes through the registered
// commands, with a saved channel supplying the limits. Fixture tests steer the lambdas by changing
// fields between calls, so those fields must be set before the call they are meant to affect.
json::Value limits_of(std::string_view text) { return json::parse(text).value(); }

// The accepted rows fit one rule: the effective window is the smaller of the model's window and
// the requested one, and the compaction limit is the smaller of the percentage share and the
// window less output allowance less 1,024. For 64,000 at 90% with 8,192 output, the share is
// 57,600 but the room left is 54,784, so 54,784 wins. For 200,000 at 90% the share of 180,000 is
// below 190,784 and wins instead.
TEST(ContextWindow, WorkedFigures) {
    struct Case {
        const char* limits;
        StoredPreferences preferences;
        std::uint64_t effective, limit;  // 0: refused with `error`
        const char* error;
    };
    // Expected when the output allowance leaves no room: a 16,000 budget cannot hold 16,384 output
    // tokens, although both the budget and the model's window are in range by themselves.
    const char* small = "上下文预算过小，需为模型输出和请求结构留出空间。";
    // Covers an absent window, one of the wrong JSON type (a string, or the non-integer form
    // 200000.0) and one outside 16,000–4,000,000. The rows with 15,999 and 4,000,001 sit just past
    // each end, while 16,000 is accepted.
    const char* no_window = "模型没有返回可用的上下文上限。";
    // Spelled out here instead of using kRangeMessage, so a change to that constant's text makes
    // this table fail.
    const char* range = "上下文预算需为 16,000–4,000,000 Token，压缩阈值需为 50–95%。";
    // An output allowance of 0 counts as a real value and does not fall back to 4,096: 16,000 less
    // 1,024 gives the expected 14,976. The fallback rows give 100,000 - 4,096 - 1,024 = 94,880,
    // just under the 95% share of 95,000.
    const Case cases[] = {
        {R"({"contextWindow":200000,"maxOutputTokens":8192})", {std::nullopt, 90}, 200000, 180000, ""},
        {R"({"contextWindow":200000,"maxOutputTokens":8192})", {64000, 90}, 64000, 54784, ""},
        {R"({"contextWindow":200000,"maxOutputTokens":16384})", {16000, 90}, 0, 0, small},
        {R"({"contextWindow":32000,"maxOutputTokens":8192})", {4000000, 95}, 32000, 22784, ""},
        // No usable output allowance: 4096.
        {R"({"contextWindow":100000})", {std::nullopt, 50}, 100000, 50000, ""},
        {R"({"contextWindow":100000,"maxOutputTokens":"8192"})", {std::nullopt, 95}, 100000, 94880, ""},
        {R"({"contextWindow":100000,"maxOutputTokens":-1})", {std::nullopt, 95}, 100000, 94880, ""},
        {R"({"contextWindow":16000,"maxOutputTokens":0})", {std::nullopt, 95}, 16000, 14976, ""},
        {R"({"contextWindow":15999})", {std::nullopt, 90}, 0, 0, no_window},
        {R"({"contextWindow":"200000"})", {std::nullopt, 90}, 0, 0, no_window},
        {R"({"contextWindow":200000.0})", {std::nullopt, 90}, 0, 0, no_window},
        {R"({"contextWindow":4000001})", {std::nullopt, 90}, 0, 0, no_window},
        {R"({"maxOutputTokens":1})", {std::nullopt, 90}, 0, 0, no_window},
        {R"({"contextWindow":200000})", {15999, 90}, 0, 0, range},
        {R"({"contextWindow":200000})", {4000001, 90}, 0, 0, range},
        {R"({"contextWindow":200000})", {std::nullopt, 49}, 0, 0, range},
        {R"({"contextWindow":200000})", {std::nullopt, 96}, 0, 0, range},
    };
    for (const auto& c : cases) {
        auto resolved = context_window_resolve(limits_of(c.limits), c.preferences);
        // An expected effective window of 0 marks a refusal, which works as a marker because no
        // accepted window is below 16,000. The continue keeps the success checks from reading a
        // result that holds an error.
        if (!c.effective) {
            ASSERT_FALSE(resolved) << c.limits;
            EXPECT_EQ(resolved.error().code, "CONTEXT_SETTINGS");
            EXPECT_EQ(resolved.error().message, c.error) << c.limits;
            continue;
        }
        ASSERT_TRUE(resolved) << c.limits << " " << resolved.error().message;
        EXPECT_EQ((*resolved)["contextWindow"], json::Value(c.effective)) << c.limits;
        EXPECT_EQ((*resolved)["autoCompactTokenLimit"], json::Value(c.limit)) << c.limits;
    }
    // The five keys are set, the rest kept.
    auto full = context_window_resolve(limits_of(R"({"model":"m","contextWindow":32000,"maxOutputTokens":4096})"),
                                       {4000000, 80})
                    .value();
    // Comparing the whole text also proves that unrelated keys such as model survive and that the
    // requested 4,000,000 is reported as asked, not lowered to the 32,000 that takes effect. The
    // limit is 80% of 32,000, which is below the 26,880 left after output.
    EXPECT_EQ(json::to_text(full),
              R"({"autoCompactPercent":80,"autoCompactTokenLimit":25600,"contextWindow":32000,"maxOutputTokens":4096,)"
              R"("model":"m","modelContextWindow":32000,"requestedContextWindow":4000000})");
}

// Settings over a private channels.sqlite with a scripted account and model limits.
class ContextSettingsTest : public ::testing::Test {
protected:
    // The lambdas capture this and read the fields when they are called, so a test can change
    // user, limits or switch_after without building new sources.
    ContextSources sources() {
        return {[this]() -> Result<std::string> {
                    ++account_reads;
                    // With switch_after at 1, the first read returns user and the second returns
                    // user-2. A refusal in that case therefore shows that the update reads the
                    // account again after its first check.
                    if (account_reads > switch_after && switch_after) return std::string("user-2");
                    return user;
                },
                [this](const std::string&, const std::string&) -> Result<json::Value> {
                    if (!limits) return fail("AUTH_REQUIRED", "请先登录 Tellan");
                    return limits_of(*limits);
                }};
    }
    // The account argument stays user-1, whatever the user field says, so changing user is enough
    // to create a mismatch. The preferences text must parse, since value() on a failed parse would
    // end the test before the update runs.
    Result<ContextSettingsReport> set(const char* preferences, std::optional<std::uint32_t> budget,
                                      std::string conversation = "conv-a") {
        auto prefs = json::from_text<records::ContextPreferences>(preferences).value();
        return context_settings_update(h.channels(), sources(), conversation, "user-1", prefs, budget);
    }
    // Returns either the report's JSON or the error message, so one string comparison covers both
    // outcomes.
    std::string report(std::string conversation = "conv-a") {
        auto r = context_settings_report(h.channels(), sources(), conversation);
        return r ? json::to_text(*r) : r.error().message;
    }

    ChannelHarness h;
    std::string user = "user-1";
    int account_reads = 0;
    int switch_after = 0;  // the account changes after this many reads (0: never)
    // Clearing this makes the limits lambda fail with AUTH_REQUIRED, which stands for a user who
    // is not signed in.
    std::optional<std::string> limits = R"({"model":"m1","contextWindow":200000,"maxOutputTokens":8192})";
};

TEST_F(ContextSettingsTest, DefaultsUntilASaveThenTheStoredPreferencesAndBudget) {
    EXPECT_EQ(report(), R"({"preferences":{"contextWindowTokens":null,"autoCompactPercent":90},"model":"m1",)"
                        R"("modelContextWindow":200000,"maxOutputTokens":8192,"spending":{"budgetCredits":null,)"
                        R"("spentCredits":0.0,"unknownRequests":0,"recordedRequests":0},)"
                        R"("effectiveContextWindow":200000,"autoCompactTokenLimit":180000})");
    // 100,000,000 is the largest budget accepted. The maxModelRequests key is accepted on input,
    // but the stored body checked next holds just the two kept keys.
    ASSERT_TRUE(set(R"({"contextWindowTokens":64000,"autoCompactPercent":90,"maxModelRequests":7})", 100000000));
    EXPECT_EQ(h.column("SELECT body FROM context_preferences"),
              std::vector<std::string>{R"({"contextWindowTokens":64000,"autoCompactPercent":90})"});
    // The report's figures follow the stored 64,000 budget, while modelContextWindow still shows
    // the model's own 200,000.
    EXPECT_EQ(report(), R"({"preferences":{"contextWindowTokens":64000,"autoCompactPercent":90},"model":"m1",)"
                        R"("modelContextWindow":200000,"maxOutputTokens":8192,"spending":{"budgetCredits":100000000,)"
                        R"("spentCredits":0.0,"unknownRequests":0,"recordedRequests":0},)"
                        R"("effectiveContextWindow":64000,"autoCompactTokenLimit":54784})");
    // An absent budget clears it; "default" takes preferences but no budget and has no spending.
    ASSERT_TRUE(set(R"({"autoCompactPercent":50})", std::nullopt));
    // Clearing leaves the row in place with a NULL budget, so the check is for that value and not
    // for a missing row.
    EXPECT_EQ(h.column("SELECT budget FROM execution_budgets WHERE conversation='conv-a'"),
              std::vector<std::string>{"NULL"});
    ASSERT_TRUE(set(R"({"autoCompactPercent":60})", 5, "default"));
    EXPECT_EQ(h.column("SELECT COUNT(*) FROM execution_budgets WHERE conversation='default'"),
              std::vector<std::string>{"0"});
    // Preferences belong to the account, so the 60% saved through this conversation would apply to
    // the account's others too. The limit is 60% of 200,000, and the spending key is left out
    // altogether instead of being null.
    EXPECT_EQ(report("default"), R"({"preferences":{"contextWindowTokens":null,"autoCompactPercent":60},"model":"m1",)"
                                 R"("modelContextWindow":200000,"maxOutputTokens":8192,)"
                                 R"("effectiveContextWindow":200000,"autoCompactTokenLimit":120000})");
}

// Each row breaks one condition and keeps the others valid, so the message shows which check
// refused it. Budgets of 0 and 100,000,001 lie just outside the accepted range.
TEST_F(ContextSettingsTest, RefusalsStoreNothing) {
    struct Case {
        const char* preferences;
        std::optional<std::uint32_t> budget;
        std::optional<std::string> limits;
        int switch_after;
        std::string message;
    };
    const std::string fine = R"({"model":"m1","contextWindow":200000,"maxOutputTokens":8192})";
    const Case cases[] = {
        {R"({"autoCompactPercent":90})", 0, fine, 0, "会话预算需为 1–100,000,000 Credits，或留空。"},
        {R"({"autoCompactPercent":90})", 100000001, fine, 0, "会话预算需为 1–100,000,000 Credits，或留空。"},
        {R"({"autoCompactPercent":96})", 5, fine, 0, std::string(kRangeMessage)},
        {R"({"autoCompactPercent":90})", 5, R"({"contextWindow":15999})", 0, "模型没有返回可用的上下文上限。"},
        {R"({"contextWindowTokens":16000,"autoCompactPercent":90})", 5,
         R"({"contextWindow":200000,"maxOutputTokens":16384})", 0, "上下文预算过小，需为模型输出和请求结构留出空间。"},
        {R"({"autoCompactPercent":90})", 5, std::nullopt, 0, "请先登录 Tellan"},
        // The account changes while the model's limits are read.
        {R"({"autoCompactPercent":90})", 5, fine, 1, std::string(kAccountChanged)},
    };
    for (const auto& c : cases) {
        limits = c.limits;
        switch_after = c.switch_after;
        // The counter must restart for each row, or reads made by earlier rows would trigger the
        // account switch too early.
        account_reads = 0;
        auto refused = set(c.preferences, c.budget);
        ASSERT_FALSE(refused) << c.preferences;
        EXPECT_EQ(refused.error().message, c.message) << c.preferences;
    }
    user = "user-2";
    EXPECT_EQ(set(R"({"autoCompactPercent":90})", 5).error().message, kAccountChanged);
    // Checked after all the refusals, so a write left behind by any one of them would show here as
    // changed preferences or, on the next line, as a budget.
    EXPECT_EQ(load_context_preferences(h.channels(), "user-1").value(), StoredPreferences{});
    EXPECT_EQ(execution_safety::execution_budget_status(h.channels(), "user-1", "conv-a").value().budget, std::nullopt);
}

TEST_F(ContextSettingsTest, AFailedBudgetWriteKeepsTheOldPreferences) {
    // This save has to succeed first: it creates the budget row, and the trigger below fires on
    // updates, not on inserts.
    ASSERT_TRUE(set(R"({"autoCompactPercent":70})", 5));
    // A trigger makes the ledger refuse the next budget write.
    h.exec("CREATE TRIGGER refuse BEFORE UPDATE ON execution_budgets BEGIN SELECT RAISE(ABORT,'no'); END");
    auto failed = set(R"({"autoCompactPercent":80})", 6);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "EXECUTION_SAFETY");
    // Still 70 and not 80: the preferences and the budget share one transaction, so the failed
    // budget write undoes the preferences as well.
    EXPECT_EQ(h.column("SELECT body FROM context_preferences"),
              std::vector<std::string>{R"({"contextWindowTokens":null,"autoCompactPercent":70})"});
}

TEST_F(ContextSettingsTest, AStoredRecordThatCannotBeUsedIsReported) {
    ASSERT_TRUE(load_context_preferences(h.channels(), "user-1"));
    // The bodies are, in order, valid JSON with trailing text, an unknown key, a missing
    // autoCompactPercent, and a well-formed record whose budget is one below the minimum. The last
    // one gets the range message instead of the corrupt-record one.
    for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
             {"{\"autoCompactPercent\":90} x", "上下文设置记录损坏。"},
             {R"({"autoCompactPercent":90,"extra":1})", "上下文设置记录损坏。"},
             {R"({"contextWindowTokens":null})", "上下文设置记录损坏。"},
             {R"({"contextWindowTokens":15999,"autoCompactPercent":90})", std::string(kRangeMessage)}}) {
        h.exec("DELETE FROM context_preferences");
        // With the row gone, loading falls back to the defaults, so the failure below can come
        // from nothing but the inserted body.
        ASSERT_TRUE(load_context_preferences(h.channels(), "user-1"));
        h.exec("INSERT OR REPLACE INTO context_preferences VALUES('user-1','" + body + "')");
        EXPECT_EQ(load_context_preferences(h.channels(), "user-1").error().message, message) << body;
    }
    // A model without a usable window is part of the report, not a failure.
    h.exec("DELETE FROM context_preferences");
    limits = R"({"model":"m1","contextWindow":"big"})";
    // The model's own values are passed on as received: the string "big" stays a string and the
    // absent output limit becomes null. The two computed figures are omitted, because they cannot
    // be worked out.
    EXPECT_EQ(report("default"), R"({"preferences":{"contextWindowTokens":null,"autoCompactPercent":90},"model":"m1",)"
                                 R"("modelContextWindow":"big","maxOutputTokens":null,)"
                                 R"("configurationError":"模型没有返回可用的上下文上限。"})");
}

// Registration is compared with the vocabulary rows first, so a command whose kind or parameters
// drift from its row fails here.
TEST(ContextSettingsCommands, FollowTheirRowsAndUseTheConversationsChannel) {
    ChannelHarness h;
    add_context_settings_commands(h.harness().table());
    for (std::string name : {"context_settings_get", "context_settings_set"}) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(h.harness().table().find(name)->kind, row->kind) << name;
        EXPECT_TRUE(app::testing::MatchesRow(h.harness().table().find(name)->params, *app::vocabulary_params(*row)))
            << name;
    }
    const std::string id = h.save("Mine", "key-one", model_json("m1", 200000, 8192))["id"].as_string();
    const std::string conv = "6f0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a11";
    // Selecting the model ties the conversation to the saved channel, so the 200,000 and 8,192
    // given there become the limits that the settings commands resolve against.
    h.ok("ai_model_select", fmt::format(R"({{"conversationId":"{}","channelId":"{}","modelId":"m1"}})", conv, id));
    auto saved = h.ok("context_settings_set",
                      fmt::format(R"({{"conversationId":"{}","accountId":"user-1","preferences":)"
                                  R"({{"contextWindowTokens":64000,"autoCompactPercent":90}},"budgetCredits":12}})",
                                  conv));
    EXPECT_EQ(json::to_text(saved["effectiveContextWindow"]), "64000");
    EXPECT_EQ(json::to_text(saved["autoCompactTokenLimit"]), "54784");
    EXPECT_EQ(json::to_text(saved["spending"]["budgetCredits"]), "12");
    // Reading back must give the same report that the save returned, which shows that the save
    // reports what was stored.
    EXPECT_EQ(h.ok("context_settings_get", fmt::format(R"({{"conversationId":"{}","accountId":"user-1"}})", conv)),
              saved);
    // The request names an account other than the signed-in one, so it is refused even though it
    // only reads.
    EXPECT_TRUE(app::testing::Rejected(
        h.call("context_settings_get", fmt::format(R"({{"conversationId":"{}","accountId":"user-2"}})", conv)),
        "CONTEXT_SETTINGS", kAccountChanged));
}

}  // namespace
}  // namespace tellan::context_settings
