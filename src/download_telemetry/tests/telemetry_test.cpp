// The download telemetry's schema and triggers on a ledger, the consent rules (off until the
// user chooses), the status reasons, the failure categories and the commands.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "download_telemetry/telemetry_consent.hpp"
#include "download_telemetry/telemetry_store.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::download_telemetry {
namespace {

namespace stdfs = std::filesystem;

// Checks the telemetry's schema and triggers, the consent rules, the status reasons and the
// commands built on them. The fixture starts from an empty ledger, and tests add the neighbouring
// tables when they need them, because the triggers can be installed only once those exist. The
// consent functions take the ledger's path, while db_ arranges and inspects the same file over its
// own connection. The tests without the fixture cover plain text and state functions and call the
// commands through an application harness, where the account source decides the outcome.
class TelemetryLedger : public ::testing::Test {
protected:
    TelemetryLedger() {
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        db_ = sqlite::Database::open(ledger_).value();
    }
    ~TelemetryLedger() override { stdfs::remove_all(dir_); }

    // Kept out of the constructor so that a test can open the telemetry before these tables exist.
    // The two job_events rows are there to be skipped: a new cursor must start at 2. alice owns
    // plan-a and bob plan-b, which gives the triggers one owner with consent and one without.
    void neighbour_tables() {
        ASSERT_TRUE(db_.exec(
            "CREATE TABLE jobs(job_id TEXT PRIMARY KEY,plan_id TEXT NOT NULL,state TEXT NOT NULL,version INTEGER NOT NULL);"
            "CREATE TABLE job_events(job_id TEXT,kind TEXT);"
            "CREATE TABLE imagery_plan_owners(plan_id TEXT PRIMARY KEY,owner_id TEXT NOT NULL);"
            "CREATE TABLE data_download_tasks(id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,status TEXT NOT NULL,"
            "updated_at TEXT NOT NULL,error TEXT,diagnostic_json TEXT);"
            "INSERT INTO imagery_plan_owners VALUES('plan-a','alice'),('plan-b','bob');"
            "INSERT INTO job_events VALUES('x','e'),('x','e');"));
    }
    // Gives -1 when there is no row. A condition that evaluates to NULL reads as 0, so a combined
    // check expecting 1 fails on an unexpected NULL too.
    std::int64_t scalar(const std::string& sql) {
        auto s = db_.prepare(sql);
        auto row = s->step();
        return row && *row ? s->column_int64(0) : -1;
    }
    // Asking for the status also writes: an owner without a consent row gets one, switched off,
    // and a cursor. Tests use it for that effect as well as for the answer.
    json::Value status(const std::string& owner, std::optional<bool> legacy = std::nullopt) {
        auto s = download_telemetry_status_for_owner(ledger_, owner, legacy);
        EXPECT_TRUE(s) << s.error();
        return s.value_or(json::Value());
    }
    // The key must be present, since the result of find is dereferenced directly.
    static bool flag(const json::Value& v, std::string_view key) { return v.find(key)->as_bool(); }

    const stdfs::path dir_ = app::testing::test_root() / "telemetry";
    const stdfs::path ledger_ = dir_ / "agent-tasks.sqlite";
    sqlite::Database db_;
};

TEST_F(TelemetryLedger, OpenMigratesAnOlderConsentTableAndInstallsTheTriggersOnceTheirTablesExist) {
    // The older table has three columns; opening adds the other five and keeps the row.
    ASSERT_TRUE(db_.exec("CREATE TABLE download_telemetry_consent(owner TEXT PRIMARY KEY,enabled INTEGER NOT NULL,since TEXT NOT NULL);"
                         "INSERT INTO download_telemetry_consent VALUES('old',0,'2024-01-01T00:00:00+00:00')"));
    ASSERT_TRUE(download_telemetry_open(db_));
    // The conditions are joined into one number, so 1 means that each added column got the value
    // expected for an older row.
    EXPECT_EQ(scalar("SELECT diagnostic_consent=0 AND notice_version=1 AND diagnostic_since IS NULL AND notice_ack_version=0 "
                     "AND preference_source='legacy' FROM download_telemetry_consent WHERE owner='old'"),
              1);
    // Neither jobs nor data_download_tasks exists yet, so opening succeeds without installing a
    // trigger.
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 0);

    neighbour_tables();
    ASSERT_TRUE(download_telemetry_open(db_));
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 3);
    // An existing consent row gets its cursor even while it is off, placed at the end of the two
    // existing job events.
    EXPECT_EQ(scalar("SELECT event_rowid FROM download_collector_cursors WHERE owner='old'"), 2);
    // A ledger that lost only the insert trigger gets it back.
    ASSERT_TRUE(db_.exec("DROP TRIGGER download_imagery_insert"));
    ASSERT_TRUE(download_telemetry_open(db_));
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name='download_imagery_insert'"), 1);
    // Opening a complete ledger again must add nothing and must not fail on triggers that are
    // already there.
    ASSERT_TRUE(download_telemetry_open(db_));
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 3);
}

// Two connections that find the ledger short of a table, column or trigger at the same
// moment (the notice's acknowledgement and the settings' status read, or the collector):
// the one that comes second waits for the other's write and then finds nothing left to do,
// instead of failing at once on the lock or on what the other added.
TEST_F(TelemetryLedger, OpenWaitsForAnotherConnectionBringingTheLedgerUpToDate) {
    struct Case {
        const char* lacking;
        const char* arrange;  // on a ledger the telemetry has opened once
    };
    // Each entry removes a different part, so that each step of the upgrade meets the lock. Where
    // the diagnostic column goes, the data trigger is dropped first, because SQLite refuses to
    // drop a column that a trigger names.
    const std::vector<Case> cases = {
        {"everything", "DROP TABLE download_telemetry_consent;DROP TRIGGER download_imagery_insert;"
                       "DROP TRIGGER download_imagery_update;DROP TRIGGER download_data_update"},
        {"the imagery triggers", "DROP TRIGGER download_imagery_insert;DROP TRIGGER download_imagery_update"},
        {"the data trigger", "DROP TRIGGER download_data_update"},
        {"the data trigger of a table without diagnostics",
         "DROP TRIGGER download_data_update;ALTER TABLE data_download_tasks DROP COLUMN diagnostic_json"},
        {"a consent column", "ALTER TABLE download_telemetry_consent DROP COLUMN notice_ack_version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lacking);
        // Assigning an empty Database closes the previous case's connection before its files are
        // deleted, so each case starts from a new ledger.
        db_ = sqlite::Database();
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        db_ = sqlite::Database::open(ledger_).value();
        // In WAL mode readers are not blocked by a writer, so the connection under test can look
        // at the schema freely and has to wait only when it wants to write.
        ASSERT_TRUE(sqlite::enable_wal(db_));
        neighbour_tables();
        ASSERT_TRUE(download_telemetry_open(db_));
        // The ledger is first brought fully up to date and then stripped, so that nothing but the
        // named part is lacking.
        ASSERT_TRUE(db_.exec(c.arrange));

        // Another connection holds the write lock; once this one waits for it, the other
        // finishes and brings the ledger up to date itself.
        auto other = sqlite::Database::open(ledger_).value();
        // BEGIN IMMEDIATE takes the write lock at once, without a write of its own.
        ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
        // State for the busy handler, which is a plain C callback and gets it through a void
        // pointer. It is declared before db and therefore outlives the connection that holds the
        // pointer.
        struct Waiting {
            sqlite::Database* other;
            int waits = 0;
            bool other_opened = false;
        } waiting{&other};
        auto db = sqlite::Database::open(ledger_).value();
        // The handler lets one thread play both connections: SQLite calls it at the moment db
        // finds the lock taken, which fixes the order of events without timing. A connection has
        // one busy handler, so this one replaces an earlier timeout.
        sqlite3_busy_handler(
            db.handle(),
            [](void* data, int) {
                auto* w = static_cast<Waiting*>(data);
                // On the first wait the other connection commits, which frees the lock, and then
                // completes the ledger itself. When db tries again, the parts it found lacking are
                // already there.
                if (w->waits++ == 0) w->other_opened = w->other->exec("COMMIT") && download_telemetry_open(*w->other);
                // A nonzero result tells SQLite to try again. The limit of 100 turns a lock that
                // is never released into a busy error instead of an endless loop.
                return w->waits < 100 ? 1 : 0;
            },
            &waiting);
        // Opening must take the write lock before it relies on what it read. In WAL mode a
        // transaction that has read an older state cannot become a writer after another's commit;
        // SQLite refuses it without calling the handler.
        EXPECT_TRUE(download_telemetry_open(db));
        // A transaction still open here means the handler did not get to its commit; rolling back
        // frees the lock.
        if (other.in_transaction()) (void)other.exec("ROLLBACK");
        // Exactly one wait shows that db really met the lock and got it on the next try.
        EXPECT_EQ(waiting.waits, 1);
        EXPECT_TRUE(waiting.other_opened);
        EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 3);
        // Eight columns are the three of the oldest table and the five added later, each present
        // once.
        EXPECT_EQ(scalar("SELECT count(*) FROM pragma_table_info('download_telemetry_consent')"), 8);
    }
}

TEST_F(TelemetryLedger, TriggersObserveOnlyConsentingOwners) {
    neighbour_tables();
    ASSERT_TRUE(download_telemetry_open(db_));
    ASSERT_TRUE(download_telemetry_set_for_owner(ledger_, "alice", true, std::nullopt));
    status("bob");  // a row, off
    // j1 gives two observations: the insert as queued and version 2 as downloading. Version 3
    // keeps the same state and adds none. t1 gives three, for failed, queued and failed again; its
    // insert is not observed. The last two updates leave error and diagnostic_json alone, so the
    // second failed still carries them.
    ASSERT_TRUE(db_.exec("INSERT INTO jobs VALUES('j1','plan-a','queued',1);INSERT INTO jobs VALUES('j2','plan-b','queued',1);"
                         "UPDATE jobs SET state='downloading',version=2;UPDATE jobs SET state='downloading',version=3;"
                         "INSERT INTO data_download_tasks VALUES('t1','alice','queued','2026-01-01',NULL,NULL);"
                         "UPDATE data_download_tasks SET status='failed',error='TIMEOUT',diagnostic_json='{}';"
                         "UPDATE data_download_tasks SET status='queued';UPDATE data_download_tasks SET status='failed';"));
    EXPECT_EQ(scalar("SELECT count(*) FROM download_observations WHERE owner='bob'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM download_observations WHERE resource='imagery:j1'"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM download_observations WHERE resource='data:t1'"), 3);
    // Each observation carries the task's error and diagnostic as they stand after the change.
    EXPECT_EQ(scalar("SELECT count(*) FROM download_observations WHERE resource='data:t1' AND state='failed' AND "
                     "reason='TIMEOUT' AND diagnostic_json='{}'"),
              2);
    // The same numbered change seen again is one observation.
    ASSERT_TRUE(db_.exec("UPDATE jobs SET state='queued',version=2 WHERE job_id='j1'"));
    // The state did change back to queued, so it is the number 2, already observed for this job,
    // that keeps the count at two.
    EXPECT_EQ(scalar("SELECT count(*) FROM download_observations WHERE resource='imagery:j1'"), 2);
}

TEST_F(TelemetryLedger, ConsentStaysOffUntilTheUserTurnsItOn) {
    neighbour_tables();
    // alice has no row yet, so this call creates the record that hasConsentRecord then reports.
    auto first = status("alice");
    EXPECT_FALSE(flag(first, "enabled"));
    EXPECT_FALSE(flag(first, "diagnosticsEnabled"));
    EXPECT_TRUE(flag(first, "hasConsentRecord"));
    EXPECT_TRUE(flag(first, "noticePending"));
    EXPECT_EQ(first.find("reason")->as_string(), "consent_disabled");
    // The cursor is set to the end of the history although consent is off.
    EXPECT_EQ(scalar("SELECT event_rowid FROM download_collector_cursors WHERE owner='alice'"), 2);
    // Nothing is observed for an account that has not chosen.
    ASSERT_TRUE(db_.exec("INSERT INTO jobs VALUES('j1','plan-a','queued',1)"));
    EXPECT_EQ(scalar("SELECT count(*) FROM download_observations"), 0);
    // The web view's old "not opted out" does not turn it on; neither does an older row.
    EXPECT_FALSE(flag(status("alice", false), "enabled"));
    // The row says enabled=1, but its source "legacy" shows that the user did not choose it, so
    // the status still reports it as off.
    ASSERT_TRUE(db_.exec("INSERT INTO download_telemetry_consent(owner,enabled,since,diagnostic_consent,notice_version,"
                         "preference_source) VALUES('carol',1,'t',0,1,'legacy')"));
    EXPECT_FALSE(flag(status("carol"), "enabled"));

    auto on = download_telemetry_set_for_owner(ledger_, "alice", true, std::nullopt);
    ASSERT_TRUE(on);
    // The whole text is compared, so an added key or a change in the key order fails here.
    EXPECT_EQ(json::to_text(*on), R"({"collector":"native-background","enabled":true,"schemaVersion":1})");
    auto after = status("alice");
    EXPECT_TRUE(flag(after, "enabled"));
    // Leaving the diagnostics argument out does not switch them on; they need a yes of their own,
    // given a few lines below.
    EXPECT_FALSE(flag(after, "diagnosticsEnabled"));
    // An explicit choice also settles the notice, without a separate acknowledgement.
    EXPECT_FALSE(flag(after, "noticePending"));
    const auto since = scalar("SELECT length(since) FROM download_telemetry_consent WHERE owner='alice'");
    ASSERT_TRUE(download_telemetry_set_for_owner(ledger_, "alice", true, true));
    EXPECT_TRUE(flag(status("alice"), "diagnosticsEnabled"));
    EXPECT_EQ(scalar("SELECT length(since) FROM download_telemetry_consent WHERE owner='alice'"), since);
    // An explicit choice outlives the web view's old opt-out.
    EXPECT_TRUE(flag(status("alice", true), "enabled"));

    // The job insert leaves an observation through the trigger, and the outbox gets one row for
    // each of two owners, so switching off has something to delete and something to spare.
    ASSERT_TRUE(db_.exec("INSERT INTO jobs VALUES('j2','plan-a','queued',1);"
                         "INSERT INTO download_outbox VALUES('o1','alice','{}'),('o2','bob','{}');"));
    // Telemetry off together with diagnostics on is stored as both off.
    ASSERT_TRUE(download_telemetry_set_for_owner(ledger_, "alice", false, true));
    EXPECT_EQ(scalar("SELECT count(*) FROM download_observations"), 0);
    // The remaining row is bob's: the clean-up is limited to the owner who switched off.
    EXPECT_EQ(scalar("SELECT count(*) FROM download_outbox"), 1);
    EXPECT_EQ(scalar("SELECT diagnostic_consent FROM download_telemetry_consent WHERE owner='alice'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM download_collector_cursors WHERE owner='alice'"), 0);
    EXPECT_EQ(status("alice").find("reason")->as_string(), "consent_disabled");
    // The status call above created the cursor anew, so asking for the status is enough to restore
    // it.
    EXPECT_EQ(scalar("SELECT count(*) FROM download_collector_cursors WHERE owner='alice'"), 1);
}

TEST_F(TelemetryLedger, StatusGivesTheFirstMatchingReason) {
    ASSERT_TRUE(download_telemetry_set_for_owner(ledger_, "alice", true, std::nullopt));
    struct Case {
        const char* arrange;
        const char* reason;
    };
    // The statements build on each other, so the order of the entries matters. Each step adds a
    // stronger reason: an undelivered row outranks an earlier delivery, a transport error outranks
    // the waiting row, and a collector error outranks both. "Network" with a capital is not a
    // known category and becomes transport_other.
    const std::vector<Case> cases = {
        {"", "no_download_observed"},
        {"INSERT INTO download_observations(owner,resource,state,stamp) VALUES('alice','data:t','queued','t')", "queued"},
        {"DELETE FROM download_observations;INSERT INTO download_transport_state VALUES('alice','t','t',NULL)", "reported"},
        {"INSERT INTO download_outbox VALUES('o1','alice','{}')", "queued"},
        {"UPDATE download_transport_state SET last_error='network'", "transport_network"},
        {"UPDATE download_transport_state SET last_error='Network'", "transport_other"},
        {"UPDATE download_transport_state SET last_error='schema'", "transport_schema"},
        {"UPDATE download_transport_state SET last_error='auth'", "transport_auth"},
        {"INSERT INTO download_collector_health VALUES('alice','t','STORAGE')", "collector_unavailable"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(db_.exec(c.arrange)) << c.arrange;
        EXPECT_EQ(status("alice").find("reason")->as_string(), c.reason) << c.arrange;
    }
    // bob has no row yet. Acknowledging settles the notice for him but is not a consent.
    auto acknowledged = download_telemetry_acknowledge_for_owner(ledger_, "bob");
    ASSERT_TRUE(acknowledged);
    EXPECT_FALSE(flag(*acknowledged, "noticePending"));
    EXPECT_FALSE(flag(*acknowledged, "enabled"));
}

TEST(DownloadTelemetry, FailureCategoriesAndStates) {
    // Where several words could match, the order of the tests decides: "timeout after checksum" is
    // network, not verification. 14015, 24010 and 4012 contain the digits 401 but are other
    // numbers, so they stay unknown.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"disk full", "disk"},          {"timeout after checksum", "network"}, {"HTTP 503", "provider"},
        {"HTTP 401", "auth"},           {"HTTP 403 Forbidden", "auth"},        {"tile 14015 of 24010", "unknown"},
        {"code 4012", "unknown"},       {"", "unknown"},                       {"权限不足", "permission"},
        {"BACKGROUND_OFFLINE", "backend"}, {"reproject failed", "processing"},
    };
    for (const auto& [text, category] : cases) EXPECT_EQ(download_failure_category(text), category) << text;
    EXPECT_TRUE(download_state_in_progress("downloading"));
    // A pending task has not started, which is why such an observation opens no attempt.
    EXPECT_FALSE(download_state_in_progress("pending"));
    EXPECT_TRUE(download_state_finished("partial"));
    // State names are compared with their exact case.
    EXPECT_FALSE(download_state_finished("Completed"));
    // Only the first body counts: null is not an object, and the unreadable "x" is skipped without
    // an error.
    EXPECT_EQ(diagnostic_body_count({{"a", R"({"diagnostic":{}})"}, {"b", R"({"diagnostic":null})"}, {"c", "x"}}), 1u);
}

TEST(DownloadTelemetryCommands, FollowTheirRowsAndRefuseAnotherAccount) {
    app::testing::AppHarness harness;
    add_download_telemetry_commands(harness.table());
    // Fixes the signed-in account as alice; the commands compare their accountId with it.
    harness.state().emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string("alice"); }});
    for (std::string_view name : {"download_telemetry_status", "download_telemetry_set", "download_telemetry_acknowledge"}) {
        const auto* entry = harness.table().find(name);
        const auto* row = app::vocabulary_entry(name);
        // Both pointers are checked before they are dereferenced below; a command lacking in
        // either table ends the test with its name.
        ASSERT_TRUE(entry && row) << name;
        EXPECT_EQ(entry->kind, row->kind);
        auto params = app::vocabulary_params(*row);
        ASSERT_TRUE(params);
        EXPECT_TRUE(app::testing::MatchesRow(entry->params, *params)) << name;
    }
    // Both refusals share one code, but status and set each have their own message.
    EXPECT_TRUE(app::testing::Rejected(harness.call_json("download_telemetry_status", R"({"accountId":"bob"})"),
                                       "ACCOUNT_CHANGED", "下载统计账号已切换"));
    EXPECT_TRUE(app::testing::Rejected(harness.call_json("download_telemetry_set", R"({"accountId":"bob","enabled":true})"),
                                       "ACCOUNT_CHANGED", "统计设置账号已切换"));
    // An explicit null for legacyOptout is accepted, and a new account is answered as off.
    auto status = harness.call_json("download_telemetry_status", R"({"accountId":"alice","legacyOptout":null})");
    ASSERT_TRUE(status.ok) << status.json;
    EXPECT_NE(status.json.find(R"("enabled":false)"), std::string::npos);
}

TEST(DownloadTelemetryCommands, ABodyThatThrowsAnswersTheStorageError) {
    app::testing::AppHarness harness;
    add_download_telemetry_commands(harness.table());
    // Throws instead of returning an error, so the exception has to be caught between the
    // command's body and its caller. The text "lost" must not reach the answer.
    harness.state().emplace<app::AccountSource>(
        app::AccountSource{[]() -> Result<std::string> { throw std::runtime_error("lost"); }});
    // The arguments are complete for each command, so the call gets past the parameter checks and
    // reaches the account source that throws.
    for (auto [name, args] : {std::pair{"download_telemetry_status", R"({"accountId":"alice"})"},
                              std::pair{"download_telemetry_set", R"({"accountId":"alice","enabled":true})"},
                              std::pair{"download_telemetry_acknowledge", R"({"accountId":"alice"})"}})
        EXPECT_TRUE(app::testing::Rejected(harness.call_json(name, args), "TELEMETRY_STORAGE", "下载统计暂不可用，下载不受影响"))
            << name;
}

}  // namespace
}  // namespace tellan::download_telemetry
