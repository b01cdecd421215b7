// Artifact preview, output folder opening and raster lookup.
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
#include "tellan/task_engine/artifacts.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::app {
namespace {

namespace engine = task_engine;
namespace stdfs = std::filesystem;

constexpr std::string_view kPathInvalid = "成果清单中的文件路径无效";

// The job and its plan as the artifact answers read them; the plan bound to another account
// is refused with the owner check's error before its bundle is inspected.
struct JobAndPlan {
    engine::Job job;
    engine::StoredPlan plan;
};

// Refuses a job whose plan is bound to another account, before anything is re-hashed.
Result<void> owner_allows(const ManagedState& state, engine::Ledger& ledger, std::string_view job_id) {
    auto job = engine::ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return {};  // the inspection answers the missing job
    return plan_account_check(state, ledger, (*job)->planId);
}

Result<JobAndPlan> job_and_plan(engine::Ledger& ledger, std::string_view job_id, std::string_view job_missing,
                                std::string_view plan_missing) {
    auto job = engine::ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return fail("JOB_NOT_FOUND", std::string(job_missing));
    auto plan = engine::ledger_plan_get(ledger, (*job)->planId);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", std::string(plan_missing));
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

Result<std::optional<records::ArtifactPreviewView>> artifact_preview_of(const ManagedState& state,
                                                                        const std::string& jobId) {
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    if (auto allowed = owner_allows(state, *ledger, jobId); !allowed) return std::unexpected(allowed.error());
    auto manifest = engine::ledger_inspect_artifact(*ledger, jobId, artifact_services(state));
    if (!manifest) return std::unexpected(manifest.error());

    const core::Asset* preview = nullptr;
    for (const auto& asset : manifest->assets)
        if (asset.role == "preview" && asset.mimeType == "image/png") {
            preview = &asset;
            break;
        }
    if (!preview) return std::nullopt;
    if (preview->path != "preview.png" || preview->bytes > kPreviewMaxBytes)
        return fail("PREVIEW_INVALID", "Preview asset is unsafe or too large");

    auto loaded = job_and_plan(*ledger, jobId, "Job was not found", "Plan was not found");
    if (!loaded) return std::unexpected(loaded.error());
    auto bytes = fs::read_file(stdfs::path(loaded->plan.plan.spec.outputDirectory) / preview->path);
    if (!bytes) return fail("PREVIEW_INVALID", bytes.error());
    if (bytes->size() != preview->bytes || sha256_hex(*bytes) != preview->sha256)
        return fail("PREVIEW_INVALID", "Preview checksum changed after artifact inspection");

    records::ArtifactPreviewView view;
    view.dataUrl = "data:image/png;base64," + base64::encode(*bytes);
    view.bounds = preview->bounds;
    view.attribution = manifest->provenance.empty() ? loaded->plan.plan.attribution : manifest->provenance.front().attribution;
    return view;
}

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
    const engine::PlanOwner owner{*account, conversationId, settings->directory};
    if (auto owned = engine::imagery_plan_owner_get(*ledger, owner, (*job)->planId); !owned) return owned;
    if ((*job)->state != engine::JobState::completed && (*job)->state != engine::JobState::partial)
        return fail("OUTPUT_NOT_READY", "成果尚未生成");
    auto plan = engine::ledger_plan_get(*ledger, (*job)->planId);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", "计划不存在");
    return resolve_workspace_output_path(state, settings->directory, (*plan)->plan.spec.outputDirectory);
}

Result<records::RasterArtifactView> lookup_artifact_raster(const ManagedState& state, const std::string& job_id,
                                                           const std::optional<std::string>& asset_id) {
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    if (auto allowed = owner_allows(state, *ledger, job_id); !allowed) return std::unexpected(allowed.error());
    auto manifest = engine::ledger_inspect_artifact(*ledger, job_id, artifact_services(state));
    if (!manifest) return std::unexpected(manifest.error());
    const core::Asset* raster = nullptr;
    for (const auto& asset : manifest->assets)
        if (asset.role == "analysis" && asset.mimeType == "image/tiff" && (!asset_id || asset.id == *asset_id)) {
            raster = &asset;
            break;
        }
    if (!raster) return fail("RASTER_NOT_FOUND", "这个任务没有可加载的 GeoTIFF 成果");
    auto loaded = job_and_plan(*ledger, job_id, "任务不存在", "任务计划不存在");
    if (!loaded) return std::unexpected(loaded.error());
    if (!is_plain_relative_path(raster->path)) return fail("ARTIFACT_INVALID", std::string(kPathInvalid));

    // The file must still be a regular file inside the output folder once links are resolved.
    std::error_code ec;
    const stdfs::path folder = stdfs::canonical(loaded->plan.plan.spec.outputDirectory, ec);
    if (ec) return fail("ARTIFACT_INVALID", ec.message());
    const stdfs::path file = stdfs::canonical(folder / raster->path, ec);
    if (ec) return fail("ARTIFACT_INVALID", ec.message());
    struct stat st {};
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
    view.width = raster->width.value_or(0);
    view.height = raster->height.value_or(0);
    view.sha256 = raster->sha256;
    if (const auto& options = loaded->plan.plan.spec.exportOptions) view.elevationEncoding = options->elevationEncoding;
    return view;
}

namespace {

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
    return nullptr;
}

// Registers the job's GeoTIFF under a fresh id for the raster scheme; every call gets its own.
Result<records::RasterArtifactView> artifact_raster(CommandContext& ctx, Managed<AppState>,
                                                    Managed<raster_protocol::RasterFiles> files, std::string jobId,
                                                    std::optional<std::string> assetId) {
    Result<records::RasterArtifactView> found;
    try {
        found = lookup_artifact_raster(ctx.state, jobId, assetId);
    } catch (const std::exception& e) {
        return fail("ARTIFACT_INVALID", e.what());
    }
    if (!found) return found;
    found->resourceId = random_uuid_v4();
    if (auto registered = files->register_file(found->resourceId, found->path); !registered)
        return fail("ARTIFACT_INVALID", registered.error());
    return found;
}

}  // namespace

void add_artifact_commands(CommandTable& table) {
    table.add("artifacts_inspect", sync_command(&artifacts_inspect, {"state", "jobId"}));
    table.add("artifact_preview", sync_command(&artifact_preview, {"state", "jobId"}));
    table.add("artifact_open_directory", sync_command(&artifact_open_directory, {"state", "conversationId", "jobId"}));
    table.add("artifact_raster", async_command(&artifact_raster, {"state", "files", "jobId", "assetId"}));
}

}  // namespace tellan::app
