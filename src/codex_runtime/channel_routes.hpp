// The agent runtime's model routes over the user's own AI channels: a conversation whose
// selection is a personal channel has its model requests served by that channel.
#pragma once

namespace tellan::app {
class ManagedState;
}

namespace tellan::codex_runtime {

// Installs `ModelRoutes` reading the AI channels managed in `state` when a turn asks.
void install_channel_routes(app::ManagedState& state);

}  // namespace tellan::codex_runtime
