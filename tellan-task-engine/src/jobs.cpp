// Jobs and their events in the ledger tables `jobs` and `job_events`.
#include "tellan/task_engine/jobs.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "record_rows.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"
#include "tellan/task_engine/approvals.hpp"
#include "tellan/task_engine/imagery_planning.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::task_engine {
namespace {

// Creates jobs, moves them between states and records their events. The version of a job and the
// seq of its newest event are one number: creation writes 1 for both, and append_event raises both
// together, so the event list is a gapless history. Writers take an immediate transaction before
// they read the job, then update it only if its version is unchanged. Pause, cancel, resume and
// retry go through ledger_transition_job, while progress, stage and diagnostic events go through
// record_event and leave the state alone.
constexpr std::string_view kPlanHidden = "SELECT EXISTS(SELECT 1 FROM plan_visibility WHERE plan_id=?1)";
constexpr std::string_view kJobByKey = "SELECT job_id FROM jobs WHERE idempotency_key=?1";
constexpr std::string_view kFirstJobOfPlan = "SELECT job_id FROM jobs WHERE plan_id=?1 ORDER BY created_at LIMIT 1";
constexpr std::string_view kInsertJob =
    "INSERT INTO jobs(job_id, plan_id, approval_id, plan_hash, idempotency_key, state, version, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kInsertEvent = "INSERT INTO job_events(job_id, seq, body) VALUES (?1, ?2, ?3)";
constexpr std::string_view kInsertRunEvent = "INSERT INTO job_events(job_id,seq,body) VALUES (?1,?2,?3)";
constexpr std::string_view kInsertStageEvent = "INSERT INTO job_events(job_id,seq,body) VALUES(?1,?2,?3)";
constexpr std::string_view kSelectJob =
    "SELECT plan_id, approval_id, plan_hash, idempotency_key, state, version, created_at FROM jobs WHERE job_id=?1";
// The version in the WHERE clause makes this a compare-and-set: if the job has moved on, no row
// changes and append_event reports a conflict.
constexpr std::string_view kUpdateState = "UPDATE jobs SET state=?1, version=?2 WHERE job_id=?3 AND version=?4";
constexpr std::string_view kUpdateVersion = "UPDATE jobs SET version=?1 WHERE job_id=?2 AND version=?3";
// The json_type test passes over events whose diagnostic is absent or null, so the newest real
// diagnostic is found even when later events have none.
constexpr std::string_view kLastDiagnostic =
    "SELECT json_extract(body,'$.diagnostic') FROM job_events WHERE job_id=?1 AND "
    "json_type(body,'$.diagnostic')='object' ORDER BY seq DESC LIMIT 1";
// The event that moved the job into its current "failed" state: the first failed event
// after the newest event in another state. Later events of a failed job are diagnostics.
constexpr std::string_view kFailureEvent =
    "SELECT body FROM job_events WHERE job_id=?1 AND seq>COALESCE((SELECT MAX(seq) FROM job_events "
    "WHERE job_id=?1 AND json_extract(body,'$.state')<>'failed'),0) ORDER BY seq LIMIT 1";
// MAX without GROUP BY yields one row even for a job without events, and its value is then NULL.
constexpr std::string_view kMostCompleted =
    "SELECT MAX(json_extract(body,'$.completedTiles')) FROM job_events WHERE job_id=?1";
constexpr std::string_view kEventsAfter = "SELECT body FROM job_events WHERE job_id=?1 AND seq>?2 ORDER BY seq LIMIT ?3";
// The inner join leaves out plans that have no owner row. The rowid puts the later insert first
// when two jobs share a created_at.
constexpr std::string_view kRecentJobs =
    "SELECT j.job_id FROM jobs j JOIN imagery_plan_owners o ON o.plan_id=j.plan_id WHERE o.owner_id=?1 "
    "ORDER BY j.created_at DESC, j.rowid DESC LIMIT ?2";

// ledger_retry_failed_job accepts these codes only; a job that failed with another code, or with
// none, cannot be queued again.
constexpr std::array<std::string_view, 5> kRetryableCodes = {"TIMEOUT", "SOURCE_NETWORK", "SOURCE_TEMPORARY",
                                                              "DISK_INSUFFICIENT", "SOURCE_RATE_LIMITED"};

std::unexpected<CommandError> job_not_found() { return fail("JOB_NOT_FOUND", "Job was not found"); }

// The fields follow the column order of kSelectJob. State and time are still text here and are
// parsed by job_from_row.
struct JobRow {
    std::string planId, approvalId, planHash, idempotencyKey, state;
    std::int64_t version;
    std::string createdAt;
};

// A state name or timestamp that does not parse becomes STORAGE_ERROR, so a damaged row never
// reaches callers as a job.
Result<Job> job_from_row(std::string_view job_id, JobRow row) {
    auto state = json::from_value<JobState>(json::Value(row.state));
    if (!state) return std::unexpected(storage_error_from_json(state.error()));
    auto created = parse_rfc3339(row.createdAt);
    if (!created) return std::unexpected(storage_error_from_json(created.error()));
    return Job{std::string(job_id),        std::move(row.planId),         std::move(row.approvalId),
               std::move(row.planHash),    std::move(row.idempotencyKey), *state,
               row.version,                *created};
}

// The job of an id read inside the caller's transaction; it is known to exist.
Result<Job> existing_job(Ledger& ledger, const std::string& job_id) {
    auto job = ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    // The id came out of the ledger itself, so its absence is a storage error and not the caller's
    // JOB_NOT_FOUND.
    if (!*job) return fail("STORAGE_ERROR", "Listed job disappeared");
    return std::move(**job);
}

// Gives the first column of the first row, or an empty optional when the query has no row.
Result<std::optional<std::string>> first_text(Ledger& ledger, std::string_view sql, std::string_view arg) {
    return ledger_query_one(ledger, sql, [](sqlite::Statement& s) { return s.column_text(0); }, arg);
}

// Raises the version and writes the event at the new seq, under the caller's write lock.
Result<void> append_event(Ledger& ledger, const Job& job, JobEvent event, std::string_view update_sql,
                          std::string_view insert_sql, std::optional<JobState> new_state) {
    // A job at version 4 moves to version 5 and gets the event with seq 5.
    const std::int64_t v = job.version + 1;
    // The statement must fit new_state: kUpdateState binds four values, with the state first, and
    // kUpdateVersion binds three. Passing the wrong pair would shift the bound values.
    Result<int> changed = new_state ? rows::write(ledger, update_sql, json::name_of(*new_state), v, job.jobId, job.version)
                                    : rows::write(ledger, update_sql, v, job.jobId, job.version);
    if (!changed) return std::unexpected(changed.error());
    // Zero rows means the version no longer matches. Returning here keeps an event from being
    // written for a change that did not happen.
    if (*changed != 1) return fail("JOB_STATE_CONFLICT", "Job state changed; reload it");
    // Callers leave jobId and seq unset, since the seq is known only once the new version is.
    event.jobId = job.jobId;
    event.seq = static_cast<std::uint64_t>(v);
    if (auto r = rows::write(ledger, insert_sql, job.jobId, v, json::to_text(event)); !r) return std::unexpected(r.error());
    return {};
}

// The acquisition diagnostic carried into a state change, amended for a failure.
Result<std::optional<json::Value>> carried_diagnostic(Ledger& ledger, std::string_view job_id, JobState from,
                                                      JobState to, std::optional<std::string_view> code) {
    // The queued event carries no diagnostic of its own. Older events keep theirs, so
    // ledger_last_diagnostic can still find one after a resume or retry.
    if (to == JobState::queued) return std::nullopt;
    auto text = ledger_last_diagnostic(ledger, job_id);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::nullopt;
    auto value = json::parse(**text);
    // A diagnostic that does not parse is dropped, so it cannot block the state change.
    if (!value) return std::nullopt;
    // Other moves copy the last diagnostic unchanged. Only a failure with a code rewrites it, so
    // that it agrees with the errorCode of the new event.
    if (to == JobState::failed && code && value->is_object()) {
        json::Object& o = value->as_object();
        o.insert_or_assign("error_code", json::Value(*code));
        // A network cause left over from an earlier diagnostic would contradict any other error
        // code.
        if (*code != "SOURCE_NETWORK") o.erase("network_cause");
        // The copied source and HTTP status describe an earlier step, so a failure during
        // verification blanks them and names its own phase.
        if (from == JobState::verifying) {
            o.insert_or_assign("phase", json::Value("verify"));
            o.insert_or_assign("failed_source", json::Value());
            o.insert_or_assign("error_http_status", json::Value());
        }
    }
    return std::optional(std::move(*value));
}

// A job that is not running, moved by the user from one of `allowed` to `to`.
Result<Job> user_transition(Ledger& ledger, std::string_view job_id, std::initializer_list<JobState> allowed,
                            JobState to, std::string_view refusal, UtcTime now) {
    auto job = ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return job_not_found();
    // This read is made without the write lock. The state seen here is passed on as `from`, and
    // ledger_transition_job compares it again under the lock. If a queued job starts downloading
    // in between, a pause is refused with a conflict although both states are allowed, and the
    // caller has to try again.
    if (std::ranges::find(allowed, (*job)->state) == allowed.end())
        return fail("JOB_STATE_CONFLICT", std::string(refusal));
    return ledger_transition_job(ledger, job_id, (*job)->state, to, std::nullopt, now);
}

// Progress, stage and diagnostic events: one version step without a change of state.
template <class Check>
Result<void> record_event(Ledger& ledger, std::string_view job_id, std::string_view missing, Check&& check,
                          JobEvent event, std::string_view insert_sql) {
    // The lock comes before the read, so the version that append_event compares is the one read
    // here and no other writer can change it in between.
    auto guard = ledger_begin_immediate(ledger);
    if (!guard) return std::unexpected(guard.error());
    auto job = ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return fail("JOB_NOT_FOUND", std::string(missing));
    // The check sees the job as read under the lock, so its verdict still holds when the event is
    // written.
    if (auto r = check(**job); !r) return r;
    // The event repeats the current state. kFailureEvent relies on this: a diagnostic added to a
    // failed job is stored as "failed" and does not look like a change of state.
    event.state = (*job)->state;
    if (auto r = append_event(ledger, **job, std::move(event), kUpdateVersion, insert_sql, std::nullopt); !r) return r;
    return commit_or_rollback(*guard);
}

}  // namespace

// An unknown id gives an empty optional, while an error means that the read or the parsing failed.
Result<std::optional<Job>> ledger_job_get(Ledger& ledger, std::string_view job_id) {
    auto row = ledger_query_one(
        ledger, kSelectJob,
        [](sqlite::Statement& s) {
            return JobRow{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                          s.column_text(4), s.column_int64(5), s.column_text(6)};
        },
        job_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto job = job_from_row(job_id, std::move(**row));
    if (!job) return std::unexpected(job.error());
    return std::optional(std::move(*job));
}

// All checks and both inserts run under one write lock, so two concurrent starts cannot both
// create a job. The order matters: a discarded plan is refused first, then a repeated request gets
// its existing job, and only a new job has to pass the expiry, source and approval checks.
Result<Job> ledger_create_job(Ledger& ledger, std::string_view plan_id, std::string_view plan_hash,
                              std::string_view approval_id, std::string_view idempotency_key,
                              const RegisteredSource& source, UtcTime now) {
    // The limit counts bytes, so text with multibyte characters reaches it sooner. A key made only
    // of blanks is refused, but an accepted key is stored untrimmed.
    if (idempotency_key.size() > kMaxIdempotencyKeyBytes || text::trim(idempotency_key).empty())
        return fail("INVALID_SPEC", "Idempotency key must contain 1 to 128 characters");
    auto guard = ledger_begin_immediate(ledger);
    if (!guard) return std::unexpected(guard.error());

    auto hidden = rows::exists(ledger, kPlanHidden, plan_id);
    if (!hidden) return std::unexpected(hidden.error());
    if (*hidden) return fail("PLAN_DISCARDED", "此任务已丢弃或清理，请先恢复");

    auto by_key = first_text(ledger, kJobByKey, idempotency_key);
    if (!by_key) return std::unexpected(by_key.error());
    if (*by_key) {
        auto job = existing_job(ledger, **by_key);
        if (!job) return job;
        // A repeated request gets the job in whatever state it is now, even when the plan has
        // expired since.
        if (job->planId == plan_id && job->planHash == plan_hash) return job;
        return fail("JOB_STATE_CONFLICT", "Idempotency key belongs to another request");
    }
    // A plan has one job through this path: a second key with the same plan hash returns the first
    // job, and the new key is not stored.
    auto by_plan = first_text(ledger, kFirstJobOfPlan, plan_id);
    if (!by_plan) return std::unexpected(by_plan.error());
    if (*by_plan) {
        auto job = existing_job(ledger, **by_plan);
        if (!job) return job;
        if (job->planHash == plan_hash) return job;
        return fail("PLAN_STALE", "Plan hash does not match the existing job");
    }

    auto body = ledger_plan_body(ledger, plan_id);
    if (!body) return std::unexpected(body.error());
    if (!*body) return fail("PLAN_NOT_FOUND", "Plan was not found");
    auto plan = rows::read_body<Plan>(**body);
    if (!plan) return std::unexpected(plan.error());
    // The expiry instant itself is too late: with expiresAt at 12:00:00, a start at 12:00:00 is
    // refused.
    if (plan->planHash != plan_hash || !(now < plan->expiresAt))
        return fail("PLAN_STALE", "The plan changed or expired; review it again");
    // Plans the stored spec again with the source as it is now. Only the hash of the result is
    // used; a difference means the approved plan no longer describes what would run.
    auto again = plan_task_spec(task_spec_clone(plan->spec), source.descriptor, now);
    if (!again) return std::unexpected(again.error());
    if (again->planHash != plan_hash) return fail("PLAN_STALE", "Source settings changed; review a new plan");
    auto approved = ledger_approval_plan(ledger, approval_id);
    if (!approved) return std::unexpected(approved.error());
    // The approval must name both this plan and this hash, so one given for other contents of the
    // plan does not count.
    if (!*approved || (*approved)->planId != plan_id || (*approved)->planHash != plan_hash)
        return fail("APPROVAL_REQUIRED", "This exact plan needs local user approval");

    // Version 1 pairs with the event of seq 1 written below; the first append_event then writes 2.
    Job job{random_uuid_v4(), std::string(plan_id), std::string(approval_id), std::string(plan_hash),
            std::string(idempotency_key), JobState::queued, 1, now};
    auto insert = rows::bound(ledger, kInsertJob, job.jobId, job.planId, job.approvalId, job.planHash,
                              job.idempotencyKey, json::name_of(JobState::queued), std::int64_t{1},
                              format_rfc3339(now, UtcOffset::plus_zero));
    if (!insert) return std::unexpected(insert.error());
    if (auto r = insert->run(); !r) {
        // The low byte is the primary SQLite result code, and extended codes add detail above it.
        // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, which is SQLITE_CONSTRAINT. The
        // UNIQUE rule on approval_id is what ties an approval to a single job.
        if ((r.error().code & 0xff) == SQLITE_CONSTRAINT)
            return fail("JOB_STATE_CONFLICT", "Approval has already started a job");
        return std::unexpected(storage_error_from_sqlite(r.error()));
    }
    const JobEvent first{.jobId = job.jobId, .seq = 1, .occurredAt = now, .state = JobState::queued};
    if (auto r = rows::write(ledger, kInsertEvent, job.jobId, std::int64_t{1}, json::to_text(first)); !r)
        return std::unexpected(r.error());
    // The job and its first event are committed together, so no reader sees a job without history.
    if (auto r = commit_or_rollback(*guard); !r) return std::unexpected(r.error());
    return job;
}

// Moves the job only if it is still in `from`, which the caller must have read or known
// beforehand. It does not judge whether the pair of states makes sense; the callers choose the
// allowed moves.
Result<Job> ledger_transition_job(Ledger& ledger, std::string_view job_id, JobState from, JobState to,
                                  std::optional<std::string_view> error_code, UtcTime now,
                                  std::optional<FailureDiagnostic> failure) {
    {
        auto guard = ledger_begin_immediate(ledger);
        if (!guard) return std::unexpected(guard.error());
        auto job = ledger_job_get(ledger, job_id);
        if (!job) return std::unexpected(job.error());
        if (!*job) return job_not_found();
        if ((*job)->state != from) return fail("JOB_STATE_CONFLICT", "Job state changed; reload it");
        // Read before the new event is appended, so it comes from the history up to this point.
        auto diagnostic = carried_diagnostic(ledger, job_id, from, to, error_code);
        if (!diagnostic) return std::unexpected(diagnostic.error());
        JobEvent event{.occurredAt = now, .state = to};
        if (error_code) event.errorCode = std::string(*error_code);
        event.failureDiagnostic = std::move(failure);
        event.diagnostic = std::move(*diagnostic);
        if (auto r = append_event(ledger, **job, std::move(event), kUpdateState, kInsertEvent, to); !r)
            return std::unexpected(r.error());
        if (auto r = commit_or_rollback(*guard); !r) return std::unexpected(r.error());
    }
    // The transaction is over by now, so the returned job may already show a later change by
    // another writer.
    auto job = ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return fail("STORAGE_ERROR", "Job disappeared after state update");
    return std::move(**job);
}

// A job in the verifying state is refused here and in ledger_cancel_job.
Result<Job> ledger_pause_job(Ledger& ledger, std::string_view job_id, UtcTime now) {
    return user_transition(ledger, job_id, {JobState::queued, JobState::downloading, JobState::processing},
                           JobState::paused, "Job cannot be paused in this state", now);
}

// Unlike a pause, this also accepts a job that is already paused.
Result<Job> ledger_cancel_job(Ledger& ledger, std::string_view job_id, UtcTime now) {
    return user_transition(ledger, job_id,
                           {JobState::queued, JobState::downloading, JobState::paused, JobState::processing},
                           JobState::cancelled, "Job cannot be cancelled in this state", now);
}

// Needs no read of its own: ledger_transition_job reports a missing job, and a conflict for one
// that is not paused.
Result<Job> ledger_resume_paused_job(Ledger& ledger, std::string_view job_id, UtcTime now) {
    return ledger_transition_job(ledger, job_id, JobState::paused, JobState::queued, std::nullopt, now);
}

Result<Job> ledger_retry_failed_job(Ledger& ledger, std::string_view job_id, UtcTime now) {
    auto job = ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return job_not_found();
    if ((*job)->state != JobState::failed) return fail("JOB_STATE_CONFLICT", "Only a failed job can be retried");
    // Takes the event that caused the failure, not the newest one, because later diagnostic events
    // carry no error code. With seq 1 queued, 2 downloading, 3 failed and 4 a diagnostic, the
    // newest event in another state is 2, so seq 3 is read.
    auto failure = rows::query_body<JobEvent>(ledger, kFailureEvent, job_id);
    if (!failure) return std::unexpected(failure.error());
    if (!*failure) return fail("STORAGE_ERROR", "Query returned no rows");
    const auto& code = (*failure)->errorCode;
    if (!code || std::ranges::find(kRetryableCodes, *code) == kRetryableCodes.end())
        return fail("JOB_NOT_RETRYABLE", "This failure needs a new plan or a corrected source");
    // The state was read without a lock, so the move from failed is checked once more inside; of
    // two concurrent retries only one succeeds.
    return ledger_transition_job(ledger, job_id, JobState::failed, JobState::queued, std::nullopt, now);
}

Result<void> ledger_record_progress(Ledger& ledger, std::string_view job_id, std::uint64_t completed,
                                    std::uint64_t total, UtcTime now) {
    auto check = [&](const Job& job) -> Result<void> {
        // Equal counts pass, so 10 of 10 is recorded and 11 of 10 is refused. A count lower than
        // an earlier one is accepted too.
        if (completed > total || job.state != JobState::downloading)
            return fail("JOB_STATE_CONFLICT", "Progress cannot be recorded");
        return {};
    };
    return record_event(ledger, job_id, "Job was not found", check,
                        JobEvent{.occurredAt = now, .completedTiles = completed, .totalTiles = total}, kInsertRunEvent);
}

Result<void> ledger_record_processing_stage(Ledger& ledger, std::string_view job_id, std::string_view stage,
                                            UtcTime now) {
    auto check = [](const Job& job) -> Result<void> {
        if (job.state != JobState::processing) return fail("JOB_STATE_CONFLICT", "任务未在生成成果");
        return {};
    };
    return record_event(ledger, job_id, "任务不存在", check,
                        JobEvent{.occurredAt = now, .processingStage = std::string(stage)}, kInsertStageEvent);
}

// Works in every state, including failed, which is how events can follow the one that recorded a
// failure.
Result<void> ledger_record_processing_diagnostic(Ledger& ledger, std::string_view job_id, json::Value diagnostic,
                                                 UtcTime now) {
    auto any_state = [](const Job&) -> Result<void> { return {}; };
    return record_event(ledger, job_id, "Job was not found", any_state,
                        JobEvent{.occurredAt = now, .diagnostic = std::move(diagnostic)}, kInsertStageEvent);
}

Result<std::optional<std::string>> ledger_last_diagnostic(Ledger& ledger, std::string_view job_id) {
    return first_text(ledger, kLastDiagnostic, job_id);
}

// Returns the highest count in the whole history, so a lower count recorded after a resume does
// not reduce it.
Result<std::uint64_t> ledger_completed_tiles(Ledger& ledger, std::string_view job_id) {
    auto text = first_text(ledger, kMostCompleted, job_id);
    if (!text) return std::unexpected(text.error());
    std::uint64_t count = 0;
    // from_chars leaves count at 0 when the text holds no number, as for a job without progress
    // events.
    if (*text) std::from_chars((*text)->data(), (*text)->data() + (*text)->size(), count);
    return count;
}

Result<std::vector<JobEvent>> ledger_job_events_after(Ledger& ledger, std::string_view job_id, std::int64_t after,
                                                      std::uint32_t limit) {
    // A limit of 0 is raised to 1, and large ones are cut to kMaxEventsPerRead. `after` is
    // exclusive and seq starts at 1, so 0 reads from the first event.
    const std::int64_t effective = std::clamp<std::uint32_t>(limit, 1, kMaxEventsPerRead);
    return rows::query_bodies<JobEvent>(ledger, kEventsAfter, job_id, after, effective);
}

Result<std::optional<Job>> ledger_first_job_for_plan(Ledger& ledger, std::string_view plan_id) {
    auto id = first_text(ledger, kFirstJobOfPlan, plan_id);
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::nullopt;
    return ledger_job_get(ledger, **id);
}

Result<std::vector<Job>> ledger_recent_jobs(Ledger& ledger, std::string_view owner_id, std::uint32_t limit) {
    // kRecentJobs joins the owner table, which the ledger's schema steps do not create; without
    // this call the query would fail on a ledger that lacks it.
    if (auto r = ensure_plan_owner_table(ledger); !r) return std::unexpected(r.error());
    const std::int64_t effective = std::clamp<std::uint32_t>(limit, 1, kMaxRecentJobs);
    auto ids = rows::query_texts(ledger, kRecentJobs, owner_id, effective);
    if (!ids) return std::unexpected(ids.error());
    std::vector<Job> jobs;
    jobs.reserve(ids->size());
    // Loads the jobs one by one in the order of the ids, which keeps the newest first.
    for (const auto& id : *ids) {
        auto job = existing_job(ledger, id);
        if (!job) return std::unexpected(job.error());
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

// Counts jobs in every state, finished and cancelled ones included, and names each plan once.
Result<std::vector<std::string>> ledger_plans_with_jobs(Ledger& ledger) {
    return rows::query_texts(ledger, "SELECT DISTINCT plan_id FROM jobs ORDER BY plan_id");
}

}  // namespace tellan::task_engine
