// How the spending commands plug into the program.
#pragma once

#include "app/startup.hpp"

namespace tellan::execution_safety {

void add_setup_steps(app::SetupSteps& steps);

}  // namespace tellan::execution_safety
