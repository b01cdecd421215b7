// How the AI schedules plug into the background runtime: their engine over the agent
// runtime and the tool executor, and the worker, the last of the runtime's workers.
#pragma once

#include "app/startup.hpp"

namespace tellan::ai_schedules {

void add_setup_steps(app::SetupSteps& steps);

}  // namespace tellan::ai_schedules
