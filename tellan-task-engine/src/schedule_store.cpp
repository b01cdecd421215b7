// The schedule store over the ledger tables `schedules` and `schedule_runs`.
#include "tellan/task_engine/schedule_store.hpp"

#include <algorithm>

#include "conversation_id.hpp"
#include "record_rows.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"

namespace tellan::task_engine {
namespace {

using rows::query_body;
using rows::write;

// Keeps schedules and the runs they produce as JSON bodies in the ledger, with a few columns
// beside each body for filtering and ordering. Creation stores an enabled schedule; claiming due
// schedules turns each into a queued run and moves the schedule on; a worker then leases a run and
// writes its progress back under that lease. Reads decode only the body, so a write that changes a
// value held in both places must set column and body together. Read-then-write steps on existing
// rows run inside an immediate transaction.
constexpr std::size_t kMaxScheduleKeyBytes = 200;
// Counted in characters on the name as sent, before trimming, while the key limit above counts
// bytes.
constexpr std::size_t kMaxScheduleNameChars = 120;
constexpr std::string_view kInvalidSchedule = "Invalid schedule name, time, interval or retry count";

// The owner is part of the match, so another owner's schedule reads as absent rather than as
// forbidden.
constexpr std::string_view kGetSchedule = "SELECT body FROM schedules WHERE schedule_id=?1 AND owner_id=?2";
constexpr std::string_view kListSchedules =
    "SELECT body FROM schedules WHERE owner_id=?1 AND conversation_id=?2 ORDER BY next_run_at,schedule_id LIMIT 100";
// OR IGNORE leaves an existing row untouched and reports no error, which is why creation reads the
// row back afterwards.
constexpr std::string_view kInsertSchedule =
    "INSERT OR IGNORE INTO schedules(schedule_id,owner_id,conversation_id,enabled,next_run_at,body) "
    "VALUES (?1,?2,?3,1,?4,?5)";
// ?1 to ?3 are bound by write_schedule in this order; the remaining parameters come from its
// caller.
constexpr std::string_view kSetEnabled =
    "UPDATE schedules SET enabled=?1,next_run_at=?2,body=?3 WHERE schedule_id=?4 AND owner_id=?5";
// A schedule with an unfinished run is not due, so a slow run holds back the next one instead of
// overlapping it. One call takes at most ten schedules, earliest first; the rest wait for a later
// call.
constexpr std::string_view kDueSchedules =
    "SELECT s.body FROM schedules s WHERE owner_id=?1 AND enabled=1 AND next_run_at<=?2 AND NOT EXISTS "
    "(SELECT 1 FROM schedule_runs r WHERE r.schedule_id=s.schedule_id AND r.state NOT IN "
    "('succeeded','failed','cancelled')) ORDER BY next_run_at LIMIT 10";
constexpr std::string_view kInsertRun =
    "INSERT INTO schedule_runs(run_id,schedule_id,scheduled_at,state,body) VALUES (?1,?2,?3,?4,?5)";
constexpr std::string_view kAdvanceSchedule =
    "UPDATE schedules SET enabled=?1,next_run_at=?2,body=?3 WHERE schedule_id=?4";
// The three final states are spelled out in several statements here and in is_terminal_run_state;
// a new final state has to be added to all of them.
constexpr std::string_view kActiveRun =
    "SELECT body FROM schedule_runs WHERE run_id=?1 AND state NOT IN ('succeeded','failed','cancelled')";
// The lease fields live only in the JSON body, so leasing leaves the state column alone.
constexpr std::string_view kLeaseRun = "UPDATE schedule_runs SET body=?1 WHERE run_id=?2";
// A NULL ?2 turns the conversation filter off, and a zero ?3 lets finished runs through.
constexpr std::string_view kListRuns =
    "SELECT r.body FROM schedule_runs r JOIN schedules s ON s.schedule_id=r.schedule_id WHERE s.owner_id=?1 AND "
    "(?2 IS NULL OR s.conversation_id=?2) AND (?3=0 OR r.state NOT IN ('succeeded','failed','cancelled')) "
    "ORDER BY r.scheduled_at DESC LIMIT 100";
// Pages by the last row seen rather than by offset, so runs that finish between calls do not shift
// later pages. With rows (100,b), (100,a), (90,z), the cursor (100,b) continues at (100,a): the
// run ID breaks ties on equal times.
constexpr std::string_view kUnfinishedPage =
    "SELECT r.body FROM schedule_runs r JOIN schedules s ON s.schedule_id=r.schedule_id WHERE s.owner_id=?1 AND "
    "r.state NOT IN ('succeeded','failed','cancelled') AND (?2 IS NULL OR r.scheduled_at<?2 OR "
    "(r.scheduled_at=?2 AND r.run_id<?3)) ORDER BY r.scheduled_at DESC,r.run_id DESC LIMIT ?4";
constexpr std::string_view kUnfinishedRun =
    "SELECT r.body FROM schedule_runs r JOIN schedules s ON s.schedule_id=r.schedule_id WHERE s.owner_id=?1 AND "
    "r.run_id=?2 AND r.state NOT IN ('succeeded','failed','cancelled')";
// IS rather than = lets a NULL ?4 match a body without a lease owner; = would never match NULL.
constexpr std::string_view kUpdateRunState =
    "UPDATE schedule_runs SET state=?1,body=?2 WHERE run_id=?3 AND state NOT IN ('succeeded','failed','cancelled') "
    "AND json_extract(body,'$.leaseOwner') IS ?4";

std::unexpected<CommandError> invalid_schedule() { return fail("SCHEDULE_INVALID", std::string(kInvalidSchedule)); }

// The same owner, conversation and key always give the same ID, so the primary key itself detects
// a repeated creation.
std::string schedule_id_for(std::string_view owner, std::string_view conversation_id, std::string_view key) {
    return "schedule-" + sha256_hex(std::string(owner) + ":" + std::string(conversation_id) + ":" + std::string(key));
}

// Both ends are included: a time equal to now passes.
bool within_lead(UtcTime t, UtcTime now) { return now <= t && t <= now.plus_seconds(kMaxScheduleLeadSeconds); }

// Binds enabled, next run time and body as ?1 to ?3, then `where` from ?4 on. The changed-row
// count is dropped, so callers must have read the row in the same transaction.
Result<void> write_schedule(Ledger& ledger, std::string_view sql, const Schedule& s, const auto&... where) {
    auto r = write(ledger, sql, std::int64_t{s.enabled ? 1 : 0}, s.nextRunAt.seconds, schedule_serialize(s), where...);
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

// Guards the state column: schedule_run_update_state refuses a name outside this list before it
// writes.
bool is_schedule_run_state(std::string_view state) {
    using namespace run_state;
    for (auto s : {queued, paused, failed, running, retrying, succeeded, cancelled, waiting_confirmation})
        if (s == state) return true;
    return false;
}

bool is_terminal_run_state(std::string_view state) {
    return state == run_state::succeeded || state == run_state::failed || state == run_state::cancelled;
}

// The statement takes the schedule ID as ?1 and the owner as ?2, the reverse of the parameter
// order here.
Result<std::optional<Schedule>> schedule_get(Ledger& ledger, std::string_view owner, std::string_view schedule_id) {
    return query_body<Schedule>(ledger, kGetSchedule, schedule_id, owner);
}

Result<std::vector<Schedule>> schedule_list(Ledger& ledger, std::string_view owner, std::string_view conversation_id) {
    return rows::query_bodies<Schedule>(ledger, kListSchedules, owner, conversation_id);
}

// Answers a repeated request from storage, otherwise validates, inserts and reads back. Since the
// lookup comes first, a retry sent after the start time has passed still gets its schedule instead
// of a lead-time error.
Result<Schedule> schedule_create(Ledger& ledger, std::string_view owner, NewSchedule request, UtcTime now) {
    if (owner.empty()) return invalid_schedule();
    const std::string& key = request.idempotencyKey;
    // An empty or overlong key skips the lookup and is rejected by the validation further down.
    const bool key_ok = !key.empty() && key.size() <= kMaxScheduleKeyBytes;
    const std::string id = schedule_id_for(owner, request.conversationId, key);
    // A repeated request answers the stored schedule before any other argument is looked at.
    if (key_ok) {
        auto existing = schedule_get(ledger, owner, id);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) {
            const Schedule& s = **existing;
            // Only the plan, period, retry count and first run time count as a conflict. A retry
            // with another name gets the stored schedule back unchanged.
            if (s.templatePlanId != request.templatePlanId || s.repeatSeconds != request.repeatSeconds ||
                s.maxRetries != request.maxRetries)
                return fail("IDEMPOTENCY_CONFLICT", "同一标识对应了不同的定时任务");
            // Compares the first run time, because claims move nextRunAt. A schedule created for
            // 1000 with period 3600 and claimed at 1000 now has nextRunAt 4600, yet a retry naming
            // 1000 must still match. Bodies without the field skip the check.
            if (s.initialNextRunAt && *s.initialNextRunAt != request.nextRunAt)
                return fail("IDEMPOTENCY_CONFLICT", "同一标识对应了不同的执行时间");
            return std::move(**existing);
        }
    }
    // This is a view into request.name, so the name must stay in place until s.name has been
    // copied from it.
    const std::string_view trimmed = text::trim(request.name);
    if (!valid_conversation_id(request.conversationId) || !key_ok || trimmed.empty() ||
        text::char_count(request.name) > kMaxScheduleNameChars || text::has_control_char(request.name))
        return invalid_schedule();
    if (request.repeatSeconds && (*request.repeatSeconds < kMinRepeatSeconds || *request.repeatSeconds > kMaxRepeatSeconds))
        return invalid_schedule();
    if (request.maxRetries > kMaxScheduleRetries || !within_lead(request.nextRunAt, now)) return invalid_schedule();

    Schedule s;
    s.scheduleId = id;
    s.ownerId = std::string(owner);
    s.conversationId = std::move(request.conversationId);
    s.name = std::string(trimmed);
    s.templatePlanId = std::move(request.templatePlanId);
    s.templateSpec = std::move(request.templateSpec);
    s.enabled = true;
    s.nextRunAt = request.nextRunAt;
    s.repeatSeconds = request.repeatSeconds;
    s.maxRetries = request.maxRetries;
    s.createdAt = now;
    s.initialNextRunAt = request.nextRunAt;
    // Two creations with the same key race on the primary key; both read back the one stored.
    auto inserted = write(ledger, kInsertSchedule, s.scheduleId, s.ownerId, s.conversationId, s.nextRunAt.seconds,
                          schedule_serialize(s));
    if (!inserted) return std::unexpected(inserted.error());
    auto stored = schedule_get(ledger, owner, id);
    if (!stored) return std::unexpected(stored.error());
    // Reached when the insert was ignored for a reason other than an existing row with this ID,
    // such as another constraint, or when the row is gone again.
    if (!*stored) return fail("STORAGE_ERROR", "Schedule save failed");
    return std::move(**stored);
}

Result<Schedule> schedule_set_enabled(Ledger& ledger, std::string_view owner, std::string_view schedule_id,
                                      bool enabled, std::optional<UtcTime> next_run_at, UtcTime now) {
    // The whole body is rewritten from what is read here, so the write lock must come first;
    // otherwise a claim in between could have its new nextRunAt overwritten.
    auto tx = ledger_begin_immediate(ledger);
    if (!tx) return std::unexpected(tx.error());
    auto found = schedule_get(ledger, owner, schedule_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail("SCHEDULE_NOT_FOUND", "Schedule was not found");
    Schedule s = std::move(**found);
    // A given time is checked and stored even when the schedule is being switched off.
    if (next_run_at) {
        if (!within_lead(*next_run_at, now)) return fail("SCHEDULE_INVALID", "Next run time is invalid");
        s.nextRunAt = *next_run_at;
    }
    // A claimed one-time schedule keeps its old nextRunAt, so enabling it again needs a new time.
    // A repeating schedule may be enabled with a past time: the next claim makes one run and jumps
    // ahead.
    if (enabled && !s.repeatSeconds && s.nextRunAt < now)
        return fail("SCHEDULE_INVALID", "A completed one-time schedule needs a new run time");
    // A stored period of zero has no next point on its grid; such a schedule stays off.
    if (enabled && s.repeatSeconds == 0u) return invalid_schedule();
    s.enabled = enabled;
    if (auto r = write_schedule(ledger, kSetEnabled, s, s.scheduleId, s.ownerId); !r) return std::unexpected(r.error());
    if (auto r = commit_or_rollback(*tx); !r) return std::unexpected(r.error());
    return s;
}

// Inserts the run and advances its schedule in one transaction, so neither is stored without the
// other. In each returned pair the schedule is already advanced, while run.scheduledAt holds the
// time that came due.
Result<std::vector<std::pair<Schedule, ScheduleRun>>> schedule_claim_due(Ledger& ledger, std::string_view owner,
                                                                         UtcTime now) {
    auto tx = ledger_begin_immediate(ledger);
    if (!tx) return std::unexpected(tx.error());
    auto due = rows::query_bodies<Schedule>(ledger, kDueSchedules, owner, now.seconds);
    if (!due) return std::unexpected(due.error());

    std::vector<std::pair<Schedule, ScheduleRun>> claimed;
    for (Schedule& s : *due) {
        // An empty repeatSeconds does not equal zero, so one-time schedules go on to get their
        // run.
        if (s.repeatSeconds == 0u) {
            // A period of zero cannot be advanced: switch the schedule off instead of running it.
            s.enabled = false;
            if (auto r = write_schedule(ledger, kAdvanceSchedule, s, s.scheduleId); !r)
                return std::unexpected(r.error());
            continue;
        }
        ScheduleRun run;
        run.runId = random_uuid_v4();
        run.scheduleId = s.scheduleId;
        run.scheduledAt = s.nextRunAt;
        run.state = std::string(run_state::queued);
        run.attempt = 0;
        // Both times equal now, and schedule_run_claim refuses only later ones, so the run can be
        // claimed at once.
        run.nextAttemptAt = now;
        run.leaseUntil = now;
        auto inserted = write(ledger, kInsertRun, run.runId, run.scheduleId, run.scheduledAt.seconds, run.state,
                              schedule_run_serialize(run));
        if (!inserted) return std::unexpected(inserted.error());

        if (s.repeatSeconds) {
            // The first point of the period grid strictly after now; missed periods give no runs.
            const std::int64_t period = *s.repeatSeconds;
            // Not negative, since the query picks only times up to now. With nextRunAt 1000,
            // period 300 and now 1750, elapsed is 750, 750/300 gives 2, and the next time is 1000
            // + 3*300 = 1900. At exactly 1600 the result is also 1900.
            const std::int64_t elapsed = now.seconds - s.nextRunAt.seconds;
            s.nextRunAt = s.nextRunAt.plus_seconds(period * (elapsed / period + 1));
        } else {
            s.enabled = false;
        }
        if (auto r = write_schedule(ledger, kAdvanceSchedule, s, s.scheduleId); !r) return std::unexpected(r.error());
        claimed.emplace_back(std::move(s), std::move(run));
    }
    // Callers receive runs only after the commit succeeds.
    if (auto r = commit_or_rollback(*tx); !r) return std::unexpected(r.error());
    return claimed;
}

// Leases a run to one worker, or renews that worker's lease. An empty result covers an unknown or
// finished run, one leased to someone else and one whose next attempt lies ahead; none of these is
// an error.
Result<std::optional<ScheduleRun>> schedule_run_claim(Ledger& ledger, std::string_view run_id,
                                                      std::string_view lease_owner, UtcTime now) {
    auto tx = ledger_begin_immediate(ledger);
    if (!tx) return std::unexpected(tx.error());
    auto found = query_body<ScheduleRun>(ledger, kActiveRun, run_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    ScheduleRun run = std::move(**found);
    // A lease until 500 keeps other workers out at 499 and lets them in at 500. The holder itself
    // may come back at any time before that.
    if (run.leaseOwner != lease_owner && run.leaseUntil > now) return std::nullopt;
    if (run.nextAttemptAt > now) return std::nullopt;
    run.leaseOwner = std::string(lease_owner);
    run.leaseUntil = now.plus_seconds(kScheduleLeaseSeconds);
    if (auto r = write(ledger, kLeaseRun, schedule_run_serialize(run), run.runId); !r) return std::unexpected(r.error());
    if (auto r = commit_or_rollback(*tx); !r) return std::unexpected(r.error());
    return std::optional(std::move(run));
}

Result<std::vector<ScheduleRun>> schedule_runs_list(Ledger& ledger, std::string_view owner,
                                                    std::optional<std::string_view> conversation_id, bool active_only) {
    const std::int64_t active = active_only ? 1 : 0;
    if (conversation_id) return rows::query_bodies<ScheduleRun>(ledger, kListRuns, owner, *conversation_id, active);
    return rows::query_bodies<ScheduleRun>(ledger, kListRuns, owner, std::nullopt, active);
}

// To continue, pass the scheduledAt and runId of the last run received; without a cursor the
// newest runs come first.
Result<std::vector<ScheduleRun>> schedule_runs_unfinished_page(Ledger& ledger, std::string_view owner,
                                                               const std::optional<ScheduleRunCursor>& after,
                                                               std::uint32_t limit) {
    // A limit of 0 becomes 1 and 500 becomes 100.
    const std::int64_t count = std::clamp<std::uint32_t>(limit, 1, 100);
    if (after)
        return rows::query_bodies<ScheduleRun>(ledger, kUnfinishedPage, owner, after->scheduledAt.seconds,
                                               after->runId, count);
    return rows::query_bodies<ScheduleRun>(ledger, kUnfinishedPage, owner, std::nullopt, std::nullopt, count);
}

Result<std::optional<ScheduleRun>> schedule_run_unfinished_get(Ledger& ledger, std::string_view owner,
                                                               std::string_view run_id) {
    return query_body<ScheduleRun>(ledger, kUnfinishedRun, owner, run_id);
}

// Saves the run only while the stored lease owner equals run.leaseOwner, so the caller must keep
// that field as claimed. Expiry is not checked: a late worker can still save until another one
// takes the lease.
Result<void> schedule_run_update_state(Ledger& ledger, const ScheduleRun& run) {
    if (!is_schedule_run_state(run.state)) return fail("SCHEDULE_INVALID", "Invalid run state");
    const std::string body = schedule_run_serialize(run);
    auto changed = run.leaseOwner ? write(ledger, kUpdateRunState, run.state, body, run.runId, *run.leaseOwner)
                                  : write(ledger, kUpdateRunState, run.state, body, run.runId, std::nullopt);
    if (!changed) return std::unexpected(changed.error());
    // No changed row can also mean that the run ID does not exist.
    if (*changed == 0)
        return fail("SCHEDULE_RUN_LOST", "Schedule run has finished or is leased by another worker");
    return {};
}

}  // namespace tellan::task_engine
