// plans_create and approvals_grant.
#include "tellan/task_engine/plan_commands.hpp"

#include <algorithm>
#include <system_error>

#include "tellan/core/crs.hpp"
#include "tellan/task_engine/approvals.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::task_engine {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCommandsWebMercator = "EPSG:3857";

// Saves the plan and binds its owner together: a refused binding leaves no plan behind.
Result<StoredPlan> save_owned_plan(Ledger& ledger, const PlanOwner& owner, std::string_view plan_id, TaskSpec spec,
                                   const RegisteredSource& source, UtcTime now) {
    // Insert and binding share this transaction, and each failure below returns before the commit.
    auto guard = ledger_begin_immediate(ledger);
    if (!guard) return std::unexpected(guard.error());
    // An id that is already stored counts as success here; the binding below then decides whether
    // this owner may have it.
    if (auto r = detail::plan_and_insert(ledger, plan_id, std::move(spec), source, now); !r)
        return std::unexpected(r.error());
    if (auto r = imagery_plan_owner_bind(ledger, owner, plan_id, now); !r) return std::unexpected(r.error());
    if (auto r = commit_or_rollback(*guard); !r) return std::unexpected(r.error());
    // Reads the row back, so the caller gets what the ledger holds rather than what was sent.
    auto saved = ledger_plan_get(ledger, plan_id);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return fail("STORAGE_ERROR", "Tool plan was not saved");
    return std::move(**saved);
}

}  // namespace

// Accepts a path that does not exist yet and whose parent is the workspace itself. With workspace
// /w, /w/a passes, while /w/a/b fails because its parent is /w/a.
Result<void> ensure_output_in_workspace(const fs::path& workspace, const fs::path& output) {
    // A filesystem root is its own parent, so it is refused here.
    if (!output.has_parent_path() || output.parent_path() == output) return fail("WORKSPACE_DENIED", "无效的输出路径");
    std::error_code ec;
    // The parent is resolved instead of the output, because canonical fails on a path that does
    // not exist. Both sides are resolved, so links and ".." are compared by the folder they lead
    // to.
    const fs::path parent = fs::canonical(output.parent_path(), ec);
    if (ec) return fail("WORKSPACE_DENIED", ec.message());
    const fs::path root = fs::canonical(workspace, ec);
    if (ec) return fail("WORKSPACE_DENIED", ec.message());
    const fs::path name = output.filename();
    // symlink_status does not follow links, so even a dangling link under this name counts as
    // taken.
    const bool fresh = !fs::exists(fs::symlink_status(output, ec));
    if (parent != root || !fresh || name.empty() || name == "." || name == "..")
        return fail("WORKSPACE_DENIED", "计划输出必须是所选工作区内新的直属文件夹");
    return {};
}

// Returns the canonical name of the system. Tile containers are tied to EPSG:3857, so another
// system is refused for them instead of being replaced.
Result<std::string> imagery_output_crs_check(std::string_view crs, const std::vector<OutputFormat>& formats,
                                             const std::function<Result<void>(std::string_view)>& confirm_crs) {
    auto canonical = core::parse_output_crs(crs);
    if (!canonical) return std::unexpected(canonical.error());
    // Web Mercator suits each format, so it returns before the format test and without calling
    // confirm_crs.
    if (*canonical == kCommandsWebMercator) return canonical;
    if (std::ranges::any_of(formats, is_tile_container))
        return fail("OUTPUT_CRS_FORMAT_CONFLICT",
                    "原始瓦片、MBTiles 和瓦片 GeoPackage 固定使用 EPSG:3857；安装转换组件不能解决此冲突。"
                    "请明确选择保留原生瓦片或改用可重投影的影像格式，未自动修改要求。");
    if (auto r = confirm_crs(*canonical); !r) return std::unexpected(r.error());
    return canonical;
}

// Gives back the plan already stored for this execution id, or else a matching unused plan of the
// same owner, or else a newly saved one.
Result<StoredPlan> plans_create(const PlanRequester& requester, TaskSpec spec, std::string_view tool_execution_id,
                                const PlanCreationServices& services) {
    if (auto r = ensure_output_in_workspace(requester.workspace.directory, spec.outputDirectory); !r)
        return std::unexpected(r.error());
    // Held to the end of the function, so that two calls in this process cannot both find no plan
    // and both save one. It needs a name: an unnamed temporary would unlock at once.
    const auto held = imagery_plans_lock();
    auto ledger = ledger_open(requester.ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    // The binding names the folder, not the spelling the settings give it.
    std::error_code ec;
    const fs::path root = fs::canonical(requester.workspace.directory, ec);
    if (ec) return std::unexpected(storage_error_from_io(ec.message()));
    // Bindings compare the folder as text, so the owner must carry the canonical path built above.
    const PlanOwner owner{requester.account_id, requester.conversation_id, root.string()};

    // The id is derived from the execution id, so a repeated call arrives at the same plan.
    auto plan_id = tool_plan_id(tool_execution_id);
    if (!plan_id) return std::unexpected(plan_id.error());
    auto existing = ledger_plan_get(*ledger, *plan_id);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
        // Ownership is checked before the stored plan is handed out. The new spec is not compared
        // with it; the execution id alone decides.
        if (auto r = imagery_plan_owner_get(*ledger, owner, *plan_id); !r) return std::unexpected(r.error());
        return std::move(**existing);
    }

    auto source = ledger_source_get(*ledger, spec.sourceId);
    if (!source) return std::unexpected(source.error());
    if (!*source) return fail("SOURCE_UNAUTHORIZED", "请先配置图源");
    if (auto r = services.require_credential((*source)->endpoint); !r) return std::unexpected(r.error());
    auto overlays = ledger_check_overlay_sources(*ledger, spec, **source);
    if (!overlays) return std::unexpected(overlays.error());
    // Overlay endpoints need their credentials as well as the main source, and the first one
    // refused stops the request.
    for (const auto& overlay : *overlays)
        if (auto r = services.require_credential(overlay); !r) return std::unexpected(r.error());

    // Creates the options if they are absent, because the settled system is written into them
    // below.
    if (!spec.exportOptions) spec.exportOptions = ExportOptions{};
    // The request's own system goes before the workspace default. With neither, the call ends in
    // an error instead of assuming one.
    const auto& crs = spec.exportOptions->targetCrs ? spec.exportOptions->targetCrs : requester.workspace.outputCrs;
    if (!crs) return core::output_crs_required("请通过选项卡询问成果坐标系；仅用户明确设置的会话默认可以沿用");
    auto normalised = imagery_output_crs_check(*crs, spec.outputFormats, services.confirm_crs);
    if (!normalised) return std::unexpected(normalised.error());
    // Must happen before the reuse lookup, which compares whole specs: a request that names the
    // system and one that takes it from the workspace then look the same.
    spec.exportOptions->targetCrs = std::move(*normalised);

    auto reused = imagery_plan_reuse(*ledger, owner, spec, **source, services.clock());
    if (!reused) return std::unexpected(reused.error());
    // The reused plan keeps its own earlier id, and nothing is stored under plan_id.
    if (*reused) return std::move(**reused);
    return save_owned_plan(*ledger, owner, *plan_id, std::move(spec), **source, services.clock());
}

// Checks plan, owner and source in turn, renews the plan, then records the approval. The workspace
// folder plays no part in this owner check.
Result<Approval> approvals_grant(const fs::path& ledger_path, std::string_view account_id,
                                 std::string_view conversation_id, std::string_view plan_id,
                                 std::string_view plan_hash, const Clock& clock) {
    auto ledger = ledger_open(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    auto plan = ledger_plan_get(*ledger, plan_id);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", "计划不存在");
    if (auto r = plan_owner_check(*ledger, account_id, conversation_id, plan_id); !r) return std::unexpected(r.error());
    auto source = ledger_source_get(*ledger, (*plan)->plan.spec.sourceId);
    if (!source) return std::unexpected(source.error());
    if (!*source) return fail("SOURCE_UNAUTHORIZED", "图源已移除，请重新配置图源");
    // Renewal comes before the approval: it refuses a changed hash, a changed source or a plan
    // that already has a job, and it extends a plan that has expired.
    if (auto r = ledger_renew_plan(*ledger, plan_id, plan_hash, **source, clock()); !r) return std::unexpected(r.error());
    return ledger_grant_approval(*ledger, plan_id, plan_hash, account_id, kDesktopConfirmationUi, clock());
}

}  // namespace tellan::task_engine
