// Job control over a real ledger: the registry, the job task and the state rules of each
// body, with a scripted job run that stops at its checkpoint as the imagery run does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/job_control.hpp"
#include "app_fixture.hpp"
#include "imagery_plan_fixture.hpp"
#include "tellan/core/cache_maintenance/cache_busy.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/task_engine/jobs.hpp"

namespace tellan::app {
namespace {

using testing::Rejected;
using testing::Resolved;
namespace engine = task_engine;
using engine::Job;
using engine::JobState;
using namespace std::chrono_literals;

// A job run that marks the job downloading, then waits at its checkpoint for a flag or a
// release, and records the outcome the way the imagery run does.
struct ScriptedRun {
    // Guards started and released. The one condition variable serves both the waiting run and
    // wait_started(), so wake-ups go to every waiter.
    std::mutex mutex;
    std::condition_variable changed;
    // Counts entries into the run over the whole test, across jobs and resumes, and is not reset.
    // The second run of a test is therefore awaited with wait_started(2).
    int started = 0;
    // Stays up once raised. A test that wants a later run to stop at its checkpoint has to lower
    // it again.
    bool released = false;
    // Makes the run throw before its first ledger write, so the job keeps the state it was started
    // in.
    bool throw_instead = false;

    // Ends in one of four ways: a throw, cancelled, paused, or failed with SOURCE_NETWORK once
    // released. It has no successful end, so a released run always leaves a failed job. The
    // outcome is stored before the function returns, which lets a test read the ledger as soon as
    // the task has left the registry.
    Result<void> operator()(engine::Ledger& ledger, const JobRun& run) {
        {
            std::lock_guard lock(mutex);
            ++started;
        }
        // Sent before the job is marked downloading, so a test woken by wait_started() may still
        // read the state as queued.
        changed.notify_all();
        if (throw_instead) throw std::runtime_error("run fault");
        auto job = engine::ledger_job_get(ledger, run.job_id).value().value();
        // A job resumed while stored as downloading skips this step, because the transition names
        // queued as the state it leaves.
        if (job.state == JobState::queued)
            engine::ledger_transition_job(ledger, run.job_id, JobState::queued, JobState::downloading, std::nullopt,
                                          UtcTime::now())
                .value();
        std::unique_lock lock(mutex);
        // The flags are plain atomics, as at a tile checkpoint: they are looked at in turn.
        while (!released && !run.control->pause && !run.control->cancel) changed.wait_for(lock, 2ms);
        // The ledger writes below need no lock, and holding it would keep release() and
        // wait_started() waiting on them.
        lock.unlock();
        // Cancel is looked at before pause, so a job with both flags raised ends cancelled.
        if (run.control->cancel) {
            engine::ledger_transition_job(ledger, run.job_id, JobState::downloading, JobState::cancelled, "CANCELLED",
                                          UtcTime::now())
                .value();
            return fail("CANCELLED", "Download cancelled");
        }
        if (run.control->pause) {
            engine::ledger_transition_job(ledger, run.job_id, JobState::downloading, JobState::paused, std::nullopt,
                                          UtcTime::now())
                .value();
            return fail("PAUSED", "Download paused");
        }
        engine::ledger_transition_job(ledger, run.job_id, JobState::downloading, JobState::failed, "SOURCE_NETWORK",
                                      UtcTime::now())
            .value();
        return fail("SOURCE_NETWORK", "tile server closed the connection");
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    void wait_started(int n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started >= n; });
    }
};

// Runs the commands against the app's state with four parts replaced: the account, the job run,
// the bundle verification and the cache location. The run and the verification can each be held at
// a known point, which lets a test send a command while another is under way. The tasks use
// members that are destroyed before harness_, so TearDown has to see them ended first.
class JobControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& state = harness_.state();
        // user_ is read at each call, so a test changes account by assigning it.
        state.emplace<AccountSource>(AccountSource{[this]() -> Result<std::string> { return user_; }});
        auto* jobs = &state.emplace<ImageryJobs>();
        // ScriptedRun holds a mutex and cannot be copied, so the service gets a small callable
        // that reaches the shared one through run_. All jobs of a test therefore share its counter
        // and flags.
        jobs->run = [this](engine::Ledger& ledger, const JobRun& run) { return (*run_)(ledger, run); };
        // Reports that it was entered, waits while hold_verify_ is set, then fails. With this
        // answer the recovery of a verifying job can only settle it as failed.
        jobs->artifacts.verify_bundle = [this](const std::filesystem::path&) -> Result<core::Manifest> {
            std::unique_lock lock(verify_mutex_);
            verifying_ = true;
            verify_changed_.notify_all();
            verify_changed_.wait(lock, [&] { return !hold_verify_; });
            return fail("ARTIFACT_MISSING", "Bundle folder is missing");
        };
        jobs->artifacts.cache_location = [](const std::filesystem::path& p) -> Result<std::filesystem::path> {
            return p.parent_path() / "tile-cache";
        };
    }
    void TearDown() override {
        // Both holds are lifted before the wait. In the other order a run still at its checkpoint
        // would keep the registry from emptying and the test would hang.
        run_->release();
        release_verify();
        wait_idle();
        // The flag belongs to the process and outlives the fixture. Left set by a test that
        // stopped early, it would have the next tests refused with CACHE_BUSY.
        core::cache_maintenance_busy().store(false);
    }

    // The start arguments of an approved plan of alice's.
    std::string approved_start_args(const std::string& key) {
        // Makes the plan and approval but no job, which is left to jobs_start. The idempotency key
        // has the same form as the one plans_.job() uses.
        auto p = plans_.approved(key);
        return fmt::format(R"({{"planId":"{}","planHash":"{}","approvalId":"{}","idempotencyKey":"key-{}","conversationId":"conv-0001"}})",
                           p.plan.planId, p.plan.plan.planHash, p.approval.approvalId, p.plan.planId);
    }
    Job idle_job(const std::string& key) { return plans_.job(plans_.approved(key)); }

    Job job_of(const InvokeReply& reply) {
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::from_text<Job>(reply.json).value();
    }
    InvokeReply on_job(std::string_view command, const std::string& job_id) {
        return harness_.call_json(command, fmt::format(R"({{"jobId":"{}"}})", job_id));
    }
    JobState stored_state(const std::string& job_id) { return plans_.state_of(job_id); }
    void set_state(const std::string& job_id, JobState to) { plans_.set_state(job_id, to); }
    // Looks at the tasks of this process and not at the ledger. A job can be stored as downloading
    // and still be absent here.
    bool registered(const std::string& job_id) {
        auto ids = list_active_jobs(harness_.state());
        return std::find(ids.begin(), ids.end(), job_id) != ids.end();
    }
    // Waits for the registry entry to go, not for a stored state. There is no time limit, so a run
    // that nobody released shows up as a hang.
    void wait_gone(const std::string& job_id) {
        auto& registry = *harness_.app().running_jobs;
        std::unique_lock lock(registry.mutex);
        registry.removed.wait(lock, [&] { return !registry.jobs.contains(job_id); });
    }
    void wait_idle() {
        auto& registry = *harness_.app().running_jobs;
        std::unique_lock lock(registry.mutex);
        registry.removed.wait(lock, [&] { return registry.jobs.empty(); });
    }
    void release_verify() {
        {
            std::lock_guard lock(verify_mutex_);
            hold_verify_ = false;
        }
        verify_changed_.notify_all();
    }

    // Gives each test its own tag, "jc1", "jc2" and so on.
    static inline int counter_ = 0;
    // Must stay above plans_, whose initializer reads the ledger path from it.
    testing::AppHarness harness_;
    testing::ImageryPlans plans_{harness_.app().ledger_path, "jc" + std::to_string(++counter_)};
    std::shared_ptr<ScriptedRun> run_ = std::make_shared<ScriptedRun>();
    std::mutex verify_mutex_;
    std::condition_variable verify_changed_;
    bool hold_verify_ = false;
    // Is not lowered again, so it marks the first verification of a test only.
    bool verifying_ = false;
    std::string user_ = "alice";
};

TEST_F(JobControlTest, StartRegistersOneTaskAndARepeatStartsNothing) {
    // One string serves both calls, so the repeat carries the same idempotency key, plan and
    // approval.
    const std::string args = approved_start_args("a");
    Job first = job_of(harness_.call_json("jobs_start", args));
    EXPECT_EQ(first.state, JobState::queued);
    // Makes sure the repeat meets a job whose task is already running and held at its checkpoint.
    run_->wait_started(1);
    Job again = job_of(harness_.call_json("jobs_start", args));
    EXPECT_EQ(again.jobId, first.jobId);
    EXPECT_TRUE(Resolved(harness_.call("jobs_active"), fmt::format(R"(["{}"])", first.jobId)));

    ::testing::internal::CaptureStderr();
    run_->release();
    wait_gone(first.jobId);
    // Read after the entry has gone, which requires the task to print its failure line before it
    // leaves the registry.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(run_->started, 1);
    EXPECT_NE(printed.find(fmt::format("Tellan download failure: job={}, code=SOURCE_NETWORK, "
                                       "detail=tile server closed the connection\n",
                                       first.jobId)),
              std::string::npos)
        << printed;
    EXPECT_TRUE(Resolved(harness_.call("jobs_active"), "[]"));
    EXPECT_EQ(stored_state(first.jobId), JobState::failed);
}

TEST_F(JobControlTest, StartNeedsTheOwnerConversationAndAnIdleCache) {
    const std::string args = approved_start_args("b");
    std::string other = args;
    // Only the conversation changes, nine characters for nine, while plan, hash and approval still
    // match. The refusal can then come from nothing but the conversation.
    other.replace(other.find("conv-0001"), 9, "conv-0002");
    EXPECT_TRUE(Rejected(harness_.call_json("jobs_start", other), "PLAN_NOT_OWNED",
                         "此任务未绑定到当前账号和会话，请先在原会话中恢复任务"));
    EXPECT_TRUE(Rejected(harness_.call_json("jobs_start", R"({"planId":"missing","planHash":"h","approvalId":"a",)"
                                                           R"("idempotencyKey":"k","conversationId":"conv-0001"})"),
                         "PLAN_NOT_FOUND", "计划不存在"));
    // The arguments are the valid ones again, so the busy flag is the sole ground for the refusal.
    core::cache_maintenance_busy().store(true);
    EXPECT_TRUE(Rejected(harness_.call_json("jobs_start", args), "CACHE_BUSY",
                         "下载缓存正在维护，请完成或取消后再开始下载"));
    core::cache_maintenance_busy().store(false);
    // A refused start must leave neither a registry entry nor a run behind, whatever the ground of
    // refusal.
    EXPECT_TRUE(Resolved(harness_.call("jobs_active"), "[]"));
    EXPECT_EQ(run_->started, 0);
}

// Each body against a job in a given state without a task in this process.
TEST_F(JobControlTest, BodiesFollowTheStateOfAJobWithoutTask) {
    // A case gives either the state expected afterwards or the conflict message. With a message,
    // after stays empty and is not read.
    struct Case {
        JobState state;
        std::string_view command;
        std::optional<JobState> after;     // the stored state answered
        std::string_view conflict;         // or the JOB_STATE_CONFLICT message
        // Set for the resumes that succeed. Their stored state is not compared, since the run they
        // start moves it on by itself.
        bool starts_task = false;
    };
    // A downloading job without a task is what a stopped process leaves behind. Its resume answers
    // downloading unchanged, while a paused job goes back to queued.
    const Case cases[] = {
        {JobState::queued, "jobs_pause", JobState::paused, ""},
        {JobState::downloading, "jobs_pause", JobState::paused, ""},
        {JobState::paused, "jobs_pause", std::nullopt, "当前阶段无法暂停"},
        {JobState::completed, "jobs_pause", std::nullopt, "当前阶段无法暂停"},
        {JobState::paused, "jobs_cancel", JobState::cancelled, ""},
        {JobState::downloading, "jobs_cancel", JobState::cancelled, ""},
        {JobState::completed, "jobs_cancel", std::nullopt, "当前阶段无法取消"},
        {JobState::partial, "jobs_cancel", std::nullopt, "当前阶段无法取消"},
        {JobState::completed, "jobs_resume", std::nullopt, "此任务无法恢复"},
        {JobState::cancelled, "jobs_resume", std::nullopt, "此任务无法恢复"},
        {JobState::paused, "jobs_resume", JobState::queued, "", true},
        {JobState::downloading, "jobs_resume", JobState::downloading, "", true},
    };
    // n gives each job a plan key of its own, "s0" to "s11". tasks follows the running total in
    // started: the paused resume waits for 1 and the downloading one for 2.
    int n = 0, tasks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, json::to_text(c.state)));
        Job job = idle_job("s" + std::to_string(n++));
        // A job made by idle_job() is queued already, so only the other states need a transition.
        if (c.state != JobState::queued) set_state(job.jobId, c.state);
        auto reply = on_job(c.command, job.jobId);
        if (!c.conflict.empty()) {
            EXPECT_TRUE(Rejected(reply, "JOB_STATE_CONFLICT", c.conflict));
            EXPECT_EQ(stored_state(job.jobId), c.state);
            continue;
        }
        EXPECT_EQ(job_of(reply).state, *c.after);
        if (c.starts_task) {
            run_->wait_started(++tasks);
            EXPECT_TRUE(registered(job.jobId));
            run_->release();
            wait_gone(job.jobId);
            std::lock_guard lock(run_->mutex);
            // Lowered after the task has gone, so that the next started run stops at its
            // checkpoint and can be seen in the registry.
            run_->released = false;
        } else {
            EXPECT_EQ(stored_state(job.jobId), *c.after);
            EXPECT_FALSE(registered(job.jobId));
        }
    }
    EXPECT_TRUE(Rejected(on_job("jobs_pause", "no-such-job"), "JOB_NOT_FOUND", "任务不存在"));
    EXPECT_TRUE(Rejected(on_job("jobs_resume", "no-such-job"), "JOB_NOT_FOUND", "任务不存在"));
}

// Another account's job reads as absent to every control command, running or not, and is
// left as it was.
TEST_F(JobControlTest, AnotherAccountsJobIsAbsent) {
    // One job has a live task and the other exists only in the ledger, because a command reaches
    // them in different ways: by control flags or by a ledger transition.
    Job running = job_of(harness_.call_json("jobs_start", approved_start_args("o1")));
    run_->wait_started(1);
    Job paused = idle_job("o2");
    set_state(paused.jobId, JobState::paused);
    user_ = "bob";
    for (const auto* command : {"jobs_pause", "jobs_resume", "jobs_cancel"}) {
        for (const Job* job : {&running, &paused}) {
            SCOPED_TRACE(fmt::format("{} {}", command, json::to_text(job->state)));
            EXPECT_TRUE(Rejected(on_job(command, job->jobId), "JOB_NOT_FOUND", "任务不存在"));
        }
    }
    EXPECT_EQ(stored_state(paused.jobId), JobState::paused);
    ASSERT_TRUE(registered(running.jobId));
    {
        // The refusal alone does not show that the flags were left alone, as a body could raise
        // one before it checks the owner. They are read under the registry lock while the held run
        // keeps the entry in place.
        auto& registry = *harness_.app().running_jobs;
        std::lock_guard lock(registry.mutex);
        const auto& control = *registry.jobs.at(running.jobId);
        EXPECT_FALSE(control.pause.load());
        EXPECT_FALSE(control.cancel.load());
    }
    user_ = "alice";
    // Only the job id is compared. The cancel is recorded later by the task, so the state in this
    // answer may still be an earlier one.
    EXPECT_EQ(job_of(on_job("jobs_cancel", running.jobId)).jobId, running.jobId);
    wait_gone(running.jobId);
    EXPECT_EQ(stored_state(running.jobId), JobState::cancelled);
}

TEST_F(JobControlTest, PauseAndCancelReachTheRunningTaskAndResumeWaitsForItsEnd) {
    Job job = job_of(harness_.call_json("jobs_start", approved_start_args("p")));
    run_->wait_started(1);
    // The task records the pause; the answer shows the job as it was.
    run_->throw_instead = false;
    {
        // Hold the run at its checkpoint so the resume meets the entry still registered.
        std::lock_guard lock(run_->mutex);
        // The run needs run_->mutex to leave its checkpoint, even after its timed wait has ended.
        // Holding it keeps the entry registered through both commands, so the resume is sure to
        // find a task that was told to pause but has not ended.
        Job answered = job_of(on_job("jobs_pause", job.jobId));
        // Queued and downloading are both right, depending on how far the run had come.
        EXPECT_NE(answered.state, JobState::paused);
        EXPECT_TRUE(Rejected(on_job("jobs_resume", job.jobId), "JOB_STATE_CONFLICT", kJobStillStopping));
    }
    wait_gone(job.jobId);
    EXPECT_EQ(stored_state(job.jobId), JobState::paused);

    // With the entry gone, the same command that was refused above is accepted and starts a second
    // run.
    Job resumed = job_of(on_job("jobs_resume", job.jobId));
    EXPECT_EQ(resumed.state, JobState::queued);
    run_->wait_started(2);
    EXPECT_TRUE(registered(job.jobId));
    EXPECT_EQ(job_of(on_job("jobs_cancel", job.jobId)).jobId, job.jobId);
    wait_gone(job.jobId);
    EXPECT_EQ(stored_state(job.jobId), JobState::cancelled);
}

TEST_F(JobControlTest, ResumeRefusesAChangedSourceAndBusyCache) {
    Job job = idle_job("stale");
    set_state(job.jobId, JobState::paused);
    core::cache_maintenance_busy().store(true);
    EXPECT_TRUE(Rejected(on_job("jobs_resume", job.jobId), "CACHE_BUSY", "下载缓存正在维护，请完成或取消后再开始下载"));
    core::cache_maintenance_busy().store(false);

    auto edited = plans_.source();
    // The fixture's fingerprint is the hash of the name, so changing "OSM" alone makes the source
    // differ from the planned one while its id stays the same.
    edited.name = "Edited OSM";
    plans_.register_source(edited, true);
    EXPECT_TRUE(Rejected(on_job("jobs_resume", job.jobId), "PLAN_STALE", "图源连接已更改，请重新生成计划"));
    EXPECT_EQ(stored_state(job.jobId), JobState::paused);
    EXPECT_FALSE(registered(job.jobId));
}

// The recovery of a verifying job re-verifies its bundle outside the registry lock: a pause
// of another running job is answered while it runs.
TEST_F(JobControlTest, VerifyingJobIsRecoveredWithoutHoldingPauseBack) {
    Job running = job_of(harness_.call_json("jobs_start", approved_start_args("r")));
    run_->wait_started(1);
    Job verifying = idle_job("v");
    set_state(verifying.jobId, JobState::verifying);
    // Set before the resume is launched, so the verification is sure to find it.
    hold_verify_ = true;

    // The resume blocks inside the verification until release_verify(), so it needs a thread of
    // its own. Called directly, it would never return to the test.
    auto resume = std::async(std::launch::async, [&] { return on_job("jobs_resume", verifying.jobId); });
    {
        std::unique_lock lock(verify_mutex_);
        // From this point the resume is known to be inside the verification, and the pause below
        // overlaps it by construction and not by timing.
        verify_changed_.wait(lock, [&] { return verifying_; });
    }
    // If the recovery held the registry lock, this call would wait for a verification that is
    // released only on the next line, and the test would hang.
    EXPECT_EQ(job_of(on_job("jobs_pause", running.jobId)).jobId, running.jobId);
    release_verify();
    Job recovered = job_of(resume.get());
    EXPECT_EQ(recovered.state, JobState::failed);
    EXPECT_FALSE(registered(verifying.jobId));
    wait_gone(running.jobId);
    EXPECT_EQ(stored_state(running.jobId), JobState::paused);
}

TEST_F(JobControlTest, AFaultInsideTheRunLeavesNoEntryBehind) {
    run_->throw_instead = true;
    Job job = job_of(harness_.call_json("jobs_start", approved_start_args("f")));
    ::testing::internal::CaptureStderr();
    // Returns only if the task removes its entry after an exception as well as after an ordinary
    // result.
    wait_gone(job.jobId);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Resolved(harness_.call("jobs_active"), "[]"));
    // The job was never settled by the run, so a resume starts it again.
    run_->throw_instead = false;
    // The run threw before its first ledger write, so the job is still stored as queued and can be
    // resumed.
    EXPECT_EQ(job_of(on_job("jobs_resume", job.jobId)).state, JobState::queued);
    run_->wait_started(2);
}

TEST_F(JobControlTest, StartUpRecoverySettlesVerifyingJobs) {
    Job verifying = idle_job("sv");
    set_state(verifying.jobId, JobState::verifying);
    ::testing::internal::CaptureStderr();
    // The fixture's verification answers ARTIFACT_MISSING, so the job is settled as failed. That
    // is an ordinary outcome and must print nothing.
    recover_artifacts_at_start(harness_.app().ledger_path, harness_.state().get<ImageryJobs>().artifacts);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stored_state(verifying.jobId), JobState::failed);

    // A ledger that cannot be opened is left alone without a word.
    auto newer = testing::test_root() / "recovery-newer";
    std::filesystem::create_directories(newer);
    {
        auto ledger = engine::ledger_open(newer / "agent-tasks.sqlite").value();
        // user_version is an integer SQLite keeps for the application. The enclosing block ends
        // this use of the ledger before the recovery tries to open it.
        ASSERT_TRUE(ledger.db.exec("PRAGMA user_version=99"));
    }
    ::testing::internal::CaptureStderr();
    recover_artifacts_at_start(newer / "agent-tasks.sqlite", harness_.state().get<ImageryJobs>().artifacts);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A killed run's staging folder holds no lock: start-up recovery, a resume and a finished
// run remove such folders beside their plan's output, and leave a live run's folder alone.
TEST_F(JobControlTest, StagingFoldersOfKilledRunsAreRemoved) {
    auto p = plans_.approved("stage");
    Job job = plans_.job(p);
    // Staging folders lie beside the output folder, so its parent is where the recoveries have to
    // look.
    const auto workspace = std::filesystem::path(p.plan.plan.spec.outputDirectory).parent_path();
    // Puts a file two levels down, so that a removal has to be recursive to succeed.
    const auto stage = [&](const std::string& name) {
        const auto dir = workspace / (std::string(core::kStagingPrefix) + name);
        std::filesystem::create_directories(dir / "tiles");
        std::ofstream(dir / "tiles" / "1.png") << "png";
        return dir;
    };
    const auto live = stage("live");
    // A flock belongs to the open file description and not to the process. A second open of the
    // folder by the recovery therefore meets the lock, although both happen in this process.
    const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Lacks the staging prefix and must survive each round, though it is just as unlocked as a
    // killed run's folder.
    const auto other = workspace / "kept-folder";
    std::filesystem::create_directories(other);

    // The order matters: the second step leaves a task running at its checkpoint, and the third
    // ends that same task.
    const std::function<void()> recoveries[] = {
        [&] { recover_artifacts_at_start(harness_.app().ledger_path, harness_.state().get<ImageryJobs>().artifacts); },
        [&] {
            set_state(job.jobId, JobState::paused);
            EXPECT_EQ(job_of(on_job("jobs_resume", job.jobId)).state, JobState::queued);
            run_->wait_started(1);
            EXPECT_TRUE(registered(job.jobId));
            std::lock_guard lock(run_->mutex);
            // The run has to stay at its checkpoint while the folders are checked, so that the
            // clearing in the third round comes from its end.
            run_->released = false;
        },
        [&] {
            // The ending task clears what lies beside its output.
            run_->release();
            wait_gone(job.jobId);
        },
    };
    for (std::size_t i = 0; i < std::size(recoveries); ++i) {
        SCOPED_TRACE(i);
        // Every round gets a fresh folder, "killed0" to "killed2". The last one is made while the
        // task is running, so only what the task does on ending can remove it.
        const auto killed = stage("killed" + std::to_string(i));
        recoveries[i]();
        EXPECT_FALSE(std::filesystem::exists(killed));
        EXPECT_TRUE(std::filesystem::exists(live / "tiles" / "1.png"));
        EXPECT_TRUE(std::filesystem::exists(other));
    }
    ::close(held);
    // Closing the descriptor dropped the lock, so the folder that was spared three times now
    // counts as a killed run's and goes.
    recover_artifacts_at_start(harness_.app().ledger_path, harness_.state().get<ImageryJobs>().artifacts);
    EXPECT_FALSE(std::filesystem::exists(live));
}

TEST(DownloadFailureLine, OnlyTheNetworkCodeCarriesItsMessage) {
    // The message is the same for every code, so the code alone decides the detail.
    // SOURCE_NETWORK_FAILED begins with the code that passes its message on, which shows that the
    // whole code is compared and not its beginning.
    const std::pair<std::string, std::string> cases[] = {
        {"SOURCE_NETWORK", "detail=connection reset"},
        {"SOURCE_NETWORK_FAILED", "detail=see task records"},
        {"PLAN_STALE", "detail=see task records"},
        {"PAUSED", "detail=see task records"},
    };
    for (const auto& [code, detail] : cases)
        EXPECT_EQ(download_failure_line("j1", CommandError(code, "connection reset")),
                  "Tellan download failure: job=j1, code=" + code + ", " + detail);
}

}  // namespace
}  // namespace tellan::app
