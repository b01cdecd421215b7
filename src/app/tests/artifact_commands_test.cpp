// Artifact preview, output folder opening and raster lookup over a real ledger and a bundle
// on disk whose verification checks every file against the manifest.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/artifact_commands.hpp"
#include "app/command_params.hpp"
#include "app/job_control.hpp"
#include "app/workspace_settings.hpp"
#include "app_fixture.hpp"
#include "imagery_plan_fixture.hpp"
#include "raster_protocol/raster_files.hpp"
#include "raster_protocol/raster_scheme.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/task_engine/artifacts.hpp"

namespace tellan::app {
namespace {

namespace stdfs = std::filesystem;
namespace engine = task_engine;
using testing::Rejected;
using testing::Resolved;

// One text serves both refusals, a job of another account and a job of another conversation.
// Rejected compares the whole JSON answer, so the text must match to the byte.
constexpr std::string_view kNotOwned = "此任务未绑定到当前账号和会话，请先在原会话中恢复任务";

// Replaces the whole file and makes missing folders. The temporary stream closes at the end of its
// statement, so the bytes are on disk before the next step reads them.
void write(const stdfs::path& file, std::string_view bytes) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Size and digest come from the bytes passed in, not from a file on disk. A caller must write the
// same bytes to the listed path, or the bundle check refuses the asset.
core::Asset asset(std::string id, std::string role, std::string path, std::string mime, std::string_view bytes) {
    core::Asset a;
    a.id = std::move(id);
    // Reads role before the next line moves it away; swapped, the comparison would look at a
    // moved-from string.
    a.kind = role == "preview" ? "image" : "raster";
    a.role = std::move(role);
    a.path = std::move(path);
    a.mimeType = std::move(mime);
    a.bytes = bytes.size();
    a.sha256 = sha256_hex(bytes);
    a.crs = "EPSG:3857";
    a.bounds = {116.3, 39.9, 116.4, 40.0};
    a.width = 512;
    a.height = 256;
    return a;
}

// Fixture with a fake account, a folder opener that only records, and a bundle check that reads
// real files. Tests change user_, manifest_ or the files between calls to reach each refusal.
class ArtifactCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda reads user_ at each call, so assigning user_ in a test switches the account
        // without registering anything again.
        harness_.state().emplace<AccountSource>(AccountSource{[this]() -> Result<std::string> { return user_; }});
        harness_.state().emplace<FolderOpener>(FolderOpener{[this](const stdfs::path& p) -> std::expected<void, std::string> {
            opened_.push_back(p);
            return {};
        }});
        auto& jobs = harness_.state().emplace<ImageryJobs>();
        // The bundle verifies when every listed file has its listed size and digest.
        jobs.artifacts.verify_bundle = [this](const stdfs::path& bundle) -> Result<core::Manifest> {
            // Each failure has its own code: an unreadable manifest is ARTIFACT_MISSING, and one
            // that does not parse is ARTIFACT_INVALID.
            auto text = fs::read_file(bundle / "manifest.json");
            if (!text) return fail("ARTIFACT_MISSING", text.error());
            auto manifest = core::read_manifest(*text);
            if (!manifest) return fail("ARTIFACT_INVALID", manifest.error());
            for (const auto& a : manifest->assets) {
                auto bytes = fs::read_file(bundle / a.path);
                // A listed file that cannot be read gives the same error as a changed one. Assets
                // are checked in manifest order, so the first bad one is named in the message.
                if (!bytes || bytes->size() != a.bytes || sha256_hex(*bytes) != a.sha256)
                    return fail("ARTIFACT_CHECKSUM", "Artifact file changed: " + a.path);
            }
            // Runs only after every file has passed, and before the caller gets the manifest. This
            // is the gap in which a test can swap a file or throw.
            if (after_verify_) after_verify_();
            return std::move(*manifest);
        };
        jobs.artifacts.cache_location = [](const stdfs::path& p) -> Result<stdfs::path> { return p.parent_path(); };
    }

    // A finished job of alice's whose bundle holds a preview and two analysis GeoTIFFs.
    engine::Job finished_job(const std::string& key, std::vector<core::Asset> extra = {}, bool provenance = true) {
        // plan_, out_ and manifest_ keep the latest job built here, so that tests can edit its
        // bundle afterwards. A second call would point them at the new job.
        plan_ = plans_.approved(key, "alice", conv_);
        engine::Job job = plans_.job(plan_, "alice", conv_);
        out_ = plan_.plan.plan.spec.outputDirectory;
        // These three files hold the same bytes as the asset() calls below, which is what makes
        // the fresh bundle verify.
        write(out_ / "preview.png", kPng);
        write(out_ / "analysis.tif", "TIFF-A");
        write(out_ / "second.tif", "TIFF-B");
        manifest_ = core::Manifest{};
        manifest_.schemaVersion = "1.0";
        manifest_.kind = "imagery";
        manifest_.id = std::string(engine::kJobBundlePrefix) + job.jobId;
        manifest_.name = "Beijing imagery";
        manifest_.createdAt = "2026-01-01T00:00:00Z";
        manifest_.quality.status = "complete";
        // Tests rely on this order: index 0 is the preview, 1 is analysis-1 and 2 is analysis-2.
        // Extra assets go after them, so these positions stay fixed.
        manifest_.assets = {asset("preview", "preview", "preview.png", "image/png", kPng),
                            asset("analysis-1", "analysis", "analysis.tif", "image/tiff", "TIFF-A"),
                            asset("analysis-2", "analysis", "second.tif", "image/tiff", "TIFF-B")};
        for (auto& a : extra) manifest_.assets.push_back(std::move(a));
        if (provenance) manifest_.provenance = {{"osm", "", "2026-01-01T00:00:00Z"}};
        write_manifest_file();
        // The manifest and its files are already on disk when the job reaches completed, the last
        // state of the list.
        for (auto s : {engine::JobState::downloading, engine::JobState::processing, engine::JobState::verifying,
                       engine::JobState::completed})
            plans_.set_state(job.jobId, s);
        return job;
    }
    // Edits to manifest_ stay in memory until this rewrites manifest.json, because verify_bundle
    // reads the file anew on each call.
    void write_manifest_file() { write(out_ / "manifest.json", core::write_manifest(manifest_)); }

    InvokeReply preview(const std::string& job_id) {
        return harness_.call_json("artifact_preview", fmt::format(R"({{"jobId":"{}"}})", job_id));
    }
    InvokeReply open_dir(const std::string& job_id, std::optional<std::string> conversation = std::nullopt) {
        // A default argument cannot name the member conv_, so an absent conversation is replaced
        // by it here.
        if (!conversation) conversation = conv_;
        return harness_.call_json("artifact_open_directory",
                                  fmt::format(R"({{"conversationId":"{}","jobId":"{}"}})", *conversation, job_id));
    }
    // ASSERT_TRUE needs a function returning void and leaves only this helper: after a failed save
    // the test is marked failed, but its body goes on.
    void bind_workspace(const std::string& conversation, const stdfs::path& folder) {
        ASSERT_TRUE(save_workspace_settings(harness_.app(), harness_.state(), conversation, folder.string(),
                                            WorkspacePermission::confirmEach));
    }

    // The eight-byte PNG signature followed by plain text: 20 bytes that start like a picture but
    // do not decode as one.
    static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\nfake-preview";
    // Counts fixtures within the process. All of them share one data folder, so the number keeps
    // the plans and conversations of one test apart from those of the next.
    static inline int counter_ = 0;
    testing::AppHarness harness_;
    // Members are initialised in declaration order: harness_ must come first for its ledger path,
    // and conv_ after this line, which raises the counter. The first fixture gets "art1" and
    // "conv-art-1".
    testing::ImageryPlans plans_{harness_.app().ledger_path, "art" + std::to_string(++counter_)};
    std::string user_ = "alice";
    const std::string conv_ = "conv-art-" + std::to_string(counter_);
    testing::ApprovedPlan plan_;
    stdfs::path out_;
    core::Manifest manifest_;
    // Empty means no hook; verify_bundle tests for that before calling it.
    std::function<void()> after_verify_;
    std::vector<stdfs::path> opened_;
};

TEST_F(ArtifactCommandsTest, PreviewAnswersTheVerifiedPicture) {
    auto job = finished_job("p1");
    auto reply = preview(job.jobId);
    ASSERT_TRUE(reply.ok) << reply.json;
    auto view = json::from_text<records::ArtifactPreviewView>(reply.json).value();
    EXPECT_EQ(view.dataUrl, "data:image/png;base64," + base64::encode(kPng));
    EXPECT_EQ(view.bounds, (records::Bounds{116.3, 39.9, 116.4, 40.0}));
    EXPECT_EQ(view.attribution, "");  // the first provenance record's, even empty

    // With no provenance record left, the answer falls back to a fixed attribution instead of an
    // empty one.
    manifest_.provenance.clear();
    write_manifest_file();
    EXPECT_EQ(json::from_text<records::ArtifactPreviewView>(preview(job.jobId).json).value().attribution,
              "© OSM contributors");

    // Drops the preview entry, at index 0, while preview.png stays on disk. The manifest decides:
    // a bundle that lists no preview answers null, not an error.
    manifest_.assets.erase(manifest_.assets.begin());
    write_manifest_file();
    EXPECT_TRUE(Resolved(preview(job.jobId), "null"));
}

TEST_F(ArtifactCommandsTest, PreviewRefusesUnsafeChangedAndForeignPictures) {
    constexpr std::string_view unsafe = "Preview asset is unsafe or too large";
    auto job = finished_job("p2");

    // Swapped for a picture of the same size after the inspection passed.
    after_verify_ = [&] { write(out_ / "preview.png", std::string(kPng.size(), 'z')); };
    // The replacement has the same length, so a size comparison could not notice it; only a second
    // digest, taken after the inspection, can.
    EXPECT_TRUE(Rejected(preview(job.jobId), "PREVIEW_INVALID", "Preview checksum changed after artifact inspection"));
    // The hook has to go before the picture is restored, since every later inspection that passes
    // would overwrite it again.
    after_verify_ = nullptr;
    write(out_ / "preview.png", kPng);

    user_ = "bob";
    EXPECT_TRUE(Rejected(preview(job.jobId), "PLAN_NOT_OWNED", kNotOwned));
    user_ = "alice";

    // The copy in the subfolder has the right size and digest, so the bundle verifies and the
    // refusal comes from the path alone.
    write(out_ / "sub" / "preview.png", kPng);
    manifest_.assets[0].path = "sub/preview.png";
    write_manifest_file();
    EXPECT_TRUE(Rejected(preview(job.jobId), "PREVIEW_INVALID", unsafe));

    // One byte above the limit. The asset is rebuilt from the same bytes, so the inspection passes
    // and only the size limit can refuse it.
    const std::string big(kPreviewMaxBytes + 1, 'p');
    write(out_ / "preview.png", big);
    manifest_.assets[0] = asset("preview", "preview", "preview.png", "image/png", big);
    write_manifest_file();
    EXPECT_TRUE(Rejected(preview(job.jobId), "PREVIEW_INVALID", unsafe));

    // A bundle that no longer verifies is refused with the inspection's own error.
    write(out_ / "analysis.tif", "TIFF-X");
    // The oversized preview is still in place, yet the answer names analysis.tif: the inspection's
    // error comes before the preview's own size check.
    EXPECT_TRUE(Rejected(preview(job.jobId), "ARTIFACT_CHECKSUM", "Artifact file changed: analysis.tif"));
}

TEST_F(ArtifactCommandsTest, RasterLookupPicksAnalysisGeoTiffsInsideTheFolder) {
    auto job = finished_job("r1");
    // Without an asset id the lookup takes the first analysis asset in manifest order, passing
    // over the preview at index 0.
    auto first = lookup_artifact_raster(harness_.state(), job.jobId, std::nullopt);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->assetId, "analysis-1");
    EXPECT_EQ(first->path, (out_ / "analysis.tif").string());
    EXPECT_EQ(first->name, "Beijing imagery");
    // The lookup only describes the file and registers nothing, so the id stays empty here; the
    // artifact_raster command is what hands one out.
    EXPECT_EQ(first->resourceId, "");
    EXPECT_EQ(first->width, 512u);
    EXPECT_FALSE(first->elevationEncoding);
    auto second = lookup_artifact_raster(harness_.state(), job.jobId, "analysis-2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sha256, sha256_hex("TIFF-B"));

    struct Case {
        std::optional<std::string> asset_id;
        std::string_view code, message;
    };
    // An asset that exists but is not an analysis raster and an id the manifest lacks get the same
    // answer.
    const Case refused[] = {
        {"preview", "RASTER_NOT_FOUND", "这个任务没有可加载的 GeoTIFF 成果"},
        {"analysis-9", "RASTER_NOT_FOUND", "这个任务没有可加载的 GeoTIFF 成果"},
    };
    for (const auto& c : refused) {
        auto r = lookup_artifact_raster(harness_.state(), job.jobId, c.asset_id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }

    user_ = "bob";
    auto foreign = lookup_artifact_raster(harness_.state(), job.jobId, std::nullopt);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, "PLAN_NOT_OWNED");
}

TEST_F(ArtifactCommandsTest, RasterLinkedOutOfTheFolderIsRefused) {
    auto job = finished_job("r2");
    // The manifest's digest still matches: the link's target has the same bytes.
    write(plan_.workspace / "elsewhere.tif", "TIFF-A");
    // The file has to go first, because create_symlink fails on a name that exists.
    stdfs::remove(out_ / "analysis.tif");
    stdfs::create_symlink(plan_.workspace / "elsewhere.tif", out_ / "analysis.tif");
    auto linked = lookup_artifact_raster(harness_.state(), job.jobId, "analysis-1");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, "ARTIFACT_INVALID");
    EXPECT_EQ(linked.error().message, "成果清单中的文件路径无效");

    // "./second.tif" reaches the same file with the same digest, so the bundle still verifies. The
    // lookup refuses the spelling of the path itself.
    manifest_.assets[2].path = "./second.tif";
    write_manifest_file();
    auto dotted = lookup_artifact_raster(harness_.state(), job.jobId, "analysis-2");
    ASSERT_FALSE(dotted);
    EXPECT_EQ(dotted.error().message, "成果清单中的文件路径无效");
}

// The body the raster scheme serves for `id`, or "<status N>".
std::string raster_body(const raster_protocol::RasterFiles& files, const std::string& id) {
    // Builds the request by hand and passes it straight to the scheme handler, so an id is checked
    // by what it really serves, without a window.
    shell::SchemeRequest request{"tellan-raster", "tellan-raster://localhost/" + id, "/" + id, "GET", {}};
    auto response = raster_protocol::raster_request_handle(request, &files);
    if (response.status != 200) return "<status " + std::to_string(response.status) + ">";
    std::string out;
    // EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value. The
    // lambda returns true for each piece and collects the whole body.
    EXPECT_TRUE(shell::stream_body(response, [&](std::span<const std::uint8_t> piece) {
        out.append(piece.begin(), piece.end());
        return true;
    }));
    return out;
}

TEST_F(ArtifactCommandsTest, RasterCommandRegistersAFreshIdPerCall) {
    auto job = finished_job("rc1");
    auto& files = harness_.state().get<raster_protocol::RasterFiles>();
    // asset_part is pasted in right after the job id, so it must be empty or begin with a comma:
    // ,"assetId":null gives {"jobId":"...","assetId":null}.
    auto call = [&](std::string_view asset_part) {
        return harness_.call_json("artifact_raster", fmt::format(R"({{"jobId":"{}"{}}})", job.jobId, asset_part));
    };

    std::vector<records::RasterArtifactView> views;
    for (std::string_view asset_part : {"", R"(,"assetId":null)"}) {
        auto reply = call(asset_part);
        ASSERT_TRUE(reply.ok) << reply.json;
        views.push_back(json::from_text<records::RasterArtifactView>(reply.json).value());
    }
    ASSERT_EQ(views.size(), 2u);
    EXPECT_NE(views[0].resourceId, views[1].resourceId);
    for (const auto& view : views) {
        EXPECT_EQ(view.resourceId.size(), 36u);
        // In the 36-character UUID form, 8-4-4-4-12 with hyphens, index 14 is the first digit of
        // the third group, which holds the version: 4 for a random one.
        EXPECT_EQ(view.resourceId[14], '4');
        EXPECT_EQ(view.resourceId.find_first_not_of("0123456789abcdef-"), std::string::npos);
        EXPECT_EQ(view.assetId, "analysis-1");  // absent and null both pick the first
        EXPECT_EQ(view.path, (out_ / "analysis.tif").string());
        EXPECT_EQ(raster_body(files, view.resourceId), "TIFF-A");
    }
    // Keys in the answer's order.
    auto reply = call(R"(,"assetId":"analysis-2")");
    ASSERT_TRUE(reply.ok) << reply.json;
    auto second = json::from_text<records::RasterArtifactView>(reply.json).value();
    EXPECT_EQ(raster_body(files, second.resourceId), "TIFF-B");
    // The compared prefix ends just before the value of path, so it fixes the order of the first
    // five keys and the values of the first four.
    EXPECT_TRUE(reply.json.starts_with(R"({"resourceId":")" + second.resourceId + R"(","jobId":")" + job.jobId +
                                       R"(","assetId":"analysis-2","name":"Beijing imagery","path":)"))
        << reply.json;

    // Failures register nothing: a preview named as the asset, a foreign job, a missing job.
    const std::string missing = "00000000-0000-4000-8000-000000000000";
    EXPECT_TRUE(Rejected(call(R"(,"assetId":"preview")"), "RASTER_NOT_FOUND", "这个任务没有可加载的 GeoTIFF 成果"));
    user_ = "bob";
    EXPECT_TRUE(Rejected(call(""), "PLAN_NOT_OWNED", kNotOwned));
    user_ = "alice";
    auto absent = harness_.call_json("artifact_raster", "{\"jobId\":\"" + missing + "\"}");
    EXPECT_FALSE(absent.ok);
    // Only the code is looked for, which leaves the wording of the message open.
    EXPECT_NE(absent.json.find("JOB_NOT_FOUND"), std::string::npos) << absent.json;
    EXPECT_EQ(raster_body(files, missing), "<status 404>");
}

TEST_F(ArtifactCommandsTest, RasterCommandFaultAnswersArtifactInvalid) {
    auto job = finished_job("rc2");
    // Thrown as an exception instead of returned as a Result error: the command must catch it and
    // answer with its text under ARTIFACT_INVALID.
    after_verify_ = [] { throw std::runtime_error("verification thread lost"); };
    auto reply = harness_.call_json("artifact_raster", "{\"jobId\":\"" + job.jobId + "\"}");
    after_verify_ = nullptr;
    EXPECT_TRUE(Rejected(reply, "ARTIFACT_INVALID", "verification thread lost"));
}

TEST(ArtifactRaster, NeedsTheRasterRegistry) {
    testing::AppHarness runtime(true);  // the background runtime manages no RasterFiles
    // No job "j" exists, yet the error is about the unmanaged state, so the missing registry is
    // reported ahead of the unknown job.
    auto reply = runtime.call_json("artifact_raster", R"({"jobId":"j"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, json::to_text(state_not_managed("files", "artifact_raster")));
}

TEST_F(ArtifactCommandsTest, OpenDirectoryChecksOwnerStateAndFolder) {
    auto job = finished_job("o1");
    bind_workspace(conv_, plan_.workspace);
    EXPECT_TRUE(Resolved(open_dir(job.jobId), "null"));
    EXPECT_EQ(opened_, std::vector<stdfs::path>{out_});

    // The other conversation is bound to the same folder and the account is still alice, so the
    // conversation is the only difference left to refuse.
    bind_workspace(conv_ + "-other", plan_.workspace);
    EXPECT_TRUE(Rejected(open_dir(job.jobId, conv_ + "-other"), "PLAN_NOT_OWNED", kNotOwned));
    EXPECT_TRUE(Rejected(open_dir("no-such-job"), "JOB_NOT_FOUND", "任务不存在"));

    // Built through plans_ instead of finished_job, which leaves out_ and plan_ on the first job
    // for the rename below.
    auto other = plans_.approved("o2", "alice", conv_);
    auto running = plans_.job(other, "alice", conv_);
    plans_.set_state(running.jobId, engine::JobState::downloading);
    EXPECT_TRUE(Rejected(open_dir(running.jobId), "OUTPUT_NOT_READY", "成果尚未生成"));

    // The ledger still has the job as completed; only its folder is gone, which gives a different
    // error from a job that has not finished.
    stdfs::rename(out_, plan_.workspace / "moved");
    EXPECT_TRUE(Rejected(open_dir(job.jobId), "OUTPUT_NOT_FOUND", "成果目录不存在，可能已被移动或删除"));
    // Still the one folder from the first call: none of the refusals reached the opener.
    EXPECT_EQ(opened_.size(), 1u);
}

namespace tiles_test {

std::string hex(std::string_view bytes) {
    std::string out;
    // Two digits per byte, as an SQLite X'...' literal needs: 0x0A becomes "0A", not "A". The
    // unsigned type keeps 0x89 from turning negative where char is signed.
    for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out;
}

// Returns void so that ASSERT_TRUE may be used. The SQL may hold several statements, and the
// target folder must exist by then.
void build(const stdfs::path& file, const std::string& sql) {
    auto db = sqlite::Database::open(file);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec(sql)) << db->last_error().message;
}

}  // namespace tiles_test

// A job whose bundle holds its tiles only: an MBTiles file (rows from the south) and a tile
// folder with its index.
TEST_F(ArtifactCommandsTest, TileOfMbtilesAndTileFolderAsStoredAndChecked) {
    const std::string north = "\x89PNG\r\n\x1a\nnorth-west";
    const std::string folder_tile = "\x89PNG\r\n\x1a\nfolder";
    // Both extras are listed with the size and digest of empty bytes, while the databases built
    // below are not empty. verify_bundle would refuse this bundle, so the tiles expected here
    // depend on a lookup that does not run it.
    auto job = finished_job("t1", {asset("imagery-mbtiles", "offline", "imagery.mbtiles", "application/vnd.mbtiles", ""),
                                   asset("raw-tiles-index", "offline", "tiles-index.sqlite",
                                         "application/vnd.tellan.tiles-index+sqlite3", "")});
    const stdfs::path out = out_;
    // MBTiles counts rows from the south, requests from the north: row = 2^z - 1 - y. The stored
    // row 1 at zoom 1 is therefore y = 0, since 2 - 1 - 0 = 1.
    tiles_test::build(out / "imagery.mbtiles",
                      "CREATE TABLE tiles(zoom_level INTEGER,tile_column INTEGER,tile_row INTEGER,tile_data BLOB);"
                      "INSERT INTO tiles VALUES(1,0,1,X'" + tiles_test::hex(north) + "');");
    write(out / "tiles/1/1/0.png", folder_tile);
    // The index stores y as requested, with no flip, plus each tile's size and digest. The second
    // row points outside the bundle and must be refused for its path; no such file is made here.
    tiles_test::build(out / "tiles-index.sqlite",
                      fmt::format("CREATE TABLE tiles(zoom INTEGER,x INTEGER,y INTEGER,path TEXT,bytes INTEGER,sha256 TEXT);"
                                  "INSERT INTO tiles VALUES(1,1,0,'tiles/1/1/0.png',{},'{}');"
                                  "INSERT INTO tiles VALUES(1,0,0,'../outside.png',6,'{}');",
                                  folder_tile.size(), sha256_hex(folder_tile), sha256_hex("inside")));

    struct Case {
        std::string asset;
        std::uint8_t z;
        std::uint32_t x, y;
        std::optional<std::string> tile;
        std::string_view code = "";
    };
    // An empty code expects success, where nullopt means the tile is absent. Zoom 1 has columns 0
    // and 1 only, so x = 2 is invalid, not absent; zoom 23 is refused although 0/0 exists at every
    // zoom.
    const Case cases[] = {
        {"imagery-mbtiles", 1, 0, 0, north},
        {"imagery-mbtiles", 1, 0, 1, std::nullopt},
        {"raw-tiles-index", 1, 1, 0, folder_tile},
        {"raw-tiles-index", 1, 1, 1, std::nullopt},
        {"raw-tiles-index", 1, 0, 0, std::nullopt, "ARTIFACT_INVALID"},
        {"analysis-1", 1, 0, 0, std::nullopt, "RASTER_NOT_FOUND"},
        {"imagery-mbtiles", 1, 2, 0, std::nullopt, "MAP_TILE_INVALID"},
        {"imagery-mbtiles", 23, 0, 0, std::nullopt, "MAP_TILE_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}/{}/{}", c.asset, c.z, c.x, c.y));
        auto tile = lookup_artifact_tile(harness_.state(), job.jobId, c.asset, c.z, c.x, c.y);
        if (!c.code.empty()) {
            ASSERT_FALSE(tile);
            EXPECT_EQ(tile.error().code, c.code);
            continue;
        }
        ASSERT_TRUE(tile) << tile.error().message;
        EXPECT_EQ(*tile, c.tile);
    }

    // The command answers base64 text, or null for a tile the bundle lacks.
    auto answered = harness_.call_json("artifact_tile",
                                       fmt::format(R"({{"jobId":"{}","assetId":"imagery-mbtiles","z":1,"x":0,"y":0}})", job.jobId));
    EXPECT_TRUE(Resolved(answered, "\"" + base64::encode(north) + "\""));
    EXPECT_TRUE(Resolved(harness_.call_json("artifact_tile", fmt::format(
                             R"({{"jobId":"{}","assetId":"imagery-mbtiles","z":1,"x":1,"y":1}})", job.jobId)),
                         "null"));

    // A folder tile changed after the download, a tile linked out of the folder, another account.
    write(out / "tiles/1/1/0.png", "\x89PNG\r\n\x1a\nchange");
    // "change" is as long as "folder", so the size in the index still matches and only the digest
    // gives the edit away.
    auto changed = lookup_artifact_tile(harness_.state(), job.jobId, "raw-tiles-index", 1, 1, 0);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, "ARTIFACT_CHECKSUM");
    // The link's target holds the original bytes, so size and digest agree with the index again;
    // what is refused is that the link leads out of the folder.
    write(plan_.workspace / "elsewhere.png", folder_tile);
    stdfs::remove(out / "tiles/1/1/0.png");
    stdfs::create_symlink(plan_.workspace / "elsewhere.png", out / "tiles/1/1/0.png");
    auto linked = lookup_artifact_tile(harness_.state(), job.jobId, "raw-tiles-index", 1, 1, 0);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, "ARTIFACT_INVALID");
    user_ = "bob";
    // Asks for a tile that was answered earlier for alice and whose file is untouched, so the
    // account alone causes the refusal.
    auto foreign = lookup_artifact_tile(harness_.state(), job.jobId, "imagery-mbtiles", 1, 0, 0);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, "PLAN_NOT_OWNED");
}

}  // namespace
}  // namespace tellan::app
