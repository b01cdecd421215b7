// Background waits over a real ledger: final states and their evidence, polling until a
// state changes or a flag is set, the account check, data tasks, and a real runtime that
// dies while a desktop wait polls.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "app/account.hpp"
#include "app/job_control.hpp"
#include "app/workspace_settings.hpp"
#include "app_fixture.hpp"
#include "background_runtime/client.hpp"
#include "background_runtime/protocol.hpp"
#include "background_wait/wait.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_jobs/data_task_store.hpp"
#include "fixture.hpp"
#include "imagery_plan_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/core/bundle_manifest.hpp"
#include "tellan/task_engine/jobs.hpp"

namespace tellan::background_wait {
namespace {

namespace stdfs = std::filesystem;
namespace engine = task_engine;
using namespace std::chrono_literals;

// Must stay the same as the message in error_answer, which the error cases compare in full.
constexpr std::string_view kErrorText = "本机等待或成果核验不可用，请在任务面板核对";

// Progress objects as the sink receives them, with a wait for the n-th.
class Progress {
public:
    // The returned function keeps a pointer to this object, so the Progress must outlive the wait
    // that reports to it.
    ProgressSink sink() {
        return [this](const json::Value& event) {
            std::lock_guard hold(lock_);
            events_.push_back(json::to_text(event));
            arrived_.notify_all();
        };
    }
    // Returns at once if n events have already come, and false after 60 seconds, so a wait that
    // reports nothing fails the test instead of hanging it.
    bool wait_for(std::size_t n) {
        std::unique_lock hold(lock_);
        return arrived_.wait_for(hold, 60s, [&] { return events_.size() >= n; });
    }
    // Returns a copy made under the lock, since the waiting thread may still be adding events.
    std::vector<std::string> events() {
        std::lock_guard hold(lock_);
        return events_;
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::string> events_;
};

// Builds the expected event as text, with its members in the order in which the sink's events are
// printed.
std::string event_of(std::string_view state) {
    return R"({"message":"本机下载与核验：)" + std::string(state) + R"(","stage":"backgroundWaiting","type":"stage"})";
}

// Each test gets its own harness, conversation and plans, with alice signed in. Jobs are made by
// job_in, moved by walk_to and waited on through wait().
class WaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The user is read again at each call and under a lock, because some tests change the
        // account while another thread is polling. An empty name means signed out and gives an
        // error.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard hold(user_lock_);
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
        auto& jobs = harness_.state().emplace<app::ImageryJobs>();
        // Only reads and parses the manifest and does not compare it with the files beside it.
        // Manifests edited to hold zero bytes or a short digest therefore pass this step and reach
        // the wait's own judgement.
        jobs.artifacts.verify_bundle = [](const stdfs::path& bundle) -> Result<core::Manifest> {
            auto text = fs::read_file(bundle / "manifest.json");
            if (!text) return fail("ARTIFACT_MISSING", text.error());
            auto manifest = core::read_manifest(*text);
            if (!manifest) return fail("ARTIFACT_INVALID", manifest.error());
            return std::move(*manifest);
        };
        jobs.artifacts.cache_location = [](const stdfs::path& p) -> Result<stdfs::path> { return p.parent_path(); };
    }

    // Takes the same lock as the account source, so it may be called while a wait is running.
    void sign_in(std::string user) {
        std::lock_guard hold(user_lock_);
        user_ = std::move(user);
    }

    // A job of alice's in `state`, its workspace bound to the conversation; `manifest` edits
    // the finished bundle's manifest before it is written.
    engine::Job job_in(engine::JobState state, const std::function<void(core::Manifest&)>& manifest = nullptr) {
        // The counter gives each job a workspace name of its own: "w1", then "w2".
        auto plan = plans_.approved("w" + std::to_string(++jobs_made_), "alice", conv_);
        EXPECT_TRUE(app::save_workspace_settings(harness_.app(), harness_.state(), conv_, plan.workspace.string(),
                                                 WorkspacePermission::confirmEach));
        auto job = plans_.job(plan, "alice", conv_);
        // Without an editing function no bundle is written, which suits states that need no
        // artifact.
        if (manifest) {
            const stdfs::path out = plan.plan.plan.spec.outputDirectory;
            stdfs::create_directories(out);
            // These six bytes are what the asset below describes: its size is 6 and its digest is
            // taken from the same text.
            std::ofstream(out / "analysis.tif", std::ios::binary) << "TIFF-A";
            core::Manifest m;
            m.schemaVersion = "1.0";
            m.kind = "imagery";
            // The bundle's id is the job id behind a fixed prefix, which ties the manifest to this
            // job.
            m.id = std::string(engine::kJobBundlePrefix) + job.jobId;
            m.name = "Beijing imagery";
            m.createdAt = "2026-01-01T00:00:00Z";
            m.quality.status = "complete";
            m.bounds = {116.3, 39.9, 116.4, 40.0};
            core::Asset a;
            a.id = "analysis-1";
            a.kind = "raster";
            a.role = "analysis";
            a.path = "analysis.tif";
            a.mimeType = "image/tiff";
            a.bytes = 6;
            a.sha256 = sha256_hex("TIFF-A");
            a.crs = "EPSG:3857";
            a.bounds = {116.3, 39.9, 116.4, 40.0};
            m.assets = {a};
            // The edit runs last, on a manifest that is complete and consistent, so a test case
            // changes just the one thing it is about.
            manifest(m);
            std::ofstream(out / "manifest.json", std::ios::binary) << core::write_manifest(m);
        }
        // The job moves only after its bundle is on disk, so a completed job can be waited on
        // straight away.
        walk_to(job.jobId, state);
        return job;
    }

    // Moves the job along its states to `to` (failures carry `code`).
    void walk_to(const std::string& job_id, engine::JobState to, std::optional<std::string> code = std::nullopt) {
        using S = engine::JobState;
        // The states to pass through, starting from queued, so the job must still be queued when
        // this is called. Going to paused, for example, takes two steps: downloading, then paused.
        std::vector<S> road;
        switch (to) {
            case S::queued: break;
            case S::downloading: road = {S::downloading}; break;
            case S::paused: road = {S::downloading, S::paused}; break;
            case S::failed: road = {S::downloading, S::failed}; break;
            case S::partial: road = {S::downloading, S::processing, S::verifying, S::partial}; break;
            // Completed and cancelled both come this way, through processing and verifying to the
            // final state.
            default: road = {S::downloading, S::processing, S::verifying, to}; break;
        }
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        for (auto s : road) {
            // The job is read again before each step because the transition takes the state it
            // leaves as well as the one it enters.
            auto job = engine::ledger_job_get(ledger, job_id).value().value();
            std::optional<std::string_view> error;
            // Only the step into failed carries the text; the steps before it are recorded without
            // an error.
            if (s == S::failed && code) error = *code;
            auto moved = engine::ledger_transition_job(ledger, job_id, job.state, s, error, UtcTime::now());
            ASSERT_TRUE(moved) << moved.error().message;
        }
    }

    // Reads the version from the ledger now, since the Job returned by job_in was made before its
    // transitions.
    std::int64_t job_version(const engine::Job& job) {
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        return engine::ledger_job_get(ledger, job.jobId).value().value().version;
    }

    json::Value wait(std::string_view kind, const std::string& id, const ProgressSink& sink = nullptr,
                     const std::atomic<bool>* cancel = nullptr) {
        // The wait takes two flags by reference. This one stays false for the whole program and
        // fills the places a test does not use; a test's own flag goes in as the second.
        static const std::atomic<bool> clear{false};
        return wait_for_background_resource(harness_.state(), "alice", conv_, kind, id, clear,
                                            cancel ? *cancel : clear, sink);
    }

    // The order of these members matters. The plans need the harness's ledger path, and building
    // them raises the counter, which conv_ then reads. The first test thus gets "wait1" and
    // "conv-wait-1".
    app::testing::AppHarness harness_;
    static inline int counter_ = 0;
    app::testing::ImageryPlans plans_{harness_.app().ledger_path, "wait" + std::to_string(++counter_)};
    const std::string conv_ = "conv-wait-" + std::to_string(counter_);
    int jobs_made_ = 0;
    std::mutex user_lock_;
    std::string user_ = "alice";
};

// Each of these states ends a wait on its first poll. The cases tell verified, unverified and
// artifact-free answers apart, and only the partial one carries an error code.
TEST_F(WaitTest, FinalJobStatesAnswerAtOnceWithTheirEvidence) {
    using S = engine::JobState;
    struct Case {
        std::string name;
        S state;
        std::function<void(core::Manifest&)> manifest;
        bool verified;
        std::string error_code;  // empty: none
    };
    // The case with missing tiles has a sound asset, so the asset check alone would accept it. It
    // shows that the manifest's count of missing tiles also decides.
    const Case cases[] = {
        {"complete bundle", S::completed, [](core::Manifest&) {}, true, ""},
        {"zero-byte asset", S::completed, [](core::Manifest& m) { m.assets[0].bytes = 0; }, false, ""},
        {"short digest", S::completed, [](core::Manifest& m) { m.assets[0].sha256.pop_back(); }, false, ""},
        {"missing tiles", S::completed, [](core::Manifest& m) { m.quality.missingTiles = 2; }, false, ""},
        {"paused", S::paused, nullptr, false, ""},
        {"partial", S::partial, [](core::Manifest&) {}, false, "PARTIAL_DELIVERY"},
        {"cancelled", S::cancelled, nullptr, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = job_in(c.state, c.manifest);
        Progress progress;
        auto answer = wait("imagery", job.jobId, progress.sink());
        EXPECT_EQ(answer.find("jobId")->as_string(), job.jobId);
        EXPECT_EQ(answer.find("state")->as_string(), json::to_value(c.state).as_string());
        EXPECT_EQ(answer.find("verified")->as_bool(), c.verified);
        // For imagery the progress holds the job's version and nothing else, and it must match the
        // ledger.
        EXPECT_EQ(json::to_text(*answer.find("progress")), json::to_text(json::object({{"version", job_version(job)}})));
        const json::Value* code = answer.find("errorCode");
        // A missing code is compared as an empty text, so an unexpected code fails the cases that
        // should have none.
        EXPECT_EQ(code ? code->as_string() : "", c.error_code);
        // Completed jobs carry their summary, verified or not; the others none.
        EXPECT_EQ(answer.find("artifact") != nullptr, c.state == S::completed);
        // The first poll reports once and the wait ends without a second one.
        EXPECT_EQ(progress.events(), std::vector<std::string>{event_of(answer.find("state")->as_string())});
    }
}

// Compares the whole answer as text, so an extra member fails as well. The asset's path and
// mimeType are in the manifest but must not appear here.
TEST_F(WaitTest, ACompletedJobsAnswerIsTheWholeSummary) {
    auto job = job_in(engine::JobState::completed, [](core::Manifest&) {});
    auto answer = wait("imagery", job.jobId);
    const std::string digest = sha256_hex("TIFF-A");
    EXPECT_EQ(json::to_text(answer),
              R"({"artifact":{"assets":[{"bounds":[116.3,39.9,116.4,40.0],"bytes":6,"crs":"EPSG:3857","id":"analysis-1",)"
              R"("kind":"raster","role":"analysis","sha256":")" + digest + R"("}],"bounds":[116.3,39.9,116.4,40.0],)"
              R"("fileCount":1,"provenance":[],"quality":{"missingTiles":0,"status":"complete","warnings":[]}},"jobId":")" + job.jobId +
              R"(","progress":{"version":)" + std::to_string(job_version(job)) +
              R"(},"state":"completed","verified":true})");
    // Looked at again (as a re-check does), the same answer.
    EXPECT_EQ(json::to_text(wait("imagery", job.jobId)), json::to_text(answer));
}

// A job fails with a free text, and the answer carries only its leading code word, without the
// host detail behind the colon.
TEST_F(WaitTest, AFailedJobReportsTheNewestCodeShapedEventCode) {
    auto job = job_in(engine::JobState::queued);
    walk_to(job.jobId, engine::JobState::failed, "TILE_FETCH_FAILED: host unreachable");
    auto answer = wait("imagery", job.jobId);
    EXPECT_EQ(answer.find("errorCode")->as_string(), "TILE_FETCH_FAILED");

    // "failed: lower case" starts with a character that no code word may hold, so no prefix is
    // found and the general code is expected.
    auto plain = job_in(engine::JobState::queued);
    walk_to(plain.jobId, engine::JobState::failed, "failed: lower case");
    EXPECT_EQ(wait("imagery", plain.jobId).find("errorCode")->as_string(), "TASK_EXECUTION_FAILED");
}

// The whole answer is compared, so neither a job id nor the detail of the underlying error may
// appear in it.
TEST_F(WaitTest, ErrorsAnswerOnlyTheirCodeWithTheFixedText) {
    auto job = job_in(engine::JobState::completed, [](core::Manifest&) {});
    struct Case {
        std::string name;
        std::string kind, id, conversation, owner;
        std::string code;
    };
    const Case cases[] = {
        {"kind in another case", "Imagery", job.jobId, conv_, "alice", "BACKGROUND_WAIT_UNSUPPORTED"},
        {"empty kind", "", job.jobId, conv_, "alice", "BACKGROUND_WAIT_UNSUPPORTED"},
        {"no such job", "imagery", "job-none", conv_, "alice", "JOB_NOT_FOUND"},
        {"another owner", "imagery", job.jobId, conv_, "bob", "ACCOUNT_CHANGED"},
        {"malformed conversation", "imagery", job.jobId, "c!", "alice", "WORKSPACE_INVALID"},
        {"no such data task", "data", "task-none", conv_, "alice", "DATA_TASK_NOT_FOUND"},
    };
    const std::atomic<bool> clear{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The account is set for each case, because the case with bob would otherwise leave him
        // signed in for the ones after it.
        sign_in(c.owner);
        // With bob signed in the wait is still asked for alice, and that mismatch must answer
        // ACCOUNT_CHANGED. In the other cases the two names agree, so the error has to come from
        // the kind, the id or the conversation.
        auto answer = wait_for_background_resource(harness_.state(), c.owner == "bob" ? "alice" : c.owner,
                                                   c.conversation, c.kind, c.id, clear, clear);
        EXPECT_EQ(json::to_text(answer), R"({"error":")" + c.code + R"(","message":")" + std::string(kErrorText) +
                                             R"(","state":"unknown","verified":false})");
    }
    // A plan bound to another conversation of the same account is not this wait's.
    sign_in("alice");
    const std::string other = conv_ + "-b";
    // The second conversation gets the same folder as the first. Only the conversation then
    // differs from the one the plan was made for, so the refusal cannot come from the workspace.
    ASSERT_TRUE(app::save_workspace_settings(harness_.app(), harness_.state(), other,
                                             app::load_workspace_settings(harness_.app(), harness_.state(), conv_)
                                                 ->directory,
                                             WorkspacePermission::confirmEach));
    EXPECT_EQ(wait_for_background_resource(harness_.state(), "alice", other, "imagery", job.jobId, clear, clear)
                  .find("error")
                  ->as_string(),
              "PLAN_NOT_OWNED");
}

// Three waits run on other threads and end in three ways: by a state that stops polling, by the
// cancel flag and by a change of account.
TEST_F(WaitTest, AWaitPollsUntilItsStateChangesOrAFlagIsSet) {
    auto job = job_in(engine::JobState::queued);
    Progress progress;
    auto waiting = std::async(std::launch::async, [&] { return wait("imagery", job.jobId, progress.sink()); });
    // Waiting for the first event makes sure that queued was seen before the job moves. Without it
    // the poll might first meet downloading, and the expected list of three events would not
    // match.
    ASSERT_TRUE(progress.wait_for(1));
    walk_to(job.jobId, engine::JobState::downloading);
    ASSERT_TRUE(progress.wait_for(2));
    walk_to(job.jobId, engine::JobState::paused);
    auto answer = waiting.get();
    EXPECT_EQ(answer.find("state")->as_string(), "paused");
    // One event for each state and no repeats, however many polls fell between the changes.
    EXPECT_EQ(progress.events(), (std::vector<std::string>{event_of("queued"), event_of("downloading"), event_of("paused")}));

    // A cancelled wait detaches and leaves the job as it was.
    auto still = job_in(engine::JobState::downloading);
    std::atomic<bool> cancel{false};
    Progress more;
    auto detached = std::async(std::launch::async, [&] { return wait("imagery", still.jobId, more.sink(), &cancel); });
    // The flag is set only after the first event, so the wait is ended while polling and not
    // before it began.
    ASSERT_TRUE(more.wait_for(1));
    cancel = true;
    EXPECT_EQ(json::to_text(detached.get()),
              R"({"downloadCancelled":false,"error":"BACKGROUND_WAIT_DETACHED","state":"unknown","verified":false})");
    // Only the wait was cancelled: the ledger must still show the job as downloading.
    EXPECT_EQ(plans_.state_of(still.jobId), engine::JobState::downloading);

    // Signing out while it polls ends it with ACCOUNT_CHANGED.
    Progress third;
    // No cancel flag is passed, so the sign-out is the only change that can end this wait.
    auto signed_out = std::async(std::launch::async, [&] { return wait("imagery", still.jobId, third.sink()); });
    ASSERT_TRUE(third.wait_for(1));
    // With an empty user the account source returns an error, and the wait must treat that like
    // another account.
    sign_in("");
    EXPECT_EQ(signed_out.get().find("error")->as_string(), "ACCOUNT_CHANGED");
}

// The kind to wait on comes from the check's resourceKind. The first four checks lack it, give a
// number or name another kind, and all must be refused as unsupported.
TEST_F(WaitTest, NativeChecksWaitOnDataAndImageryOnly) {
    const std::atomic<bool> clear{false};
    for (std::string_view check : {R"({"kind":"native","resourceId":"x"})",
                                   R"({"kind":"native","resourceKind":5,"resourceId":"x"})",
                                   R"({"kind":"native","resourceKind":"command","resourceId":"x"})",
                                   R"({"kind":"native","resourceKind":"run","resourceId":"x"})"}) {
        SCOPED_TRACE(check);
        auto answer = native_acceptance_wait(harness_.state(), "alice", conv_, json::parse(check).value(), clear);
        EXPECT_EQ(answer.find("error")->as_string(), "BACKGROUND_WAIT_UNSUPPORTED");
    }
    auto job = job_in(engine::JobState::downloading);
    // The flag is set before the call, so the wait detaches at once although the job is still
    // downloading.
    std::atomic<bool> cancel{true};
    auto check = json::object({{"kind", "native"}, {"resourceKind", "imagery"}, {"resourceId", job.jobId}});
    EXPECT_EQ(json::to_text(native_acceptance_wait(harness_.state(), "alice", conv_, check, cancel)),
              R"({"downloadCancelled":false,"error":"BACKGROUND_WAIT_DETACHED","state":"unknown","verified":false})");
    // The flag is cleared before bob signs in; a detached answer could otherwise hide the account
    // check.
    cancel = false;
    sign_in("bob");
    EXPECT_EQ(native_acceptance_wait(harness_.state(), "alice", conv_, check, cancel).find("error")->as_string(),
              "ACCOUNT_CHANGED");
}

// Data tasks: the output check's manifest is the evidence; failures name their code word.
class DataWaitTest : public WaitTest {
protected:
    // The base set-up comes first, since it provides the account and the managed state that the
    // commands and the engine are added to.
    void SetUp() override {
        WaitTest::SetUp();
        // Adds the command with which task_in plans its tasks.
        data_jobs::add_data_download_commands(harness_.table());
        data_jobs::DataKindEngine engine;
        engine.validate = [](const records::DataRequest& r) -> Result<data_jobs::ValidatedDataRequest> {
            return data_jobs::ValidatedDataRequest{r, 1};
        };
        // The run does no work and returns null; these tests set a task's outcome directly in the
        // ledger.
        engine.run = [](const data_jobs::DataRun&) -> std::expected<json::Value, std::string> { return json::Value(nullptr); };
        // Reads checked_ at each call, so a test can change the evidence between two waits.
        engine.inspect = [this](const records::DataDownloadTask&) -> Result<json::Value> { return json::parse(checked_).value(); };
        data_jobs::data_downloads(harness_.state()).kinds.add("raster", engine);
        // The conversation's workspace, as the imagery plans bind it.
        job_in(engine::JobState::queued);
    }

    // A planned task moved straight to `status` with `error` and `manifest` (JSON text or "").
    std::string task_in(std::string_view status, std::optional<std::string> error = std::nullopt,
                        std::string manifest = "") {
        // The task is planned through the real command, so its row and output folder come from
        // there. The idempotency key counts up, which keeps the requests of one test apart:
        // "key-1" with the conversation unchanged, then "key-2".
        auto planned = harness_.call_json(
            "data_download_plan",
            R"({"conversationId":")" + conv_ + R"(","title":"Relief","idempotencyKey":"key-)" + std::to_string(++tasks_) +
                R"(","request":{"kind":"raster","spec":{"sourceUrl":"https://example.test/ImageServer",)"
                R"("bounds":[1,2,3,4],"targetCrs":"EPSG:3857","rasterFunction":"Elevation"}}})");
        EXPECT_TRUE(planned.ok) << planned.json;
        auto task = json::parse(planned.json).value();
        const std::string id = task.find("id")->as_string();
        stdfs::create_directories(task.find("outputDir")->as_string());
        auto db = data_jobs::data_ledger_open(harness_.app().ledger_path).value();
        // Writes the row directly instead of going through the task's transitions, so any status
        // can be set in one step.
        auto update = db.prepare("UPDATE data_download_tasks SET status=?2,error=?3,manifest_json=?4 WHERE id=?1").value();
        update.bind(1, id).bind(2, status);
        // A parameter left unbound is NULL in SQLite, so a task without an error or a manifest
        // gets NULL in that column, not an empty text.
        if (error) update.bind(3, *error);
        if (!manifest.empty()) update.bind(4, manifest);
        EXPECT_TRUE(update.run());
        return id;
    }

    // The default evidence: one asset with a positive size and a full digest, enough to be
    // verified.
    std::string checked_ = R"({"assets":[{"id":"dem","bytes":7,"sha256":")" + sha256_hex("x") + R"("}]})";
    int tasks_ = 0;
};

// A completed task takes its artifact from the inspection, while a partial one takes it from the
// manifest stored in its row. That is why only the partial cases pass a manifest.
TEST_F(DataWaitTest, FinalTaskStatesAnswerWithTheirEvidence) {
    struct Case {
        std::string name, status;
        std::optional<std::string> error;
        std::string manifest;
        std::string expected;  // the answer without taskId and progress
    };
    // Lists its file under "resources" and "size", so the answer also shows the fallback and the
    // renaming to bytes 3. There is no digest, so the asset is summarised without one.
    const std::string partial_manifest = R"({"resources":[{"id":"a","size":3}]})";
    const Case cases[] = {
        {"completed", "completed", std::nullopt, "",
         R"({"artifact":{"assets":[{"bytes":7,"id":"dem","sha256":")" + sha256_hex("x") +
             R"("}],"fileCount":1},"state":"completed","verified":true})"},
        {"partial with manifest", "partial", std::nullopt, partial_manifest,
         R"({"artifact":{"assets":[{"bytes":3,"id":"a"}],"fileCount":1},"errorCode":"PARTIAL_DELIVERY","state":"partial","verified":false})"},
        {"partial without manifest", "partial", std::nullopt, "",
         R"({"errorCode":"PARTIAL_DELIVERY","state":"partial","verified":false})"},
        {"failed with a code word", "failed", "DATA_TASK_NOT_FOUND: the source went away", "",
         R"({"errorCode":"DATA_TASK_NOT_FOUND","state":"failed","verified":false})"},
        {"failed in lower case", "failed", "network down", "",
         R"({"errorCode":"TASK_EXECUTION_FAILED","state":"failed","verified":false})"},
        {"failed, code too short", "failed", "A_: x", "",
         R"({"errorCode":"TASK_EXECUTION_FAILED","state":"failed","verified":false})"},
        {"failed without text", "failed", std::nullopt, "",
         R"({"errorCode":"TASK_EXECUTION_FAILED","state":"failed","verified":false})"},
        {"cancelled", "cancelled", std::nullopt, "", R"({"state":"cancelled","verified":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = task_in(c.status, c.error, c.manifest);
        auto answer = wait("data", id);
        // An error answer has no taskId; stopping here prints that answer instead of reading a
        // null pointer.
        ASSERT_NE(answer.find("taskId"), nullptr) << json::to_text(answer);
        EXPECT_EQ(answer.find("taskId")->as_string(), id);
        EXPECT_TRUE(answer.find("progress")->is_object());
        // These two depend on the task at hand, so they are checked above and removed before the
        // rest is compared as text.
        answer.as_object().erase("taskId");
        answer.as_object().erase("progress");
        EXPECT_EQ(json::to_text(answer), c.expected);
    }
    // A completed task whose check finds nothing listed is not verified.
    checked_ = R"({"kind":"raster"})";
    // The inspected JSON has neither assets nor resources, so the summary lists nothing, and an
    // empty list does not verify even though the task is completed.
    auto bare = wait("data", task_in("completed"));
    EXPECT_FALSE(bare.find("verified")->as_bool());
    EXPECT_EQ(json::to_text(*bare.find("artifact")), R"({"assets":[],"fileCount":0})");
}

// Neither status is final: an interrupted task must not be reported as failed, and the wait ends
// only when it is cancelled.
TEST_F(DataWaitTest, InterruptedAndPendingTasksKeepTheWaitPolling) {
    for (std::string_view status : {"interrupted", "pending"}) {
        SCOPED_TRACE(status);
        const std::string id = task_in(status);
        // Flag and progress are new for each status; a flag left set from the first round would
        // end the second wait at once.
        std::atomic<bool> cancel{false};
        Progress progress;
        auto waiting = std::async(std::launch::async, [&] { return wait("data", id, progress.sink(), &cancel); });
        ASSERT_TRUE(progress.wait_for(1));
        // Still polling after several polls: the future has no answer yet.
        EXPECT_EQ(waiting.wait_for(3 * kPollInterval), std::future_status::timeout);
        cancel = true;
        EXPECT_EQ(waiting.get().find("error")->as_string(), "BACKGROUND_WAIT_DETACHED");
        // Several polls of an unchanged status must give a single event.
        EXPECT_EQ(progress.events(), std::vector<std::string>{event_of(status)});
    }
}

// A desktop wait notices a background runtime that went away and leaves the job untouched.
TEST_F(WaitTest, ADesktopWaitAnswersUncertainOnceTheRuntimeDies) {
    const std::filesystem::path program = TELLAN_AGENT_TEST_ACCOUNT;
    auto dir = background_runtime::testing::fresh_dir("wait-uncertain");
    background_runtime::ClientOptions options;
    // The fingerprint is computed from the very program the client is told to start, so the two
    // must name the same file.
    options.fingerprint = background_runtime::fingerprint_of(program);
    options.executable = program;
    background_runtime::BackgroundClient client(dir, options);
    auto status = client.ensure();
    ASSERT_TRUE(status) << json::to_text(status.error());
    // The status names the process that has to be killed later, so its pid is taken while the
    // runtime is known to answer.
    const auto pid = static_cast<pid_t>(status->find("pid")->as_u64());
    // The wait is given only the managed state, so the client has to be placed there for the wait
    // to notice the runtime.
    harness_.state().emplace<background_runtime::BackgroundClient>(client);

    auto job = job_in(engine::JobState::downloading);
    Progress progress;
    auto waiting = std::async(std::launch::async, [&] { return wait("imagery", job.jobId, progress.sink()); });
    ASSERT_TRUE(progress.wait_for(1));
    // The first poll's probe found the runtime; the wait goes on polling.
    EXPECT_EQ(waiting.wait_for(kPollInterval), std::future_status::timeout);
    // SIGKILL cannot be caught, so the runtime gets no chance to close down in order or to report
    // its end.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    // No flag is set and the job does not change, so the loss of the runtime is what must end this
    // wait.
    auto answer = waiting.get();
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_EQ(json::to_text(answer),
              R"({"downloadCancelled":false,"error":"BACKGROUND_UNCERTAIN",)"
              R"("message":"本机后台连接中断，请在任务面板核对；未重新提交下载","state":"unknown","verified":false})");
    // An uncertain answer says nothing about the download itself, and the job's state in the
    // ledger must not have been touched.
    EXPECT_EQ(plans_.state_of(job.jobId), engine::JobState::downloading);
    // Not a timing check: the figure is printed for the record.
    std::cout << "uncertain answer "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the kill\n";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tellan::background_wait
