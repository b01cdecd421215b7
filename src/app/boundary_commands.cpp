// Registration of the saved-range commands over the task engine's command bodies.
#include "app/boundary_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "tellan/records/boundary.hpp"
#include "tellan/task_engine/boundary_commands.hpp"

namespace tellan::app {
namespace {

namespace engine = task_engine;

// Adds the signed-in user's id to each saved-range request and passes it to the engine function of
// the same name. The owner is read from the managed state and is not a command argument, so a
// request cannot name another account. If that id cannot be had, its error is returned before the
// engine is called. The engine gets the ledger's path rather than an open ledger, so no connection
// is held here.
Result<engine::StoredBoundary> boundaries_get(CommandContext& ctx, Managed<AppState> app, std::string conversationId,
                                              std::string boundaryId) {
    auto owner = signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    return engine::boundaries_get(app->ledger_path, *owner, conversationId, boundaryId);
}

Result<std::vector<engine::BoundarySummary>> boundaries_list(CommandContext& ctx, Managed<AppState> app,
                                                             std::string conversationId) {
    auto owner = signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    return engine::boundaries_list(app->ledger_path, *owner, conversationId);
}

// Only the import's name and geometry are used; the store computes extent and count anew.
Result<engine::StoredBoundary> boundaries_save(CommandContext& ctx, Managed<AppState> app, std::string conversationId,
                                               records::BoundaryImport boundary) {
    auto owner = signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    // Both parts are moved out of the import, which must not be used after this call.
    return engine::boundaries_save(app->ledger_path, *owner, conversationId,
                                   std::move(boundary.name), std::move(boundary.geometry));
}

Result<engine::StoredBoundary> boundaries_combine(CommandContext& ctx, Managed<AppState> app,
                                                  std::string conversationId,
                                                  std::vector<std::string> boundaryIds,
                                                  std::optional<std::string> name) {
    auto owner = signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    // The ids and the optional name go on as received, so an empty list or repeated ids are left
    // to the engine.
    return engine::boundaries_combine(app->ledger_path, *owner, conversationId,
                                      std::move(boundaryIds), std::move(name));
}

}  // namespace

// Names are listed in the order of the parameters after ctx, with "state" standing for app; a
// changed signature needs its list changed too.
void add_boundary_commands(CommandTable& table) {
    table.add("boundaries_get", sync_command(&boundaries_get, {"state", "conversationId", "boundaryId"}));
    table.add("boundaries_list", sync_command(&boundaries_list, {"state", "conversationId"}));
    table.add("boundaries_save", sync_command(&boundaries_save, {"state", "conversationId", "boundary"}));
    table.add("boundaries_combine",
              sync_command(&boundaries_combine, {"state", "conversationId", "boundaryIds", "name"}));
}

}  // namespace tellan::app
