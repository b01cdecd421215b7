// The speech commands of the web view and their set-up.
#pragma once

#include "app/startup.hpp"

namespace tellan::app {
class CommandTable;
}

namespace tellan::audio_inputs {

void add_audio_commands(app::CommandTable& table);
void add_setup_steps(app::SetupSteps& steps);

}  // namespace tellan::audio_inputs
