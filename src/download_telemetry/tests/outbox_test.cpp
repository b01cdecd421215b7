// Collector passes over a ledger's job history, the outbox build and the upload with
// scripted gateway receipts.
#include <gtest/gtest.h>

#include "app/tests/app_fixture.hpp"
#include "download_telemetry/telemetry_collector.hpp"
#include "download_telemetry/telemetry_consent.hpp"
#include "download_telemetry/telemetry_outbox.hpp"
#include "download_telemetry/telemetry_store.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::download_telemetry {
namespace {

namespace stdfs = std::filesystem;

// Takes a ledger from job history to uploaded events on a real SQLite file in a scratch directory.
// The fixture creates the neighbouring tables by hand; a test then sets consent, inserts job
// events or observations, and runs either a whole pass through tick() or just the outbox fill or
// delivery. The service lambdas stand in for the account and the gateway. They read user_ and
// answer_ at call time and note each upload in sent_, so a test can change the account or the
// receipt between two calls.
class CollectorLedger : public ::testing::Test {
protected:
    // The directory is cleared first, so a ledger left by an aborted run cannot affect the counts,
    // and it must exist before SQLite can create the file in it.
    CollectorLedger() {
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        db_ = sqlite::Database::open(ledger_).value();
        // A job reaches its owner through its plan: jobs of plan-a belong to alice. The check is
        // an EXPECT because the ASSERT macros return from the function, which a constructor does
        // not allow.
        EXPECT_TRUE(db_.exec(
            "CREATE TABLE jobs(job_id TEXT PRIMARY KEY,plan_id TEXT NOT NULL,state TEXT NOT NULL,version INTEGER NOT NULL);"
            "CREATE TABLE job_events(job_id TEXT NOT NULL,seq INTEGER NOT NULL,body TEXT NOT NULL);"
            "CREATE TABLE imagery_plan_owners(plan_id TEXT PRIMARY KEY,owner_id TEXT NOT NULL);"
            "CREATE TABLE data_download_tasks(id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,kind TEXT NOT NULL,status TEXT NOT NULL,"
            "updated_at TEXT NOT NULL,error TEXT,diagnostic_json TEXT);"
            "INSERT INTO imagery_plan_owners VALUES('plan-a','alice');"));
        // An empty user_ means signed out. The account is looked up again at each call, so
        // clearing user_ takes effect on the next pass.
        services_.signed_in_user_id = [this]() -> Result<std::string> {
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        };
        // The batch size is noted before the answer is asked for, so a refused batch counts in
        // sent_ too.
        services_.upload = [this](const std::string& owner, json::Value events) -> Result<json::Value> {
            sent_.push_back(events.as_array().size());
            owners_.push_back(owner);
            return answer_(events.as_array().size());
        };
    }
    ~CollectorLedger() override { stdfs::remove_all(dir_); }

    // Gives -1 when the query yields no row. No expectation here uses that value, so a missing row
    // fails the check instead of passing as zero.
    std::int64_t number(const std::string& sql) {
        auto s = db_.prepare(sql);
        auto row = s->step();
        return row && *row ? s->column_int64(0) : -1;
    }
    std::vector<std::string> texts(const std::string& sql) {
        std::vector<std::string> out;
        auto s = db_.prepare(sql);
        while (s->step().value_or(false)) out.push_back(s->column_text(0));
        return out;
    }
    // Adds history alone and leaves the jobs row as it is. Rowids follow the order of the calls,
    // and the collector's cursor is kept in rowids, not in seq.
    void job_event(const std::string& job, int seq, const std::string& state, const std::string& at) {
        auto s = db_.prepare("INSERT INTO job_events VALUES(?1,?2,?3)");
        ASSERT_TRUE(s->bind(1, job).bind(2, seq).bind(3, R"({"state":")" + state + R"(","occurredAt":")" + at + R"("})").run());
    }
    // Writes an observation directly, without a trigger or a consent check, and for alice in each
    // case.
    void observe(const std::string& resource, const std::string& state, const std::string& stamp, std::optional<int> seq = {}) {
        auto s = db_.prepare("INSERT INTO download_observations(owner,resource,state,stamp,event_seq) VALUES('alice',?1,?2,?3,?4)");
        s->bind(1, resource).bind(2, state).bind(3, stamp);
        // Data tasks pass no number and get NULL. Imagery observations carry the number of their
        // job event, by which a repeat is recognised.
        if (seq) s->bind(4, *seq);
        else s->bind_null(4);
        ASSERT_TRUE(s->run());
    }
    // Bodies come back in the order they were enqueued. An unreadable body makes value() throw and
    // fails the test.
    std::vector<json::Value> events() {
        std::vector<json::Value> out;
        for (const auto& body : texts("SELECT body FROM download_outbox ORDER BY rowid")) out.push_back(json::parse(body).value());
        return out;
    }
    Result<void> tick() { return download_telemetry_tick(ledger_, services_); }

    // Declared before ledger_, which is built from it. The other ledger fixture uses a different
    // directory name, so neither deletes the other's files.
    const stdfs::path dir_ = app::testing::test_root() / "collector";
    const stdfs::path ledger_ = dir_ / "agent-tasks.sqlite";
    sqlite::Database db_;
    std::string user_ = "alice";
    CollectorServices services_;
    // The default receipt confirms the whole batch. A receipt counts as complete when accepted and
    // duplicates add up to the number sent, as the upload test shows with 19 + 1 for 20.
    std::function<Result<json::Value>(std::size_t)> answer_ = [](std::size_t n) -> Result<json::Value> {
        return json::object({{"accepted", json::Value(static_cast<std::uint64_t>(n))}, {"duplicates", json::Value(std::uint64_t{0})}});
    };
    std::vector<std::size_t> sent_;
    std::vector<std::string> owners_;
};

TEST_F(CollectorLedger, NothingIsObservedOrSentBeforeTheUserTurnsTelemetryOn) {
    // The job is inserted before the telemetry has installed its triggers, so the pass could learn
    // of it from job_events alone.
    ASSERT_TRUE(db_.exec("INSERT INTO jobs VALUES('j1','plan-a','queued',1)"));
    job_event("j1", 1, "queued", "2030-01-01T00:00:00Z");
    ASSERT_TRUE(tick());
    EXPECT_EQ(number("SELECT count(*) FROM download_observations"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM download_outbox"), 0);
    EXPECT_TRUE(sent_.empty());
    // Signed out: the pass ends before it writes anything of the account.
    user_.clear();
    EXPECT_EQ(tick(), std::unexpected(CommandError("AUTH_REQUIRED", "请先登录 Tellan")));
}

TEST_F(CollectorLedger, HistoryBecomesOneStartedAndOneFinishingEventDeliveredAfterConsent) {
    // The job exists before the consent, so only its history is observed.
    ASSERT_TRUE(db_.exec("INSERT INTO jobs VALUES('j1','plan-a','completed',5)"));
    // Consent comes before the events because a new cursor starts at the last existing job_events
    // row, and earlier rows would not be read.
    ASSERT_TRUE(download_telemetry_set_for_owner(ledger_, "alice", true, std::nullopt));
    job_event("j1", 1, "queued", "2000-01-01T00:00:00Z");  // before consent: passed over
    job_event("j1", 2, "queued", "2030-01-01T00:00:00Z");
    job_event("j1", 3, "queued", "2030-01-01T00:00:01Z");
    job_event("j1", 4, "downloading", "2030-01-01T00:00:02Z");
    job_event("j1", 5, "downloading", "2030-01-01T00:00:03Z");
    job_event("j1", 6, "completed", "2030-01-01T00:00:42Z");
    ASSERT_TRUE(tick());
    // The cursor moves past passed-over and repeated events as well, so the next pass does not
    // read them again.
    EXPECT_EQ(number("SELECT event_rowid FROM download_collector_cursors WHERE owner='alice'"), 6);
    // One upload carried both events; the confirmed rows then left the outbox.
    EXPECT_EQ(sent_, std::vector<std::size_t>{2});
    EXPECT_EQ(number("SELECT count(*) FROM download_outbox"), 0);
    // queued at 2 repeats the state of the passed-over event 1, so downloading and completed remain.
    EXPECT_EQ(texts("SELECT resource||'#'||event_seq FROM download_observation_receipts ORDER BY event_seq"),
              (std::vector<std::string>{"imagery:j1#4", "imagery:j1#6"}));
    // The transport and the collector keep their errors in separate tables, so both are checked
    // after a good pass.
    EXPECT_EQ(number("SELECT last_error IS NULL AND last_delivery IS NOT NULL FROM download_transport_state"), 1);
    EXPECT_EQ(number("SELECT last_error IS NULL FROM download_collector_health WHERE owner='alice'"), 1);
}

TEST_F(CollectorLedger, OutboxBuildKeepsOneAttemptPerResource) {
    // Diagnostics are on too, yet the events below say not_available because no observation or
    // task here carries one.
    ASSERT_TRUE(download_telemetry_set_for_owner(ledger_, "alice", true, true));
    // The insert leaves no observation, since the data trigger fires on updates. The row supplies
    // the kind "vector"; its status "failed" does not override the observed "completed".
    ASSERT_TRUE(db_.exec("INSERT INTO data_download_tasks VALUES('t1','alice','vector','failed','t',NULL,NULL)"));
    observe("data:t1", "queued", "2030-01-01T00:00:00Z");
    observe("data:t1", "downloading", "2030-01-01T00:00:05Z");
    observe("data:t1", "completed", "2030-01-01T00:00:15Z");
    observe("data:t1", "completed", "2030-01-01T00:00:16Z");
    observe("data:t2", "completed", "2030-01-01T00:00:00Z");
    observe("data:t3", "pending", "2030-01-01T00:00:00Z");
    observe("data:t4", "downloading", "2030-01-01T00:00:00Z");
    observe("data:t4", "interrupted", "2030-01-01T00:31:00Z");
    observe("imagery:j9", "queued", "2030-01-01T00:00:00Z", 7);
    // For t1, queued starts the attempt, downloading adds no second start, completed at 15 s gives
    // 10-60s and the repeated completed adds nothing. t2 finishes without a start, so its duration
    // is unknown. t3 is merely pending and yields no event. t4 runs 31 minutes, giving 30m+, and
    // its interrupted is reported as failed.
    ASSERT_TRUE(download_outbox_fill(db_));
    // Observations are consumed even when they yield no event, as with the pending t3.
    EXPECT_EQ(number("SELECT count(*) FROM download_observations"), 0);
    std::vector<std::string> summary;
    for (const auto& e : events())
        summary.push_back(e.find("download_kind")->as_string() + " " + e.find("state")->as_string() + " " +
                          e.find("duration")->as_string() + " " + e.find("reason")->as_string() + " " +
                          e.find("diagnostic_status")->as_string());
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "vector started unknown none not_available", "vector completed 10-60s none not_available",
                           "unknown completed unknown none not_available", "unknown started unknown none not_available",
                           "unknown failed 30m+ unknown not_available", "imagery started unknown none not_available"}));
    const auto all = events();
    // The started and the finishing event share one attempt id, which ties them together.
    EXPECT_EQ(all[0].find("attempt_id")->as_string(), all[1].find("attempt_id")->as_string());
    // The attempt keeps the observed state "interrupted" although its event says failed, and t2
    // keeps an empty start.
    EXPECT_EQ(texts("SELECT state||'/'||started FROM download_attempts WHERE resource IN ('data:t2','data:t4') ORDER BY resource"),
              (std::vector<std::string>{"completed/", "interrupted/2030-01-01T00:00:00Z"}));
    // The same numbered job event observed again after its receipt writes nothing.
    observe("imagery:j9", "downloading", "2030-01-01T00:00:09Z", 7);
    ASSERT_TRUE(download_outbox_fill(db_));
    // The state differs this time, but number 7 already has a receipt for this job, so the count
    // stays at six.
    EXPECT_EQ(events().size(), 6u);
    EXPECT_EQ(number("SELECT count(*) FROM download_observations"), 0);
}

TEST_F(CollectorLedger, UploadSendsTwentyAtATimeAndKeepsUnconfirmedRows) {
    ASSERT_TRUE(download_telemetry_set_for_owner(ledger_, "alice", true, std::nullopt));
    // Forty-five rows make two batches of 20 and a rest of 5.
    for (int i = 0; i < 45; ++i)
        ASSERT_TRUE(download_event_enqueue(db_, "alice", "a", "started", "2030-01-01T00:00:00Z", "", "", "raster", std::nullopt));
    // One body that cannot be read is removed instead of holding the outbox.
    ASSERT_TRUE(db_.exec("UPDATE download_outbox SET body='not json' WHERE rowid=(SELECT min(rowid) FROM download_outbox)"));
    // One call handles one batch. The first 20 rows include the unreadable one, which is removed,
    // so 19 are sent and 25 rows remain.
    EXPECT_EQ(download_outbox_deliver(services_.upload, db_, "alice"), Result<void>());
    EXPECT_EQ(sent_, std::vector<std::size_t>{19});

    // Confirms one event fewer than was sent: 19 for a batch of 20.
    answer_ = [](std::size_t n) -> Result<json::Value> {
        return json::object({{"accepted", json::Value(static_cast<std::uint64_t>(n - 1))}, {"duplicates", json::Value(std::uint64_t{0})}});
    };
    EXPECT_EQ(download_outbox_deliver(services_.upload, db_, "alice"),
              std::unexpected(CommandError("TELEMETRY_RECEIPT", "统计回执未确认，稍后重试")));
    // An incomplete receipt removes nothing, not even the 19 accepted rows, because it does not
    // say which ones they were.
    EXPECT_EQ(number("SELECT count(*) FROM download_outbox"), 25);
    EXPECT_EQ(texts("SELECT last_error FROM download_transport_state"), std::vector<std::string>{"schema"});

    // The caller gets the original error code, while the ledger stores just its category, which
    // the status reason is built from.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"GATEWAY_UNAVAILABLE", "network"}, {"ACCOUNT_CHANGED", "auth"}, {"SERVICE_NOT_CONFIGURED", "unknown"}};
    for (const auto& [code, category] : failures) {
        answer_ = [code](std::size_t) -> Result<json::Value> { return fail(code, "x"); };
        EXPECT_EQ(download_outbox_deliver(services_.upload, db_, "alice").error().code, code);
        EXPECT_EQ(texts("SELECT last_error FROM download_transport_state"), std::vector<std::string>{category});
    }
    // One duplicate makes up for the one not accepted, so the sum matches and the rows may go. The
    // two calls below send 20 and then 5.
    answer_ = [](std::size_t n) -> Result<json::Value> {
        return json::object({{"accepted", json::Value(static_cast<std::uint64_t>(n - 1))}, {"duplicates", json::Value(std::uint64_t{1})}});
    };
    ASSERT_TRUE(download_outbox_deliver(services_.upload, db_, "alice"));
    ASSERT_TRUE(download_outbox_deliver(services_.upload, db_, "alice"));
    EXPECT_EQ(number("SELECT count(*) FROM download_outbox"), 0);
    sent_.clear();
    // An empty outbox is a success without an upload.
    ASSERT_TRUE(download_outbox_deliver(services_.upload, db_, "alice"));
    EXPECT_TRUE(sent_.empty());
    // The successful deliveries cleared the last failure; coalesce makes the NULL visible as text.
    EXPECT_EQ(texts("SELECT coalesce(last_error,'none') FROM download_transport_state"), std::vector<std::string>{"none"});
}

// A lower bound belongs to its bucket: exactly 10 s is 10-60s and exactly 30 minutes is 30m+. A
// start half a second after the event still counts as under_10s, but two seconds after it is
// unknown, as is an empty start.
TEST(DownloadEventDurations, BucketTheTimeBetweenStartAndEvent) {
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"2030-01-01T00:00:00Z", "2030-01-01T00:00:10Z", "10-60s"},
        {"2030-01-01T00:00:00Z", "2030-01-01T00:30:00Z", "30m+"},
        {"2030-01-01T00:00:00.5Z", "2030-01-01T00:00:00Z", "under_10s"},
        {"2030-01-01T00:00:02Z", "2030-01-01T00:00:00Z", "unknown"},
        {"", "2030-01-01T00:00:00Z", "unknown"},
    };
    for (const auto& [started, at, bucket] : cases) EXPECT_EQ(duration_bucket(started, at), bucket) << started << " " << at;
}

}  // namespace
}  // namespace tellan::download_telemetry
