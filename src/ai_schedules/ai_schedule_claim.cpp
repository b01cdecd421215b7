// The claim in one BEGIN IMMEDIATE transaction.
#include "ai_schedules/ai_schedule_claim.hpp"

#include <sqlite3.h>

#include <cstdio>

#include "ai_channels/routes.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "app/managed_state.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::ai_schedules {
namespace {

using records::AiRun;
using records::AiSchedule;

// A claim sets at most this many unreadable or orphaned records aside; past them it commits
// what it did and claims nothing, and the next claim goes on from there.
constexpr int kSetAsideLimit = 16;

struct Row {
    std::int64_t rowid = 0;
    std::string id;
    std::string body;
};

// The first row of a query of (rowid, id, body), or none.
Result<std::optional<Row>> first_row(sqlite::Statement& stmt) {
    auto row = stmt.step();
    if (!row) return std::unexpected(storage_error());
    if (!*row) return std::optional<Row>();
    return std::optional<Row>(Row{stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2)});
}

// The run's row takes its new state; a write that changed no row is the store's failure.
Result<void> write_run(sqlite::Database& db, const AiRun& run) {
    if (auto written = ai_run_update_state(db, run); !written) return written;
    if (sqlite3_changes(db.handle()) != 1) return std::unexpected(storage_error());
    return {};
}

// A queued run whose schedule is gone or unreadable ends "failed" with that error.
Result<void> fail_orphaned_run(sqlite::Database& db, AiRun run, const CommandError& why, UtcTime now) {
    std::fprintf(stderr, "AI scheduled run %s failed: its schedule cannot be read\n", run.runId.c_str());
    run.state = "failed";
    run.error = error_value(why);
    run.finishedAt = now;
    return write_run(db, run);
}

// By the row the schedule was read from: a body naming another id moves that row on all the same.
Result<void> move_schedule_on(sqlite::Database& db, std::int64_t rowid, const AiSchedule& s) {
    auto stmt = db.prepare("UPDATE ai_schedules SET enabled=?1,next_at=?2,body=?3 WHERE rowid=?4");
    if (!stmt) return std::unexpected(storage_error());
    stmt->bind(1, s.enabled ? 1 : 0).bind(2, unix_seconds(s.nextRunAt)).bind(3, json::to_text(s)).bind(4, rowid);
    if (!stmt->run() || sqlite3_changes(db.handle()) != 1) return std::unexpected(storage_error());
    return {};
}

// Inserts the new run as "queued"; false when its slot already has a run.
Result<bool> insert_run(sqlite::Database& db, const AiRun& run) {
    auto stmt = db.prepare(
        "INSERT INTO ai_runs(id,schedule,owner,conversation,state,scheduled_at,body) VALUES "
        "(?1,?2,?3,?4,'queued',?5,?6) ON CONFLICT(schedule,scheduled_at) DO NOTHING");
    if (!stmt) return std::unexpected(storage_error());
    stmt->bind(1, run.runId)
        .bind(2, run.scheduleId)
        .bind(3, run.ownerId)
        .bind(4, run.conversationId)
        .bind(5, unix_seconds(run.scheduledAt))
        .bind(6, json::to_text(run));
    if (!stmt->run()) return std::unexpected(storage_error());
    return sqlite3_changes(db.handle()) == 1;
}

enum class Step { claimed, retry, nothing };

// One pass: a queued run or a due schedule. `retry` when a record was set aside and the
// claim looks again.
Result<Step> claim_once(sqlite::Database& db, const std::string& owner, const Clock& clock,
                        std::optional<ClaimedRun>& out) {
    auto queued =
        db.prepare("SELECT rowid,id,body FROM ai_runs WHERE owner=?1 AND state='queued' ORDER BY scheduled_at LIMIT 1");
    if (!queued) return std::unexpected(storage_error());
    queued->bind(1, owner);
    auto found = first_row(*queued);
    if (!found) return std::unexpected(found.error());
    queued = {};
    if (*found) {
        // A body naming another run or owner than its row is as unreadable: the row would take
        // none of its writes.
        auto run = json::from_text<AiRun>((*found)->body);
        if (!run || run->runId != (*found)->id || run->ownerId != owner) {
            std::fprintf(stderr, "AI scheduled run %s failed: its record cannot be read\n", (*found)->id.c_str());
            if (auto marked = ai_run_mark_unreadable(db, (*found)->rowid); !marked) return std::unexpected(marked.error());
            return Step::retry;
        }
        auto schedule = ai_schedule_load(db, run->scheduleId, owner);
        if (!schedule) {
            if (schedule.error() != record_invalid() && schedule.error().code != "AI_SCHEDULE_NOT_FOUND")
                return std::unexpected(schedule.error());
            if (auto failed = fail_orphaned_run(db, std::move(*run), schedule.error(), clock()); !failed)
                return std::unexpected(failed.error());
            return Step::retry;
        }
        out = ClaimedRun{std::move(*schedule), std::move(*run)};
        return Step::claimed;
    }

    const UtcTime now = clock();
    auto due = db.prepare(
        "SELECT s.rowid,s.id,s.body FROM ai_schedules s WHERE owner=?1 AND enabled=1 AND next_at<=?2 AND NOT EXISTS "
        "(SELECT 1 FROM ai_runs r WHERE r.schedule=s.id AND r.state IN ('queued','running','waiting_input')) "
        "ORDER BY next_at LIMIT 1");
    if (!due) return std::unexpected(storage_error());
    due->bind(1, owner).bind(2, unix_seconds(now));
    auto row = first_row(*due);
    if (!row) return std::unexpected(row.error());
    due = {};
    if (!*row) return Step::nothing;
    auto schedule = json::from_text<AiSchedule>((*row)->body);
    if (!schedule || schedule->scheduleId != (*row)->id) {
        std::fprintf(stderr, "AI schedule %s switched off: its record cannot be read\n", (*row)->id.c_str());
        if (auto off = ai_schedule_mark_unreadable(db, (*row)->rowid); !off) return std::unexpected(off.error());
        return Step::retry;
    }

    AiRun run;
    run.runId = random_uuid_v4();
    run.scheduleId = schedule->scheduleId;
    run.ownerId = owner;
    run.conversationId = schedule->conversationId;
    run.name = schedule->name;
    run.scheduledAt = schedule->nextRunAt;
    run.state = "queued";
    run.attempt = 0;
    run.modelRoute = schedule->modelRoute ? *schedule->modelRoute : ai_channels::hosted_route_snapshot(owner);

    if (schedule->repeatSeconds) schedule->nextRunAt = next_grid_time(schedule->nextRunAt, *schedule->repeatSeconds, clock());
    else schedule->enabled = false;
    if (auto moved = move_schedule_on(db, (*row)->rowid, *schedule); !moved) return std::unexpected(moved.error());
    auto inserted = insert_run(db, run);
    if (!inserted) return std::unexpected(inserted.error());
    // The slot already ran: the schedule has moved on, and nothing runs twice.
    if (!*inserted) return Step::retry;
    out = ClaimedRun{std::move(*schedule), std::move(run)};
    return Step::claimed;
}

}  // namespace

UtcTime next_grid_time(UtcTime next, std::uint32_t period, UtcTime now) {
    const std::int64_t elapsed = unix_seconds(now) - unix_seconds(next);
    const std::int64_t periods = elapsed / static_cast<std::int64_t>(period);
    return next.plus_seconds((periods + 1) * static_cast<std::int64_t>(period));
}

Result<std::optional<ClaimedRun>> ai_schedule_claim_due(const app::ManagedState& state, const std::string& owner) {
    auto db = ai_schedules_open(state);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(storage_error());
    const Clock& clock = engine_of(state).clock;
    std::optional<ClaimedRun> claimed;
    for (int set_aside = 0;; ++set_aside) {
        if (set_aside == kSetAsideLimit) break;
        auto step = claim_once(*db, owner, clock, claimed);
        if (!step) return std::unexpected(step.error());
        if (*step != Step::retry) break;
    }
    if (claimed) {
        claimed->run.state = "running";
        claimed->run.attempt += 1;
        claimed->run.startedAt = clock();
        if (auto written = write_run(*db, claimed->run); !written) return std::unexpected(written.error());
    }
    if (!tx->commit()) return std::unexpected(storage_error());
    return claimed;
}

}  // namespace tellan::ai_schedules
