// How the AI schedules plug into the background runtime: their engine over the agent
// runtime and the tool executor, and the worker, the last of the runtime's workers.
#pragma once

#include "app/startup.hpp"

namespace tellan::ai_schedules {

void add_setup_steps(app::SetupSteps& steps);

// Manages the engine over the agent runtime and the tool executor, unless one is managed.
void install_ai_schedule_engine(app::ManagedState& state);

}  // namespace tellan::ai_schedules
