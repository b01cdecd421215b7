/*
 * Checks the schedule store against a temporary ledger: schedules are created, claimed when due,
 * turned into runs, leased by workers and moved through states until they finish. The tests pass
 * the time in as a value built from one fixed instant, so due times, lease ends and period steps
 * are exact. Helpers on the fixture create, claim and finish through the store's own functions,
 * while raw SQL puts in rows those functions would refuse or would be slow to build. The last
 * tests open further connections from threads and forked processes to check that claiming, leasing
 * and enabling hold up when they overlap.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "temp_ledger.hpp"
#include "tellan/task_engine/schedule_store.hpp"

using tellan::CommandError;
using tellan::UtcTime;

namespace tellan::task_engine {
namespace {

constexpr const char* kScheduleOwner = "user-1";
constexpr const char* kScheduleConversation = "conv-0001";
// 2026-01-01T10:00:00Z
const UtcTime kTen = UtcTime::from_unix(1'767'261'600);
constexpr std::int64_t kHour = 3600;

// A valid template plan. Tests compare the stored copy with a fresh call of this function, so it
// must give equal values each time.
TaskSpec imagery_request() {
    TaskSpec spec;
    spec.sourceId = "esri";
    spec.bounds = {116.1, 39.7, 116.7, 40.1};
    spec.zoomLevels = {12};
    spec.outputFormats = {OutputFormat::mbtiles};
    spec.outputDirectory = "/home/u/Tellan Agent/roads";
    spec.limits = {1'000'000, std::uint64_t{1} << 40};
    return spec;
}

// The baseline that passes every creation rule as long as next and repeat do. Tests change one
// field of it, so a refusal can be put down to that field. Without a repeat the schedule is
// one-time.
NewSchedule schedule_request(std::string key, UtcTime next, std::optional<std::uint32_t> repeat = std::nullopt) {
    NewSchedule r;
    r.conversationId = kScheduleConversation;
    r.idempotencyKey = std::move(key);
    r.name = "Nightly";
    r.templatePlanId = "tool-abc";
    r.templateSpec = imagery_request();
    r.nextRunAt = next;
    r.repeatSeconds = repeat;
    r.maxRetries = 2;
    return r;
}

class ScheduleStoreTest : public TempLedgerTest {
protected:
    // The base set-up runs before the connection is opened, and TearDown mirrors it by dropping
    // the connection before the base cleans up.
    void SetUp() override {
        TempLedgerTest::SetUp();
        ledger_.emplace(open());
    }
    void TearDown() override {
        ledger_.reset();
        TempLedgerTest::TearDown();
    }
    Ledger& ledger() { return *ledger_; }

    // Goes through the real creation path, so next must not lie before now, which is kTen unless a
    // test passes another time. The conversation and the owner are the shared constants; a test
    // that needs others calls schedule_create itself.
    Schedule create(std::string key, UtcTime next, std::optional<std::uint32_t> repeat = std::nullopt,
                    UtcTime now = kTen) {
        auto s = schedule_create(ledger(), kScheduleOwner, schedule_request(std::move(key), next, repeat), now);
        if (!s) ADD_FAILURE() << s.error().message;
        return std::move(s).value();
    }
    // Each pair holds the schedule as it stands after the claim, already advanced or switched off,
    // and the new run made for it.
    std::vector<std::pair<Schedule, ScheduleRun>> claim(UtcTime now) {
        auto c = schedule_claim_due(ledger(), kScheduleOwner, now);
        if (!c) ADD_FAILURE() << c.error().message;
        return std::move(c).value();
    }
    // Leases the run and moves it to `state`.
    void finish(ScheduleRun run, std::string_view state, UtcTime now) {
        // The lease comes first because a state update is accepted only from the run's lease
        // owner. The outer result carries an error, while the inner optional is empty when the
        // lease is refused. ASSERT_TRUE leaves only this helper, so the calling test carries on
        // after a failure here.
        auto leased = schedule_run_claim(ledger(), run.runId, "worker-a", now).value();
        ASSERT_TRUE(leased);
        leased->state = std::string(state);
        leased->finishedAt = now;
        ASSERT_TRUE(schedule_run_update_state(ledger(), *leased));
    }
    // Writes past the store's checks, for rows that its functions would not produce.
    void exec(const std::string& sql) { ASSERT_TRUE(ledger().db.exec(sql)) << sql; }

    // Optional so that a test can close the connection and open it again, as the fork test does.
    std::optional<Ledger> ledger_;
};

}  // namespace

// Pins the exact text of both records, since key order, explicit nulls and time format are
// compared character by character. No ledger is needed, so this is a plain TEST.
TEST(ScheduleRecords, JsonForms) {
    Schedule s;
    s.scheduleId = "schedule-1";
    s.ownerId = "u";
    s.conversationId = kScheduleConversation;
    s.name = "n";
    s.templateSpec = imagery_request();
    s.nextRunAt = kTen;
    // A part of a second makes the writer add a fraction, .250Z here, while the whole second in
    // nextRunAt is written with none.
    s.createdAt = kTen.plus_nanos(250'000'000);
    const std::string text = schedule_serialize(s);
    EXPECT_EQ(text, fmt::format(R"({{"scheduleId":"schedule-1","ownerId":"u","conversationId":"{}","name":"n",)"
                                R"("templatePlanId":null,"template":{},"enabled":true,"nextRunAt":"2026-01-01T10:00:00Z",)"
                                R"("repeatSeconds":null,"maxRetries":0,"createdAt":"2026-01-01T10:00:00.250Z"}})",
                                kScheduleConversation, tellan::json::to_text(s.templateSpec)));
    EXPECT_EQ(schedule_read(text).value(), s);

    // Absent optional keys read as null; unknown keys are skipped.
    std::string sparse = text;
    // The counts are the lengths of the removed text: 22 characters for the templatePlanId pair
    // with its comma, 21 for repeatSeconds. A change to the key or its null form must change them
    // too.
    sparse.replace(sparse.find("\"templatePlanId\":null,"), 22, R"("extra":[{"a":1}],)");
    sparse.replace(sparse.find("\"repeatSeconds\":null,"), 21, "");
    EXPECT_EQ(schedule_read(sparse).value(), s);

    ScheduleRun run;
    run.runId = "r";
    run.scheduleId = "schedule-1";
    run.scheduledAt = kTen;
    run.state = "PAUSED";
    run.nextAttemptAt = kTen;
    run.leaseUntil = kTen;
    const std::string run_text = schedule_run_serialize(run);
    EXPECT_EQ(run_text, R"({"runId":"r","scheduleId":"schedule-1","scheduledAt":"2026-01-01T10:00:00Z","state":"PAUSED",)"
                        R"("attempt":0,"nextAttemptAt":"2026-01-01T10:00:00Z","leaseUntil":"2026-01-01T10:00:00Z",)"
                        R"("leaseOwner":null,"planId":null,"jobId":null,"errorCode":null,"finishedAt":null})");
    EXPECT_EQ(schedule_run_read(run_text).value(), run);
    // Times are accepted in looser forms than are written: a space in place of the T, an offset,
    // or a UTC suffix. 18:00 at +08:00 is 10:00 UTC, so it equals kTen. The state is given, and
    // the optional keys are left out.
    auto shifted = schedule_run_read(
        R"({"runId":"r","scheduleId":"s","scheduledAt":"2026-01-01 18:00:00+08:00","state":"queued","attempt":0,)"
        R"("nextAttemptAt":"2026-01-01T10:00:00UTC","leaseUntil":"2026-01-01T10:00:00Z"})");
    ASSERT_TRUE(shifted) << shifted.error();
    EXPECT_EQ(shifted->scheduledAt, kTen);
    EXPECT_EQ(shifted->nextAttemptAt, kTen);
    EXPECT_FALSE(shifted->finishedAt);

    struct Case {
        std::string text;
        std::string error_start;
    };
    // Two required keys are removed at once to pin which is reported: name, which comes before
    // enabled in the written order.
    std::string no_name_enabled = text;
    no_name_enabled.replace(no_name_enabled.find("\"name\":\"n\","), 11, "");
    no_name_enabled.replace(no_name_enabled.find("\"enabled\":true,"), 15, "");
    // The objects with one key also lack required fields, yet the expected error is about the
    // value or the duplicate, so those are reported while reading, before missing fields are
    // looked for. An array is taken field by field in order, which is why the 1 in [1] is refused
    // for not being a string rather than for being in an array.
    const Case cases[] = {
        {no_name_enabled, "missing field `name`"},
        {R"({"templatePlanId":null,"templatePlanId":"p"})", "duplicate field `templatePlanId`"},
        {R"({"maxRetries":256})", "invalid value: integer `256`, expected u8"},
        {R"({"repeatSeconds":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"nextRunAt":1767261600})", "invalid type: integer `1767261600`, expected an RFC 3339 formatted date and time string"},
        {"\"x\"", "invalid type: string \"x\", expected struct Schedule"},
        {"[1]", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = schedule_read(c.text);
        ASSERT_FALSE(r) << c.text;
        // Only the start is compared, so text that follows the message does not matter.
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    }
    auto missing_state = schedule_run_read(R"({"runId":"r","scheduleId":"s","scheduledAt":"2026-01-01T10:00:00Z"})");
    ASSERT_FALSE(missing_state);
    EXPECT_TRUE(missing_state.error().starts_with("missing field `state`")) << missing_state.error();
}

// The key identifies the request: repeating it returns the stored schedule unchanged, and reusing
// it for something else is an error. Listing and lookup are checked for owner separation as well.
TEST_F(ScheduleStoreTest, CreatingIsIdempotentPerOwnerConversationAndKey) {
    Schedule first = create("key-1", kTen.plus_seconds(kHour), 3600);
    // The id has a fixed length of 73 characters: the 9 of the prefix and 64 more.
    EXPECT_EQ(first.scheduleId.size(), std::string("schedule-").size() + 64);
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(first.createdAt, kTen);
    EXPECT_EQ(first.templatePlanId, "tool-abc");
    EXPECT_EQ(first.templateSpec, imagery_request());

    // The same key with the same plan, first time, interval and retries answers the stored
    // schedule, even with another, invalid name and once that time has passed.
    NewSchedule same = schedule_request("key-1", kTen.plus_seconds(kHour), 3600);
    same.name = "   ";
    // At 12:00 the first run time of 11:00 is past and the name is blank, so a new request like
    // this would be refused. Getting the stored schedule back shows that the key is looked up
    // before those checks.
    EXPECT_EQ(schedule_create(ledger(), kScheduleOwner, same, kTen.plus_seconds(2 * kHour)).value(), first);
    // With another of those it is refused, before the limits are looked at.
    struct Conflict {
        const char* what;
        std::function<void(NewSchedule&)> change;
        const char* message;
    };
    // Several changes also break a creation rule: an interval of 5 is under the minimum of 60, 9
    // retries exceed 3, and 09:00 is already past. Each must still give the conflict and not
    // SCHEDULE_INVALID. A different time has its own message.
    const Conflict conflicts[] = {
        {"plan", [](NewSchedule& r) { r.templatePlanId = "tool-other"; }, "同一标识对应了不同的定时任务"},
        {"interval", [](NewSchedule& r) { r.repeatSeconds = 5; }, "同一标识对应了不同的定时任务"},
        {"once", [](NewSchedule& r) { r.repeatSeconds.reset(); }, "同一标识对应了不同的定时任务"},
        {"retries", [](NewSchedule& r) { r.maxRetries = 9; }, "同一标识对应了不同的定时任务"},
        {"time", [](NewSchedule& r) { r.nextRunAt = kTen.plus_seconds(-kHour); }, "同一标识对应了不同的执行时间"},
    };
    for (const auto& c : conflicts) {
        NewSchedule other = schedule_request("key-1", kTen.plus_seconds(kHour), 3600);
        c.change(other);
        EXPECT_EQ(schedule_create(ledger(), kScheduleOwner, other, kTen.plus_seconds(60)).error(),
                  CommandError("IDEMPOTENCY_CONFLICT", c.message))
            << c.what;
    }

    // Due at 10:00, an hour before the first schedule, so it heads the list although it was
    // created later.
    Schedule second = create("key-2", kTen);
    EXPECT_NE(second.scheduleId, first.scheduleId);
    auto list = schedule_list(ledger(), kScheduleOwner, kScheduleConversation).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], second);  // earlier next run first
    EXPECT_EQ(list[1], first);
    EXPECT_TRUE(schedule_list(ledger(), "user-2", kScheduleConversation).value().empty());
    // A schedule of another owner looks the same as an absent one: an empty value and no error.
    EXPECT_FALSE(schedule_get(ledger(), "user-2", first.scheduleId).value());
}

// Walks both sides of each limit, so the numbers here state the accepted ranges, ends included.
// Every refusal carries the same code and message, whichever field caused it.
TEST_F(ScheduleStoreTest, CreationRules) {
    struct Case {
        const char* what;
        // The owner is handed over apart from the request because schedule_create takes it as its
        // own argument.
        std::function<void(NewSchedule&, std::string&)> change;
        bool accepted;
    };
    // The long limits are in seconds: 365 days of 86,400 give 31,536,000 for the interval, and 366
    // days give 31,622,400 for the distance to the next run. A next run equal to now is accepted,
    // one nanosecond earlier is not.
    const Case cases[] = {
        {"conversation of 7", [](NewSchedule& r, std::string&) { r.conversationId = "1234567"; }, false},
        {"conversation of 8", [](NewSchedule& r, std::string&) { r.conversationId = "12345678"; }, true},
        {"conversation of 80", [](NewSchedule& r, std::string&) { r.conversationId = std::string(80, 'c'); }, true},
        {"conversation of 81", [](NewSchedule& r, std::string&) { r.conversationId = std::string(81, 'c'); }, false},
        {"conversation with a dot", [](NewSchedule& r, std::string&) { r.conversationId = "conv.0001"; }, false},
        {"empty key", [](NewSchedule& r, std::string&) { r.idempotencyKey = ""; }, false},
        {"key of 200", [](NewSchedule& r, std::string&) { r.idempotencyKey = std::string(200, 'k'); }, true},
        {"key of 201", [](NewSchedule& r, std::string&) { r.idempotencyKey = std::string(201, 'k'); }, false},
        {"name of spaces", [](NewSchedule& r, std::string&) { r.name = "  "; }, false},
        {"name of 120", [](NewSchedule& r, std::string&) { r.name = std::string(120, 'n'); }, true},
        {"name of 121", [](NewSchedule& r, std::string&) { r.name = std::string(121, 'n'); }, false},
        {"name with a tab", [](NewSchedule& r, std::string&) { r.name = "a\tb"; }, false},
        {"repeat 59", [](NewSchedule& r, std::string&) { r.repeatSeconds = 59; }, false},
        {"repeat 60", [](NewSchedule& r, std::string&) { r.repeatSeconds = 60; }, true},
        {"repeat 365 days", [](NewSchedule& r, std::string&) { r.repeatSeconds = 31'536'000; }, true},
        {"repeat one more", [](NewSchedule& r, std::string&) { r.repeatSeconds = 31'536'001; }, false},
        {"3 retries", [](NewSchedule& r, std::string&) { r.maxRetries = 3; }, true},
        {"4 retries", [](NewSchedule& r, std::string&) { r.maxRetries = 4; }, false},
        {"next run now", [](NewSchedule& r, std::string&) { r.nextRunAt = kTen; }, true},
        {"next run in the past", [](NewSchedule& r, std::string&) { r.nextRunAt = kTen.plus_nanos(-1); }, false},
        {"next run in 366 days", [](NewSchedule& r, std::string&) { r.nextRunAt = kTen.plus_seconds(31'622'400); }, true},
        {"one second more", [](NewSchedule& r, std::string&) { r.nextRunAt = kTen.plus_seconds(31'622'401); }, false},
        {"no owner", [](NewSchedule&, std::string& owner) { owner.clear(); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh key for each case keeps it from matching a schedule accepted earlier in the
        // loop, which would end in a conflict instead of the rule under test.
        NewSchedule r = schedule_request(fmt::format("key-{}", ++n), kTen.plus_seconds(kHour));
        std::string owner = kScheduleOwner;
        c.change(r, owner);
        auto s = schedule_create(ledger(), owner, r, kTen);
        EXPECT_EQ(s.has_value(), c.accepted);
        if (!s) {
            EXPECT_EQ(s.error(), CommandError("SCHEDULE_INVALID", "Invalid schedule name, time, interval or retry count"));
        }
    }
    NewSchedule padded = schedule_request("padded", kTen);
    padded.name = "  Nightly  ";
    // Outer spaces are removed before the name is stored.
    EXPECT_EQ(schedule_create(ledger(), kScheduleOwner, padded, kTen).value().name, "Nightly");
}

// A late claim makes one run for the oldest due time and skips the periods missed since. The next
// time stays on the grid set by the first run and is not counted from the moment of the claim.
TEST_F(ScheduleStoreTest, ClaimsFollowThePeriodGrid) {
    Schedule repeating = create("repeating", kTen, 3600);
    Schedule once = create("once", kTen.plus_seconds(60));
    create("later", kTen.plus_seconds(4 * kHour), 3600);

    // 12:30 is 9,000 seconds after 10:00, which is two whole periods of 3,600 and a half. The next
    // grid point is therefore the third, 13:00. The schedule named later is due at 14:00 and must
    // stay out.
    const UtcTime half_past_twelve = kTen.plus_seconds(2 * kHour + 1800);
    auto claimed = claim(half_past_twelve);
    ASSERT_EQ(claimed.size(), 2u);
    // Keyed by schedule id so that the checks below do not depend on the order of the claim.
    std::map<std::string, std::pair<Schedule, ScheduleRun>> by_id;
    for (auto& pair : claimed) by_id[pair.first.scheduleId] = pair;

    const auto& [advanced, run] = by_id.at(repeating.scheduleId);
    EXPECT_EQ(run.scheduledAt, kTen);
    EXPECT_EQ(advanced.nextRunAt, kTen.plus_seconds(3 * kHour));  // 13:00
    EXPECT_TRUE(advanced.enabled);
    EXPECT_EQ(run.state, "queued");
    EXPECT_EQ(run.attempt, 0);
    // Both times equal the claim time, which leaves the new run free to be leased at once.
    EXPECT_EQ(run.nextAttemptAt, half_past_twelve);
    EXPECT_EQ(run.leaseUntil, half_past_twelve);
    EXPECT_FALSE(run.leaseOwner || run.planId || run.jobId || run.errorCode || run.finishedAt);
    EXPECT_EQ(run.runId.size(), 36u);
    // The advanced schedule handed back is also what the ledger now holds.
    EXPECT_EQ(schedule_get(ledger(), kScheduleOwner, repeating.scheduleId).value().value(), advanced);

    const auto& [disabled, once_run] = by_id.at(once.scheduleId);
    // A one-time schedule has no next grid point, so the claim switches it off and leaves its run
    // time as it was.
    EXPECT_FALSE(disabled.enabled);
    EXPECT_EQ(disabled.nextRunAt, once.nextRunAt);
    EXPECT_EQ(once_run.scheduledAt, once.nextRunAt);

    // While its run is active a schedule is not claimed again, even when due.
    EXPECT_TRUE(claim(kTen.plus_seconds(3 * kHour)).empty());
    // Finishing the run is what frees the schedule: the claim at the same 13:00 that came back
    // empty now succeeds. A schedule due exactly at the claim time counts as due, and its next run
    // moves to 14:00.
    finish(run, "succeeded", kTen.plus_seconds(3 * kHour));
    auto next = claim(kTen.plus_seconds(3 * kHour));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].second.scheduledAt, kTen.plus_seconds(3 * kHour));
    EXPECT_EQ(next[0].first.nextRunAt, kTen.plus_seconds(4 * kHour));
    // Another account's claim takes nothing of ours.
    EXPECT_TRUE(schedule_claim_due(ledger(), "user-2", kTen.plus_seconds(100 * kHour)).value().empty());
}

// The schedules are one-time, so the ten taken first are off afterwards and the second call can
// only bring the two left over. A caller with a longer backlog has to claim repeatedly.
TEST_F(ScheduleStoreTest, OneClaimTakesAtMostTenSchedulesEarliestFirst) {
    for (int i = 0; i < 12; ++i) create(fmt::format("k{}", i), kTen.plus_seconds(i));
    auto first = claim(kTen.plus_seconds(kHour));
    ASSERT_EQ(first.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(first[i].second.scheduledAt, kTen.plus_seconds(i));
    EXPECT_EQ(claim(kTen.plus_seconds(kHour)).size(), 2u);
}

// A lease lasts 15 seconds from the time of the call. Others are shut out until it ends, while its
// holder may extend it earlier.
TEST_F(ScheduleStoreTest, LeasesGoToOneWorkerAtATime) {
    create("k", kTen, 3600);
    const ScheduleRun run = claim(kTen).at(0).second;
    auto a = schedule_run_claim(ledger(), run.runId, "worker-a", kTen).value();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->leaseOwner, "worker-a");
    EXPECT_EQ(a->leaseUntil, kTen.plus_seconds(15));
    // At 14 seconds the lease to 15 still holds. A refusal is an empty value, not an error.
    EXPECT_FALSE(schedule_run_claim(ledger(), run.runId, "worker-b", kTen.plus_seconds(14)).value());
    // The holder renews whatever its lease's end.
    auto renewed = schedule_run_claim(ledger(), run.runId, "worker-a", kTen.plus_seconds(14)).value();
    ASSERT_TRUE(renewed);
    // Renewal counts from the call and not from the old end: 14 + 15 = 29.
    EXPECT_EQ(renewed->leaseUntil, kTen.plus_seconds(29));
    // At exactly 29 the lease is already over, so the end time itself belongs to the next worker.
    auto b = schedule_run_claim(ledger(), run.runId, "worker-b", kTen.plus_seconds(29)).value();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->leaseOwner, "worker-b");

    // A retry that is not due yet is not leased; an unknown run is absent.
    b->state = "retrying";
    b->nextAttemptAt = kTen.plus_seconds(100);
    ASSERT_TRUE(schedule_run_update_state(ledger(), *b));
    // worker-b is still the recorded holder, so only nextAttemptAt can cause this refusal. One
    // second later, at 100, the same call succeeds.
    EXPECT_FALSE(schedule_run_claim(ledger(), run.runId, "worker-b", kTen.plus_seconds(99)).value());
    EXPECT_TRUE(schedule_run_claim(ledger(), run.runId, "worker-b", kTen.plus_seconds(100)).value());
    EXPECT_FALSE(schedule_run_claim(ledger(), "no-such-run", "worker-b", kTen).value());
}

// An update must name a known state and carry the owner stored with the lease, and the stored run
// must still be unfinished. The refused attempts come first, so the accepted ones also show that
// the lease survived them.
TEST_F(ScheduleStoreTest, StateUpdatesLandOnlyForTheLeaseHolderOfAnActiveRun) {
    create("k", kTen, 3600);
    const ScheduleRun run = claim(kTen).at(0).second;
    ScheduleRun mine = schedule_run_claim(ledger(), run.runId, "worker-a", kTen).value().value();

    // The right holder with an unknown state gets a different error code from a worker that has
    // lost the run.
    ScheduleRun bad = mine;
    bad.state = "done";
    EXPECT_EQ(schedule_run_update_state(ledger(), bad).error(), CommandError("SCHEDULE_INVALID", "Invalid run state"));

    const CommandError lost("SCHEDULE_RUN_LOST", "Schedule run has finished or is leased by another worker");
    ScheduleRun stranger = mine;
    stranger.leaseOwner = "worker-b";
    stranger.state = "running";
    EXPECT_EQ(schedule_run_update_state(ledger(), stranger).error(), lost);
    // Leaving the owner out does not get round the check; an absent owner counts as no match.
    ScheduleRun unleased = mine;
    unleased.leaseOwner.reset();
    EXPECT_EQ(schedule_run_update_state(ledger(), unleased).error(), lost);

    mine.state = "running";
    mine.planId = "tool-1";
    ASSERT_TRUE(schedule_run_update_state(ledger(), mine));
    mine.state = "cancelled";
    mine.finishedAt = kTen.plus_seconds(5);
    ASSERT_TRUE(schedule_run_update_state(ledger(), mine));

    // A finished run is never changed again.
    ScheduleRun late = mine;
    late.state = "running";
    EXPECT_EQ(schedule_run_update_state(ledger(), late).error(), lost);
    auto stored = schedule_runs_list(ledger(), kScheduleOwner, std::nullopt, false).value();
    ASSERT_EQ(stored.size(), 1u);
    // The whole record is compared, so planId and finishedAt must have been stored along with the
    // state.
    EXPECT_EQ(stored[0], mine);
}

// Covers the limit of 100, the order, the filters by activity, conversation and owner, and a body
// that cannot be read.
TEST_F(ScheduleStoreTest, RunListings) {
    Schedule s = create("k", kTen, 60);
    NewSchedule elsewhere = schedule_request("k2", kTen, 60);
    elsewhere.conversationId = "conv-0002";
    // Calls the store directly because create() always uses the shared conversation.
    Schedule other = schedule_create(ledger(), kScheduleOwner, elsewhere, kTen).value();
    // 101 finished runs and one active run of the first schedule, one run of the second.
    ScheduleRun run;
    run.scheduleId = s.scheduleId;
    run.state = "succeeded";
    for (int i = 0; i < 102; ++i) {
        run.runId = fmt::format("run-{:03}", i);
        run.scheduledAt = kTen.plus_seconds(60 * i);
        if (i == 101) run.state = "waiting_confirmation";
        // The time and state are stored in columns beside the JSON body, and all are filled from
        // the same run so that they agree. The row has no owner, so a run belongs to an account
        // only through its schedule.
        exec(fmt::format("INSERT INTO schedule_runs VALUES ('{}','{}',{},'{}','{}')", run.runId, run.scheduleId,
                         run.scheduledAt.seconds, run.state, schedule_run_serialize(run)));
    }
    auto others = claim(kTen);
    ASSERT_EQ(others.size(), 1u);  // the first schedule has an active run
    EXPECT_EQ(others[0].first.scheduleId, other.scheduleId);

    auto all = schedule_runs_list(ledger(), kScheduleOwner, std::nullopt, false).value();
    // There are 103 runs in all. Beyond the 100 newest lie run-001, run-000 and the single run of
    // the other schedule, which shares its time with run-000.
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.front().runId, "run-101");
    EXPECT_EQ(all.back().runId, "run-002");  // newest scheduled first, the oldest two left out
    // Both waiting_confirmation and the freshly claimed queued state count as active.
    auto active = schedule_runs_list(ledger(), kScheduleOwner, std::nullopt, true).value();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].runId, "run-101");
    EXPECT_EQ(active[1].runId, others[0].second.runId);
    // This run fell outside the 100 newest above, yet it is found here, so the conversation filter
    // has to apply before the limit.
    auto in_conversation = schedule_runs_list(ledger(), kScheduleOwner, std::string_view("conv-0002"), false).value();
    ASSERT_EQ(in_conversation.size(), 1u);
    EXPECT_EQ(in_conversation[0].scheduleId, other.scheduleId);
    EXPECT_TRUE(schedule_runs_list(ledger(), "user-2", std::nullopt, false).value().empty());

    // Only the body is replaced; the state column still says waiting_confirmation, so the row is
    // still picked. One unreadable body fails the whole listing instead of being left out
    // silently.
    exec("UPDATE schedule_runs SET body='{}' WHERE run_id='run-101'");
    auto broken = schedule_runs_list(ledger(), kScheduleOwner, std::nullopt, true);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, "STORAGE_ERROR");
    EXPECT_TRUE(broken.error().message.starts_with("missing field `runId`")) << broken.error().message;
}

// Unlike the listing, which stops at 100, paging with a cursor has to reach every unfinished run
// exactly once.
TEST_F(ScheduleStoreTest, UnfinishedRunsPageThroughAllAndAreFoundById) {
    const Schedule schedules[] = {create("k", kTen, 60), create("k2", kTen, 60)};
    // 230 unfinished runs, two per scheduled second (one of each schedule), and finished ones.
    ScheduleRun run;
    std::set<std::string> unfinished;
    for (int i = 0; i < 345; ++i) {
        run.scheduleId = schedules[i % 2].scheduleId;
        run.runId = fmt::format("run-{:03}", i);
        // Integer division gives neighbours the same second: 342 and 343 both fall on 171. That
        // makes the id necessary to settle the order.
        run.scheduledAt = kTen.plus_seconds(i / 2);
        // Every third run is failed, 115 of 345, which leaves 230 unfinished.
        run.state = i % 3 == 2 ? "failed" : "retrying";
        if (i % 3 != 2) unfinished.insert(run.runId);
        exec(fmt::format("INSERT INTO schedule_runs VALUES ('{}','{}',{},'{}','{}')", run.runId, run.scheduleId,
                         run.scheduledAt.seconds, run.state, schedule_run_serialize(run)));
    }
    std::vector<std::string> seen;
    std::optional<ScheduleRunCursor> after;
    for (;;) {
        auto page = schedule_runs_unfinished_page(ledger(), kScheduleOwner, after, 100).value();
        for (const auto& r : page) seen.push_back(r.runId);
        // The pages hold 100, 100 and 30 runs, and the short one ends the loop. With an exact
        // multiple of 100 it would take one more, empty page to stop.
        if (page.size() < 100) break;
        // The cursor holds both time and id of the last run seen, because a time alone could not
        // tell apart two runs of the same second.
        after = ScheduleRunCursor{page.back().scheduledAt, page.back().runId};
    }
    // The size check catches a run returned twice, which the set comparison below would hide.
    ASSERT_EQ(seen.size(), unfinished.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), unfinished);
    // run-344 is later but failed, so run-343 leads, ahead of run-342 in the same second.
    EXPECT_EQ(seen.front(), "run-343");  // newest first, then the higher id
    EXPECT_EQ(seen.back(), "run-000");

    // The oldest unfinished run is found by id and owner; a finished one and another owner's are not.
    EXPECT_EQ(schedule_run_unfinished_get(ledger(), kScheduleOwner, "run-000").value()->runId, "run-000");
    EXPECT_FALSE(schedule_run_unfinished_get(ledger(), kScheduleOwner, "run-002").value());
    EXPECT_FALSE(schedule_run_unfinished_get(ledger(), "user-2", "run-000").value());
    EXPECT_TRUE(schedule_runs_unfinished_page(ledger(), "user-2", std::nullopt, 100).value().empty());
}

// Switching on checks the run time, while switching off does not. The call is made at 12:00, two
// hours after both schedules were due.
TEST_F(ScheduleStoreTest, EnablingAndDisabling) {
    Schedule once = create("once", kTen);
    Schedule repeating = create("repeating", kTen, 3600);
    const UtcTime later = kTen.plus_seconds(2 * kHour);
    EXPECT_EQ(schedule_set_enabled(ledger(), kScheduleOwner, "schedule-none", true, std::nullopt, later).error(),
              CommandError("SCHEDULE_NOT_FOUND", "Schedule was not found"));
    EXPECT_EQ(schedule_set_enabled(ledger(), "user-2", once.scheduleId, false, std::nullopt, later).error(),
              CommandError("SCHEDULE_NOT_FOUND", "Schedule was not found"));
    // The same window as at creation: not before now and at most 366 days ahead.
    for (UtcTime bad : {later.plus_seconds(-1), later.plus_seconds(31'622'401)})
        EXPECT_EQ(schedule_set_enabled(ledger(), kScheduleOwner, once.scheduleId, true, bad, later).error(),
                  CommandError("SCHEDULE_INVALID", "Next run time is invalid"));
    // No claim has been made in this test, so the refusal does not depend on a run having existed.
    EXPECT_EQ(schedule_set_enabled(ledger(), kScheduleOwner, once.scheduleId, true, std::nullopt, later).error(),
              CommandError("SCHEDULE_INVALID", "A completed one-time schedule needs a new run time"));

    auto disabled = schedule_set_enabled(ledger(), kScheduleOwner, once.scheduleId, false, std::nullopt, later).value();
    EXPECT_FALSE(disabled.enabled);
    auto again = schedule_set_enabled(ledger(), kScheduleOwner, once.scheduleId, true, later.plus_seconds(60), later).value();
    EXPECT_TRUE(again.enabled);
    EXPECT_EQ(again.nextRunAt, later.plus_seconds(60));
    EXPECT_EQ(schedule_get(ledger(), kScheduleOwner, once.scheduleId).value().value(), again);
    // A repeating schedule may be enabled with a past next run time.
    EXPECT_TRUE(schedule_set_enabled(ledger(), kScheduleOwner, repeating.scheduleId, true, std::nullopt, later));
}

// A period of zero cannot be stored by creation; one found in the ledger is never divided
// by: the claim switches the schedule off without a run, and it cannot be enabled again.
TEST_F(ScheduleStoreTest, AStoredPeriodOfZeroIsRefused) {
    Schedule broken = create("broken", kTen, 3600);
    Schedule fine = create("fine", kTen, 3600);
    broken.repeatSeconds = 0;
    // The row keeps its next_run_at column, so the claim still finds the schedule as due and has
    // to deal with the zero in its body.
    exec(fmt::format("UPDATE schedules SET body='{}' WHERE schedule_id='{}'", schedule_serialize(broken),
                     broken.scheduleId));
    auto claimed = claim(kTen.plus_seconds(kHour / 2));
    // The bad schedule does not fail the claim for the others; the healthy one still gets its run.
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].first.scheduleId, fine.scheduleId);
    EXPECT_FALSE(schedule_get(ledger(), kScheduleOwner, broken.scheduleId).value().value().enabled);
    // The stored run time equals the kTen passed as now, so the time is acceptable and the refusal
    // comes from the period.
    EXPECT_EQ(schedule_set_enabled(ledger(), kScheduleOwner, broken.scheduleId, true, std::nullopt, kTen).error().code,
              "SCHEDULE_INVALID");
}

// Enabling reads and writes inside the writer lock, so a claim that advanced the schedule
// meanwhile is not overwritten by the older body.
TEST_F(ScheduleStoreTest, EnablingDoesNotUndoAConcurrentClaim) {
    Schedule s = create("k", kTen, 3600);
    Ledger claimer = open();
    // Takes the write lock and keeps it, standing in for a claim that is halfway through. The
    // enabler can write only after the commit below.
    auto tx = ledger_begin_immediate(claimer).value();
    Schedule advanced = s;
    advanced.nextRunAt = kTen.plus_seconds(kHour);
    // The next run time is kept in a column and inside the body, so both are changed together as
    // one consistent advance.
    auto stmt = claimer.db.prepare("UPDATE schedules SET next_run_at=?1, body=?2 WHERE schedule_id=?3").value();
    stmt.bind(1, advanced.nextRunAt.seconds).bind(2, schedule_serialize(advanced)).bind(3, s.scheduleId);
    ASSERT_TRUE(stmt.run());

    std::optional<tellan::Result<Schedule>> result;
    // The enabler opens its own connection, so it meets the lock as a separate writer would. The
    // result is read only after join().
    std::thread enabler([&] {
        Ledger other = ledger_open(path_).value();
        result = schedule_set_enabled(other, kScheduleOwner, s.scheduleId, true, std::nullopt, kTen);
    });
    // Gives the enabler time to reach the lock. If it starts later than that, it simply reads the
    // committed row and the test still passes, so the pause affects only how much is exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(commit_or_rollback(tx));
    enabler.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().message : "");
    // Had the enabler read the schedule before waiting for the lock, it would write back 10:00
    // here instead of 11:00.
    EXPECT_EQ((*result)->nextRunAt, advanced.nextRunAt);
    EXPECT_EQ(schedule_get(ledger(), kScheduleOwner, s.scheduleId).value().value().nextRunAt, advanced.nextRunAt);
}

namespace {

// Claims due schedules on its own connection; the run ids it got.
std::vector<std::string> claim_all(const std::filesystem::path& path, UtcTime now) {
    // What is gathered are schedule ids, which the caller can compare directly with the ids it got
    // on creation.
    std::vector<std::string> ids;
    auto ledger = ledger_open(path);
    // An error is returned as an ordinary entry, so it crosses the pipe like an id and then shows
    // up in the failed comparison.
    if (!ledger) return {"error: " + ledger.error().message};
    auto claimed = schedule_claim_due(*ledger, kScheduleOwner, now);
    if (!claimed) return {"error: " + claimed.error().message};
    for (auto& [s, run] : *claimed) ids.push_back(s.scheduleId);
    return ids;
}

}  // namespace

// Two threads and two processes claim the same due schedules at once: every schedule gets
// exactly one run, and each run is leased by exactly one worker.
TEST_F(ScheduleStoreTest, ConcurrentClaimsFromThreadsAndProcesses) {
    std::set<std::string> scheduled;
    for (int i = 0; i < 8; ++i) scheduled.insert(create(fmt::format("k{}", i), kTen.plus_seconds(i), 3600).scheduleId);
    // Closed before the fork, as an open database connection must not be carried into a child
    // process.
    ledger_.reset();

    int pipes[2][2];
    std::vector<pid_t> children;
    for (auto& p : pipes) {
        ASSERT_EQ(::pipe(p), 0);
        // The children are forked before the threads start. The parent closes its write end within
        // the same pass, so the second child does not inherit the first pipe's writer and each
        // pipe reaches its end once its own child is gone.
        pid_t pid = ::fork();
        if (pid == 0) {
            // The child sends its ids one per line, at most 8 lines of 74 bytes, and leaves
            // through _exit so that the parent's destructors and test teardown do not run a second
            // time.
            std::string out;
            for (const auto& id : claim_all(path_, kTen.plus_seconds(60))) out += id + "\n";
            (void)!::write(p[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(p[1]);
        children.push_back(pid);
    }
    std::vector<std::string> from_threads[2];
    std::thread a([&] { from_threads[0] = claim_all(path_, kTen.plus_seconds(60)); });
    std::thread b([&] { from_threads[1] = claim_all(path_, kTen.plus_seconds(60)); });
    a.join();
    b.join();

    // A multiset keeps duplicates, so a schedule claimed by two workers would appear twice and
    // break the comparison.
    std::multiset<std::string> claimed;
    for (auto& ids : from_threads) claimed.insert(ids.begin(), ids.end());
    for (int i = 0; i < 2; ++i) {
        std::string text;
        char buf[4096];
        // Reads until the child has closed its end by exiting; only then is the child waited for.
        for (ssize_t n; (n = ::read(pipes[i][0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(pipes[i][0]);
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            claimed.insert(text.substr(at, nl - at));
        int status = 0;
        ::waitpid(children[i], &status, 0);
    }
    EXPECT_EQ(claimed, std::multiset<std::string>(scheduled.begin(), scheduled.end()));

    // Every worker tries to lease every run at the same moment; one wins each.
    ledger_.emplace(open());
    // The claimers took no leases, so all eight runs are still queued and free.
    auto runs = schedule_runs_list(ledger(), kScheduleOwner, std::nullopt, true).value();
    ASSERT_EQ(runs.size(), 8u);
    std::atomic<int> leases{0};
    std::vector<std::thread> workers;
    // Four workers try eight runs each, 32 attempts in all. The names must differ, because a
    // holder asking again would be given a renewal and counted twice. All ask at second 61, after
    // the claim time of 60, and a lease won then runs to 76, which shuts out the other three.
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            auto ledger = ledger_open(path_);
            if (!ledger) return;
            for (const auto& run : runs)
                if (auto got = schedule_run_claim(*ledger, run.runId, fmt::format("worker-{}", w), kTen.plus_seconds(61));
                    got && *got)
                    ++leases;
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(leases.load(), 8);
}

}  // namespace tellan::task_engine
