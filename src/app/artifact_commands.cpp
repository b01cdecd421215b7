// Artifact preview, output folder opening, raster lookup and the tiles of tile outputs.
#include "app/artifact_commands.hpp"

#include <sys/stat.h>

#include <system_error>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/job_control.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_files.hpp"
#include "app/workspace_settings.hpp"
#include "raster_protocol/raster_files.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/tile_grid.hpp"
#include "tellan/task_engine/artifacts.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::app {
namespace {

namespace engine = task_engine;
namespace stdfs = std::filesystem;

// Answers requests about a job's output bundle: its manifest, preview image, folder, GeoTIFF and
// single tiles. Each lookup opens the ledger for itself and checks who owns the plan before it
// reads the bundle. Preview and raster then start from the ledger's inspection, while a tile
// request reads manifest.json directly and checks just what that tile needs. File locations are
// built from the plan's output directory and the asset path in the manifest. The command wrappers
// at the end add what the interface needs, such as base64 text or a registered resource id.
constexpr std::string_view kPathInvalid = "成果清单中的文件路径无效";

// The job and its plan as the artifact answers read them; the plan bound to another account
// is refused with the owner check's error before its bundle is inspected.
struct JobAndPlan {
    // Kept beside the plan because lookup_artifact_tile still needs the job's state after loading
    // both.
    engine::Job job;
    engine::StoredPlan plan;
};

// Refuses a job whose plan is bound to another account, before anything is re-hashed.
Result<void> owner_allows(const ManagedState& state, engine::Ledger& ledger, std::string_view job_id) {
    auto job = engine::ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    // Success here does not prove that the job exists, so callers must still handle a missing one.
    // lookup_artifact_tile leaves that to job_and_plan, which it calls right afterwards.
    if (!*job) return {};  // the inspection answers the missing job
    return plan_account_check(state, ledger, (*job)->planId);
}

// Loads the job, then the plan that its planId names. A ledger error is passed on unchanged, while
// a missing row becomes JOB_NOT_FOUND or PLAN_NOT_FOUND with the caller's own wording. It does not
// check the owner, so owner_allows has to run first.
Result<JobAndPlan> job_and_plan(engine::Ledger& ledger, std::string_view job_id, std::string_view job_missing,
                                std::string_view plan_missing) {
    auto job = engine::ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return fail("JOB_NOT_FOUND", std::string(job_missing));
    auto plan = engine::ledger_plan_get(ledger, (*job)->planId);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", std::string(plan_missing));
    // The first star unwraps the Result and the second the optional; both were tested above, so
    // there is a value to move out.
    return JobAndPlan{std::move(**job), std::move(**plan)};
}

const engine::ArtifactServices& artifact_services(const ManagedState& state) {
    return state.get<ImageryJobs>().artifacts;
}

}  // namespace

Result<core::Manifest> inspect_artifact(const ManagedState& state, const std::string& jobId) {
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    if (auto allowed = owner_allows(state, *ledger, jobId); !allowed) return std::unexpected(allowed.error());
    return engine::ledger_inspect_artifact(*ledger, jobId, artifact_services(state));
}

// Inspects the bundle, picks the first PNG with the preview role and reads that file again to
// embed it as a data URL. A bundle without a preview is a success with no value; one that breaks
// the path, size or digest rules is PREVIEW_INVALID.
Result<std::optional<records::ArtifactPreviewView>> artifact_preview_of(const ManagedState& state,
                                                                        const std::string& jobId) {
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    if (auto allowed = owner_allows(state, *ledger, jobId); !allowed) return std::unexpected(allowed.error());
    auto manifest = engine::ledger_inspect_artifact(*ledger, jobId, artifact_services(state));
    if (!manifest) return std::unexpected(manifest.error());

    // Points into manifest->assets, so the manifest must stay alive and unchanged until the view
    // is filled.
    const core::Asset* preview = nullptr;
    for (const auto& asset : manifest->assets)
        if (asset.role == "preview" && asset.mimeType == "image/png") {
            preview = &asset;
            break;
        }
    if (!preview) return std::nullopt;
    // Only this exact name is accepted, so no folder or ".." part from the manifest reaches the
    // join below. The listed size may be exactly 8 * 1024 * 1024 = 8388608 bytes; one byte more is
    // refused.
    if (preview->path != "preview.png" || preview->bytes > kPreviewMaxBytes)
        return fail("PREVIEW_INVALID", "Preview asset is unsafe or too large");

    auto loaded = job_and_plan(*ledger, jobId, "Job was not found", "Plan was not found");
    if (!loaded) return std::unexpected(loaded.error());
    auto bytes = fs::read_file(stdfs::path(loaded->plan.plan.spec.outputDirectory) / preview->path);
    if (!bytes) return fail("PREVIEW_INVALID", bytes.error());
    // The file can change between the inspection and this read, so the bytes now in memory are
    // compared with the manifest once more. What gets encoded is then exactly what was hashed
    // here.
    if (bytes->size() != preview->bytes || sha256_hex(*bytes) != preview->sha256)
        return fail("PREVIEW_INVALID", "Preview checksum changed after artifact inspection");

    records::ArtifactPreviewView view;
    // Base64 turns 3 bytes into 4 characters, so a preview at the size limit becomes about 11.2
    // million characters.
    view.dataUrl = "data:image/png;base64," + base64::encode(*bytes);
    view.bounds = preview->bounds;
    // The first provenance entry supplies the attribution. The plan's text covers a manifest
    // without provenance, on which front() would be undefined.
    view.attribution = manifest->provenance.empty() ? loaded->plan.plan.attribution : manifest->provenance.front().attribution;
    return view;
}

// Does not inspect the bundle, so it tests the job's state itself. The answer is whatever
// resolve_workspace_output_path returns for the plan's output directory within the conversation's
// workspace directory.
Result<void> open_artifact_directory(const ManagedState& state, const std::string& conversationId,
                                     const std::string& jobId) {
    auto settings = load_workspace_settings(state.get<AppState>(), state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    auto account = signed_in_user_id(state);
    if (!account) return std::unexpected(account.error());
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    auto job = engine::ledger_job_get(*ledger, jobId);
    if (!job) return std::unexpected(job.error());
    if (!*job) return fail("JOB_NOT_FOUND", "任务不存在");
    // Ownership is looked up by account, conversation and workspace directory together, whereas
    // owner_allows is given no conversation.
    const engine::PlanOwner owner{*account, conversationId, settings->directory};
    if (auto owned = engine::imagery_plan_owner_get(*ledger, owner, (*job)->planId); !owned) return owned;
    // A partial job passes like a completed one; every other state is refused. The test follows
    // the ownership lookup, so a caller refused there is not told the job's state.
    if ((*job)->state != engine::JobState::completed && (*job)->state != engine::JobState::partial)
        return fail("OUTPUT_NOT_READY", "成果尚未生成");
    auto plan = engine::ledger_plan_get(*ledger, (*job)->planId);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", "计划不存在");
    return resolve_workspace_output_path(state, settings->directory, (*plan)->plan.spec.outputDirectory);
}

// Selects an asset from the inspected manifest, resolves it to a real path below the output
// directory and copies its size, bounds and coordinate system into the view. The pixels are not
// returned: the view carries a path, which artifact_raster then registers.
Result<records::RasterArtifactView> lookup_artifact_raster(const ManagedState& state, const std::string& job_id,
                                                           const std::optional<std::string>& asset_id) {
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    if (auto allowed = owner_allows(state, *ledger, job_id); !allowed) return std::unexpected(allowed.error());
    auto manifest = engine::ledger_inspect_artifact(*ledger, job_id, artifact_services(state));
    if (!manifest) return std::unexpected(manifest.error());
    const core::Asset* raster = nullptr;
    // Without an asset_id the first analysis TIFF in manifest order wins. With one, role and type
    // still have to match, so passing the id of a preview ends in RASTER_NOT_FOUND.
    for (const auto& asset : manifest->assets)
        if (asset.role == "analysis" && asset.mimeType == "image/tiff" && (!asset_id || asset.id == *asset_id)) {
            raster = &asset;
            break;
        }
    if (!raster) return fail("RASTER_NOT_FOUND", "这个任务没有可加载的 GeoTIFF 成果");
    auto loaded = job_and_plan(*ledger, job_id, "任务不存在", "任务计划不存在");
    if (!loaded) return std::unexpected(loaded.error());
    // Tested before the join, because joining an absolute path discards the folder: /out /
    // "/data/b.tif" is simply /data/b.tif.
    if (!is_plain_relative_path(raster->path)) return fail("ARTIFACT_INVALID", std::string(kPathInvalid));

    // The file must still be a regular file inside the output folder once links are resolved.
    std::error_code ec;
    // The folder is resolved as well, so both paths are free of links when they are compared.
    // canonical also fails for a path that does not exist, which makes a deleted output folder
    // ARTIFACT_INVALID.
    const stdfs::path folder = stdfs::canonical(loaded->plan.plan.spec.outputDirectory, ec);
    if (ec) return fail("ARTIFACT_INVALID", ec.message());
    const stdfs::path file = stdfs::canonical(folder / raster->path, ec);
    if (ec) return fail("ARTIFACT_INVALID", ec.message());
    struct stat st {};
    // With the folder /out, a link a.tif leading to /data/b.tif resolves to /data/b.tif and is
    // refused, although its manifest path looks plain. st is read last, since it is filled only
    // when stat succeeds.
    if (file == folder || !path_within(folder, file) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("ARTIFACT_INVALID", std::string(kPathInvalid));

    records::RasterArtifactView view;
    view.jobId = job_id;
    view.assetId = raster->id;
    view.name = manifest->name;
    view.path = path_text(file);
    view.bounds = raster->bounds;
    view.crs = raster->crs;
    view.crsDefinition = raster->crsDefinition;
    // A width or height absent from the manifest is reported as 0, so 0 here can mean "not
    // recorded".
    view.width = raster->width.value_or(0);
    view.height = raster->height.value_or(0);
    view.sha256 = raster->sha256;
    if (const auto& options = loaded->plan.plan.spec.exportOptions) view.elevationEncoding = options->elevationEncoding;
    return view;
}

namespace {

// These two types select the branch in lookup_artifact_tile: an MBTiles file holds the image bytes
// in its rows, while an index lists separate tile files by path, size and digest.
constexpr std::string_view kMbtilesMime = "application/vnd.mbtiles";
constexpr std::string_view kTileIndexMime = "application/vnd.tellan.tiles-index+sqlite3";
constexpr std::string_view kTileInvalid = "成果瓦片与清单不一致";

// `relative` as a regular file inside `folder` once links are resolved.
Result<stdfs::path> file_inside(const stdfs::path& folder, const std::string& relative) {
    // `folder` must already be canonical, as lookup_artifact_tile passes it, because only the file
    // is resolved here.
    if (!is_plain_relative_path(relative)) return fail("ARTIFACT_INVALID", std::string(kPathInvalid));
    std::error_code ec;
    const stdfs::path file = stdfs::canonical(folder / relative, ec);
    struct stat st {};
    // ec is tested first because canonical returns an empty path on failure. A missing file, a
    // link out of the folder and a directory all get the same answer.
    if (ec || file == folder || !path_within(folder, file) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("ARTIFACT_INVALID", std::string(kPathInvalid));
    return file;
}

// With create off, a missing file is an error instead of a new empty database. With uri off, the
// path is taken as a plain file name and not parsed for parameters.
Result<sqlite::Database> open_read_only(const stdfs::path& file) {
    sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.uri = false;
    auto db = sqlite::Database::open(file, options);
    if (!db) return fail("ARTIFACT_INVALID", db.error().message);
    return std::move(*db);
}

}  // namespace

// Works without the ledger's inspection, so a tile request does not pay for hashing the whole
// bundle again. The order is coordinates, owner, job state, manifest, then the tile database. A
// tile with no row is a success without a value; a file that cannot be opened or does not match is
// an error.
Result<std::optional<std::string>> lookup_artifact_tile(const ManagedState& state, const std::string& job_id,
                                                        const std::string& asset_id, std::uint8_t z, std::uint32_t x,
                                                        std::uint32_t y) {
    // Zoom z has 2^z columns and rows, so zoom 3 allows 0 to 7 for x and y. z is tested first
    // because the shifts need it bounded: shifting a 64-bit value by 64 or more is undefined.
    if (z > core::kMaxTileZoom || x >= (std::uint64_t{1} << z) || y >= (std::uint64_t{1} << z))
        return fail("MAP_TILE_INVALID", "瓦片坐标无效");
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    if (auto allowed = owner_allows(state, *ledger, job_id); !allowed) return std::unexpected(allowed.error());
    auto loaded = job_and_plan(*ledger, job_id, "任务不存在", "任务计划不存在");
    if (!loaded) return std::unexpected(loaded.error());
    // Must be tested here, before the folder is read, since no inspection runs on this path.
    if (loaded->job.state != engine::JobState::completed && loaded->job.state != engine::JobState::partial)
        return fail("OUTPUT_NOT_READY", "成果尚未生成");

    std::error_code ec;
    const stdfs::path folder = stdfs::canonical(loaded->plan.plan.spec.outputDirectory, ec);
    if (ec) return fail("ARTIFACT_INVALID", ec.message());
    // The manifest passes the same containment check as the assets, so a link leading out of the
    // folder is refused.
    auto manifest_file = file_inside(folder, "manifest.json");
    if (!manifest_file) return std::unexpected(manifest_file.error());
    auto text = fs::read_file(*manifest_file);
    if (!text) return fail("ARTIFACT_INVALID", text.error());
    auto manifest = core::read_manifest(*text);
    if (!manifest) return fail("ARTIFACT_INVALID", manifest.error());
    const core::Asset* asset = nullptr;
    // The type must match as well as the id, so a GeoTIFF's id is not opened as a database. There
    // is no break: with duplicate ids the last match wins.
    for (const auto& a : manifest->assets)
        if (a.id == asset_id && (a.mimeType == kMbtilesMime || a.mimeType == kTileIndexMime)) asset = &a;
    if (!asset) return fail("RASTER_NOT_FOUND", "这个任务没有可加载的瓦片成果");
    auto file = file_inside(folder, asset->path);
    if (!file) return std::unexpected(file.error());
    auto db = open_read_only(*file);
    if (!db) return std::unexpected(db.error());

    if (asset->mimeType == kMbtilesMime) {
        // MBTiles counts its rows from the south.
        auto st = db->prepare("SELECT tile_data FROM tiles WHERE zoom_level=?1 AND tile_column=?2 AND tile_row=?3");
        if (!st) return fail("ARTIFACT_INVALID", st.error().message);
        // The request counts y from the north, so the row is 2^z - 1 - y: at zoom 3, y = 2 becomes
        // 8 - 1 - 2 = 5. The range check above keeps y at most 2^z - 1, so the unsigned
        // subtraction cannot wrap.
        st->bind(1, static_cast<std::int64_t>(z)).bind(2, static_cast<std::int64_t>(x))
            .bind(3, static_cast<std::int64_t>((std::uint64_t{1} << z) - 1 - y));
        auto row = st->step();
        if (!row) return fail("ARTIFACT_INVALID", row.error().message);
        if (!*row) return std::optional<std::string>();
        return std::optional<std::string>(st->column_blob(0));
    }
    // Here y is bound as requested, without the flip of the MBTiles branch.
    auto st = db->prepare("SELECT path,bytes,sha256 FROM tiles WHERE zoom=?1 AND x=?2 AND y=?3");
    if (!st) return fail("ARTIFACT_INVALID", st.error().message);
    st->bind(1, static_cast<std::int64_t>(z)).bind(2, static_cast<std::int64_t>(x)).bind(3, static_cast<std::int64_t>(y));
    auto row = st->step();
    if (!row) return fail("ARTIFACT_INVALID", row.error().message);
    if (!*row) return std::optional<std::string>();
    // Result columns count from 0 while bound parameters count from 1, so 2 is sha256, 1 is bytes
    // and 0 is path.
    const std::string listed_sha = st->column_text(2);
    const std::int64_t listed_bytes = st->column_int64(1);
    // The path comes from a database row, so it gets the same check as an asset path before the
    // file is read.
    auto tile_file = file_inside(folder, st->column_text(0));
    if (!tile_file) return std::unexpected(tile_file.error());
    auto bytes = fs::read_file(*tile_file);
    // Size is compared first, so a file of the wrong length is refused without hashing. Casting to
    // signed makes a negative listed size a plain mismatch. A failed read gets the same answer.
    if (!bytes || static_cast<std::int64_t>(bytes->size()) != listed_bytes || sha256_hex(*bytes) != listed_sha)
        return fail("ARTIFACT_CHECKSUM", std::string(kTileInvalid));
    return std::optional<std::string>(std::move(*bytes));
}

namespace {

// The unnamed Managed<AppState> is unused; it takes the place of "state" in the name list given at
// registration.
Result<core::Manifest> artifacts_inspect(CommandContext& ctx, Managed<AppState>, std::string jobId) {
    return inspect_artifact(ctx.state, jobId);
}
Result<std::optional<records::ArtifactPreviewView>> artifact_preview(CommandContext& ctx, Managed<AppState>,
                                                                     std::string jobId) {
    return artifact_preview_of(ctx.state, jobId);
}
Result<std::nullptr_t> artifact_open_directory(CommandContext& ctx, Managed<AppState>, std::string conversationId,
                                               std::string jobId) {
    auto opened = open_artifact_directory(ctx.state, conversationId, jobId);
    if (!opened) return std::unexpected(opened.error());
    // Gives the command a value to answer with, since a void success carries none.
    return nullptr;
}

// Registers the job's GeoTIFF under a fresh id for the raster scheme; every call gets its own.
Result<records::RasterArtifactView> artifact_raster(CommandContext& ctx, Managed<AppState>,
                                                    Managed<raster_protocol::RasterFiles> files, std::string jobId,
                                                    std::optional<std::string> assetId) {
    Result<records::RasterArtifactView> found;
    // An exception, such as a failed allocation, becomes an ordinary ARTIFACT_INVALID answer.
    try {
        found = lookup_artifact_raster(ctx.state, jobId, assetId);
    } catch (const std::exception& e) {
        return fail("ARTIFACT_INVALID", e.what());
    }
    if (!found) return found;
    // Set before registering, which needs the id. If that fails the view is not returned, so the
    // caller gets no id that was never registered.
    found->resourceId = random_uuid_v4();
    if (auto registered = files->register_file(found->resourceId, found->path); !registered)
        return fail("ARTIFACT_INVALID", registered.error());
    return found;
}

// The tile as base64 text, as the map's other tile commands answer; null for a tile the
// bundle does not hold.
Result<std::optional<std::string>> artifact_tile(CommandContext& ctx, Managed<AppState>, std::string jobId,
                                                 std::string assetId, std::uint8_t z, std::uint32_t x,
                                                 std::uint32_t y) {
    auto tile = lookup_artifact_tile(ctx.state, jobId, assetId, z, x, y);
    // An error and an absent tile are both passed on unchanged. The result must be tested before
    // it is dereferenced.
    if (!tile || !*tile) return tile;
    return std::optional<std::string>(base64::encode(**tile));
}

}  // namespace

// Each name list follows the function's parameters after ctx, in order, so a parameter added,
// removed or moved needs the same change here.
void add_artifact_commands(CommandTable& table) {
    table.add("artifacts_inspect", sync_command(&artifacts_inspect, {"state", "jobId"}));
    table.add("artifact_preview", sync_command(&artifact_preview, {"state", "jobId"}));
    table.add("artifact_open_directory", sync_command(&artifact_open_directory, {"state", "conversationId", "jobId"}));
    table.add("artifact_raster", async_command(&artifact_raster, {"state", "files", "jobId", "assetId"}));
    table.add("artifact_tile", async_command(&artifact_tile, {"state", "jobId", "assetId", "z", "x", "y"}));
}

}  // namespace tellan::app
