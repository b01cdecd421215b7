// Inspection of finished jobs' bundles and recovery of jobs left in "verifying".
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "engine_sources.hpp"
#include "tellan/task_engine/approvals.hpp"
#include "tellan/task_engine/artifacts.hpp"
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_store.hpp"

using tellan::CommandError;
namespace fs = std::filesystem;

namespace engine_test {
namespace {

// Exercises artifact inspection and the recovery of verifying jobs against a real ledger, with
// bundle verification and the cache location replaced by callbacks. A test walks jobs to a state
// through the normal plan, approval and transition calls, then registers a manifest under the
// job's output directory. A job without a manifest behaves like one whose bundle is missing on
// disk. The cache is a real folder in the test directory, so clean-up is checked on actual files
// and links.
tellan::core::Asset asset(std::string role, std::string crs) {
    tellan::core::Asset a;
    a.role = std::move(role);
    a.crs = std::move(crs);
    return a;
}

class ArtifactsTest : public SourceLedgerTest {
protected:
    void SetUp() override {
        SourceLedgerTest::SetUp();
        cache_ = dir_ / "tile-cache";
        fs::create_directories(cache_);
        // The map is read at call time, so a test can change or clear bundles between two calls on
        // the same job.
        services_.verify_bundle = [this](const fs::path& bundle) -> tellan::Result<tellan::core::Manifest> {
            auto found = bundles_.find(bundle.string());
            if (found == bundles_.end()) return tellan::fail("IO_ERROR", "No such file or directory");
            return found->second;
        };
        services_.cache_location = [this](const fs::path& ledger_path) -> tellan::Result<fs::path> {
            // The ledger path is expected in canonical form, so the comparison also holds where
            // the temporary directory is reached through a link.
            EXPECT_EQ(ledger_path, fs::canonical(path_));
            return cache_;
        };
    }

    // A job of a fresh plan, walked to `state`; its bundle folder is `dir_/out-<n>`.
    Job job_in(JobState state, std::optional<ExportOptions> options = std::nullopt) {
        // The number keeps call ID, approval use and output folder distinct, so one test can hold
        // several jobs.
        const int n = count_++;
        auto spec = spec_for("osm", (dir_ / fmt::format("out-{}", n)).string());
        spec.exportOptions = std::move(options);
        auto p = ledger_save_tool_plan(ledger(), fmt::format("call_artifact_{:06}", n), spec, source_, kT0).value();
        auto a = ledger_grant_approval(ledger(), p.planId, p.plan.planHash, "me", "ui", kT0).value();
        auto job = ledger_create_job(ledger(), p.planId, p.plan.planHash, a.approvalId, fmt::format("k{}", n), source_, kT0).value();
        // A final state adds one step to this path: completed is reached by downloading,
        // processing, verifying, completed. Cancelled goes there directly from queued, and queued
        // needs no step.
        std::vector<JobState> path{JobState::downloading, JobState::processing, JobState::verifying};
        if (state == JobState::completed || state == JobState::partial || state == JobState::failed) path.push_back(state);
        if (state == JobState::cancelled) path = {JobState::cancelled};
        if (state == JobState::queued) path.clear();
        // Each step passes the state returned by the previous one as the expected current state; a
        // refused transition makes value() throw and fails the test.
        for (JobState next : path) job = ledger_transition_job(ledger(), job.jobId, job.state, next, std::nullopt, kT0).value();
        outputs_[job.jobId] = p.plan.spec.outputDirectory;
        return job;
    }
    // Gives the job a bundle that verifies, with the job's identity.
    tellan::core::Manifest& bundle_for(const Job& job, std::string status = "complete",
                                       std::vector<tellan::core::Asset> assets = {asset("analysis", "EPSG:3857")}) {
        // A second call for the same job resets its existing entry. The returned reference stays
        // valid while other bundles are added, because map entries do not move.
        auto& m = bundles_[outputs_[job.jobId]];
        m.id = "tellan-agent-job-" + job.jobId;
        m.quality.status = std::move(status);
        m.assets = std::move(assets);
        return m;
    }
    // Reads the ledger afresh, since the Job held by a test is a copy from before the call under
    // test.
    JobState state_of(const Job& job) { return ledger_job_get(ledger(), job.jobId).value()->state; }

    ArtifactServices services_;
    fs::path cache_;
    std::map<std::string, tellan::core::Manifest> bundles_;
    std::map<std::string, std::string> outputs_;
    int count_ = 0;
};

TEST_F(ArtifactsTest, InspectionNeedsAFinishedJobWithItsOwnBundle) {
    const CommandError not_ready("ARTIFACT_NOT_READY", "Job has no completed artifact to inspect");
    // None of these jobs has a bundle, so getting ARTIFACT_NOT_READY rather than IO_ERROR shows
    // that the state is checked before verification.
    for (JobState s : {JobState::failed, JobState::cancelled, JobState::verifying, JobState::queued})
        EXPECT_EQ(ledger_inspect_artifact(ledger(), job_in(s).jobId, services_).error(), not_ready);
    EXPECT_EQ(ledger_inspect_artifact(ledger(), "nope", services_).error(), CommandError("JOB_NOT_FOUND", "Job was not found"));

    auto done = job_in(JobState::completed);
    auto other = job_in(JobState::partial);
    bundle_for(done);
    EXPECT_EQ(artifacts_inspect(path_, done.jobId, services_).value().id, "tellan-agent-job-" + done.jobId);
    // The manifest still lies in the first job's folder but names the second job, so the mismatch
    // must be found from its ID and not its location.
    bundle_for(done).id = "tellan-agent-job-" + other.jobId;
    EXPECT_EQ(ledger_inspect_artifact(ledger(), done.jobId, services_).error(),
              CommandError("ARTIFACT_OWNERSHIP", "Artifact belongs to another job"));
    // A bundle removed after completion reports the verification failure; the job stays.
    bundles_.clear();
    EXPECT_EQ(artifacts_inspect(path_, done.jobId, services_).error(), CommandError("IO_ERROR", "No such file or directory"));
    EXPECT_EQ(state_of(done), JobState::completed);
}

TEST_F(ArtifactsTest, AnalysisAssetsAreInThePlansCrs) {
    const CommandError mismatch("ARTIFACT_CRS_MISMATCH", "Artifact coordinate system differs from the approved plan");
    struct Case {
        std::optional<ExportOptions> options;
        std::vector<tellan::core::Asset> assets;
        bool accepted;
    };
    // Without options or a target the analysis asset must be in EPSG:3857; with a target it must
    // match that. Preview and metadata assets may differ, as the first and third cases show, and
    // the last case fails although its preview matches.
    const Case cases[] = {
        {std::nullopt, {asset("analysis", "EPSG:3857"), asset("preview", "EPSG:4326")}, true},
        {ExportOptions{}, {asset("analysis", "EPSG:3857")}, true},
        {ExportOptions{.targetCrs = "EPSG:4326"}, {asset("analysis", "EPSG:4326"), asset("metadata", "EPSG:3857")}, true},
        {ExportOptions{.targetCrs = "EPSG:4326"}, {asset("analysis", "EPSG:3857")}, false},
        {std::nullopt, {asset("preview", "EPSG:3857"), asset("analysis", "EPSG:4326")}, false},
    };
    for (const auto& c : cases) {
        // A fresh job for each case, because the export options are fixed in its plan.
        auto job = job_in(JobState::completed, c.options);
        bundle_for(job, "complete", c.assets);
        auto r = ledger_inspect_artifact(ledger(), job.jobId, services_);
        if (c.accepted) EXPECT_TRUE(r) << r.error().message;
        else EXPECT_EQ(r.error(), mismatch);
    }
}

TEST_F(ArtifactsTest, RecoverySettlesByQualityAndCleansTheCacheFolder) {
    auto complete = job_in(JobState::verifying);
    auto partial = job_in(JobState::verifying);
    bundle_for(complete);
    bundle_for(partial, "partial");
    fs::create_directories(cache_ / complete.jobId / "z1");
    // A job folder that is a link to a folder elsewhere is not followed.
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", cache_ / partial.jobId);

    EXPECT_TRUE(ledger_recover_verifying_job(ledger(), complete.jobId, services_));
    EXPECT_TRUE(ledger_recover_verifying_job(ledger(), partial.jobId, services_));
    EXPECT_EQ(state_of(complete), JobState::completed);
    EXPECT_EQ(state_of(partial), JobState::partial);
    // The real folder goes with its nested content, while for the other job both the link and its
    // target remain.
    EXPECT_FALSE(fs::exists(cache_ / complete.jobId));
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere"));
    EXPECT_TRUE(fs::is_symlink(cache_ / partial.jobId));
    // The first recovery has already completed this job, so a repeat is refused instead of
    // settling it twice.
    EXPECT_EQ(ledger_recover_verifying_job(ledger(), complete.jobId, services_).error(),
              CommandError("JOB_STATE_CONFLICT", "Only a verifying job can be recovered"));
}

TEST_F(ArtifactsTest, FailedVerificationFailsTheJobWithItsCode) {
    auto job = job_in(JobState::verifying);
    // Leaves an earlier diagnostic with failed_source 1 on the job. The final event must show null
    // there, which proves that the verification failure does not inherit old values.
    ASSERT_TRUE(ledger_record_processing_diagnostic(ledger(), job.jobId,
                                                    tellan::json::object({{"phase", "export"}, {"failed_source", 1}}), kT0));
    fs::create_directories(cache_ / job.jobId);
    // No bundle was registered, so verification fails; the error goes to the caller and is also
    // recorded on the job.
    EXPECT_EQ(ledger_recover_verifying_job(ledger(), job.jobId, services_).error(),
              CommandError("IO_ERROR", "No such file or directory"));
    EXPECT_EQ(state_of(job), JobState::failed);
    auto last = ledger_job_events_after(ledger(), job.jobId, 0, 100).value().back();
    EXPECT_EQ(last.errorCode, "IO_ERROR");
    EXPECT_EQ(tellan::json::to_text(*last.diagnostic), R"({"error_code":"IO_ERROR","error_http_status":null,"failed_source":null,"phase":"verify"})");
    EXPECT_TRUE(fs::exists(cache_ / job.jobId));  // only a successful recovery cleans up
}

TEST_F(ArtifactsTest, PassOverVerifyingJobsStopsAtTheFirstRealError) {
    // The four jobs cover success, a fatal error, a job never reached and a failure that the pass
    // tolerates.
    auto first = job_in(JobState::verifying);
    auto second = job_in(JobState::verifying);
    auto third = job_in(JobState::verifying);
    auto broken = job_in(JobState::verifying);  // its bundle is missing: failed, and the pass goes on
    for (const Job& j : {first, second, third}) bundle_for(j);
    // Lets the plan be deleted while its job still refers to it, a condition the foreign key would
    // otherwise prevent.
    ASSERT_TRUE(ledger().db.exec("PRAGMA foreign_keys=OFF"));
    const auto plan_of_second = ledger_job_get(ledger(), second.jobId).value()->planId;
    ASSERT_TRUE(ledger().db.exec("DELETE FROM plans WHERE plan_id='" + plan_of_second + "'"));
    // Jobs are taken in the query's order: make it first, broken, second, third.
    ASSERT_TRUE(ledger().db.exec(fmt::format("UPDATE jobs SET rowid=rowid+100 WHERE job_id IN ('{}', '{}')", second.jobId, third.jobId)));

    // The missing plan of the second job ends the pass. Jobs settled before it keep their new
    // states, and the third is left for another pass.
    auto pass = ledger_recover_verifying_jobs(ledger(), services_);
    EXPECT_EQ(pass.error(), CommandError("PLAN_NOT_FOUND", "Plan was not found"));
    EXPECT_EQ(state_of(first), JobState::completed);
    EXPECT_EQ(state_of(broken), JobState::failed);
    EXPECT_EQ(state_of(second), JobState::verifying);
    EXPECT_EQ(state_of(third), JobState::verifying);

    // Written straight to the table to take the second job out of the verifying set, so the next
    // pass can get beyond it.
    ASSERT_TRUE(ledger().db.exec("UPDATE jobs SET state='failed' WHERE job_id='" + second.jobId + "'"));
    // Only the third job is still verifying, so the pass reports one.
    EXPECT_EQ(ledger_recover_verifying_jobs(ledger(), services_).value(), 1u);
    EXPECT_EQ(state_of(third), JobState::completed);
}

}  // namespace
}  // namespace engine_test
