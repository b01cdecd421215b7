// An approved imagery job run from the ledger through a loopback tile server to a settled job.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "../../tellan-core/tests/tile_server_fixture.hpp"
#include "engine_sources.hpp"
#include "tellan/core/imagery/bundle_verify.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/task_engine/approvals.hpp"
#include "tellan/task_engine/imagery_job_run.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_store.hpp"

using tellan::core::testing::TestFormat;
using tellan::core::testing::TileServer;
using tellan::core::testing::test_image;
namespace core = tellan::core;

namespace engine_test {
namespace {

const std::string kSecret = "s3cret-tile-token";

class ImageryJobRunTest : public TempLedgerTest {
protected:
    void SetUp() override {
        TempLedgerTest::SetUp();
        ledger_.emplace(open());
        const auto png = test_image(TestFormat::png, 256);
        for (int x = 840; x <= 843; ++x)
            for (int y = 386; y <= 389; ++y)
                server_.answer(fmt::format("/10/{}/{}.png", x, y), 200, "image/png", png);
    }

    HttpSource source(const std::string& path = "/{z}/{x}/{y}.png") {
        HttpSource s;
        s.id = "fixture";
        s.name = "Fixture";
        s.attribution = "fixture";
        const std::string origin = origin_.empty() ? server_.origin() : origin_;
        s.urlTemplate = origin + path;
        s.networkPolicy = core::NetworkPolicy::user_trusted_http;
        s.authentication = core::SourceAuthentication{core::AuthenticationMode::query_token, "key",
                                                      "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c", "v1", origin};
        return s;
    }
    SourceEndpointChecks real_checks() {
        return {[](const HttpSource& s) -> tellan::Result<void> {
                    if (auto ok = core::validate_source(s); !ok) return std::unexpected(ok.error().command_error());
                    return {};
                },
                [](const HttpSource& s) { return core::source_fingerprint(s); }};
    }
    Job make_job(std::array<double, 4> bounds = {116.0, 39.8, 116.3, 40.0}) {
        auto registered_source = ledger_source_register(*ledger_, source(path_), 0, 19, false, kT0, real_checks());
        EXPECT_TRUE(registered_source) << registered_source.error().message;
        registered_ = registered(*ledger_, "fixture");
        TaskSpec spec;
        spec.sourceId = "fixture";
        spec.bounds = bounds;
        spec.zoomLevels = {10};
        spec.outputFormats = {OutputFormat::mbtiles};
        spec.outputDirectory = (dir_ / "out" / "bundle").string();
        spec.limits = {1'000'000, std::uint64_t{1} << 40};
        auto plan = ledger_save_tool_plan(*ledger_, "call_imagery_00001", spec, registered_, kT0);
        EXPECT_TRUE(plan) << plan.error().message;
        auto approval = ledger_grant_approval(*ledger_, plan->planId, plan->plan.planHash, "me", "ui", kT0).value();
        return ledger_create_job(*ledger_, plan->planId, plan->plan.planHash, approval.approvalId, "k1", registered_, kT0)
            .value();
    }
    ImageryJobRunInputs inputs(const Job& job) {
        ImageryJobRunInputs in;
        in.job_id = job.jobId;
        in.registered = registered_;
        in.resolved = registered_.endpoint;
        in.token = kSecret;
        in.cancel = &cancel_;
        in.pause = &pause_;
        in.started_at = kT0.plus_seconds(5);
        in.services.verify_bundle = [](const std::filesystem::path& bundle) -> tellan::Result<core::Manifest> {
            auto m = core::verify_bundle(bundle);
            if (!m) return std::unexpected(m.error().command_error());
            return *m;
        };
        in.services.cache_location = [this](const std::filesystem::path&) -> tellan::Result<std::filesystem::path> {
            return dir_ / "cache";
        };
        return in;
    }
    std::vector<JobEvent> events(const Job& job) { return ledger_job_events_after(*ledger_, job.jobId, 0, 1000).value(); }
    std::string all_event_text(const Job& job) {
        std::string text;
        for (const auto& e : events(job)) text += tellan::json::to_text(e);
        return text;
    }

    TileServer server_;
    // The sources' origin when it is not the server's, and their tile path.
    std::string origin_;
    std::string path_ = "/{z}/{x}/{y}.png";
    std::optional<Ledger> ledger_;
    RegisteredSource registered_;
    std::atomic<bool> cancel_{false}, pause_{false};
    std::string first_job_id_;
};

TEST_F(ImageryJobRunTest, ApprovedJobEndsCompletedWithItsBundle) {
    auto job = make_job();
    auto done = imagery_job_run(*ledger_, inputs(job));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->state, JobState::completed);
    std::vector<JobState> states;
    int progress = 0, diagnostics = 0;
    for (const auto& e : events(job)) {
        if (states.empty() || states.back() != e.state) states.push_back(e.state);
        progress += e.completedTiles.has_value();
        diagnostics += e.diagnostic.has_value();
    }
    EXPECT_EQ(states, (std::vector<JobState>{JobState::queued, JobState::downloading, JobState::processing,
                                             JobState::verifying, JobState::completed}));
    EXPECT_EQ(progress, 4);
    EXPECT_GT(diagnostics, 0);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "out" / "bundle" / "imagery.mbtiles"));
    // The token travelled in the query and nowhere else.
    for (const auto& seen : server_.seen()) EXPECT_NE(seen.target.find("key=" + kSecret), std::string::npos);
    EXPECT_EQ(all_event_text(job).find(kSecret), std::string::npos);

    // The same job cannot run again once settled.
    auto again = imagery_job_run(*ledger_, inputs(job));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "JOB_STATE_CONFLICT");
}

// Answers counted one by one do not make a snapshot each: one is written when the phase or
// a status moves.
TEST_F(ImageryJobRunTest, DiagnosticSnapshotsFollowTheirKeyNotEveryAnswer) {
    // Sixteen tiles answered one at a time, so that each is stored before the next answer.
    const auto png = test_image(TestFormat::png, 256);
    auto one_at_a_time = std::make_shared<std::mutex>();
    for (int x = 840; x <= 843; ++x)
        for (int y = 386; y <= 389; ++y)
            server_.on(fmt::format("/10/{}/{}.png", x, y),
                       [png, one_at_a_time](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                           std::lock_guard lock(*one_at_a_time);
                           std::this_thread::sleep_for(std::chrono::milliseconds(10));
                           res.set_content(png, "image/png");
                       });
    auto job = make_job({115.4, 39.45, 116.6, 40.4});
    auto done = imagery_job_run(*ledger_, inputs(job));
    ASSERT_TRUE(done) << done.error();
    std::vector<std::string> phases;
    for (const auto& e : events(job))
        if (e.diagnostic && e.state == JobState::downloading)
            phases.push_back((*e.diagnostic)["phase"].as_string());
    // Before the first answer, and at the first answer (base_download, status 200).
    EXPECT_EQ(phases, (std::vector<std::string>{"cache", "base_download"}));
}

// A run paused part way and resumed passes its stored tiles again; the recorded count
// carries on from where the first run stopped instead of starting again at 1.
TEST_F(ImageryJobRunTest, ResumedRunCountsOnFromTheTilesAlreadyDone) {
    // Sixteen tiles: the first eight answered at once; the others held until the ledger shows
    // two tiles stored, then the job is paused.
    const auto png = test_image(TestFormat::png, 256);
    auto requests = std::make_shared<std::atomic<int>>(0);
    auto holding = std::make_shared<std::atomic<bool>>(true);
    for (int x = 840; x <= 843; ++x)
        for (int y = 386; y <= 389; ++y)
            server_.on(fmt::format("/10/{}/{}.png", x, y),
                       [&, requests, holding](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                           if (++*requests > 8 && *holding) {
                               auto watcher = open();
                               const auto job_id = first_job_id_;
                               while (*holding && ledger_completed_tiles(watcher, job_id).value_or(0) < 2)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               // One held answer pauses the job; the others, still answering
                               // after the first run ended, must not pause the resumed one.
                               if (holding->exchange(false)) pause_ = true;
                           }
                           res.set_content(png, "image/png");
                       });
    auto job = make_job({115.4, 39.45, 116.6, 40.4});
    first_job_id_ = job.jobId;
    auto paused = imagery_job_run(*ledger_, inputs(job));
    ASSERT_FALSE(paused);
    ASSERT_EQ(paused.error().code, "PAUSED");
    const std::uint64_t first = ledger_completed_tiles(*ledger_, job.jobId).value();
    ASSERT_GE(first, 2u);

    pause_ = false;
    ASSERT_TRUE(ledger_resume_paused_job(*ledger_, job.jobId, kT0.plus_seconds(10)));
    auto done = imagery_job_run(*ledger_, inputs(job));
    ASSERT_TRUE(done) << done.error();
    std::vector<std::uint64_t> counts;
    std::uint64_t total = 0;
    for (const auto& e : events(job))
        if (e.completedTiles) {
            counts.push_back(*e.completedTiles);
            total = e.totalTiles.value_or(0);
        }
    EXPECT_TRUE(std::ranges::is_sorted(counts)) << ::testing::PrintToString(counts);
    EXPECT_EQ(counts.back(), total);
    EXPECT_GT(total, first);
}

TEST_F(ImageryJobRunTest, FailuresReachTheJobWithTheirCodes) {
    auto job = make_job();
    auto in = inputs(job);
    in.resolved.urlTemplate = server_.url("/moved/{z}/{x}/{y}.png");
    auto stale = imagery_job_run(*ledger_, in);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "PLAN_STALE");
    EXPECT_EQ(ledger_job_get(*ledger_, job.jobId).value()->state, JobState::failed);
    EXPECT_EQ(server_.total_hits(), 0);
}

TEST_F(ImageryJobRunTest, RefusedSourceFailsTheJobWithItsDiagnostic) {
    auto job = make_job();
    for (int x = 840; x <= 843; ++x)
        for (int y = 386; y <= 389; ++y) server_.answer(fmt::format("/10/{}/{}.png", x, y), 403, "", "");
    ::testing::internal::CaptureStderr();
    auto refused = imagery_job_run(*ledger_, inputs(job));
    const auto printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find(kSecret), std::string::npos) << printed;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "SOURCE_CREDENTIAL_REJECTED");
    auto last = events(job).back();
    EXPECT_EQ(last.state, JobState::failed);
    EXPECT_EQ(last.errorCode, "SOURCE_CREDENTIAL_REJECTED");
    ASSERT_TRUE(last.failureDiagnostic);
    EXPECT_TRUE(std::holds_alternative<core::SourceAccessFailure>(*last.failureDiagnostic));
    EXPECT_EQ(all_event_text(job).find(kSecret), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "bundle"));
}

// A source that never answers, and one that answers 404 for every tile: each failed try is
// in the ledger while the job runs (its cause, host, number and next try), and the job ends
// failed with its code once the tries are spent, naming what the source said and how many
// tiles were asked of it.
struct FailingSource {
    std::string name, origin, path, code, host;
    std::optional<std::string> cause;
    std::optional<std::uint16_t> status;
    std::uint32_t tries;
    std::chrono::seconds at_least, at_most;
};
void PrintTo(const FailingSource& c, std::ostream* os) { *os << c.name; }

class FailingSourceTest : public ImageryJobRunTest, public ::testing::WithParamInterface<FailingSource> {};

TEST_P(FailingSourceTest, IsToldTryByTryAndEndsTheJobWithItsCode) {
    const auto& c = GetParam();
    origin_ = c.origin;
    path_ = c.path;
    auto job = make_job();
    // A run that would go on past the budget is cancelled, and so fails the checks below.
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + c.at_most;
        while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ended) cancel_ = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto failed = imagery_job_run(*ledger_, inputs(job));
    const auto took = std::chrono::steady_clock::now() - started;
    ended = true;
    watchdog.join();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.code);
    EXPECT_GE(took, c.at_least);

    const auto all = events(job);
    std::vector<std::uint32_t> retried;
    for (const auto& e : all) {
        if (e.state != JobState::downloading || !e.diagnostic || !e.diagnostic->find("last_attempt")) continue;
        const auto& attempt = (*e.diagnostic)["last_attempt"];
        EXPECT_EQ(attempt["host"].as_string(), c.host);
        EXPECT_EQ(attempt["attempts"].as_u64(), 6u);
        if (c.cause) EXPECT_EQ(attempt["cause"].as_string(), *c.cause);
        if (c.status) EXPECT_EQ(attempt["http_status"].as_u64(), *c.status);
        if (attempt.find("retry_at")) {
            // The next try is announced before it goes out.
            const auto at = tellan::parse_rfc3339(attempt["retry_at"].as_string()).value();
            EXPECT_GE(at, e.occurredAt.plus_seconds(-1));
            retried.push_back(static_cast<std::uint32_t>(attempt["attempt"].as_u64()));
        }
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t n = 1; n < c.tries; ++n) expected.push_back(n);
    EXPECT_EQ(retried, expected);

    const auto& last = all.back();
    EXPECT_EQ(last.state, JobState::failed);
    EXPECT_EQ(last.errorCode, c.code);
    ASSERT_TRUE(last.diagnostic);
    const auto& end = *last.diagnostic;
    EXPECT_EQ(end["last_attempt"]["attempt"].as_u64(), c.tries);
    EXPECT_EQ(end["last_attempt"].find("retry_at"), nullptr);
    EXPECT_EQ(end["last_attempt"]["host"].as_string(), c.host);
    // The try and its source name the host by its label alone; the page takes the address asked
    // from the plan's source.
    EXPECT_EQ(end["last_attempt"].find("address"), nullptr);
    EXPECT_EQ(end["sources"].as_array()[0].find("address"), nullptr);
    EXPECT_GT(end["tiles_tried"].as_u64(), 0u);
    EXPECT_EQ(end["phase"].as_string(), "base_download");
    if (c.status) {
        EXPECT_EQ(end["error_http_status"].as_u64(), *c.status);
        EXPECT_EQ(end["tiles_tried"].as_u64(), static_cast<std::uint64_t>(server_.total_hits()));
    }
    if (c.cause) EXPECT_EQ(end["network_cause"].as_string(), *c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    ImageryJobRun, FailingSourceTest,
    ::testing::Values(
        // Tries 1 to 5 are retried after 1, 2, 4, 8 and 16 s; the sixth gives up.
        FailingSource{"host not resolved", "https://tiles.dlfail.invalid", "/{z}/{x}/{y}.png", "SOURCE_NETWORK",
                      "tiles.dlfail.invalid", "dns", std::nullopt, 6, std::chrono::seconds(31), std::chrono::seconds(90)},
        FailingSource{"404 for every tile", "", "/none/{z}/{x}/{y}.png", "SOURCE_UNAVAILABLE", "loopback", std::nullopt,
                      404, 1, std::chrono::seconds(0), std::chrono::seconds(20)}));

TEST_F(ImageryJobRunTest, LostPendingProgressStillEndsTheJob) {
    auto job = make_job({115.32, 39.37, 116.71, 40.44});  // the 16 tiles the server has
    // 15 tiles answer at once; the last one is refused once they are in, so the run ends
    // with tiles 11 to 15 pending. The ledger refuses every progress past 10.
    server_.on("/10/843/389.png", [this, id = job.jobId](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        // The refusal waits for the other requests and for the tenth tile's progress in the
        // ledger (read on a connection of its own), then gives the eleventh time to land.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto reader = open();
        auto tenth_recorded = [&] {
            auto seen = ledger_job_events_after(reader, id, 0, 1000);
            return seen && std::ranges::any_of(*seen, [](const JobEvent& e) { return e.completedTiles == 10u; });
        };
        while ((server_.total_hits() < 16 || !tenth_recorded()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        res.status = 403;
    });
    ASSERT_TRUE(ledger_->db.exec("CREATE TRIGGER refuse_progress BEFORE INSERT ON job_events "
                                 "WHEN json_extract(NEW.body, '$.completedTiles') > 10 "
                                 "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
    ::testing::internal::CaptureStderr();
    auto refused = imagery_job_run(*ledger_, inputs(job));
    const auto printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "SOURCE_CREDENTIAL_REJECTED");
    EXPECT_NE(printed.find("progress not recorded"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(kSecret), std::string::npos) << printed;
    auto settled = ledger_job_get(*ledger_, job.jobId).value();
    EXPECT_EQ(settled->state, JobState::failed);
    EXPECT_EQ(events(job).back().errorCode, "SOURCE_CREDENTIAL_REJECTED");
}

// The count still pending when the run ends is written then, at its own time: after every
// event before it, not at the run's start.
TEST_F(ImageryJobRunTest, TheLastCountIsWrittenAtTheRunsEnd) {
    auto job = make_job({115.32, 39.37, 116.71, 40.44});  // the 16 tiles the server has
    // The last tile is refused once the other 15 are in: 11 to 15 are pending then.
    server_.on("/10/843/389.png", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server_.total_hits() < 16 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        res.status = 403;
    });
    auto refused = imagery_job_run(*ledger_, inputs(job));
    ASSERT_FALSE(refused);
    const auto written = events(job);
    const auto last = std::ranges::find_if(written.rbegin(), written.rend(), [](const JobEvent& e) { return e.completedTiles.has_value(); });
    ASSERT_NE(last, written.rend());
    EXPECT_EQ(*last->completedTiles, 15u);
    for (std::size_t i = 1; i < written.size(); ++i)
        EXPECT_LE(written[i - 1].occurredAt, written[i].occurredAt)
            << tellan::json::to_text(written[i - 1]) << " before " << tellan::json::to_text(written[i]);
}

TEST_F(ImageryJobRunTest, EndStateThatCannotBeWrittenIsReported) {
    auto job = make_job();
    for (int x = 840; x <= 843; ++x)
        for (int y = 386; y <= 389; ++y) server_.answer(fmt::format("/10/{}/{}.png", x, y), 403, "", "");
    ASSERT_TRUE(ledger_->db.exec("CREATE TRIGGER refuse_end BEFORE INSERT ON job_events "
                                 "WHEN json_extract(NEW.body, '$.state') = 'failed' "
                                 "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
    ::testing::internal::CaptureStderr();
    auto refused = imagery_job_run(*ledger_, inputs(job));
    const auto printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().code, "SOURCE_CREDENTIAL_REJECTED");
    EXPECT_NE(printed.find("end state not recorded"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(kSecret), std::string::npos) << printed;
}

TEST_F(ImageryJobRunTest, ProgressIsThinnedAndPendingValuesWrittenOnChange) {
    auto job = make_job();
    job = ledger_transition_job(*ledger_, job.jobId, job.state, JobState::downloading, std::nullopt, kT0).value();
    JobEventContext ctx{&cancel_, &pause_, &*ledger_, job.jobId, job, std::nullopt, std::nullopt};
    using Kind = core::AcquisitionEvent::Kind;
    for (std::uint64_t i = 1; i <= 14; ++i) ASSERT_TRUE(job_event_sink(ctx, {Kind::progress, {}, 0, i, 25}));
    auto staged = job_event_sink(ctx, {Kind::stage, {}, 1, 0, 0});
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(job_event_sink(ctx, {Kind::stage, {}, 0, 0, 0}));
    for (std::uint64_t i = 15; i <= 25; ++i) ASSERT_TRUE(job_event_sink(ctx, {Kind::progress, {}, 0, i, 25}));
    std::vector<std::uint64_t> written;
    for (const auto& e : events(job))
        if (e.completedTiles) written.push_back(*e.completedTiles);
    EXPECT_EQ(written, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 16, 25}));

    pause_ = true;
    auto paused = job_event_sink(ctx, {Kind::progress, {}, 0, 12, 25});
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().message, "Download paused after saving the tile checkpoint");
    EXPECT_EQ(ctx.pending, (std::optional<std::pair<std::uint64_t, std::uint64_t>>{{12, 25}}));
    cancel_ = true;
    const auto before = events(job).size();
    EXPECT_EQ(job_event_sink(ctx, {Kind::progress, {}, 0, 13, 25}).error().code, "CANCELLED");
    EXPECT_EQ(events(job).size(), before);
}

}  // namespace
}  // namespace engine_test
