// The activity consent: off until the user turns it on, its commands against their rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "activity_telemetry/activity_consent.hpp"
#include "ai_channels/channel_store.hpp"
#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::activity_telemetry {
namespace {

namespace stdfs = std::filesystem;

// Gives each test a newly created store file with the activity tables. Both tests share one folder
// name, so leftovers are cleared before opening as well as after the test, and an interrupted run
// cannot leak rows into the next one.
class ActivityStore : public ::testing::Test {
protected:
    ActivityStore() {
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        db_ = sqlite::Database::open(dir_ / "channels.sqlite").value();
        EXPECT_TRUE(activity_schema(db_));
    }
    ~ActivityStore() override { stdfs::remove_all(dir_); }
    // Squeezes an owner's rows from both tables into one text, such as "0|0explicit": the consent
    // values, a bar, then the preference's value and source. A second consent row would show up as
    // "0,0". Only the right half has a fallback, so callers use it for owners that have a consent
    // row.
    std::string rows(const std::string& owner) {
        auto s = db_.prepare("SELECT (SELECT group_concat(enabled) FROM activity_consent WHERE owner=?1)||'|'||"
                             "coalesce((SELECT enabled||source FROM activity_preferences WHERE owner=?1),'none')");
        s->bind(1, owner);
        return s->step().value_or(false) ? s->column_text(0) : "<no row>";
    }
    // Turns a failed call into text as well, so that a mismatch prints what came back instead of
    // ending the test.
    std::string resolve(const std::string& owner, std::optional<bool> legacy) {
        auto answer = activity_preference_resolve(db_, owner, legacy);
        return answer ? json::to_text(*answer) : "<failed>";
    }
    const stdfs::path dir_ = app::testing::test_root() / "activity";
    sqlite::Database db_;
};

// The web view's old "off" on a default row is stored while another connection writes the
// store: the choice waits for that write instead of failing at once on the lock.
TEST_F(ActivityStore, AnOldChoiceWaitsForAnotherWriter) {
    ASSERT_TRUE(sqlite::enable_wal(db_));
    // Creates the default row first, so the later call with `false` has to change an existing row
    // while the lock is held.
    EXPECT_EQ(resolve("ada", std::nullopt), R"({"enabled":false,"schemaVersion":2})");
    auto other = sqlite::Database::open(dir_ / "channels.sqlite").value();
    // BEGIN IMMEDIATE takes the write lock at once, and bob's row stays uncommitted until the busy
    // handler below commits it.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE;INSERT INTO activity_consent VALUES('bob',0)"));
    int waits = 0;
    // SQLite hands its callback one untyped pointer, and a lambda with captures does not convert
    // to a C function pointer, so the state travels in this struct.
    struct Waiting {
        sqlite::Database* other;
        int* waits;
    } waiting{&other, &waits};
    // SQLite calls this when it meets the lock: a nonzero answer means try again, zero means give
    // up. The first call commits the other writer, so the next try finds the lock free. The limit
    // of 100 keeps a lock that is never released from hanging the test.
    sqlite3_busy_handler(
        db_.handle(),
        [](void* data, int) {
            auto* w = static_cast<Waiting*>(data);
            if ((*w->waits)++ == 0) (void)w->other->exec("COMMIT");
            return *w->waits < 100 ? 1 : 0;
        },
        &waiting);
    EXPECT_EQ(resolve("ada", false), R"({"enabled":false,"schemaVersion":2})");
    // Zero would mean that the two connections never competed, and the test would prove nothing
    // about waiting.
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(rows("ada"), "0|0explicit");
    EXPECT_EQ(rows("bob"), "0|none");
}

TEST_F(ActivityStore, StaysOffUntilTheUserTurnsItOn) {
    const std::string off = R"({"enabled":false,"schemaVersion":2})";
    const std::string on = R"({"enabled":true,"schemaVersion":2})";
    EXPECT_EQ(resolve("new", std::nullopt), off);
    EXPECT_EQ(rows("new"), "0|0default");
    EXPECT_EQ(resolve("kept-on", true), off);  // the web view's old "on" is no consent
    EXPECT_EQ(rows("kept-on"), "0|0default");
    // Of the old values only `false` counts as the user's own choice; it is stored with the source
    // "explicit" instead of "default".
    EXPECT_EQ(resolve("kept-off", false), off);
    EXPECT_EQ(rows("kept-off"), "0|0explicit");
    // An older consent row that was on, without a preference, reads off.
    ASSERT_TRUE(db_.exec("INSERT INTO activity_consent VALUES('older',1)"));
    EXPECT_EQ(activity_consent_load(db_, "older"), false);
    EXPECT_EQ(activity_consent_load(db_, "fresh"), false);

    // Two accounts have an outbox row, so the final count can tell deleting one account's rows
    // from emptying the table.
    ASSERT_TRUE(db_.exec("INSERT INTO activity_outbox VALUES('new','r','s','i','{}'),('other','r','s','i','{}');"
                         "INSERT INTO activity_seen VALUES('new','r','s');"));
    // Setting answers with schema version 1 while resolving answers with 2; callers see both, so
    // neither text may drift.
    EXPECT_EQ(json::to_text(activity_preference_set(db_, "new", true).value()), R"({"enabled":true,"schemaVersion":1})");
    EXPECT_EQ(resolve("new", false), on);  // an explicit choice outlives the old one
    EXPECT_EQ(activity_consent_load(db_, "new"), true);
    ASSERT_TRUE(activity_preference_set(db_, "new", false));
    EXPECT_EQ(rows("new"), "0|0explicit");
    // "1/0" means that the other account's outbox row survived while the opted-out account lost
    // its outbox row and its seen identity.
    auto left = db_.prepare("SELECT (SELECT count(*) FROM activity_outbox)||'/'||(SELECT count(*) FROM activity_seen)");
    ASSERT_TRUE(left->step().value_or(false));
    EXPECT_EQ(left->column_text(0), "1/0");
}

// Checks the registered commands against the vocabulary table, then runs them with alice signed
// in. The call for bob must be refused, and the status read after it still answers off for alice.
TEST(ActivityCommands, FollowTheirRowsAndRefuseAnotherAccount) {
    app::testing::AppHarness harness;
    add_activity_telemetry_commands(harness.table());
    harness.state().emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string("alice"); }});
    harness.state().emplace<ai_channels::AiChannels>().folder = app::testing::test_root() / "activity-commands";
    for (std::string_view name : {"agent_activity_status", "agent_activity_set"}) {
        const auto* entry = harness.table().find(name);
        const auto* row = app::vocabulary_entry(name);
        ASSERT_TRUE(entry && row) << name;
        EXPECT_EQ(entry->kind, row->kind);
        auto params = app::vocabulary_params(*row);
        ASSERT_TRUE(params);
        EXPECT_TRUE(app::testing::MatchesRow(entry->params, *params)) << name;
    }
    EXPECT_TRUE(app::testing::Rejected(harness.call_json("agent_activity_set", R"({"accountId":"bob","enabled":true})"),
                                       "ACCOUNT_CHANGED", "统计设置账号已切换"));
    EXPECT_TRUE(app::testing::Resolved(harness.call_json("agent_activity_status", R"({"accountId":"alice","legacyPreference":null})"),
                                       R"({"enabled":false,"schemaVersion":2})"));
    EXPECT_TRUE(app::testing::Resolved(harness.call_json("agent_activity_set", R"({"accountId":"alice","enabled":true})"),
                                       R"({"enabled":true,"schemaVersion":1})"));
}

// An exception thrown while the account is looked up must reach the caller as the storage error
// for both commands, not escape from the command call.
TEST(ActivityCommands, ABodyThatThrowsAnswersTheStorageError) {
    app::testing::AppHarness harness;
    add_activity_telemetry_commands(harness.table());
    harness.state().emplace<app::AccountSource>(
        app::AccountSource{[]() -> Result<std::string> { throw std::runtime_error("lost"); }});
    harness.state().emplace<ai_channels::AiChannels>().folder = app::testing::test_root() / "activity-lost";
    for (auto [name, args] : {std::pair{"agent_activity_status", R"({"accountId":"alice","legacyPreference":null})"},
                              std::pair{"agent_activity_set", R"({"accountId":"alice","enabled":true})"}})
        EXPECT_TRUE(app::testing::Rejected(harness.call_json(name, args), "ACTIVITY_STORAGE", std::string(kActivityStorage)))
            << name;
}

}  // namespace
}  // namespace tellan::activity_telemetry
