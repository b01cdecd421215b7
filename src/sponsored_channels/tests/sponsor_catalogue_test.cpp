// The sponsor catalogue's checks, its written form, the cached copy and the refresh.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sponsored_channels/sponsor_catalogue.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::sponsored_channels {
namespace {

namespace fs = std::filesystem;

// One sponsor's JSON text, with defaults that pass validation, so a test changes just the part it
// is about. `id` and `revision` go between quotes, `models` and `usage` are pasted as raw JSON,
// and `extra` lands just before the closing brace, so it must bring its own leading comma.
struct SponsorText {
    std::string id = "s1";
    std::string extra;
    std::string models = R"([{"id":"m","name":"M","contextWindow":16000,"maxOutputTokens":256}])";
    std::string usage = R"({"quotaEnforced":false,"committedTokens":1,"reservedTokens":2,"pendingReconcile":0})";
    std::string revision = std::string(64, 'A');
    std::string text() const {
        return fmt::format(R"({{"id":"{}","name":"Sponsor","description":"","revision":"{}","enabled":true,"models":{},)"
                           R"("billingScope":"sponsored","usage":{}{}}})",
                           id, revision, models, usage, extra);
    }
};

// Joins the sponsors with commas into a full catalogue. `extra` goes after the array, inside the
// outer object, so `,"more":1` adds a top-level member; with no sponsors the result is
// `{"sponsors":[]}`.
std::string catalogue(const std::vector<SponsorText>& sponsors, std::string extra = "") {
    std::string out = "{\"sponsors\":[";
    for (std::size_t i = 0; i < sponsors.size(); ++i) out += (i ? "," : "") + sponsors[i].text();
    return out + "]" + extra + "}";
}

// Empty when the text passes, else the message of the error. The parse result is unwrapped
// unchecked, so a case has to be well-formed JSON that breaks a catalogue rule, not the syntax.
std::string validation_message(const std::string& text) {
    auto v = sponsor_catalogue_validate(json::parse(text).value());
    return v ? std::string() : v.error().message;
}

TEST(SponsorCatalogue, ChecksEveryRuleWithItsMessage) {
    const std::string format = "赞助渠道目录格式无效", time = "赞助活动时间格式无效", model = "赞助模型能力格式无效",
                      quota = "赞助额度格式无效", period = "赞助预算周期格式无效";
    auto with = [](auto change) {
        SponsorText s;
        change(s);
        return catalogue({s});
    };
    // `protocol` is a whole member with its leading comma, since it goes into `extra`; it lets a
    // case set a model's limits against the sponsor's protocol.
    auto models = [&](std::string m, std::string protocol = "") {
        return with([&](SponsorText& s) {
            s.models = "[" + m + "]";
            s.extra = protocol;
        });
    };
    auto usage = [&](std::string u) { return with([&](SponsorText& s) { s.usage = u; }); };
    // Left without its braces, so that the budget cases can append members inside the object. The
    // accepted month runs from 2025-03-01 to 2025-04-01 at midnight UTC; ending on 03-31, or
    // moving both ends by one second, is refused.
    const std::string base_usage = R"("quotaEnforced":false,"committedTokens":1,"reservedTokens":2,"pendingReconcile":0)";
    std::vector<SponsorText> twenty(20), twenty_one(21);
    // The ids must differ, or a duplicate could be what gets a list refused instead of its length.
    // This pass names `twenty` s0 to s19 and, at i = 20, the last entry of `twenty_one`; the next
    // loop names its first twenty.
    for (int i = 0; i < 21; ++i) (i < 20 ? twenty[i] : twenty_one[i]).id = "s" + std::to_string(i);
    for (int i = 0; i < 20; ++i) twenty_one[i].id = "s" + std::to_string(i);
    struct Case {
        std::string text, message;
    };
    // An empty message means the text passes. Several cases sit on both sides of a limit: a window
    // of 15999 fails and 16000 passes, thinking under `anthropic` fails at 1024 output tokens and
    // passes at 1025. The 32769 case raises the window to 40000, so the window is not what refuses
    // it, while 16000 output tokens in a 16000 window show that output must stay below the window.
    // An activity that ends at its start fails; one second later passes.
    const Case cases[] = {
        {catalogue({}), ""},
        {catalogue(twenty), ""},
        {catalogue(twenty_one), format},
        {catalogue({}, R"(,"more":1)"), format},
        {with([](SponsorText& s) { s.extra = R"(,"color":"red")"; }), format},
        {with([](SponsorText& s) { s.id = "Upper"; }), format},
        {with([](SponsorText& s) { s.id = "a_b"; }), format},
        {with([](SponsorText& s) { s.id = std::string(41, 'a'); }), format},
        {catalogue({SponsorText{}, SponsorText{}}), format},
        {with([](SponsorText& s) { s.revision = std::string(63, 'a'); }), format},
        {with([](SponsorText& s) { s.extra = R"(,"website":"http://x.test/")"; }), format},
        {with([](SponsorText& s) { s.extra = R"(,"website":"https://u@x.test/")"; }), format},
        {with([](SponsorText& s) { s.extra = R"(,"website":"https://x.test/?q")"; }), format},
        {with([](SponsorText& s) { s.extra = R"(,"website":"https://x.test/a")"; }), ""},
        {with([](SponsorText& s) { s.extra = R"(,"website":null)"; }), ""},
        {with([](SponsorText& s) { s.extra = R"(,"protocol":"ollama")"; }), "赞助渠道接口格式无效"},
        {with([](SponsorText& s) { s.extra = R"(,"startsAt":"2025-01-01T00:00:00Z","endsAt":"2025-01-01T00:00:00Z")"; }), time},
        {with([](SponsorText& s) { s.extra = R"(,"startsAt":"2025-01-01T00:00:00Z","endsAt":"2025-01-01T00:00:01Z")"; }), ""},
        {with([](SponsorText& s) { s.extra = R"(,"endsAt":"soon")"; }), time},
        {models(R"({"id":"m","name":"M","contextWindow":15999,"maxOutputTokens":256})"), model},
        {models(R"({"id":"m","name":"M","contextWindow":16000,"maxOutputTokens":255})"), model},
        {models(R"({"id":"m","name":"M","contextWindow":40000,"maxOutputTokens":32769})"), model},
        {models(R"({"id":"m","name":"M","contextWindow":16000,"maxOutputTokens":16000})"), model},
        {models(R"({"id":"m","name":"M","contextWindow":16000,"maxOutputTokens":256,"inputModalities":["image","text"]})"), ""},
        {models(R"({"id":"m","name":"M","contextWindow":16000,"maxOutputTokens":256,"inputModalities":["text","text"]})"), model},
        {models(R"({"id":"m","name":"M","contextWindow":16000,"maxOutputTokens":256,"thinking":"adaptive"})", R"(,"protocol":"gemini")"), model},
        {models(R"({"id":"m","name":"M","contextWindow":16000,"maxOutputTokens":1024,"thinking":"enabled"})", R"(,"protocol":"anthropic")"), model},
        {models(R"({"id":"m","name":"M","contextWindow":16000,"maxOutputTokens":1025,"thinking":"enabled"})", R"(,"protocol":"anthropic")"), ""},
        {usage(R"({"quotaEnforced":false,"committedTokens":1,"reservedTokens":2,"pendingReconcile":0})"), ""},
        {usage(R"({"quotaEnforced":true,"limitTokens":1,"totalLimitTokens":1,"committedTokens":1,"reservedTokens":2,"pendingReconcile":0})"), quota},
        {usage("{" + base_usage + R"(,"budgetPeriod":"month","periodStart":"2025-03-01T00:00:00Z","periodEnd":"2025-04-01T00:00:00Z","priorReservedTokens":0})"), ""},
        {usage("{" + base_usage + R"(,"budgetPeriod":"month","periodStart":"2025-03-01T00:00:00Z","periodEnd":"2025-03-31T00:00:00Z","priorReservedTokens":0})"), period},
        {usage("{" + base_usage + R"(,"budgetPeriod":"month","periodStart":"2025-03-01T00:00:00+08:00","periodEnd":"2025-04-01T00:00:00Z","priorReservedTokens":0})"), period},
        {usage("{" + base_usage + R"(,"budgetPeriod":"month","periodStart":"2025-03-01T00:00:01Z","periodEnd":"2025-04-01T00:00:01Z","priorReservedTokens":0})"), period},
        {usage("{" + base_usage + R"(,"budgetPeriod":"month","periodStart":"2025-12-01T00:00:00Z","periodEnd":"2026-01-01T00:00:00-00:00"})"), period},
        {usage("{" + base_usage + R"(,"budgetPeriod":"week","periodStart":"2025-03-01T00:00:00Z","periodEnd":"2025-04-01T00:00:00Z","priorReservedTokens":0})"), period},
        {usage("{" + base_usage + R"(,"periodStart":"2025-03-01T00:00:00Z"})"), period},
    };
    for (const auto& c : cases) EXPECT_EQ(validation_message(c.text), c.message) << c.text;
}

// The default sponsor leaves out the protocol, website, activity times, modalities and thinking;
// the written form still has them, as `chatCompletions`, `["text"]` or null. Absent budget period
// members are not written.
TEST(SponsorCatalogue, WrittenFormHasAllTwelveMembersInKeyOrder) {
    SponsorText s;
    auto sponsors = sponsor_catalogue_validate(json::parse(catalogue({s})).value()).value();
    EXPECT_EQ(json::to_text(sponsor_to_json(sponsors[0])),
              R"({"billingScope":"sponsored","description":"","enabled":true,"endsAt":null,"id":"s1","models":)"
              R"([{"contextWindow":16000,"id":"m","inputModalities":["text"],"maxOutputTokens":256,"name":"M","thinking":null}],)"
              R"("name":"Sponsor","protocol":"chatCompletions","revision":")" + std::string(64, 'A') +
                  R"(","startsAt":null,"usage":{"committedTokens":1,"limitTokens":null,"pendingReconcile":0,)"
                  R"("quotaEnforced":false,"remainingTokens":null,"reservedTokens":2,"totalLimitTokens":null,)"
                  R"("unknownUsageRequests":0},"website":null})");
}

// Runs the refresh against a store folder of its own, a scripted fetch and a time passed in by the
// test. `answer_` and `user_` are read when the lambdas run, so a test can change them between
// calls; `fetches_` tells a cached answer from a fetched one.
class Refresh : public ::testing::Test {
protected:
    Refresh() {
        channels_.folder = fs::temp_directory_path() / ("tellan-sponsors-" + random_uuid_v4());
        fetch_ = [this]() -> Result<json::Value> {
            ++fetches_;
            if (answer_.empty()) return fail("GATEWAY_UNAVAILABLE", "Tellan Agent 模型服务暂时不可达");
            return json::parse(answer_).value();
        };
    }
    ~Refresh() override { fs::remove_all(channels_.folder); }
    // The user id goes in as a callback, not a value, so the refresh can see an account that
    // changes during the fetch.
    Result<json::Value> refresh(bool force, UtcTime now) {
        return sponsors_refresh(channels_, [this]() -> Result<std::string> { return user_; }, fetch_, force, now);
    }
    // Opens the store afresh and reads the first row's body, so a test sees what was stored and
    // not what was answered; empty when there is no row.
    std::string cached_body() {
        auto db = ai_channels::channels_store_open(channels_).value();
        auto st = db.prepare("SELECT body FROM sponsored_catalog").value();
        return st.step().value() ? st.column_text(0) : "";
    }

    ai_channels::AiChannels channels_;
    CatalogueFetch fetch_;
    std::string answer_ = catalogue({SponsorText{}});
    std::string user_ = "user-1";
    int fetches_ = 0;
};

TEST_F(Refresh, AnswersAFreshCopyFetchesAStaleOneAndKeepsTheLastGoodCopy) {
    const auto t0 = parse_rfc3339("2025-05-01T10:00:00.5Z").value();
    auto first = refresh(false, t0).value();
    EXPECT_EQ(first["sponsorsUpdatedAt"], json::Value("2025-05-01T10:00:00.500+00:00"));
    EXPECT_EQ(fetches_, 1);
    EXPECT_EQ(refresh(false, t0.plus_seconds(10)).value(), first);
    EXPECT_EQ(fetches_, 1);
    EXPECT_TRUE(refresh(true, t0.plus_seconds(10)));
    EXPECT_EQ(fetches_, 2);
    // Answered from the copy of the forced fetch, so t1 is that copy's own time. Freshness counts
    // from it: after 299 seconds the copy still serves, at 300 it is fetched again.
    const auto t1 = parse_rfc3339(refresh(false, t0.plus_seconds(20))->find("sponsorsUpdatedAt")->as_string()).value();
    EXPECT_TRUE(refresh(false, t1.plus_seconds(299)));
    EXPECT_EQ(fetches_, 2);
    EXPECT_TRUE(refresh(false, t1.plus_seconds(300)));
    EXPECT_EQ(fetches_, 3);

    // A failed fetch and an invalid answer leave the copy as it was.
    const std::string kept = cached_body();
    // Forced because the copy fetched at t1 + 300 is still fresh at t1 + 400; unforced, the
    // refresh would answer with it and the failure would not show.
    answer_.clear();
    EXPECT_EQ(refresh(true, t1.plus_seconds(400)).error().code, "GATEWAY_UNAVAILABLE");
    answer_ = catalogue({}, R"(,"extra":1)");
    EXPECT_EQ(refresh(true, t1.plus_seconds(400)).error().code, "SPONSOR_CATALOG_INVALID");
    EXPECT_EQ(cached_body(), kept);

    // The account changed while fetching: nothing stored.
    answer_ = catalogue({});
    // The account switches inside the fetch. The empty catalogue is valid in itself and differs
    // from the kept one, so storing it would show in the body.
    fetch_ = [this]() -> Result<json::Value> {
        user_ = "user-2";
        return json::parse(answer_).value();
    };
    EXPECT_EQ(refresh(true, t1.plus_seconds(500)).error(), CommandError("ACCOUNT_CHANGED", "Tellan 账号已切换，请重新读取渠道"));
    EXPECT_EQ(cached_body(), kept);
}

// At 2025-05-01T00:00:00Z the copy is ten seconds old, far below the 300 that make it stale, yet
// the budget period ends at that moment, so it is fetched again. Five seconds earlier it still
// serves.
TEST_F(Refresh, AnEndedBudgetPeriodForcesAFetch) {
    SponsorText s;
    s.usage = R"({"quotaEnforced":false,"committedTokens":1,"reservedTokens":2,"pendingReconcile":0,"budgetPeriod":"month",)"
              R"("periodStart":"2025-04-01T00:00:00Z","periodEnd":"2025-05-01T00:00:00Z","priorReservedTokens":0})";
    answer_ = catalogue({s});
    const auto t0 = parse_rfc3339("2025-04-30T23:59:50Z").value();
    ASSERT_TRUE(refresh(false, t0));
    EXPECT_TRUE(refresh(false, t0.plus_seconds(5)));
    EXPECT_EQ(fetches_, 1);
    EXPECT_TRUE(refresh(false, t0.plus_seconds(10)));
    EXPECT_EQ(fetches_, 2);
}

// One body is not JSON, the other parses but its sponsor has nothing except an id; reading either
// gives the same error code.
TEST_F(Refresh, ACachedCopyThatNoLongerPassesIsReplacedByTheNextFetch) {
    for (const char* broken : {"not json", R"({"sponsors":[{"id":"x"}]})"}) {
        SCOPED_TRACE(broken);
        {
            auto db = ai_channels::channels_store_open(channels_).value();
            // The id has to match `user_`, or the refresh would not meet this row. OR REPLACE
            // covers the second round, when the first round's row is already there.
            auto st = db.prepare("INSERT OR REPLACE INTO sponsored_catalog VALUES('user-1',?,'2099-01-01T00:00:00+00:00')").value();
            ASSERT_TRUE(st.bind(1, broken).run());
            EXPECT_EQ(sponsor_catalogue_read(db, "user-1").error().code, "SPONSOR_CATALOG_INVALID");
        }
        // Not forced and "fresh" by its time: fetched all the same, and replaced.
        auto answer = refresh(false, parse_rfc3339("2099-01-01T00:00:10Z").value());
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->find("sponsors")->as_array().size(), 1u);
        auto db = ai_channels::channels_store_open(channels_).value();
        // Reads the stored row itself: it now passes the check that failed above.
        EXPECT_TRUE(sponsor_catalogue_read(db, "user-1"));
    }
}

}  // namespace
}  // namespace tellan::sponsored_channels
