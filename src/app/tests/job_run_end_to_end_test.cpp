// A real imagery job driven by command name against a loopback tile server: started, paused
// at a tile checkpoint, resumed, cancelled, and run to a published bundle that the artifact
// commands then inspect.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/artifact_commands.hpp"
#include "app/job_control.hpp"
#include "app/workspace_settings.hpp"
#include "app_fixture.hpp"
#include "globe_fixture.hpp"
#include "helpers/command_output.hpp"
#include "helpers/stand_in_proxy.hpp"
#include "imagery_plan_fixture.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/bundle_manifest.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/earth_history/history_client.hpp"
#include "tellan/core/imagery/history_template.hpp"
#include "tellan/earth_history/keyhole_quadtree.hpp"
#include "source_auth/source_credentials.hpp"
#include "tellan/platform/credential_store.hpp"
#include "tile_server_fixture.hpp"

namespace tellan::app {
namespace {

namespace engine = task_engine;
using engine::Job;
using engine::JobState;
using testing::Rejected;
using testing::Resolved;

// 64 tiles at zoom 10 (columns 840 to 847, rows 387 to 394): more than one round of the
// run's parallel fetches, so a paused run leaves tiles to fetch after its resume.
constexpr std::array<double, 4> kArea = {115.4, 38.0, 118.0, 40.0};
// 16 tiles, for a run to the end.
constexpr std::array<double, 4> kSmallArea = {116.0, 39.8, 116.3, 40.0};

// Runs the app's own imagery services against a local tile server whose handlers can be held.
// hold() before a start and wait_request() after it put the run in the middle of a fetch, where
// pause and cancel can be tested without relying on timing. Account and credential store are
// replaced, and the ledger, the downloads and the published bundles are real.
class JobRunEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.state().emplace<AccountSource>(AccountSource{[this]() -> Result<std::string> { return user_; }});
        // The fixture and the app share this in-memory store, so a key written by keyed() is the
        // one a run reads.
        harness_.state().get<source_auth::SourceCredentialStore>().store = store_;
        const auto png = core::testing::test_image(core::testing::TestFormat::png, 256);
        // Serves 16 by 16 paths, 256 in all. Columns 836 to 851 and rows 383 to 398 leave four
        // tiles to spare on each side of kArea's 840 to 847 and 387 to 394.
        for (int x = 836; x <= 851; ++x)
            for (int y = 383; y <= 398; ++y)
                server_.on(fmt::format("/10/{}/{}.png", x, y), [this, png](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                    std::unique_lock lock(mutex_);
                    // Counted before the wait, so wait_request() can return while the response is
                    // still being held back.
                    ++requests_;
                    changed_.notify_all();
                    // Blocks the server's thread for as long as the test holds, so a run cannot
                    // finish its fetch and reach its next checkpoint.
                    changed_.wait(lock, [&] { return !held_; });
                    res.set_content(png, "image/png");
                });
        engine::HttpSource source;
        source.id = "loopback-" + std::to_string(++counter_);
        source.name = "Loopback tiles";
        source.attribution = "fixture";
        source.urlTemplate = server_.url("/{z}/{x}/{y}.png");
        // The source passes through the real validation below, which the policy has to satisfy for
        // a loopback address.
        source.networkPolicy = core::NetworkPolicy::user_trusted_http;
        // Built here and not as a plain member, because its source needs the address of the
        // running server and the new counter value.
        plans_.emplace(harness_.app().ledger_path, "e2e" + std::to_string(counter_), source,
                       engine::SourceEndpointChecks{[](const engine::HttpSource& s) -> Result<void> {
                                                        // A validation error is turned into a command error,
                                                        // the kind the registration works with.
                                                        if (auto ok = core::validate_source(s); !ok)
                                                            return std::unexpected(ok.error().command_error());
                                                        return {};
                                                    },
                                                    [](const engine::HttpSource& s) { return core::source_fingerprint(s); }});
    }
    void TearDown() override {
        // Held handlers keep their run alive, so waiting for the registry first would never end.
        release();
        wait_idle();
    }

    std::string start_args(const testing::ApprovedPlan& p) {
        return fmt::format(R"({{"planId":"{}","planHash":"{}","approvalId":"{}","idempotencyKey":"k-{}","conversationId":"conv-0001"}})",
                           p.plan.planId, p.plan.plan.planHash, p.approval.approvalId, p.plan.planId);
    }
    Job job_of(const InvokeReply& reply) {
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::from_text<Job>(reply.json).value();
    }
    InvokeReply on_job(std::string_view command, const std::string& job_id) {
        return harness_.call_json(command, fmt::format(R"({{"jobId":"{}"}})", job_id));
    }
    // Clears the count as well, so that a later wait_request() waits for a request made after this
    // call. It belongs before the start or resume whose tiles are to be held.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
        requests_ = 0;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Waits until the run has a tile request in flight at the server.
    void wait_request() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return requests_ > 0; });
    }
    // A keyed source at `url_template`, bound to `key` in the credential store as a saved one is.
    engine::HttpSource keyed(const std::string& id, const std::string& url_template, const std::string& key,
                             std::vector<std::string> subdomains = {}) {
        engine::HttpSource source;
        source.id = id;
        source.name = "Keyed tiles";
        source.attribution = "fixture";
        source.urlTemplate = url_template;
        source.networkPolicy = core::NetworkPolicy::user_trusted_http;
        source.subdomains = std::move(subdomains);
        // Pads the counter to twelve digits to give a reference in UUID form: the first one ends
        // in 000000000001. The source carries this reference, and the key itself goes only to the
        // store.
        const std::string ref = fmt::format("00000000-0000-4000-8000-{:012}", ++keys_);
        // Filled in last, because the primary address it is bound to is worked out from the
        // template and subdomains set above.
        source.authentication = core::SourceAuthentication{core::AuthenticationMode::header_token, "X-Key", ref, "v1",
                                                           core::source_primary_url(source).value_or("")};
        // The entry's user name is made from the ledger path and the reference, so it must be the
        // path of the app that will run the job.
        EXPECT_TRUE(store_->write(source_auth::kSourceTokenService,
                                  source_auth::source_token_user(harness_.app().ledger_path, ref), key));
        return source;
    }
    // Plans of `source` registered as it stands, as a source saved under an earlier rule is.
    testing::ImageryPlans registered(const engine::HttpSource& source) {
        // The first check accepts anything, so an address that today's validation refuses still
        // gets into the ledger and the refusal is left to the run. The fingerprint is the real
        // one, which keeps the source matching its plan.
        return testing::ImageryPlans(harness_.app().ledger_path, "as-saved-" + source.id, source,
                                     {[](const engine::HttpSource&) -> Result<void> { return {}; },
                                      [](const engine::HttpSource& s) { return core::source_fingerprint(s); }});
    }
    // The X-Key each request the server saw carried, "none" when it carried none.
    std::vector<std::string> keys_seen() const {
        // Covers the server's whole life and not just the latest job, so a test with two jobs has
        // to cut off the first one's entries.
        std::vector<std::string> keys;
        for (const auto& request : server_.seen()) {
            const auto key = request.headers.find("X-Key");
            keys.push_back(key == request.headers.end() ? "none" : key->second);
        }
        return keys;
    }
    // Waits for every task, with no time limit. Afterwards the outcome is in the ledger and the
    // failure lines have been printed.
    void wait_idle() {
        auto& registry = *harness_.app().running_jobs;
        std::unique_lock lock(registry.mutex);
        registry.removed.wait(lock, [&] { return registry.jobs.empty(); });
    }

    static inline int counter_ = 0;
    // Declared first and so destroyed last, after the app that fetches from it. Its handlers use
    // mutex_ and changed_, which go earlier, so TearDown must have let them finish.
    core::testing::TileServer server_;
    testing::AppHarness harness_;
    std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
    int keys_ = 0;
    // Optional because it can be made only once SetUp has a source for it.
    std::optional<testing::ImageryPlans> plans_;
    std::string user_ = "alice";
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int requests_ = 0;
};

TEST_F(JobRunEndToEnd, StartPauseResumeAndCancelByCommandName) {
    auto plan = plans_->approved("control", "alice", "conv-0001", kArea, {engine::OutputFormat::mbtiles});
    // Comes before the start, so even the first tile request is caught.
    hold();
    Job job = job_of(harness_.call_json("jobs_start", start_args(plan)));
    wait_request();
    EXPECT_TRUE(Resolved(harness_.call("jobs_active"), fmt::format(R"(["{}"])", job.jobId)));

    ::testing::internal::CaptureStderr();
    // The run is stuck in its fetches and cannot have seen the flag yet, so the answer must not
    // claim that the job is paused.
    EXPECT_NE(job_of(on_job("jobs_pause", job.jobId)).state, JobState::paused);
    // The task is still registered until it reaches a checkpoint, and a resume now would put a
    // second run beside it.
    EXPECT_TRUE(Rejected(on_job("jobs_resume", job.jobId), "JOB_STATE_CONFLICT", kJobStillStopping));
    release();
    wait_idle();
    const std::string paused_line = ::testing::internal::GetCapturedStderr();
    // A pause ends the run as an error like any other, so it gets a line too, with the general
    // detail that is not the network code's.
    EXPECT_NE(paused_line.find(fmt::format("Tellan download failure: job={}, code=PAUSED, detail=see task records", job.jobId)),
              std::string::npos)
        << paused_line;
    EXPECT_EQ(plans_->state_of(job.jobId), JobState::paused);

    // Holds again and restarts the count, so that the wait below is for a request of the resumed
    // run and not one from before the pause.
    hold();
    EXPECT_EQ(job_of(on_job("jobs_resume", job.jobId)).state, JobState::queued);
    wait_request();
    ::testing::internal::CaptureStderr();
    // The reply is not looked at, because the task records the cancel later. The stored state
    // below is what counts.
    on_job("jobs_cancel", job.jobId);
    release();
    wait_idle();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(plans_->state_of(job.jobId), JobState::cancelled);
    EXPECT_TRUE(Rejected(on_job("jobs_resume", job.jobId), "JOB_STATE_CONFLICT", "此任务无法恢复"));
    EXPECT_TRUE(Resolved(harness_.call("jobs_active"), "[]"));
}

TEST_F(JobRunEndToEnd, FinishedBundleAnswersTheArtifactCommands) {
    auto plan = plans_->approved("full", "alice", "conv-0001", kSmallArea, {engine::OutputFormat::mbtiles});
    Job job = job_of(harness_.call_json("jobs_start", start_args(plan)));
    wait_idle();
    ASSERT_EQ(plans_->state_of(job.jobId), JobState::completed);

    // The published bundle verifies; it holds no preview picture and no analysis GeoTIFF.
    EXPECT_TRUE(Resolved(harness_.call_json("artifact_preview", fmt::format(R"({{"jobId":"{}"}})", job.jobId)), "null"));
    auto raster = lookup_artifact_raster(harness_.state(), job.jobId, std::nullopt);
    // ASSERT, because error() may be read only when the lookup has failed.
    ASSERT_FALSE(raster);
    EXPECT_EQ(raster.error().code, "RASTER_NOT_FOUND");
    // The two commands refuse differently: an artifact command names the ownership fault, while
    // jobs_get answers null as if the job did not exist.
    user_ = "bob";
    EXPECT_TRUE(Rejected(harness_.call_json("artifact_preview", fmt::format(R"({{"jobId":"{}"}})", job.jobId)),
                         "PLAN_NOT_OWNED", "此任务未绑定到当前账号和会话，请先在原会话中恢复任务"));
    EXPECT_TRUE(Resolved(on_job("jobs_get", job.jobId), "null"));
    user_ = "alice";
    EXPECT_EQ(json::from_text<Job>(on_job("jobs_get", job.jobId).json).value().state, JobState::completed);
}

// A GeoTIFF bundle published by a real run, inspected by the real verification: the three
// artifact answers, then the faults that appear after the job finished.
TEST_F(JobRunEndToEnd, PublishedGeoTiffBundleThroughTheArtifactCommands) {
    namespace stdfs = std::filesystem;
    auto plan = plans_->approved("artifacts", "alice", "conv-0001", kSmallArea, {engine::OutputFormat::geotiff});
    Job job = job_of(harness_.call_json("jobs_start", start_args(plan)));
    wait_idle();
    ASSERT_EQ(plans_->state_of(job.jobId), JobState::completed);

    const stdfs::path out = plan.plan.plan.spec.outputDirectory;
    // Read straight from the bundle, to serve as the measure for what the commands answer.
    const auto manifest = core::read_manifest(fs::read_file(out / "manifest.json").value()).value();
    std::vector<stdfs::path> opened;
    // Records the folder in place of opening it on the desktop.
    harness_.state().emplace<FolderOpener>(FolderOpener{[&](const stdfs::path& p) -> std::expected<void, std::string> {
        opened.push_back(p);
        return {};
    }});
    // Opening the folder names a conversation besides the job, so that conversation's workspace is
    // set to the one holding the output.
    ASSERT_TRUE(save_workspace_settings(harness_.app(), harness_.state(), "conv-0001", plan.workspace.string(),
                                        WorkspacePermission::confirmEach));
    // The real verification, with a step run once it has passed.
    std::function<void()> after_inspection;
    auto& artifacts = harness_.state().get<ImageryJobs>().artifacts;
    // The init-capture copies the real verification before the assignment replaces it, so the
    // wrapper does not call itself. The added step runs only after a pass, which puts a change
    // exactly between the inspection and the use of the file. An empty function counts as false
    // and adds nothing.
    artifacts.verify_bundle = [real = artifacts.verify_bundle, &after_inspection](const stdfs::path& bundle) {
        auto verified = real(bundle);
        if (verified && after_inspection) after_inspection();
        return verified;
    };
    const std::string job_args = fmt::format(R"({{"jobId":"{}"}})", job.jobId);
    const std::string open_args = fmt::format(R"({{"conversationId":"conv-0001","jobId":"{}"}})", job.jobId);

    // The inspection answers the bundle's manifest as verified, whole.
    auto inspected = harness_.call_json("artifacts_inspect", job_args);
    ASSERT_TRUE(inspected.ok) << inspected.json;
    EXPECT_EQ(json::from_text<core::Manifest>(inspected.json).value(), manifest);

    auto preview = harness_.call_json("artifact_preview", job_args);
    ASSERT_TRUE(preview.ok) << preview.json;
    auto view = json::from_text<records::ArtifactPreviewView>(preview.json).value();
    const std::string png = fs::read_file(out / "preview.png").value();
    // The preview must be the file's bytes unchanged, so the whole data URL is compared.
    EXPECT_EQ(view.dataUrl, "data:image/png;base64," + base64::encode(png));
    // front() on an empty list is undefined, so the test stops here if the manifest names no
    // provenance.
    ASSERT_FALSE(manifest.provenance.empty());
    EXPECT_EQ(view.attribution, manifest.provenance.front().attribution);

    auto raster = harness_.call_json("artifact_raster", job_args);
    ASSERT_TRUE(raster.ok) << raster.json;
    auto found = json::from_text<records::RasterArtifactView>(raster.json).value();
    EXPECT_EQ(found.assetId, "imagery-z10");
    // The answer gives the resolved path, so the expected one is resolved as well.
    EXPECT_EQ(found.path, stdfs::canonical(out / "imagery-z10.tif").string());
    EXPECT_EQ(found.sha256, sha256_hex(fs::read_file(out / "imagery-z10.tif").value()));
    EXPECT_GT(found.width, 0u);
    EXPECT_EQ(found.crs, "EPSG:3857");

    EXPECT_TRUE(Resolved(harness_.call_json("artifact_open_directory", open_args), "null"));
    // Comparing the whole list also proves that the opener was called just once.
    EXPECT_EQ(opened, std::vector<stdfs::path>{out});

    // Another account reads none of it.
    constexpr std::string_view not_owned = "此任务未绑定到当前账号和会话，请先在原会话中恢复任务";
    user_ = "bob";
    // All four commands get arguments that worked a moment ago, so only the account can be the
    // ground for refusal.
    for (auto [command, args] : {std::pair{"artifacts_inspect", job_args}, std::pair{"artifact_preview", job_args},
                                 std::pair{"artifact_raster", job_args}, std::pair{"artifact_open_directory", open_args}})
        EXPECT_TRUE(Rejected(harness_.call_json(command, args), "PLAN_NOT_OWNED", not_owned)) << command;
    user_ = "alice";

    // A preview swapped for other bytes of the same size once the inspection passed.
    after_inspection = [&] { ASSERT_TRUE(fs::atomic_write(out / "preview.png", std::string(png.size(), 'x'))); };
    // The inspection saw the good bytes, so the command has to check what it reads itself. Since
    // the size is unchanged, the checksum alone can give the swap away.
    EXPECT_TRUE(Rejected(harness_.call_json("artifact_preview", job_args), "PREVIEW_INVALID",
                         "Preview checksum changed after artifact inspection"));
    // Left swapped, the inspection itself refuses the bundle.
    after_inspection = nullptr;
    // The swapped file is still there, so this time the inspection fails and the error names the
    // asset.
    EXPECT_TRUE(Rejected(harness_.call_json("artifact_preview", job_args), "ARTIFACT_INCOMPLETE",
                         "Asset hash or length mismatch: preview.png"));
    // Put back so that the raster cases below are refused for the raster and not for the preview.
    ASSERT_TRUE(fs::atomic_write(out / "preview.png", png));

    // The GeoTIFF replaced by a link to an identical copy outside the output folder.
    const stdfs::path outside = plan.workspace / "outside.tif";
    // The copy has the same bytes and so the same hash and size. What is wrong with the link is
    // only where it leads.
    stdfs::copy_file(out / "imagery-z10.tif", outside);
    auto link_out = [&] {
        // Removed first, because create_symlink fails if the name is taken.
        stdfs::remove(out / "imagery-z10.tif");
        stdfs::create_symlink(outside, out / "imagery-z10.tif");
    };
    after_inspection = link_out;
    // The link appears after the inspection has passed, so the command's own check of the path has
    // to catch it.
    EXPECT_TRUE(Rejected(harness_.call_json("artifact_raster", job_args), "ARTIFACT_INVALID", "成果清单中的文件路径无效"));
    after_inspection = nullptr;
    // The link is still in place and now the inspection meets it, which gives a different code
    // than the check made after it.
    EXPECT_TRUE(Rejected(harness_.call_json("artifact_raster", job_args), "ARTIFACT_INCOMPLETE",
                         "Asset escapes the bundle"));
}

// A GeoTIFF job whose export options name another CRS: the GIS runtime rewrites the raster,
// and the manifest carries its new grid.
TEST_F(JobRunEndToEnd, ReprojectingJobPublishesARasterInTheTargetCrs) {
    engine::ExportOptions options;
    // Differs from the EPSG:3857 of the plan's workspace settings, which is what makes the rewrite
    // necessary.
    options.targetCrs = "EPSG:4326";
    options.compression = engine::TiffCompression::deflate;
    auto plan = plans_->approved("reprojected", "alice", "conv-0001", kSmallArea, {engine::OutputFormat::geotiff}, options);
    ::testing::internal::CaptureStderr();
    Job job = job_of(harness_.call_json("jobs_start", start_args(plan)));
    wait_idle();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(plans_->state_of(job.jobId), JobState::completed) << printed;

    const std::filesystem::path bundle = plan.plan.plan.spec.outputDirectory;
    std::ifstream in(bundle / "manifest.json");
    std::stringstream text;
    text << in.rdbuf();
    auto manifest = json::parse(text.str()).value();
    const json::Value* tif = nullptr;
    // Keeps a pointer into manifest, which stays valid because the document is not changed
    // afterwards.
    for (const auto& asset : manifest["assets"].as_array())
        if (asset["id"].as_string() == "imagery-z10") tif = &asset;
    ASSERT_NE(tif, nullptr) << text.str();
    EXPECT_EQ((*tif)["crs"].as_string(), "EPSG:4326");
    EXPECT_NE((*tif)["crsDefinition"].as_string().find("WGS 84"), std::string::npos);

    // GDAL reads the published file in degrees, at the size the manifest records.
    auto info = json::parse(tellan::testing::command_output("gdalinfo -json " + (bundle / (*tif)["path"].as_string()).string())).value();
    EXPECT_NE(json::to_text(info["coordinateSystem"]).find("4326"), std::string::npos);
    // Compares the two sizes as JSON text, for example "[512,512]" on both sides, so width and
    // height are checked in order.
    EXPECT_EQ(json::to_text(info["size"]), "[" + json::to_text((*tif)["width"]) + "," + json::to_text((*tif)["height"]) + "]");
    // Read back from the file itself, which shows that the compression option survived the
    // rewrite.
    EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"].as_string(), "DEFLATE");
    const auto& corner = info["cornerCoordinates"]["upperLeft"].as_array();
    // The raster may reach outward to a tile edge. One column at zoom 10 is 360/1024, about 0.35
    // degrees, so half a degree allows for it, while a corner still in metres would be off by
    // millions.
    EXPECT_NEAR(corner[0].to_f64(), kSmallArea[0], 0.5);
    EXPECT_NEAR(corner[1].to_f64(), kSmallArea[3], 0.5);
}

// With a manual proxy set, a source's key goes over plain HTTP only to a host reached
// directly on this machine. Elsewhere in 127/8, and at names a resolver would answer, a keyed
// source is refused when saved, when its tile is checked, and when a source saved under the
// wider rule is downloaded; the proxy hears nothing. At 127.0.0.1 the key goes to the server.
TEST_F(JobRunEndToEnd, AKeyOverPlainHttpGoesOnlyDirectlyToThisMachine) {
    // Notes what it is asked for, so a key or request that went the wrong way leaves a trace.
    tellan::testing::StandInProxy proxy;
    testing::ManualProxySetting manual(proxy.url());
    const CommandError refused("INVALID_SOURCE_AUTH", "Source authentication requires HTTPS or a loopback address");
    // Holds the key of one host, because a single entry of the list is expected to be reached
    // directly. The comparison at the end depends on that.
    std::string direct_key;
    std::uint64_t direct_tiles = 0;
    std::vector<std::string> refused_jobs;
    int n = 0;
    ::testing::internal::CaptureStderr();
    for (const auto& c : testing::kPlainHttpHosts) {
        SCOPED_TRACE(c.host);
        // Each host has a key of its own, so the keys the server saw tell which host they were
        // sent for.
        const std::string key = "key-" + std::to_string(++n) + "-0123456789";
        if (c.direct) direct_key = key;
        // Every host is paired with the real server's port, so a request sent there directly in
        // spite of the rule could turn up among the keys seen.
        auto source = keyed("keyed-" + std::to_string(n),
                            fmt::format("http://{}:{}/{{z}}/{{x}}/{{y}}.png", c.host, server_.port()), key);
        // Stands for a source just typed in: it carries no stored reference, and the key travels
        // beside it as the credential. The separate id keeps it from colliding with the keyed one.
        auto typed = source;
        typed.id = "typed-" + std::to_string(n);
        typed.authentication.reset();
        const json::Value credential = json::object({{"mode", "headerToken"}, {"parameter", "X-Key"}, {"token", key}});
        auto saved = harness_.call("sources_save", json::object({{"endpoint", json::to_value(typed)},
                                                                 {"minZoom", 0},
                                                                 {"maxZoom", 18},
                                                                 {"credential", credential}}));
        // Fetches at most one tile, 10/840/387, which accounts for the extra request in the final
        // count.
        auto checked = harness_.call("map_preview_tile", json::object({{"endpoint", json::to_value(typed)},
                                                                       {"credential", credential},
                                                                       {"z", 10},
                                                                       {"x", 840},
                                                                       {"y", 387}}));
        // An empty CommandError stands for an accepted call, so one comparison covers both
        // outcomes.
        for (const auto* reply : {&saved, &checked})
            EXPECT_EQ(testing::refusal_of(*reply), c.direct ? CommandError{} : refused) << reply->json.substr(0, 160);

        // Gets past the refusals above by registering the source without validation. The run is
        // then the last place where the key can be stopped.
        auto plans = registered(source);
        auto plan = plans.approved("keyed", "alice", "conv-0001", kSmallArea, {engine::OutputFormat::mbtiles});
        Job job = job_of(harness_.call_json("jobs_start", start_args(plan)));
        wait_idle();
        // A refused source still gets a job, which must end as failed and not hang or complete.
        EXPECT_EQ(plans.state_of(job.jobId), c.direct ? JobState::completed : JobState::failed);
        if (c.direct) direct_tiles = plan.plan.plan.totalTiles;
        else refused_jobs.push_back(job.jobId);
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // The stored state does not say why a job failed, so the printed line is used to tie each
    // failure to the authentication rule.
    for (const auto& id : refused_jobs)
        EXPECT_NE(printed.find(fmt::format("job={}, code=INVALID_SOURCE_AUTH", id)), std::string::npos) << printed;

    EXPECT_EQ(proxy.heard(), std::vector<std::string>{});
    // The checked tile and the downloaded ones, each with the key of 127.0.0.1.
    EXPECT_EQ(keys_seen(), std::vector<std::string>(1 + direct_tiles, direct_key));
}

// Each layer of a job goes by the proxy of the address its requests go to, a manual proxy set
// that serves tiles itself: a keyed source whose "{s}" names this machine, and a keyed overlay
// on this machine over a source the proxy serves, send their keys to the server directly.
TEST_F(JobRunEndToEnd, EachLayerGoesByTheProxyOfItsOwnAddress) {
    const auto png = core::testing::test_image(core::testing::TestFormat::png, 256);
    // Answers any request with a good tile, so a job sent the wrong way would complete all the
    // same. The requests and keys recorded at both ends are what tell the routes apart.
    tellan::testing::StandInProxy proxy(200, "image/png", png);
    testing::ManualProxySetting manual(proxy.url());
    const std::string port = std::to_string(server_.port());

    // The host in the template is only "{s}" and becomes localhost once the subdomain is filled
    // in. The choice of proxy has to be made on the filled address.
    const auto sharded =
        keyed("sharded", "http://{s}:" + port + "/{z}/{x}/{y}.png", "sharded-key-0123456789", {"localhost"});
    auto sharded_plans = registered(sharded);
    auto plan = sharded_plans.approved("sharded", "alice", "conv-0001", kSmallArea, {engine::OutputFormat::mbtiles});
    Job job = job_of(harness_.call_json("jobs_start", start_args(plan)));
    wait_idle();
    EXPECT_EQ(sharded_plans.state_of(job.jobId), JobState::completed);
    EXPECT_EQ(proxy.heard(), std::vector<std::string>{});
    // One request per tile, each with the key, shows that no tile was fetched by another way.
    EXPECT_EQ(keys_seen(), std::vector<std::string>(plan.plan.plan.totalTiles, "sharded-key-0123456789"));

    engine::HttpSource base;
    base.id = "proxied-base";
    base.name = "Proxied tiles";
    base.attribution = "fixture";
    // Lies in 127/8 but is not the address reached directly, so these requests belong to the
    // proxy. The source has no key, and plain HTTP is therefore no ground for refusing it.
    base.urlTemplate = "http://127.45.6.7:" + port + "/{z}/{x}/{y}.png";
    base.networkPolicy = core::NetworkPolicy::user_trusted_http;
    const auto overlay = keyed("local-overlay", server_.url("/{z}/{x}/{y}.png"), "overlay-key-0123456789");
    auto layered = registered(base);
    // Registered as a second source, while approved() goes on planning with the base given at
    // construction.
    layered.register_source(overlay);
    engine::ExportOptions options;
    // The plan names the overlay together with its fingerprint, so the value must be taken from
    // the source exactly as registered.
    options.overlaySources = {{overlay.id, core::source_fingerprint(overlay)}};
    plan = layered.approved("layered", "alice", "conv-0001", kSmallArea, {engine::OutputFormat::geotiff}, options);
    job = job_of(harness_.call_json("jobs_start", start_args(plan)));
    wait_idle();
    EXPECT_EQ(layered.state_of(job.jobId), JobState::completed);
    const auto tiles = plan.plan.plan.totalTiles;
    const auto heard = proxy.heard();
    // Equal to the tile count of one layer, so the overlay's requests did not pass through the
    // proxy.
    EXPECT_EQ(heard.size(), tiles);
    for (const auto& request : heard) {
        // A proxy receives the full address in the request line, which shows the host each request
        // was meant for.
        EXPECT_TRUE(request.starts_with("GET http://127.45.6.7:" + port + "/")) << request;
        // The overlay's key must not leak into the base layer's requests.
        EXPECT_EQ(request.find("X-Key"), std::string::npos) << request;
    }
    auto keys = keys_seen();
    // The server's record still begins with the first job. Both jobs cover the same area at the
    // same zoom, so the count of this one also fits that one.
    keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(tiles));  // the sharded job's
    // Exactly one layer's worth is left, each entry with the overlay's key. A base tile fetched
    // directly would show up as "none".
    EXPECT_EQ(keys, std::vector<std::string>(tiles, "overlay-key-0123456789"));
}

TEST_F(JobRunEndToEnd, ReprojectingJobWithoutTheGisRuntimeFailsBeforeDownloading) {
    // Replaces the whole service set before the start, with an interpreter path that does not
    // exist.
    harness_.state().get<ImageryJobs>() = imagery_job_services(runtime_components::GisRuntime{"/nonexistent/python3"});
    engine::ExportOptions options;
    // Exporting to another CRS is what makes this job need the runtime.
    options.targetCrs = "EPSG:4326";
    auto plan = plans_->approved("no-runtime", "alice", "conv-0001", kSmallArea, {engine::OutputFormat::geotiff}, options);
    ::testing::internal::CaptureStderr();
    Job job = job_of(harness_.call_json("jobs_start", start_args(plan)));
    wait_idle();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // The code shows that the job failed for want of the runtime and not for some later fault.
    EXPECT_NE(printed.find(fmt::format("job={}, code=GIS_SKILL_NOT_INSTALLED", job.jobId)), std::string::npos) << printed;
    EXPECT_EQ(plans_->state_of(job.jobId), JobState::failed);
    std::lock_guard lock(mutex_);
    // The server answers at once in this test, so a count of zero means that the runtime was
    // checked before any tile was asked for. The lock is needed because the handlers write the
    // count.
    EXPECT_EQ(requests_, 0);
}

}  // namespace
}  // namespace tellan::app

namespace tellan::app {
namespace {

// A job of a historical source started by command name: its tiles come from the globe
// service stand-in through the history client, and its bundle carries the selection.
TEST_F(JobRunEndToEnd, AHistoricalSourceRunsThroughTheHistoryClient) {
    earth_history::testing::GlobeFixture globe;
    earth_history::testing::use_globe(globe);
    // Covers the same columns and rows as the tile server does. A tile may be made up of several
    // cells of the globe's quadtree, and each of their paths has to exist for the tile to be
    // found.
    for (std::uint32_t x = 836; x <= 851; ++x)
        for (std::uint32_t y = 383; y <= 398; ++y)
            for (const auto& path : earth_history::tile_cells(10, x, y).paths) globe.add(path, {"2019-06-14", 260, 12});
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(10);
    auto root = earth_history::fetch_history_root(http::Client::create(options).value());
    ASSERT_TRUE(root) << root.error();
    // The imagery is dated 2019-06-14, before this date, so the snapshot can select it.
    auto snapshot = earth_history::fix_history_snapshot(root->id, "2020-01-01");
    ASSERT_TRUE(snapshot) << snapshot.error();
    engine::HttpSource source;
    source.id = "history-" + snapshot->id.substr(0, 12);
    source.name = "Google Earth history";
    source.attribution = "Google Earth";
    // The template carries the snapshot's id, which is how the run learns what to select from.
    // Validation and fingerprint below are the real ones and see this template.
    source.urlTemplate = earth_history::history_template(snapshot->id);
    testing::ImageryPlans history(harness_.app().ledger_path, "history", source,
                                  engine::SourceEndpointChecks{[](const engine::HttpSource& s) -> Result<void> {
                                                                   if (auto ok = core::validate_source(s); !ok)
                                                                       return std::unexpected(ok.error().command_error());
                                                                   return {};
                                                               },
                                                               [](const engine::HttpSource& s) {
                                                                   return core::source_fingerprint(s);
                                                               }});
    auto plan = history.approved("history", "alice", "conv-0001", kSmallArea, {engine::OutputFormat::mbtiles});
    ::testing::internal::CaptureStderr();
    Job job = job_of(harness_.call_json("jobs_start", start_args(plan)));
    wait_idle();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(history.state_of(job.jobId), JobState::completed) << printed;
    // The ordinary tile server is running and could answer these tiles, so zero hits prove that
    // they came by the history client.
    EXPECT_EQ(server_.total_hits(), 0);

    const std::filesystem::path bundle = plan.plan.plan.spec.outputDirectory;
    const auto manifest = core::read_manifest(fs::read_file(bundle / "manifest.json").value()).value();
    // The record of the selection is listed as the last asset, after the tiles' own output.
    EXPECT_EQ(manifest.assets.back().id, "google-earth-history-0");
    auto selection = json::parse(fs::read_file(bundle / "google-earth-history-0.json").value()).value();
    EXPECT_EQ(selection["snapshotId"].as_string(), snapshot->id);
    // Compared with the plan's own grid, so the expected number follows the area if that is
    // changed.
    EXPECT_EQ(selection["selectedTiles"].as_u64(), plan.plan.plan.tileGrids.front().tileCount);
    EXPECT_EQ(selection["unselectedTiles"].as_u64(), 0u);
    // The tiles share one date and it appears once, so the list holds distinct dates and not one
    // per tile.
    EXPECT_EQ(json::to_text(selection["dates"]), R"(["2019-06-14"])");
}

}  // namespace
}  // namespace tellan::app
