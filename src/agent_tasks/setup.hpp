// How agent tasks plug into the program: each task's engine is an isolated agent-runtime
// state of its own; a new task inherits its conversation's model route.
#pragma once

#include "app/startup.hpp"

namespace tellan::agent_tasks {

void add_setup_steps(app::SetupSteps& steps);

}  // namespace tellan::agent_tasks
