// How the AI channels plug into the program: `AiChannels` in both modes, the reader of
// stored generations, and the channel and sponsor commands.
#pragma once

#include <memory>

#include "app/startup.hpp"

namespace tellan::ai_channels {

struct AiChannels;

void add_setup_steps(app::SetupSteps& steps);
// Lets `agent_generation_get` read generations over the user's channels from this store.
void install_generation_records(app::ManagedState& state, std::shared_ptr<AiChannels> channels);
void add_ai_channel_commands(app::CommandTable& table);

}  // namespace tellan::ai_channels
