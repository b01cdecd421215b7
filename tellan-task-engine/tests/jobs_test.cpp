// Job creation, the state machine with its events, progress and diagnostics, and the job readers.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "engine_sources.hpp"
#include "tellan/task_engine/approvals.hpp"
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"

using tellan::CommandError;
namespace json = tellan::json;

namespace engine_test {
namespace {

const CommandError kStateChanged("JOB_STATE_CONFLICT", "Job state changed; reload it");

// Fixture for the job tests. SetUp saves one plan and its approval at kT0, so a test can call
// create() at once. A test that needs a second job makes another plan, because a plan has at most
// one job.
class JobsTest : public SourceLedgerTest {
protected:
    void SetUp() override {
        SourceLedgerTest::SetUp();
        plan_ = make_plan("call_first_0000000");
        approval_ = approve(plan_);
    }
    // Saves a plan at kT0 under the given call name. Tests that need several plans give each its
    // own name and output folder so that the plans differ.
    StoredPlan make_plan(std::string_view tool, TaskSpec spec = spec_for("osm")) {
        return ledger_save_tool_plan(ledger(), tool, std::move(spec), source_, kT0).value();
    }
    // Grants the approval for the plan's id together with its hash. Job creation later asks for
    // that same pair, so an approval made here is of no use for another plan.
    std::string approve(const StoredPlan& p) {
        return ledger_grant_approval(ledger(), p.planId, p.plan.planHash, "me", "ui", kT0).value().approvalId;
    }
    // Creates the job of the fixture's plan. The default time is 60 seconds after the plan and
    // approval were made, which is before the plan expires; tests of expiry pass their own time.
    tellan::Result<Job> create(std::string_view key = "key-1", UtcTime now = kT0.plus_seconds(60)) {
        return ledger_create_job(ledger(), plan_.planId, plan_.plan.planHash, approval_, key, source_, now);
    }
    // Reads from after sequence 0, so the creation event with seq 1 is included. The limit of 1000
    // is also the most the reader gives in one call.
    std::vector<JobEvent> events(const Job& job) { return ledger_job_events_after(ledger(), job.jobId, 0, 1000).value(); }
    // Reloads the stored row. The first value() unwraps the result of the read, the second the
    // optional that would be empty for an unknown id.
    Job state_now(const Job& job) { return ledger_job_get(ledger(), job.jobId).value().value(); }
    // Walks the job through `path` by transitions without codes.
    Job walk(Job job, std::initializer_list<JobState> path) {
        // The state returned by one transition is the expected state of the next, so the job
        // passed in must hold its current state or the first step is refused.
        for (JobState next : path) job = ledger_transition_job(ledger(), job.jobId, job.state, next, std::nullopt, kT0).value();
        return job;
    }
    // Separate from walk() because a failure may carry an error code. Passing nullopt makes a
    // failure without one, which the retry tests need.
    Job fail_with(Job job, std::optional<std::string_view> code) {
        return ledger_transition_job(ledger(), job.jobId, job.state, JobState::failed, code, kT0).value();
    }

    // The plan as it was saved, including its hash and expiry time. Later changes to the ledger do
    // not alter this copy.
    StoredPlan plan_;
    std::string approval_;
};

TEST_F(JobsTest, NewJobAndItsFirstEvent) {
    // Half a second past kT0, so the checks below also show how fractions are written: as .500 and
    // not as nine digits.
    const UtcTime at = kT0.plus_nanos(500'000'000);
    auto job = create("key-1", at).value();
    EXPECT_EQ(job.state, JobState::queued);
    EXPECT_EQ(job.version, 1);
    EXPECT_EQ(job.jobId.size(), 36u);
    // The lambda lowercases a copy of the id and compares it with the original, so the id must
    // hold no upper-case letters.
    EXPECT_EQ(job.jobId, [&] { auto s = job.jobId; for (auto& c : s) c = static_cast<char>(std::tolower(c)); return s; }());
    // The job handed back by creation must equal the one read from the ledger, field by field.
    EXPECT_EQ(state_now(job), job);
    auto evs = events(job);
    ASSERT_EQ(evs.size(), 1u);
    // The comparison is on text, so it fixes the order of the keys as well as their values. The
    // doubled braces are how fmt writes a literal brace.
    EXPECT_EQ(json::to_text(evs[0]), fmt::format(R"({{"jobId":"{}","seq":1,"occurredAt":"2025-03-01T08:00:00.500Z","state":"queued"}})", job.jobId));
    EXPECT_EQ(json::to_text(job),
              fmt::format(R"({{"jobId":"{}","planId":"{}","approvalId":"{}","planHash":"{}","idempotencyKey":"key-1",)"
                          R"("state":"queued","version":1,"createdAt":"2025-03-01T08:00:00.500Z"}})",
                          job.jobId, plan_.planId, approval_, plan_.plan.planHash));
    // The column keeps the same instant with a +00:00 offset, whereas the JSON above ends in Z.
    // Code that compares or inserts created_at text must use the column's form.
    auto created_at = ledger_query_one(ledger(), "SELECT created_at FROM jobs", [](auto& s) { return s.column_text(0); });
    EXPECT_EQ(created_at.value(), "2025-03-01T08:00:00.500+00:00");
}

// Covers repeated creation in the order the checks apply: a hidden plan is refused first, then the
// key is compared with its earlier request, and then the plan's existing job is considered.
TEST_F(JobsTest, CreationIsIdempotent) {
    auto job = create("key-1").value();
    // An exact repeat, even after the plan expired, returns the job and writes nothing.
    EXPECT_EQ(create("key-1", kT0.plus_seconds(7200)).value(), job);
    // A new key for the plan's existing job returns that job with its first key.
    EXPECT_EQ(create("key-2").value(), job);
    // Still the one creation event: neither the repeat nor the second key added another.
    EXPECT_EQ(events(job).size(), 1u);
    // A valid, approved plan with its own output folder. The refusal below can therefore come from
    // the reused key alone.
    auto other = make_plan("call_other_0000000", spec_for("osm", "/tmp/tellan-out/other"));
    auto other_approval = approve(other);
    const CommandError key_taken("JOB_STATE_CONFLICT", "Idempotency key belongs to another request");
    EXPECT_EQ(ledger_create_job(ledger(), other.planId, other.plan.planHash, other_approval, "key-1", source_, kT0).error(),
              key_taken);
    // The key is known but the hash differs from the first request, so the key error wins over the
    // hash error. The same wrong hash with the unused key-3 gives PLAN_STALE below.
    EXPECT_EQ(ledger_create_job(ledger(), plan_.planId, std::string(64, 'e'), approval_, "key-1", source_, kT0).error(),
              key_taken);
    EXPECT_EQ(ledger_create_job(ledger(), plan_.planId, std::string(64, 'e'), approval_, "key-3", source_, kT0).error(),
              CommandError("PLAN_STALE", "Plan hash does not match the existing job"));
    // Once the plan is hidden even the exact repeat is refused.
    ASSERT_TRUE(ledger_set_plan_visibility(ledger(), plan_.planId, "cleaned", kT0).error().code == "JOB_STATE_CONFLICT");
    // The cleanup was refused while the job was queued. Taking the job through to completed is
    // what lets the same call succeed on the following line.
    walk(job, {JobState::downloading, JobState::processing, JobState::verifying, JobState::completed});
    ASSERT_TRUE(ledger_set_plan_visibility(ledger(), plan_.planId, "cleaned", kT0));
    // The plan's visibility is checked before the repeat is recognised; otherwise this call would
    // return the finished job. The message asks the user to restore the task first.
    EXPECT_EQ(create("key-1").error(), CommandError("PLAN_DISCARDED", "此任务已丢弃或清理，请先恢复"));
    // The refused calls above must not leave a transaction open on this connection, since later
    // writes on it would then run inside that transaction.
    EXPECT_FALSE(ledger().db.in_transaction());
}

// Creators on their own connections are serialised by the write lock: all get the one job.
TEST_F(JobsTest, ConcurrentCreatorsGetOneJob) {
    constexpr int kCreators = 6;
    // Sized before the threads start, so each thread writes its own element and the vector is not
    // resized while shared. No lock is needed.
    std::vector<std::string> ids(kCreators);
    std::vector<std::thread> creators;
    for (int i = 0; i < kCreators; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before those objects
        // go away.
        creators.emplace_back([&, i] {
            auto ledger = ledger_open(path_);
            if (!ledger) return;
            // Odd indexes 1, 3 and 5 share one key, while 0, 2 and 4 use key-0, key-2 and key-4.
            // The race thus covers both a repeated key and a new key for a plan that already has
            // its job.
            auto job = ledger_create_job(*ledger, plan_.planId, plan_.plan.planHash, approval_,
                                         i % 2 ? "same-key" : fmt::format("key-{}", i), source_, kT0);
            if (job) ids[i] = job->jobId;
            else ADD_FAILURE() << job.error().message;
        });
    }
    // Joining comes before the ids are read; it also makes the threads' writes visible here.
    for (auto& t : creators) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    // Equal ids show what the callers got; the count shows that no extra row was left behind.
    auto count = ledger_query_one(ledger(), "SELECT count(*) FROM jobs", [](auto& s) { return s.column_int64(0); });
    EXPECT_EQ(count.value(), 1);
}

TEST_F(JobsTest, IdempotencyKeyRules) {
    const CommandError invalid("INVALID_SPEC", "Idempotency key must contain 1 to 128 characters");
    std::string three_byte;
    // The character takes three bytes in UTF-8, so 43 of them make 129 bytes. The limit of 128
    // counts bytes, and this key is refused although it has far fewer characters.
    for (int i = 0; i < 43; ++i) three_byte += "键";
    // Two keys one byte too long, one of blanks only and one empty. Blanks alone count as no key.
    for (std::string key : {std::string(129, 'k'), three_byte, std::string("  \t "), std::string()})
        EXPECT_EQ(create(key).error(), invalid) << key.size();
    // Surrounding blanks are kept in the stored key. They matter only for deciding whether the key
    // is blank, so " padded " and "padded" are different keys.
    EXPECT_EQ(create(" padded ").value().idempotencyKey, " padded ");
    // 128 bytes pass the check; the plan's job keeps its first key.
    EXPECT_EQ(create(std::string(128, 'k')).value().idempotencyKey, " padded ");
}

TEST_F(JobsTest, PlanMustBeCurrentUnchangedAndApproved) {
    const CommandError stale("PLAN_STALE", "The plan changed or expired; review it again");
    // A plan is already expired at the exact moment expiresAt. The last check of this test creates
    // the job 1000 nanoseconds earlier and succeeds, so the bound is exclusive.
    EXPECT_EQ(create("k", plan_.plan.expiresAt).error(), stale);
    EXPECT_EQ(ledger_create_job(ledger(), "missing", plan_.plan.planHash, approval_, "k", source_, kT0).error(),
              CommandError("PLAN_NOT_FOUND", "Plan was not found"));
    auto other = make_plan("call_other_0000000", spec_for("osm", "/tmp/tellan-out/other"));
    const CommandError unapproved("APPROVAL_REQUIRED", "This exact plan needs local user approval");
    // The approval exists but was granted for the other plan, and it gives the same error as an
    // unknown approval id.
    EXPECT_EQ(ledger_create_job(ledger(), plan_.planId, plan_.plan.planHash, approve(other), "k", source_, kT0).error(),
              unapproved);
    EXPECT_EQ(ledger_create_job(ledger(), plan_.planId, plan_.plan.planHash, "no-such-approval", "k", source_, kT0).error(),
              unapproved);
    // A source registered again with the same settings changes nothing; other settings do.
    register_source(ledger(), endpoint("osm"));
    // Same source id with a different URL template. The plan was made from the old settings, so
    // creation with the newly registered ones must be refused.
    auto moved = endpoint("osm");
    moved.urlTemplate = "https://elsewhere.example/{z}/{x}/{y}.png";
    register_source(ledger(), moved, 0, 19, true);
    EXPECT_EQ(ledger_create_job(ledger(), plan_.planId, plan_.plan.planHash, approval_, "k", registered(ledger(), "osm"), kT0).error(),
              CommandError("PLAN_STALE", "Source settings changed; review a new plan"));
    // Creation succeeds with source_, which still holds the settings the plan was made from. The
    // check therefore goes by the source passed in, not by the latest registration.
    EXPECT_TRUE(create("k", plan_.plan.expiresAt.plus_nanos(-1000)));
}

// Each state against the user's operations on a job whose task is not running.
TEST_F(JobsTest, StateByActionTable) {
    // The values 0 to 3 index Row::outcome and drive the inner loop, so their order must match the
    // columns of the table.
    enum Action { pause, cancel, resume, retry };
    const std::string paused_no = "Job cannot be paused in this state";
    const std::string cancel_no = "Job cannot be cancelled in this state";
    // Resuming from a wrong state gives the general state-conflict message, unlike the other three
    // actions, which have their own.
    const std::string resume_no = kStateChanged.message;
    const std::string retry_no = "Only a failed job can be retried";
    using S = JobState;
    struct Row {
        S state;
        // A state means that the action succeeds and leads there; a string is the message of the
        // expected refusal.
        std::array<std::variant<S, std::string>, 4> outcome;  // pause, cancel, resume, retry
    };
    // Verifying is the one unfinished state that can be neither paused nor cancelled. Resume and
    // retry both lead back to queued, from paused and from failed respectively.
    const Row table[] = {
        {S::queued, {S::paused, S::cancelled, resume_no, retry_no}},
        {S::downloading, {S::paused, S::cancelled, resume_no, retry_no}},
        {S::paused, {paused_no, S::cancelled, S::queued, retry_no}},
        {S::processing, {S::paused, S::cancelled, resume_no, retry_no}},
        {S::verifying, {paused_no, cancel_no, resume_no, retry_no}},
        {S::completed, {paused_no, cancel_no, resume_no, retry_no}},
        {S::partial, {paused_no, cancel_no, resume_no, retry_no}},
        {S::failed, {paused_no, cancel_no, resume_no, S::queued}},
        {S::cancelled, {paused_no, cancel_no, resume_no, retry_no}},
    };
    // How each state is reached through allowed transitions.
    auto reach = [&](Job job, S target) {
        switch (target) {
            case S::queued: return job;
            case S::downloading: return walk(job, {S::downloading});
            case S::paused: return walk(job, {S::paused});
            case S::processing: return walk(job, {S::downloading, S::processing});
            case S::verifying: return walk(job, {S::downloading, S::processing, S::verifying});
            case S::completed: return walk(job, {S::downloading, S::processing, S::verifying, S::completed});
            case S::partial: return walk(job, {S::downloading, S::processing, S::verifying, S::partial});
            // TIMEOUT is one of the codes that allow a retry. A failure without a code would be
            // refused with JOB_NOT_RETRYABLE, and the failed row expects a successful retry.
            case S::failed: return fail_with(walk(job, {S::downloading}), "TIMEOUT");
            case S::cancelled: return walk(job, {S::cancelled});
        }
        return job;
    };
    // Numbers the 36 combinations of nine states and four actions. Each needs its own plan, folder
    // and key, since a second creation for the same plan would return the earlier job.
    int n = 0;
    for (const auto& row : table) {
        for (int action = pause; action <= retry; ++action) {
            SCOPED_TRACE(fmt::format("{} / action {}", json::name_of(row.state), action));
            auto p = make_plan(fmt::format("call_table_{:08}", n), spec_for("osm", fmt::format("/tmp/tellan-out/t{}", n)));
            auto job = ledger_create_job(ledger(), p.planId, p.plan.planHash, approve(p), fmt::format("t{}", n), source_, kT0).value();
            ++n;
            job = reach(job, row.state);
            ASSERT_EQ(job.state, row.state);
            // Taken after reach(), whose transitions write events too: a completed job, for
            // example, already has five.
            const auto before = events(job).size();
            tellan::Result<Job> result = action == pause    ? ledger_pause_job(ledger(), job.jobId, kT0)
                                         : action == cancel ? ledger_cancel_job(ledger(), job.jobId, kT0)
                                         : action == resume ? ledger_resume_paused_job(ledger(), job.jobId, kT0)
                                                            : ledger_retry_failed_job(ledger(), job.jobId, kT0);
            const auto& expected = row.outcome[action];
            if (auto* to = std::get_if<S>(&expected)) {
                ASSERT_TRUE(result) << result.error().message;
                EXPECT_EQ(result->state, *to);
                // A successful action is one step: the version rises by one and exactly one event
                // is added.
                EXPECT_EQ(result->version, job.version + 1);
                EXPECT_EQ(events(job).size(), before + 1);
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), CommandError("JOB_STATE_CONFLICT", std::get<std::string>(expected)));
                // A refused action must leave the stored job equal to what it was, version
                // included, and add no event.
                EXPECT_EQ(state_now(job), job);
                EXPECT_EQ(events(job).size(), before);
            }
        }
    }
    EXPECT_EQ(ledger_pause_job(ledger(), "nope", kT0).error(), CommandError("JOB_NOT_FOUND", "Job was not found"));
}

TEST_F(JobsTest, VersionsAndEventsGoTogether) {
    auto job = walk(create().value(), {JobState::downloading});
    // Each progress record raises the version and adds an event, although the state stays
    // downloading.
    for (std::uint64_t done : {1u, 2u, 3u}) ASSERT_TRUE(ledger_record_progress(ledger(), job.jobId, done, 3, kT0));
    job = walk(state_now(job), {JobState::processing, JobState::verifying});
    // Creation gives version 1, downloading 2, the three progress records 3 to 5, processing 6 and
    // verifying 7. The event count is the same number.
    EXPECT_EQ(job.version, 7);
    auto evs = events(job);
    ASSERT_EQ(evs.size(), 7u);
    for (std::size_t i = 0; i < evs.size(); ++i) EXPECT_EQ(evs[i].seq, i + 1);
    // Index 3 is the event with seq 4: after queued, downloading and the first progress record
    // comes the second, with 2 of 3 tiles.
    EXPECT_EQ(json::to_text(evs[3]),
              fmt::format(R"({{"jobId":"{}","seq":4,"occurredAt":"2025-03-01T08:00:00Z","state":"downloading","completedTiles":2,"totalTiles":3}})",
                          job.jobId));
    // A transition from a state the job has left writes nothing.
    EXPECT_EQ(ledger_transition_job(ledger(), job.jobId, JobState::downloading, JobState::paused, std::nullopt, kT0).error(),
              kStateChanged);
    EXPECT_EQ(state_now(job).version, 7);
}

TEST_F(JobsTest, ProgressStageAndDiagnosticEvents) {
    const CommandError no_progress("JOB_STATE_CONFLICT", "Progress cannot be recorded");
    auto job = create().value();
    EXPECT_EQ(ledger_record_progress(ledger(), job.jobId, 0, 4, kT0).error(), no_progress);  // still queued
    job = walk(job, {JobState::downloading});
    // More completed tiles than the total is refused, while 4 of 4 on the next line is accepted.
    EXPECT_EQ(ledger_record_progress(ledger(), job.jobId, 5, 4, kT0).error(), no_progress);
    EXPECT_TRUE(ledger_record_progress(ledger(), job.jobId, 4, 4, kT0));
    // The job is still downloading, and a stage can be recorded only while it is processing. The
    // same call form succeeds after the walk below.
    EXPECT_EQ(ledger_record_processing_stage(ledger(), job.jobId, "assembling", kT0).error(),
              CommandError("JOB_STATE_CONFLICT", "任务未在生成成果"));
    EXPECT_EQ(ledger_record_processing_stage(ledger(), "nope", "assembling", kT0).error(),
              CommandError("JOB_NOT_FOUND", "任务不存在"));
    // An unknown job is reported as not found, not as the progress conflict that a known job in
    // the wrong state gives.
    EXPECT_EQ(ledger_record_progress(ledger(), "nope", 0, 0, kT0).error(), CommandError("JOB_NOT_FOUND", "Job was not found"));
    job = walk(state_now(job), {JobState::processing});
    EXPECT_TRUE(ledger_record_processing_stage(ledger(), job.jobId, "reprojecting", kT0));
    EXPECT_EQ(events(job).back().processingStage, "reprojecting");
    job = walk(state_now(job), {JobState::paused, JobState::cancelled});
    // A diagnostic is taken in any state, final ones included.
    ASSERT_TRUE(ledger_record_processing_diagnostic(ledger(), job.jobId, json::object({{"phase", "x"}}), kT0));
    auto last = events(job).back();
    EXPECT_EQ(last.state, JobState::cancelled);
    // The local job was read before the diagnostic was recorded, so its version plus one is both
    // the new event's seq and the new stored version.
    EXPECT_EQ(last.seq, static_cast<std::uint64_t>(job.version + 1));
    EXPECT_EQ(state_now(job).version, job.version + 1);
}

TEST_F(JobsTest, DiagnosticIsCarriedAndAmendedOnFailure) {
    // A diagnostic from the download phase. The two failures below treat it differently, depending
    // on the state in which the job fails.
    const json::Value acquisition = json::object({{"phase", "base_download"},
                                                  {"network_cause", "dns"},
                                                  {"failed_source", 0},
                                                  {"error_http_status", 503},
                                                  {"version", 1}});
    auto verifying = walk(create("k1").value(), {JobState::downloading, JobState::processing, JobState::verifying});
    ASSERT_TRUE(ledger_record_processing_diagnostic(ledger(), verifying.jobId, acquisition, kT0));
    // Failing while verifying rewrites the stored diagnostic: the phase becomes verify,
    // network_cause is dropped, the HTTP status and failed source become null, and the error code
    // is added. Download details would otherwise be shown as the cause of a verification failure.
    auto failed = fail_with(state_now(verifying), "ARTIFACT_INCOMPLETE");
    EXPECT_EQ(json::to_text(*events(failed).back().diagnostic),
              R"({"error_code":"ARTIFACT_INCOMPLETE","error_http_status":null,"failed_source":null,"phase":"verify","version":1})");

    auto p = make_plan("call_second_0000000", spec_for("osm", "/tmp/tellan-out/b"));
    auto job = ledger_create_job(ledger(), p.planId, p.plan.planHash, approve(p), "k2", source_, kT0).value();
    job = walk(job, {JobState::downloading});
    ASSERT_TRUE(ledger_record_processing_diagnostic(ledger(), job.jobId, acquisition, kT0));
    // Pausing copies the diagnostic into the new event unchanged.
    auto paused = walk(state_now(job), {JobState::paused});
    EXPECT_EQ(events(paused).back().diagnostic, acquisition);
    // Requeueing writes an event without a diagnostic, but the earlier one is not lost, as the
    // next failure shows.
    auto requeued = walk(paused, {JobState::queued});
    EXPECT_FALSE(events(requeued).back().diagnostic);
    // Failing while downloading keeps the cause, status and phase of the earlier diagnostic and
    // adds the error code. The queued event carried none, so looking at that event alone would not
    // find it.
    auto network = fail_with(walk(requeued, {JobState::downloading}), "SOURCE_NETWORK");
    EXPECT_EQ(json::to_text(*events(network).back().diagnostic),
              R"({"error_code":"SOURCE_NETWORK","error_http_status":503,"failed_source":0,"network_cause":"dns","phase":"base_download","version":1})");
    // The failure diagnostic travels beside it.
    auto q = walk(ledger_retry_failed_job(ledger(), network.jobId, kT0).value(), {JobState::downloading});
    // The structured failure detail is passed as an extra argument and lands in the event's
    // failureDiagnostic field, apart from the diagnostic checked above.
    auto with_detail = ledger_transition_job(ledger(), q.jobId, q.state, JobState::failed, "SOURCE_UNAUTHORIZED", kT0,
                                             FailureDiagnostic(SourceAccessFailure{403, "tiles.example", "osm", false}))
                           .value();
    EXPECT_EQ(json::to_text(*events(with_detail).back().failureDiagnostic),
              R"({"kind":"sourceAccess","httpStatus":403,"host":"tiles.example","sourceId":"osm","authenticationConfigured":false})");
}

TEST_F(JobsTest, RetryDecidesOnTheFailureThatStoppedTheJob) {
    const CommandError not_retryable("JOB_NOT_RETRYABLE", "This failure needs a new plan or a corrected source");
    struct Case {
        std::optional<std::string_view> code;
        bool retryable;
    };
    // Limits, timeouts, lack of disk space and temporary or network errors can be retried. A stale
    // plan, a refused login or a failure without a code cannot.
    const Case cases[] = {{"SOURCE_RATE_LIMITED", true}, {"TIMEOUT", true},       {"DISK_INSUFFICIENT", true},
                          {"SOURCE_TEMPORARY", true},    {"SOURCE_NETWORK", true}, {"PLAN_STALE", false},
                          {"SOURCE_UNAUTHORIZED", false}, {std::nullopt, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code.value_or("none")));
        auto p = make_plan(fmt::format("call_retry_{:08}", n), spec_for("osm", fmt::format("/tmp/tellan-out/r{}", n)));
        auto job = ledger_create_job(ledger(), p.planId, p.plan.planHash, approve(p), fmt::format("r{}", n), source_, kT0).value();
        ++n;
        job = fail_with(walk(job, {JobState::downloading}), c.code);
        // A later processing diagnostic does not hide the failure's code.
        ASSERT_TRUE(ledger_record_processing_diagnostic(ledger(), job.jobId, json::object({{"phase", "x"}}), kT0));
        auto retried = ledger_retry_failed_job(ledger(), job.jobId, kT0);
        if (c.retryable) {
            ASSERT_TRUE(retried);
            EXPECT_EQ(retried->state, JobState::queued);
            // The requeued event starts without a diagnostic, even though one was recorded just
            // before the retry.
            EXPECT_FALSE(events(job).back().diagnostic);
        } else {
            EXPECT_EQ(retried.error(), not_retryable);
        }
    }
    // An earlier retried failure's code does not count for a later failure without one.
    auto p = make_plan("call_retry_again_00", spec_for("osm", "/tmp/tellan-out/again"));
    auto job = ledger_create_job(ledger(), p.planId, p.plan.planHash, approve(p), "again", source_, kT0).value();
    job = fail_with(walk(job, {JobState::downloading}), "TIMEOUT");
    // The second failure has no code. A search back through the events for the last known code
    // would find TIMEOUT and wrongly permit the retry.
    job = fail_with(walk(ledger_retry_failed_job(ledger(), job.jobId, kT0).value(), {JobState::downloading}), std::nullopt);
    EXPECT_EQ(ledger_retry_failed_job(ledger(), job.jobId, kT0).error(), not_retryable);
    EXPECT_EQ(ledger_retry_failed_job(ledger(), "nope", kT0).error(), CommandError("JOB_NOT_FOUND", "Job was not found"));
}

TEST_F(JobsTest, EventsAfterASequenceNumber) {
    auto job = create().value();
    {
        // One write transaction for the 1099 inserted rows; creation already wrote seq 1, so the
        // job ends up with 1100 events.
        auto guard = ledger_begin_immediate(ledger()).value();
        for (int seq = 2; seq <= 1100; ++seq) {
            // The reader builds events from the JSON body, so the inserted rows need a complete
            // one and not just the job id and seq columns.
            JobEvent e{.jobId = job.jobId, .seq = static_cast<std::uint64_t>(seq), .occurredAt = kT0, .state = JobState::queued};
            ASSERT_TRUE(ledger().db.exec(fmt::format("INSERT INTO job_events VALUES ('{}', {}, '{}')", job.jobId, seq, json::to_text(e))));
        }
        ASSERT_TRUE(commit_or_rollback(guard));
    }
    // A limit of 0 is raised to 1, and one of 5000 is cut to 1000 below.
    auto one = ledger_job_events_after(ledger(), job.jobId, 0, 0).value();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].seq, 1u);
    auto capped = ledger_job_events_after(ledger(), job.jobId, 0, 5000).value();
    ASSERT_EQ(capped.size(), 1000u);
    EXPECT_EQ(capped.back().seq, 1000u);
    // Reading past the last event, or for an unknown job, gives an empty list and not an error.
    EXPECT_TRUE(ledger_job_events_after(ledger(), job.jobId, 1100, 10).value().empty());
    EXPECT_TRUE(ledger_job_events_after(ledger(), "nope", 0, 10).value().empty());
    // The command pages by 500.
    EXPECT_EQ(jobs_events(path_, std::nullopt, job.jobId, 0).value().size(), 500u);
    // Asks for events after 1000, so the page holds 1001 to 1100: the given number itself is
    // excluded.
    auto rest = jobs_events(path_, std::nullopt, job.jobId, 1000).value();
    ASSERT_EQ(rest.size(), 100u);
    EXPECT_EQ(rest.front().seq, 1001u);
    // The largest unsigned value does not fit a signed 64-bit integer. Converted carelessly it
    // would become -1 and match the whole history; the page must be empty.
    EXPECT_TRUE(jobs_events(path_, std::nullopt, job.jobId, std::numeric_limits<std::uint64_t>::max()).value().empty());
    // Replaces one body with an empty JSON object. One unreadable event makes the whole read fail
    // with STORAGE_ERROR, so a gap in the history is not passed over silently.
    ASSERT_TRUE(ledger().db.exec(fmt::format("UPDATE job_events SET body='{{}}' WHERE job_id='{}' AND seq=700", job.jobId)));
    auto broken = ledger_job_events_after(ledger(), job.jobId, 0, 1000);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), CommandError("STORAGE_ERROR", "missing field `jobId` at line 1 column 2"));
}

TEST_F(JobsTest, JobOfAPlan) {
    // A plan without a job gives an empty optional inside a successful result; an unknown plan
    // does the same below.
    EXPECT_EQ(jobs_for_plan(path_, std::nullopt, plan_.planId).value(), std::nullopt);
    auto job = walk(create().value(), {JobState::downloading});
    // The lookup returns the job as it stands now, in downloading, not as it was created.
    EXPECT_EQ(jobs_for_plan(path_, std::nullopt, plan_.planId).value(), job);
    EXPECT_EQ(ledger_first_job_for_plan(ledger(), "nope").value(), std::nullopt);
}

// One rule for both views: a bound plan and its job are its account's alone; an unbound
// plan's are everyone's.
TEST_F(JobsTest, ViewsHideOtherAccountsPlansAndJobs) {
    auto loose = make_plan("call_loose_view_000", spec_for("osm", "/tmp/tellan-out/loose-view"));
    auto bound_job = create().value();
    auto loose_job = ledger_create_job(ledger(), loose.planId, loose.plan.planHash, approve(loose), "lv", source_, kT0).value();
    // Bound after the job was created. The views look at the plan's owner when they read, so the
    // existing job is hidden from others as well.
    ASSERT_TRUE(imagery_plan_owner_bind(ledger(), {"alice", "conv-0001", "/ws"}, plan_.planId, kT0));

    struct Case {
        std::optional<std::string_view> viewer;
        bool sees_bound;
    };
    // The owner, another account, and a viewer without an account. The last is treated like a
    // stranger for the bound plan.
    for (const Case& c : {Case{"alice", true}, Case{"bob", false}, Case{std::nullopt, false}}) {
        SCOPED_TRACE(c.viewer.value_or("nobody signed in"));
        EXPECT_EQ(jobs_for_plan(path_, c.viewer, plan_.planId).value(),
                  c.sees_bound ? std::optional(bound_job) : std::nullopt);
        // A viewer who may not see the job gets an empty list, the same answer as for an unknown
        // job, so the reply does not reveal that it exists.
        EXPECT_EQ(jobs_events(path_, c.viewer, bound_job.jobId, 0).value().size(), c.sees_bound ? 1u : 0u);
        EXPECT_EQ(jobs_for_plan(path_, c.viewer, loose.planId).value(), loose_job);
        EXPECT_EQ(jobs_events(path_, c.viewer, loose_job.jobId, 0).value().size(), 1u);
    }
    EXPECT_TRUE(jobs_events(path_, "alice", "nope", 0).value().empty());
    EXPECT_EQ(jobs_for_plan(path_, "alice", "nope").value(), std::nullopt);
}

TEST_F(JobsTest, JobStartChecksTheOwner) {
    ASSERT_TRUE(imagery_plan_owner_bind(ledger(), {"alice", "conv-0001", "/ws"}, plan_.planId, kT0));
    // The command takes a clock and not a time, so the test passes one fixed at 60 seconds after
    // kT0, before the plan expires.
    auto clock = [] { return kT0.plus_seconds(60); };
    const CommandError not_owned("PLAN_NOT_OWNED", "此任务未绑定到当前账号和会话，请先在原会话中恢复任务");
    // Account and conversation must both match: bob fails with the right conversation, and alice
    // fails with the wrong one. The views above compare the account alone.
    EXPECT_EQ(jobs_start(path_, "bob", "conv-0001", plan_.planId, plan_.plan.planHash, approval_, "k", clock).error(), not_owned);
    EXPECT_EQ(jobs_start(path_, "alice", "conv-0002", plan_.planId, plan_.plan.planHash, approval_, "k", clock).error(), not_owned);
    EXPECT_EQ(jobs_start(path_, "alice", "conv-0001", "nope", plan_.plan.planHash, approval_, "k", clock).error(),
              CommandError("PLAN_NOT_FOUND", "Plan was not found"));
    auto job = jobs_start(path_, "alice", "conv-0001", plan_.planId, plan_.plan.planHash, approval_, "k", clock).value();
    EXPECT_EQ(job.state, JobState::queued);
    // Unbound plans (made elsewhere) cannot be started through this command either.
    auto loose = make_plan("call_loose_0000000", spec_for("osm", "/tmp/tellan-out/loose"));
    // The hash and approval are correct here, so the missing owner is the only reason for the
    // refusal.
    EXPECT_EQ(jobs_start(path_, "alice", "conv-0001", loose.planId, loose.plan.planHash, approve(loose), "k2", clock).error(),
              not_owned);
}

TEST_F(JobsTest, ListIsFilteredByAccountBeforeTheNewestAreTaken) {
    EXPECT_TRUE(jobs_list(path_, "alice").value().empty());
    {
        auto guard = ledger_begin_immediate(ledger()).value();
        // The inserts below write owner rows directly, so the table has to exist before them.
        ASSERT_TRUE(ensure_plan_owner_table(ledger()));
        for (int i = 0; i < 250; ++i) {
            // alice's 150 jobs are older than bob's 100.
            const std::string owner = i < 150 ? "alice" : "bob";
            // The plan and approval go in before the job that names them. Creation times rise by
            // one second with i, so a higher number is a newer job.
            ASSERT_TRUE(ledger().db.exec(fmt::format(
                "INSERT INTO plans VALUES ('p{0}', 'h', '{{}}');"
                "INSERT INTO approvals VALUES ('a{0}', 'p{0}', 'h', 'me', 'ui', 'x');"
                "INSERT INTO jobs VALUES ('j{0}', 'p{0}', 'a{0}', 'h', 'k{0}', 'queued', 1, '{1}');"
                "INSERT INTO imagery_plan_owners VALUES ('p{0}', '{2}', 'c', '/ws', 'x');",
                i, format_rfc3339(kT0.plus_seconds(i), UtcOffset::plus_zero), owner)));
        }
        ASSERT_TRUE(commit_or_rollback(guard));
    }
    auto alice = jobs_list(path_, "alice").value();
    // Of alice's j0 to j149 the newest 100 are j149 down to j50. Taking the newest 100 of all jobs
    // first would pick bob's j150 to j249 and leave alice with an empty list.
    ASSERT_EQ(alice.size(), 100u);
    EXPECT_EQ(alice.front().jobId, "j149");
    EXPECT_EQ(alice.back().jobId, "j50");
    // A limit of 0 is raised to 1 here too, while 1000 gives all 150 of alice's jobs and none of
    // bob's.
    EXPECT_EQ(ledger_recent_jobs(ledger(), "alice", 0).value().size(), 1u);
    EXPECT_EQ(ledger_recent_jobs(ledger(), "alice", 1000).value().size(), 150u);
    EXPECT_TRUE(jobs_list(path_, "carol").value().empty());
}

}  // namespace
}  // namespace engine_test
