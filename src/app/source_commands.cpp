// sources_save and sources_readiness over the source registration and its credentials.
#include "app/source_commands.hpp"

#include <cstdint>
#include <optional>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "source_auth/source_registration.hpp"

namespace tellan::app {
namespace {

// Connects the web view's source commands to the source_auth functions that do the work, handing
// each call the ledger path and credential store found in the managed state. An absent
// replaceExisting counts as false.
Result<task_engine::SourceDescriptor> sources_save(CommandContext& ctx, Managed<AppState>, core::HttpSource endpoint,
                                                   std::uint8_t minZoom, std::uint8_t maxZoom,
                                                   std::optional<bool> replaceExisting,
                                                   std::optional<source_auth::CredentialInput> credential) {
    return source_auth::sources_save(source_secrets(ctx.state), std::move(endpoint), minZoom, maxZoom,
                                     replaceExisting.value_or(false), credential);
}

Result<source_auth::SourceStatus> sources_readiness(CommandContext& ctx, Managed<AppState>, std::string sourceId) {
    return source_auth::check_sources_readiness(source_secrets(ctx.state), sourceId);
}

}  // namespace

source_auth::SourceSecrets source_secrets(const ManagedState& state) {
    // The store pointer is borrowed from the managed state, so the result must not outlive it; it
    // is null when no credential store is managed. AppState has no such fallback and has to be
    // managed first.
    const auto* store = state.try_get<source_auth::SourceCredentialStore>();
    return {state.get<AppState>().ledger_path, store ? store->store.get() : nullptr};
}

void add_source_commands(CommandTable& table) {
    // Names follow the handler's parameter order after ctx, with "state" for the Managed<AppState>
    // argument.
    table.add("sources_save", sync_command(&sources_save, {"state", "endpoint", "minZoom", "maxZoom", "replaceExisting",
                                                           "credential"}));
    table.add("sources_readiness", sync_command(&sources_readiness, {"state", "sourceId"}));
}

}  // namespace tellan::app
