// A registered source and approved imagery plans of one account, made through the task
// engine's own bodies, for the tests of job control, ledger views and artifacts.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include "app_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_commands.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::app::testing {

// Builds what a job needs before it can run: a source in the ledger, a plan for one account and
// conversation, and the approval of that plan's hash. The constructor registers the source,
// approved() returns plan, approval and workspace together, and job() turns them into a ledger job
// that no task works on. set_state() and state_of() then move or read such a job directly, past
// the commands under test. The helpers share a ledger path and not an open ledger, so a test may
// mix them freely with the app's own use of the same file.
struct ApprovedPlan {
    task_engine::StoredPlan plan;
    task_engine::Approval approval;
    std::filesystem::path workspace;  // canonical
};

// The tag keeps two instances apart when they share a ledger and test root. With tag "jc1" the
// default source is "osm-jc1" and the workspace of conv-0001 is "plans-jc1-conv-0001".
class ImageryPlans {
public:
    // Registers a source of its own: by default one that is never fetched from.
    ImageryPlans(std::filesystem::path ledger_path, std::string tag,
                 std::optional<task_engine::HttpSource> source = std::nullopt,
                 task_engine::SourceEndpointChecks checks = {
                     [](const task_engine::HttpSource&) -> Result<void> { return {}; },
                     [](const task_engine::HttpSource& s) { return sha256_hex(s.name); }})
        : ledger_path_(std::move(ledger_path)), tag_(std::move(tag)), checks_(std::move(checks)) {
        source_ = source ? *source
                         : task_engine::HttpSource{.id = "osm-" + tag_, .name = "OSM", .attribution = "© OSM contributors",
                                                   .urlTemplate = "https://tiles.example/{z}/{x}/{y}.png"};
        // ASSERT_TRUE returns from its function, which a constructor does not allow, so the check
        // sits in a void method. A failed registration is reported there and construction still
        // goes on.
        register_source(source_);
    }

    // Adds to the ledger without touching source_, so approved() keeps planning with the source
    // given at construction. Passing the same id with replace set overwrites that source, which is
    // how a test makes an existing plan stale.
    void register_source(const task_engine::HttpSource& source, bool replace = false) const {
        auto ledger = task_engine::ledger_open(ledger_path_).value();
        auto registered = task_engine::ledger_source_register(ledger, source, 0, 19, replace, UtcTime::now(), checks_);
        ASSERT_TRUE(registered) << registered.error().message;
    }

    // A plan made by `account` in `conversation` and approved; its output folder is
    // "run-<key>" in the conversation's workspace.
    ApprovedPlan approved(const std::string& key, const std::string& account = "alice",
                          const std::string& conversation = "conv-0001",
                          std::array<double, 4> bounds = {116.3, 39.9, 116.4, 40.0},
                          std::vector<task_engine::OutputFormat> formats = {task_engine::OutputFormat::geotiff},
                          std::optional<task_engine::ExportOptions> options = std::nullopt,
                          const std::filesystem::path& folder = {}) const {
        // One workspace per conversation, as a conversation's folder never changes.
        auto workspace = folder.empty() ? test_root() / ("plans-" + tag_ + "-" + conversation) : folder;
        std::filesystem::create_directories(workspace);
        // canonical() fails on a path that does not exist, hence the create before it. The
        // requester's workspace and the output folder both start from this resolved path, so a
        // link in the test root cannot make them differ.
        workspace = std::filesystem::canonical(workspace);
        task_engine::TaskSpec spec;
        spec.sourceId = source_.id;
        spec.bounds = bounds;
        spec.zoomLevels = {10};
        spec.outputFormats = std::move(formats);
        spec.exportOptions = std::move(options);
        // A key should serve once per conversation, since a second plan under it would name the
        // same output folder.
        spec.outputDirectory = (workspace / ("run-" + key)).string();
        // The 1 must be 64 bits wide before the shift, as shifting a 32-bit int by 40 is
        // undefined.
        spec.limits = {1000, std::uint64_t{1} << 40};
        const task_engine::PlanRequester requester{ledger_path_, account, conversation,
                                                   WorkspaceSettings{workspace.string(), {}, "EPSG:3857"}};
        // Both checks answer success without looking at their argument, so a plan can be made for
        // a source that has no server behind it.
        task_engine::PlanCreationServices services{[](const task_engine::HttpSource&) -> Result<void> { return {}; },
                                                   [](std::string_view) -> Result<void> { return {}; }};
        auto plan = task_engine::plans_create(requester, spec, "call_" + tag_ + "_" + key + "_0123456789ab", services);
        EXPECT_TRUE(plan) << plan.error().message;
        auto approval = task_engine::approvals_grant(ledger_path_, account, conversation, plan->planId,
                                                     plan->plan.planHash);
        EXPECT_TRUE(approval) << approval.error().message;
        return {*plan, *approval, workspace};
    }

    // The job of an approved plan, created in the ledger without a task.
    task_engine::Job job(const ApprovedPlan& p, const std::string& account = "alice",
                         const std::string& conversation = "conv-0001") const {
        // The idempotency key follows from the plan id, so asking twice for the job of one plan
        // sends the same key both times.
        return task_engine::jobs_start(ledger_path_, account, conversation, p.plan.planId, p.plan.plan.planHash,
                                       p.approval.approvalId, "key-" + p.plan.planId)
            .value();
    }

    void set_state(const std::string& job_id, task_engine::JobState to) const {
        auto ledger = task_engine::ledger_open(ledger_path_).value();
        // The outer value() unwraps the ledger read and the inner one the job itself, so an
        // unknown id throws. The present state is read first because the transition has to name
        // the state it leaves.
        auto job = task_engine::ledger_job_get(ledger, job_id).value().value();
        task_engine::ledger_transition_job(ledger, job_id, job.state, to, std::nullopt, UtcTime::now()).value();
    }
    task_engine::JobState state_of(const std::string& job_id) const {
        auto ledger = task_engine::ledger_open(ledger_path_).value();
        return task_engine::ledger_job_get(ledger, job_id).value().value().state;
    }

    const task_engine::HttpSource& source() const { return source_; }

private:
    std::filesystem::path ledger_path_;
    std::string tag_;
    task_engine::SourceEndpointChecks checks_;
    task_engine::HttpSource source_;
};

}  // namespace tellan::app::testing
