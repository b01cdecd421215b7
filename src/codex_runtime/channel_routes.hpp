// The agent runtime's model routes over the AI channels: a conversation whose selection is a
// personal channel has its model requests served by that channel; a sponsored or hosted one
// goes to the gateway.
#pragma once

#include "codex_runtime/turn.hpp"
#include "tellan/records/channel_records.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::codex_runtime {

// Installs `ModelRoutes` reading the AI channels managed in `state` when a turn asks.
void install_channel_routes(app::ManagedState& state);

// The route a snapshot stands for: a personal channel's own, else the gateway's (with the
// sponsor's capabilities for a complete sponsored route).
ModelRoute snapshot_model_route(const app::ManagedState& state, records::RouteSnapshot snapshot);

}  // namespace tellan::codex_runtime
