// Owner checks and bindings of imagery plans against a canonical workspace folder.
#include "imagery_recovery/plan_workspace.hpp"

#include <system_error>

#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::imagery_recovery {

namespace fs = std::filesystem;
namespace engine = task_engine;

// Ties plans to a workspace folder by resolving paths on disk before comparing them. To bind, the
// plan is read from the ledger, ensure_plan_in_workspace tests its output directory, and the
// canonical root that test returns becomes the workspace of the binding. The ownership check hands
// its workspace to the engine as the caller spelled it.
Result<std::string> canonical_workspace_text(const fs::path& folder) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) return std::unexpected(engine::storage_error_from_io(ec.message()));
    return canonical.string();
}

Result<fs::path> ensure_plan_in_workspace(const fs::path& output, const fs::path& workspace) {
    std::error_code ec;
    const fs::path root = fs::canonical(workspace, ec);
    if (ec) return std::unexpected(engine::storage_error_from_io(ec.message()));
    // A trailing separator does not change the folder named.
    fs::path named = output;
    // "/ws/out/" has an empty filename, so its parent "/ws/out" is taken instead. A bare "/" has
    // no relative part, stays as it is and is refused below for lack of a name.
    if (named.filename().empty() && named.has_relative_path()) named = named.parent_path();
    const fs::path name = named.filename();
    // "/ws/.." has the parent "/ws" and would pass the comparison with the root, although it names
    // the folder above.
    const bool has_name = !name.empty() && name != "." && name != "..";
    // Only the parent is resolved, because the output folder may not exist yet. With the root
    // "/ws", "/ws/a" passes, while "/ws/a/b" has the parent "/ws/a" and is refused.
    const fs::path parent = has_name ? fs::canonical(named.parent_path(), ec) : fs::path();
    if (!has_name || ec || parent != root) return fail("WORKSPACE_DENIED", std::string(kPlanOutsideWorkspace));
    return root;
}

Result<void> imagery_plan_owner_get(engine::Ledger& ledger, std::string_view owner_id, std::string_view conversation_id,
                                    const fs::path& workspace, std::string_view plan_id) {
    return engine::imagery_plan_owner_get(
        ledger, engine::PlanOwner{std::string(owner_id), std::string(conversation_id), workspace.string()}, plan_id);
}

Result<void> imagery_plan_owner_bind(engine::Ledger& ledger, std::string_view owner_id,
                                     std::string_view conversation_id, const fs::path& workspace,
                                     std::string_view plan_id) {
    auto plan = engine::ledger_plan_get(ledger, plan_id);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", "计划不存在");
    auto root = ensure_plan_in_workspace((*plan)->plan.spec.outputDirectory, workspace);
    if (!root) return std::unexpected(root.error());
    const engine::PlanOwner owner{std::string(owner_id), std::string(conversation_id), root->string()};
    return engine::imagery_plan_owner_bind(ledger, owner, plan_id, UtcTime::now());
}

}  // namespace tellan::imagery_recovery
