// Claiming due AI runs: order, the grid, one run per slot, records that do not read, and
// several processes claiming from one store.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "ai_schedules/tests/schedule_fixture.hpp"

namespace tellan::ai_schedules {
namespace {

using testing::at;
using testing::parsed;
using testing::ScheduleHarness;

TEST(AiClaim, MovesOnAlongTheGridPastNow) {
    struct Case {
        const char* label;
        const char* next;
        std::uint32_t period;
        const char* now;
        const char* moved;
    };
    // The moved time is the first grid point after now, with the fraction kept. From 05:30 in
    // steps of an hour, 08:30 is past and 09:30 is the first beyond 09:00. In the first row now is
    // .200 and the due time .700 of the same second: the schedule counts as due, so it moves a
    // full period to 09:01:00.700 and not to 09:00:00.700 again.
    const Case cases[] = {
        {"due by its whole second", "2026-03-01T09:00:00.700Z", 60, "2026-03-01T09:00:00.200Z", "2026-03-01T09:01:00.700Z"},
        {"claimed at its own second", "2026-03-01T09:00:00Z", 3600, "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z"},
        {"3.5 periods overdue", "2026-03-01T05:30:00Z", 3600, "2026-03-01T09:00:00Z", "2026-03-01T09:30:00Z"},
        {"many periods overdue", "2026-02-01T09:00:00.5Z", 60, "2026-03-01T09:00:30Z", "2026-03-01T09:01:00.5Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_grid_time(at(c.next), c.period, at(c.now)), at(c.moved)) << c.label;

    // A schedule far overdue makes one run of its old time, then nothing until the next slot.
    ScheduleHarness h;
    h.set_now(at("2026-03-01T05:29:00Z"));
    auto s = h.made("hourly", at("2026-03-01T05:30:00Z"), 3600u);
    h.set_now(at("2026-03-01T09:00:00Z"));
    auto claimed = h.claim().value();
    ASSERT_TRUE(claimed);
    // The run carries its old slot, not the time of the claim. The slots 06:30, 07:30 and 08:30
    // are passed over without runs.
    EXPECT_EQ(claimed->run.scheduledAt, at("2026-03-01T05:30:00Z"));
    EXPECT_EQ(claimed->run.state, "running");
    EXPECT_EQ(claimed->run.attempt, 1u);
    EXPECT_EQ(claimed->run.startedAt, h.now());
    EXPECT_EQ(claimed->schedule.nextRunAt, at("2026-03-01T09:30:00Z"));
    // What the claim hands out must equal what it stored, for the schedule as well as the run.
    EXPECT_EQ(h.schedule(s.scheduleId), claimed->schedule);
    EXPECT_EQ(h.run(claimed->run.runId), claimed->run);
    auto finished = claimed->run;
    // Ended first, so that the empty claim below can only come from the time and not from a run
    // still holding the schedule.
    finished.state = "succeeded";
    auto db = h.db();
    ASSERT_TRUE(ai_run_update_state(db, finished));
    EXPECT_FALSE(h.claim().value());
    h.set_now(at("2026-03-01T09:30:00Z"));
    EXPECT_EQ(h.claim().value()->run.scheduledAt, at("2026-03-01T09:30:00Z"));
    EXPECT_EQ(h.runs().size(), 2u);
}

TEST(AiClaim, QueuedRunsFirstThenTheEarliestDueScheduleWithoutAnActiveRun) {
    ScheduleHarness h;
    h.set_now(at("2026-03-01T08:00:00Z"));
    auto early = h.made("early", at("2026-03-01T08:10:00Z"), 3600u);
    auto late = h.made("late", at("2026-03-01T08:20:00Z"), std::nullopt);
    auto blocked = h.made("blocked", at("2026-03-01T08:05:00Z"), 60u);
    auto off = h.made("off", at("2026-03-01T08:01:00Z"), 60u);
    ASSERT_TRUE(ai_schedules_set_enabled(h.state(), off.scheduleId, false, std::nullopt));
    // The other owner's schedule is due at 08:00:30, before the others here, so a claim that
    // ignored the owner would take it ahead of "early".
    h.sign_in("user-2");
    h.bind(h.conversation);
    h.made("other owner", at("2026-03-01T08:00:30Z"), 60u);
    h.sign_in("user-1");
    // A retried run scheduled after every due time still comes first, with its first due time.
    auto retried = h.run_of(late, "queued", at("2026-03-01T12:00:00Z"));
    // A route unlike the one a fresh claim stores: the queued run has to keep "sponsored", while
    // the new run of "early" gets "hosted".
    retried.modelRoute = records::RouteSnapshot{"user-1", "sponsored", {}, {}, {}};
    h.put_run(retried);
    // Its slot is 07:05 and the schedule is due at 08:05, so the slot index is no obstacle. Only
    // the waiting run holds "blocked" back.
    h.put_run(h.run_of(blocked, "waiting_input", at("2026-03-01T07:05:00Z")));

    h.set_now(at("2026-03-01T09:00:00Z"));
    auto first = h.claim().value();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->run.runId, retried.runId);
    // A queued run is claimed under its own id and comes back as attempt 2, where a newly made run
    // has attempt 1.
    EXPECT_EQ(first->run.attempt, 2u);
    EXPECT_EQ(first->run.scheduledAt, at("2026-03-01T12:00:00Z"));
    EXPECT_EQ(first->run.modelRoute, retried.modelRoute);
    // Its run ends before the next claim, as the worker's would.
    auto ended = first->run;
    // The retried run belongs to "late". Left running, it would hold that schedule and the third
    // claim would find nothing.
    ended.state = "succeeded";
    auto db = h.db();
    ASSERT_TRUE(ai_run_update_state(db, ended));

    auto second = h.claim().value();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->run.scheduleId, early.scheduleId);
    EXPECT_EQ(json::to_text(*second->run.modelRoute), R"({"ownerId":"user-1","billingScope":"hosted"})");
    // The run of "early" is still running here: an active run holds its own schedule, not those of
    // others.
    auto third = h.claim().value();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->run.scheduleId, late.scheduleId);
    // A schedule without a period is switched off by its one claim and keeps its next time of
    // 08:20.
    EXPECT_FALSE(third->schedule.enabled);
    EXPECT_EQ(third->schedule.nextRunAt, late.nextRunAt);
    // "blocked" waits for input, "off" is disabled, the last one is another account's.
    EXPECT_FALSE(h.claim().value());
    // The retried run, the waiting one, and one each for "early" and "late".
    EXPECT_EQ(h.runs().size(), 4u);
}

// The slot index: a claim that finds its slot taken moves the schedule on and makes no run.
TEST(AiClaim, ASlotThatAlreadyRanIsNeverRunAgain) {
    ScheduleHarness h;
    auto s = h.made("s", h.now().plus_seconds(30), 600u);
    // Puts the schedule in the state the index guards against: its next time points to a slot that
    // already has a run, here a finished one.
    h.put_run(h.run_of(s, "succeeded", s.nextRunAt));
    h.set_now(s.nextRunAt.plus_seconds(1));
    EXPECT_FALSE(h.claim().value());
    EXPECT_EQ(h.runs().size(), 1u);
    // The schedule has to move on although no run was made, or each later claim would meet the
    // same taken slot.
    EXPECT_EQ(h.schedule(s.scheduleId).nextRunAt, s.nextRunAt.plus_seconds(600));
    h.set_now(s.nextRunAt.plus_seconds(600));
    EXPECT_EQ(h.claim().value()->run.scheduledAt, s.nextRunAt.plus_seconds(600));
}

TEST(AiClaim, RecordsThatDoNotReadAreSetAsideAndBlockNothing) {
    ScheduleHarness h;
    h.set_now(at("2026-03-01T08:00:00Z"));
    auto orphan_of = h.made("gone", at("2026-03-01T08:01:00Z"), 60u);
    auto broken = h.made("broken", at("2026-03-01T08:02:00Z"), 60u);
    auto fine = h.made("fine", at("2026-03-01T08:03:00Z"), 60u);
    // This run reads well but its schedule will not, so it cannot be executed and has to fail as
    // well.
    auto orphan = h.run_of(orphan_of, "queued", at("2026-03-01T07:00:00Z"));
    h.put_run(orphan);
    auto unreadable = h.run_of(fine, "queued", at("2026-03-01T07:30:00Z"));
    h.put_run(unreadable);
    // Valid JSON with a number where the id's text belongs. The columns are untouched, so both
    // rows stay enabled and come due at 08:01 and 08:02, ahead of "fine" at 08:03.
    h.exec("UPDATE ai_schedules SET body='{\"scheduleId\":1}' WHERE id IN ('" + orphan_of.scheduleId + "','" +
           broken.scheduleId + "')");
    h.exec("UPDATE ai_runs SET body='[' WHERE id='" + unreadable.runId + "'");

    h.set_now(at("2026-03-01T09:00:00Z"));
    // One claim gets past the two queued runs and the broken schedules and still returns the run
    // of "fine".
    auto claimed = h.claim().value();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->run.scheduleId, fine.scheduleId);
    auto failed = h.run(orphan.runId);
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(json::to_text(*failed.error), R"({"code":"AI_SCHEDULE_STORAGE","message":"任务记录无效"})");
    EXPECT_EQ(failed.finishedAt, h.now());
    auto db = h.db();
    // Read from the column, since the body was '[' and has been rebuilt from a few columns only.
    auto states = db.prepare("SELECT state FROM ai_runs WHERE id=?1").value();
    states.bind(1, unreadable.runId);
    ASSERT_TRUE(states.step().value());
    EXPECT_EQ(states.column_text(0), "failed");
    auto off = db.prepare("SELECT enabled FROM ai_schedules WHERE id=?1").value();
    off.bind(1, broken.scheduleId);
    ASSERT_TRUE(off.step().value());
    EXPECT_EQ(off.column_int64(0), 0);
}

// The claim, on a thread of its own: a claim that never ends fails the test at its limit
// instead of holding it.
std::optional<Result<std::optional<ClaimedRun>>> claim_within(ScheduleHarness& h, std::chrono::seconds limit) {
    // Shared with the detached thread, which may still set the value after this function has given
    // up. A future from std::async would not do, as its destructor waits for the task.
    auto answer = std::make_shared<std::promise<Result<std::optional<ClaimedRun>>>>();
    auto future = answer->get_future();
    std::thread([&h, answer] { answer->set_value(h.claim()); }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Rows no record describes: ids that are NULL, a body naming another run. Each is set aside
// by its own row, and what is stored says so: the list shows them switched off or failed.
TEST(AiClaim, DamagedRowsAreSetAsideByTheirRowsAndTheirBodiesSayWhy) {
    ScheduleHarness h;
    h.set_now(at("2026-03-01T08:00:00Z"));
    auto fine = h.made("fine", at("2026-03-01T08:03:00Z"), 60u);
    auto elsewhere = h.run_of(fine, "queued", at("2026-03-01T07:10:00Z"));
    h.put_run(elsewhere);
    // The column now differs from the runId in the body. An update that went by the body's id
    // would change no row, and the claim would find this one again.
    h.exec("UPDATE ai_runs SET id='run-of-another-name' WHERE id='" + elsewhere.runId + "'");
    // SQLite lets a TEXT primary key be NULL, and no comparison with = finds such a row; only its
    // rowid reaches it.
    h.exec("INSERT INTO ai_runs VALUES(NULL,'" + fine.scheduleId + "','user-1','" + h.conversation +
           "','queued',1,'[')");
    // Due times of 1 and 2 seconds after 1970 put the two damaged schedules ahead of "fine", so
    // the claim has to deal with them first.
    h.exec("INSERT INTO ai_schedules VALUES(NULL,'user-1','" + h.conversation +
           "',1,1,'{\"scheduleId\":1,\"enabled\":true}')");
    h.exec("INSERT INTO ai_schedules VALUES('ai-text','user-1','" + h.conversation + "',1,2,'not json')");

    h.set_now(at("2026-03-01T09:00:00Z"));
    auto claimed = claim_within(h, std::chrono::seconds(20));
    ASSERT_TRUE(claimed) << "the claim did not end";
    ASSERT_TRUE(*claimed) << claimed->error().message;
    ASSERT_TRUE(**claimed);
    EXPECT_EQ((**claimed)->schedule.scheduleId, fine.scheduleId);

    const json::Value listed = ai_schedules_list(h.state(), h.conversation).value();
    const std::string why = R"({"code":"AI_SCHEDULE_STORAGE","message":"任务记录无效"})";
    std::map<std::string, std::string> schedules;
    // Keyed by the id's JSON text: a NULL id is listed under null without quotes, a text id with
    // its quotes. A schedule without an error shows null after its switch.
    for (const auto& s : listed["schedules"].as_array())
        schedules[json::to_text(s["scheduleId"])] = json::to_text(s["enabled"]) + " " + json::to_text(s.find("error") ? s["error"] : json::Value());
    EXPECT_EQ(schedules["null"], "false " + why);
    EXPECT_EQ(schedules["\"ai-text\""], "false " + why);
    EXPECT_EQ(schedules["\"" + fine.scheduleId + "\""], "true null");
    std::map<std::string, std::string> runs;
    for (const auto& r : listed["runs"].as_array())
        runs[json::to_text(r["runId"])] = json::to_text(r["state"]) + " " + json::to_text(r.find("error") ? r["error"] : json::Value());
    EXPECT_EQ(runs["null"], "\"failed\" " + why);
    EXPECT_EQ(runs["\"run-of-another-name\""], "\"failed\" " + why);
    auto db = h.db();
    auto states = db.prepare("SELECT count(*) FROM ai_runs WHERE state='failed'").value();
    ASSERT_TRUE(states.step().value());
    EXPECT_EQ(states.column_int64(0), 2);
}

// A claim sets a bounded number of records aside and commits them; the next claims go on.
TEST(AiClaim, ManyUnreadableRecordsAreSetAsideOverSeveralClaims) {
    ScheduleHarness h;
    h.set_now(at("2026-03-01T08:00:00Z"));
    auto fine = h.made("fine", at("2026-03-01T08:03:00Z"), 60u);
    for (int i = 0; i < 40; ++i) {
        // Each run gets a second of its own, 07:00:00 to 07:00:39, as the slot index allows one
        // run for a schedule and second.
        auto broken = h.run_of(fine, "queued", at("2026-03-01T07:00:00Z").plus_seconds(i));
        h.put_run(broken);
        h.exec("UPDATE ai_runs SET body='{' WHERE id='" + broken.runId + "'");
    }
    h.set_now(at("2026-03-01T09:00:00Z"));
    int empty_claims = 0;
    std::optional<ClaimedRun> claimed;
    // Five claims must be enough to clear 40 records and reach the due schedule.
    for (int i = 0; i < 5 && !claimed; ++i) {
        auto answer = claim_within(h, std::chrono::seconds(20));
        ASSERT_TRUE(answer && *answer);
        if (**answer) claimed = std::move(***answer);
        else ++empty_claims;
    }
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->schedule.scheduleId, fine.scheduleId);
    // Two empty claims show that the work is spread out: a claim without a bound would clear the
    // 40 and return "fine" at its first call.
    EXPECT_GE(empty_claims, 2);
    auto db = h.db();
    auto failed = db.prepare("SELECT count(*) FROM ai_runs WHERE state='failed'").value();
    ASSERT_TRUE(failed.step().value());
    EXPECT_EQ(failed.column_int64(0), 40);
}

// An interrupted run waits for its retry without holding the schedule's later slots.
TEST(AiClaim, AnInterruptedRunDoesNotHoldItsRepeatingSchedule) {
    ScheduleHarness h;
    h.set_now(at("2026-03-01T08:00:00Z"));
    // Two schedules alike in due time and period, told apart only by the state of their earlier
    // run. Those runs sit in the 07:10 slot, so the index does not touch the 08:10 one.
    auto hourly = h.made("hourly", at("2026-03-01T08:10:00Z"), 3600u);
    auto waiting = h.made("waiting", at("2026-03-01T08:10:00Z"), 3600u);
    auto interrupted = h.run_of(hourly, "interrupted", at("2026-03-01T07:10:00Z"));
    h.put_run(interrupted);
    h.put_run(h.run_of(waiting, "waiting_input", at("2026-03-01T07:10:00Z")));
    h.set_now(at("2026-03-01T08:10:01Z"));
    auto claimed = h.claim().value();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->run.scheduleId, hourly.scheduleId);
    EXPECT_EQ(claimed->run.scheduledAt, at("2026-03-01T08:10:00Z"));
    // Making the new run leaves the old one as it was, still there to be retried.
    EXPECT_EQ(h.run(interrupted.runId).state, "interrupted");
    // A run that waits for the user's input still holds its schedule.
    EXPECT_FALSE(h.claim().value());
}

// Several processes claim from one store at once: each slot makes one run.
TEST(AiClaim, ProcessesClaimingOneStoreMakeOneRunPerSlot) {
    ScheduleHarness h;
    h.set_now(at("2026-03-01T08:00:00Z"));
    std::set<std::string> ids;
    // Odd numbers repeat every 600 seconds, even ones run once, with due times from 08:00:10 to
    // 08:00:39.
    for (int i = 0; i < 30; ++i)
        ids.insert(h.made("s" + std::to_string(i), at("2026-03-01T08:00:10Z").plus_seconds(i),
                          i % 2 ? std::optional<std::uint32_t>(600) : std::nullopt)
                       .scheduleId);
    // The clock stays here for the children. A repeating schedule due at 08:00:11 moves to
    // 09:00:11, past now, so one run for each schedule is the right total for both kinds.
    h.set_now(at("2026-03-01T09:00:00Z"));
    constexpr int kProcesses = 4;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child has its own copy of the memory, gate included, so only the store stands
        // between the claims of different processes.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child claims until nothing is due, finishing each run; its gate is its own.
            int code = 0;
            int busy = 0;
            for (;;) {
                auto claimed = [&] {
                    std::lock_guard hold(gate());
                    return ai_schedule_claim_due(h.state(), "user-1");
                }();
                if (!claimed) {
                    // The general storage message can mean that the store was busy, so the child
                    // tries again, up to 50 times over its whole life. A different message, or one
                    // failure more, ends it with code 3.
                    if (claimed.error().message != kStorageMessage || ++busy > 50) {
                        code = 3;
                        break;
                    }
                    continue;
                }
                // Nothing is due any more, which is the normal end of a child.
                if (!*claimed) break;
                auto db = ai_schedules_open(h.state());
                auto run = (*claimed)->run;
                run.state = "succeeded";
                if (!db || !ai_run_update_state(*db, run)) code = 4;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    // The store is read only after the children have ended, so no claim is still under way.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal fails here as well as one that exits with 3 or 4.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::map<std::string, int> per_schedule;
    for (const auto& run : h.runs()) {
        ++per_schedule[run.scheduleId];
        EXPECT_EQ(run.state, "succeeded");
    }
    // The count of schedules catches a slot that was lost, the loop below one that ran twice.
    EXPECT_EQ(per_schedule.size(), ids.size());
    for (const auto& [id, count] : per_schedule) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace tellan::ai_schedules
