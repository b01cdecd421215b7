// How the AI channels plug into the program: `AiChannels` in both modes, the reader of
// stored generations, and the channel and sponsor commands.
#pragma once

#include "app/startup.hpp"

namespace tellan::ai_channels {

void add_setup_steps(app::SetupSteps& steps);
void add_ai_channel_commands(app::CommandTable& table);

}  // namespace tellan::ai_channels
