// Activity events: the body's rules, recording once per identity, the download-status digest,
// the generation hook, and the worker's pass with a scripted gateway.
#include <gtest/gtest.h>

#include <filesystem>

#include "activity_telemetry/activity_consent.hpp"
#include "activity_telemetry/activity_events.hpp"
#include "ai_channels/channel_generation.hpp"
#include "ai_channels/channel_store.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::activity_telemetry {
namespace {

namespace stdfs = std::filesystem;

// Malformed text makes `value()` throw, so a typing error in a test's JSON fails that test at
// once.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Runs `activity_event_body` over a table of inputs, compares one body as exact text, then tries
// the limits of the token counts.
TEST(ActivityEventBody, ReasonsDetailsAndUsageFollowTheirRules) {
    struct Case {
        const char* kind;
        const char* state;
        const char* details;
        // Expected broad reason. Download events take it from `reason` in the details, with a
        // missing one becoming "collector_unavailable"; model events derive it from `errorCode`,
        // and a completed one stays at "none" even if a code is present.
        const char* reason;
        const char* detail;  // nullptr: no failure_detail member
        json::Value http_status;
    };
    // Several codes match more than one rule, so the rows fix which rule wins: PROVIDER_TIMEOUT is
    // "network", not "provider", and RATE_LIMIT_AUTH is "rate_limit", not "auth". The failure
    // detail has its own order: the protocol stage beats the diagnostic's reason ("tool_contract"
    // over "balance"), a known diagnostic reason beats the error code ("balance" over "config"),
    // and an unknown one such as "other" falls back to the code. Of the HTTP statuses 429 is kept,
    // while 600 and the non-integer 502.0 are dropped.
    const Case cases[] = {
        {"download_status", "started", R"({"reason":"queued"})", "queued", nullptr, {}},
        {"download_status", "failed", "null", "collector_unavailable", nullptr, {}},
        {"app_session", "started", "null", "none", nullptr, {}},
        {"personal_model", "completed", R"({"errorCode":"PROVIDER_TIMEOUT"})", "none", nullptr, {}},
        {"personal_model", "failed", R"({"errorCode":"PROVIDER_TIMEOUT"})", "network", "timeout", {}},
        {"personal_model", "failed", R"({"errorCode":"AI_KEY_REJECTED"})", "unknown", "authentication", {}},
        {"personal_model", "failed", R"({"errorCode":"ai_provider_limit"})", "provider", "unknown", {}},
        {"personal_model", "failed", R"({"errorCode":"RATE_LIMIT_AUTH"})", "rate_limit", "unknown", {}},
        {"personal_model", "interrupted", R"({"errorCode":"credential_missing"})", "auth", nullptr, {}},
        {"personal_model", "failed", R"({"errorCode":"x","upstreamDiagnostic":{"protocol":{"stage":"message_shape"},"httpStatus":429}})",
         "unknown", "stream_parse", json::Value(429)},
        {"personal_model", "failed", R"({"upstreamDiagnostic":{"protocol":{"stage":"tool_contract"},"reason":"balance"}})",
         "unknown", "tool_contract", {}},
        {"personal_model", "failed", R"({"errorCode":"AI_MODEL_INVALID","upstreamDiagnostic":{"reason":"balance","httpStatus":600}})",
         "unknown", "balance", {}},
        {"personal_model", "failed", R"({"errorCode":"AI_MODEL_INVALID","upstreamDiagnostic":{"reason":"other","httpStatus":502.0}})",
         "unknown", "config", {}},
    };
    // The quarter second shows that milliseconds survive, and the input's "Z" comes out as
    // "+00:00" in the exact text below.
    const UtcTime at = *parse_rfc3339("2026-12-19T08:00:00.250Z");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.state + " " + c.details);
        const json::Value body = activity_event_body(c.kind, c.state, parsed(c.details), "id-1", at);
        EXPECT_EQ(body["reason"].as_string(), c.reason);
        EXPECT_EQ(body.find("failure_detail") != nullptr, c.detail != nullptr);
        // Both failure members come and go together. A failed model event without a usable HTTP
        // status still has the member, holding an empty value, so its presence depends on `detail`
        // alone.
        EXPECT_EQ(body.find("failure_http_status") != nullptr, c.detail != nullptr);
        if (c.detail) {
            EXPECT_EQ(body["failure_detail"].as_string(), c.detail);
            EXPECT_EQ(body["failure_http_status"], c.http_status);
        }
    }
    // Comparing the whole text fixes the member order and shows that unknown token counts are
    // written as null, not left out.
    EXPECT_EQ(json::to_text(activity_event_body("app_first_seen", "started", {}, "id-1", at)),
              R"({"event_id":"id-1","input_tokens":null,"kind":"app_first_seen","occurred_at":"2026-12-19T08:00:00.250+00:00",)"
              R"("output_tokens":null,"reason":"none","state":"started","usage_known":false})");

    struct Usage {
        const char* details;
        bool known;
    };
    // A count may be as high as 1000000000000, and one more makes the usage unknown. Zero is a
    // valid count; negative and fractional numbers are not. `usageKnown` must be the boolean true,
    // so the number 1 fails even with good counts.
    const Usage usages[] = {
        {R"({"usageKnown":true,"inputTokens":10,"outputTokens":0})", true},
        {R"({"usageKnown":true,"inputTokens":1000000000000,"outputTokens":1})", true},
        {R"({"usageKnown":true,"inputTokens":1000000000001,"outputTokens":1})", false},
        {R"({"usageKnown":true,"inputTokens":-1,"outputTokens":1})", false},
        {R"({"usageKnown":true,"inputTokens":1.5,"outputTokens":1})", false},
        {R"({"usageKnown":false,"inputTokens":1,"outputTokens":1})", false},
        {R"({"usageKnown":1,"inputTokens":1,"outputTokens":1})", false},
    };
    for (const auto& u : usages) {
        const json::Value body = activity_event_body("personal_model", "completed", parsed(u.details), "id", at);
        EXPECT_EQ(body["usage_known"].as_bool(), u.known) << u.details;
        // Unknown usage must also blank the input count, so that a rejected number is never sent
        // beside `usage_known` false.
        EXPECT_EQ(body["input_tokens"].is_null(), !u.known) << u.details;
        if (u.known) EXPECT_EQ(body["input_tokens"], parsed(u.details)["inputTokens"]) << u.details;
    }
}

TEST(ActivityCapability, OnlyTheIntegerOneTurnsDiagnosticsOn) {
    struct Case {
        Result<json::Value> capabilities;
        bool on;
    };
    // The reader keeps integers, doubles and booleans apart, which is why 1.0 and true do not pass
    // for 1. A missing member, a non-object and a failed call all count as off.
    const Case cases[] = {
        {parsed(R"({"downloadDiagnostics":1})"), true},    {parsed(R"({"downloadDiagnostics":true})"), false},
        {parsed(R"({"downloadDiagnostics":2})"), false},   {parsed(R"({"downloadDiagnostics":"1"})"), false},
        {parsed(R"({"downloadDiagnostics":1.0})"), false}, {parsed("{}"), false},
        {parsed("[1]"), false},                            {std::unexpected(CommandError("GATEWAY_UNAVAILABLE", "x")), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_diagnostics_capability(c.capabilities), c.on)
            << (c.capabilities ? json::to_text(*c.capabilities) : "error");
}

// Keeps the store in a real file, because the passes and the channel store open connections of
// their own and must see the same rows as `db_`. The random folder name keeps fixtures apart.
class ActivityOutbox : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(dir_);
        db_ = open();
        ASSERT_TRUE(activity_schema(db_));
    }
    void TearDown() override { stdfs::remove_all(dir_); }
    sqlite::Database open() { return sqlite::Database::open(dir_ / "channels.sqlite").value(); }
    // Goes through the real preference setter, so switching off also clears the account's outbox
    // and seen identities.
    void consent(const std::string& owner, bool on) { ASSERT_TRUE(activity_preference_set(db_, owner, on)); }
    // The outbox of `owner` as "kind/state" lines, oldest first.
    std::vector<std::string> outbox(const std::string& owner = "alice") {
        std::vector<std::string> out;
        auto s = db_.prepare("SELECT body FROM activity_outbox WHERE owner=?1 ORDER BY rowid");
        s->bind(1, owner);
        while (*s->step()) {
            auto body = parsed(s->column_text(0));
            out.push_back(body["kind"].as_string() + "/" + body["state"].as_string());
        }
        return out;
    }
    // Fixes everything but the resource and the state, the two parts of the identity that the
    // tests vary.
    sqlite::Expected<void> record(const std::string& resource, std::string_view state) {
        return record_activity_event(db_, "alice", resource, state, "app_session", {});
    }

    stdfs::path dir_ = stdfs::temp_directory_path() / ("activity-events-" + random_uuid_v4());
    sqlite::Database db_;
};

// Follows one account from no consent through recording, delivery, status changes and opting out,
// with each stage building on the rows left by the one before.
TEST_F(ActivityOutbox, EachIdentityIsRecordedOnceAndOnlyWithConsent) {
    ASSERT_TRUE(record("session-1", "started"));
    EXPECT_TRUE(outbox().empty()) << "off until the user turns it on";
    consent("alice", true);
    ASSERT_TRUE(record("session-1", "started"));
    // Repeating an identity is a success that adds nothing, not an error. The next call shows that
    // the state is part of the identity: the same session may be recorded again as completed.
    ASSERT_TRUE(record("session-1", "started"));
    ASSERT_TRUE(record("session-1", "completed"));
    EXPECT_EQ(outbox(), (std::vector<std::string>{"app_session/started", "app_session/completed"}));
    // Delivered rows leave the outbox; their identities stay seen.
    ASSERT_TRUE(db_.exec("DELETE FROM activity_outbox"));
    ASSERT_TRUE(record("session-1", "started"));
    EXPECT_TRUE(outbox().empty());

    struct Step {
        const char* status;
        std::vector<std::string> added;
    };
    // Each status is compared with the last one only, so "queued" counts again once "reported" has
    // come between. An unfamiliar reason is normalised to "collector_unavailable", and a status
    // without a reason gives the same value, which is why `{"other":1}` right after "something
    // new" adds nothing. "transport_auth" is also a failure, but with a different reason, so it is
    // recorded.
    const Step steps[] = {
        {R"({"reason":"queued"})", {"download_status/started"}},
        {R"({"reason":"queued"})", {}},
        {R"({"reason":"reported"})", {"download_status/completed"}},
        {R"({"reason":"queued"})", {"download_status/started"}},
        {R"({"reason":"something new"})", {"download_status/failed"}},
        {R"({"other":1})", {}},
        {R"({"reason":"transport_auth"})", {"download_status/failed"}},
    };
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        ASSERT_TRUE(record_download_status(db_, "alice", parsed(step.status)));
        // The expected list grows with the steps, so a wrongly added, lost or reordered row fails
        // at the step that caused it.
        expected.insert(expected.end(), step.added.begin(), step.added.end());
        EXPECT_EQ(outbox(), expected) << step.status;
    }
    // Skips the newest row, the "transport_auth" one, to read the reason stored for "something
    // new".
    auto s = db_.prepare("SELECT json_extract(body,'$.reason') FROM activity_outbox ORDER BY rowid DESC LIMIT 1 OFFSET 1");
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(s->column_text(0), "collector_unavailable");

    // Opting out drops every row of the account; opting in starts afresh.
    consent("alice", false);
    EXPECT_TRUE(outbox().empty());
    // The same session is recorded again below although it was seen before, since opting out also
    // forgot the seen identities.
    consent("alice", true);
    ASSERT_TRUE(record("session-1", "started"));
    EXPECT_EQ(outbox(), (std::vector<std::string>{"app_session/started"}));
}

TEST_F(ActivityOutbox, PersonalGenerationsBecomeModelEvents) {
    consent("alice", true);
    // A fragment without braces; the loop adds the state and closes the object.
    const std::string base = R"("generationId":"gen-1","billingScope":"personal")";
    // Three saves of one generation leave two events: "pending" and "streaming" add a single
    // started event between them, and "settled" adds the completed one.
    for (const char* state : {"pending", "streaming", "settled"})
        ASSERT_TRUE(record_generation_activity(db_, "alice", parsed("{" + base + R"(,"state":")" + state + R"("})")));
    EXPECT_EQ(outbox(), (std::vector<std::string>{"personal_model/started", "personal_model/completed"}));
    ASSERT_TRUE(record_generation_activity(
        db_, "alice", parsed(R"({"generationId":"gen-2","billingScope":"personal","state":"cancelled","errorCode":"x"})")));
    // Each of these is skipped for its own cause: a scope that is not personal, an empty id, a
    // state without a mapping, and a record with neither id nor state. Skipping still answers
    // success.
    for (const char* ignored :
         {R"({"generationId":"gen-3","billingScope":"sponsored","state":"failed"})",
          R"({"generationId":"","billingScope":"personal","state":"failed"})",
          R"({"generationId":"gen-4","billingScope":"personal","state":"queued"})", R"({"billingScope":"personal"})"})
        ASSERT_TRUE(record_generation_activity(db_, "alice", parsed(ignored))) << ignored;
    EXPECT_EQ(outbox(), (std::vector<std::string>{"personal_model/started", "personal_model/completed",
                                                  "personal_model/interrupted"}));
    // The hook opens its own transaction, so it must have ended it on the paths that record and on
    // those that skip; an open one would hold up later writers.
    EXPECT_FALSE(db_.in_transaction());

    // The channel store's saver calls the hook the set-up installs; the save stands either way.
    ai_channels::AiChannels channels;
    // The saver works in the fixture's folder, so whatever the hook writes there is visible
    // through `outbox()`.
    channels.folder = dir_;
    *channels.generation_saved = [](sqlite::Database& db, const std::string& owner, const json::Value& record) {
        (void)record_generation_activity(db, owner, record);
    };
    ASSERT_TRUE(ai_channels::generation_record_save(
        channels, "alice", parsed(R"({"generationId":"gen-9","billingScope":"personal","state":"failed","errorCode":"PROVIDER_TIMEOUT"})")));
    EXPECT_EQ(outbox().back(), "personal_model/failed");
}

// Adds a scripted gateway to the outbox fixture. Tests change the members between passes to steer
// what the next pass sees.
class ActivityPass : public ActivityOutbox {
protected:
    // The callbacks read the fixture's members when they are called, so a changed answer takes
    // effect without building the services again. They hold `this` and must not outlive the
    // fixture.
    ActivityServices services() {
        ActivityServices s;
        s.signed_in_user_id = [this]() -> Result<std::string> {
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        };
        // Each call opens a separate connection to the same file, so the checks through `db_` see
        // only what the pass has committed.
        s.open_store = [this]() -> Result<sqlite::Database> { return open(); };
        s.capabilities = [this]() -> Result<json::Value> { return capabilities_; };
        s.download_status = [this](const std::string&) -> Result<json::Value> { return status_; };
        // Notes the batch before choosing the answer, so batches whose receipt falls short are
        // counted too. Without a scripted answer it accepts every event sent, which is a full
        // receipt.
        s.upload = [this](const std::string& owner, json::Value events) -> Result<json::Value> {
            EXPECT_EQ(owner, user_);
            uploads_.push_back(events);
            if (answer_) return *answer_;
            return json::object({{"accepted", static_cast<std::uint64_t>(events.as_array().size())},
                                 {"duplicates", std::uint64_t{0}}});
        };
        return s;
    }
    std::vector<std::string> kinds(const json::Value& events) {
        std::vector<std::string> out;
        for (const auto& e : events.as_array()) out.push_back(e["kind"].as_string());
        return out;
    }

    std::string user_ = "alice";
    // Diagnostics start switched off, so the first passes record no download status although
    // `status_` already holds one.
    json::Value capabilities_ = parsed(R"({"downloadDiagnostics":0})");
    json::Value status_ = parsed(R"({"reason":"queued"})");
    std::optional<json::Value> answer_;
    std::vector<json::Value> uploads_;
};

// Runs passes in a row on one store, so each step depends on the rows and seen identities left by
// the earlier ones.
TEST_F(ActivityPass, APassRecordsThenDeliversOneBatchOnlyOnAFullReceipt) {
    // No consent: the pass reads it and stops.
    ASSERT_TRUE(activity_telemetry_tick(services(), "session-1"));
    EXPECT_TRUE(uploads_.empty());
    EXPECT_TRUE(outbox().empty());

    consent("alice", true);
    ASSERT_TRUE(activity_telemetry_tick(services(), "session-1"));
    ASSERT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(kinds(uploads_[0]), (std::vector<std::string>{"app_first_seen", "app_session"}));
    EXPECT_TRUE(outbox().empty()) << "sent in the same pass";
    // The same session id again: both identities are already seen and the outbox is empty, so the
    // upload is not called at all.
    ASSERT_TRUE(activity_telemetry_tick(services(), "session-1"));
    EXPECT_EQ(uploads_.size(), 1u) << "nothing new, nothing sent";
    // A new background-runtime process: one new session, never a second first sight.
    ASSERT_TRUE(activity_telemetry_tick(services(), "session-2"));
    ASSERT_EQ(uploads_.size(), 2u);
    EXPECT_EQ(kinds(uploads_[1]), (std::vector<std::string>{"app_session"}));

    // Diagnostics on: the status is recorded; a short receipt keeps every row for the next pass.
    capabilities_ = parsed(R"({"downloadDiagnostics":1})");
    // One event is sent, but accepted plus duplicates comes to 0, so the receipt does not cover
    // the batch.
    answer_ = parsed(R"({"accepted":0,"duplicates":0})");
    auto short_receipt = activity_telemetry_tick(services(), "session-2");
    ASSERT_FALSE(short_receipt);
    EXPECT_EQ(short_receipt.error(), CommandError("ACTIVITY_RECEIPT", "使用统计稍后重试"));
    EXPECT_EQ(outbox(), (std::vector<std::string>{"download_status/started"}));
    // Diagnostics off again: the stored status waits, neither sent nor deleted.
    capabilities_ = parsed("{}");
    answer_.reset();
    // The earlier batches stay in the list, so the check compares counts instead of expecting it
    // to be empty.
    const auto before = uploads_.size();
    ASSERT_TRUE(activity_telemetry_tick(services(), "session-2"));
    EXPECT_EQ(uploads_.size(), before);
    EXPECT_EQ(outbox(), (std::vector<std::string>{"download_status/started"}));
    capabilities_ = parsed(R"({"downloadDiagnostics":1})");
    // Here 0 accepted plus 1 duplicate equals the 1 event sent. The gateway already has it, so the
    // row may go.
    answer_ = parsed(R"({"accepted":0,"duplicates":1})");
    ASSERT_TRUE(activity_telemetry_tick(services(), "session-2"));
    EXPECT_TRUE(outbox().empty()) << "duplicates count as taken";

    // A failed upload keeps the rows; nobody signed in touches nothing.
    answer_.reset();
    // A changed status is needed here: "queued" was the last one recorded, and repeating it would
    // leave nothing to upload.
    status_ = parsed(R"({"reason":"reported"})");
    auto upload = services();
    upload.upload = [](const std::string&, json::Value) -> Result<json::Value> {
        return fail("GATEWAY_UNAVAILABLE", "服务暂不可用");
    };
    // The upload's own error comes back unchanged, and the new row stays for a later pass.
    EXPECT_EQ(activity_telemetry_tick(upload, "session-2").error().code, "GATEWAY_UNAVAILABLE");
    EXPECT_EQ(outbox(), (std::vector<std::string>{"download_status/completed"}));
    // Without a user the account lookup fails, and the pass hands that error on.
    user_.clear();
    EXPECT_EQ(activity_telemetry_tick(services(), "session-2").error().code, "AUTH_REQUIRED");
}

// A backlog larger than two batches must drain in order, one batch a pass, with no row lost or
// sent twice.
TEST_F(ActivityPass, PendingEventsLeaveTwentyAtATimeOldestFirst) {
    consent("alice", true);
    for (int i = 0; i < 43; ++i) ASSERT_TRUE(record("old-" + std::to_string(i), "started"));
    // 43 stored plus this pass's first sight and session: 45.
    for (std::size_t expected : {20u, 20u, 5u}) {
        // Reusing the session id means that only the first pass adds rows, so the total stays at
        // 45 and splits into 20, 20 and 5.
        ASSERT_TRUE(activity_telemetry_tick(services(), "session-1"));
        ASSERT_EQ(uploads_.back().as_array().size(), expected);
    }
    EXPECT_EQ(uploads_.size(), 3u);
    // The oldest stored session leads the first batch; "app_first_seen" here would mean that new
    // rows overtook the backlog.
    EXPECT_EQ(uploads_[0].as_array()[0]["kind"].as_string(), "app_session");
    // The last batch holds old-40, old-41 and old-42, then this run's first sight and its session,
    // so a session closes it.
    EXPECT_EQ(kinds(uploads_[2]).back(), "app_session");
    EXPECT_TRUE(outbox().empty());
}

}  // namespace
}  // namespace tellan::activity_telemetry
