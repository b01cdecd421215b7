// The desktop program: its set-up steps and its run with the window shell, shared by the
// program's entry and the builds that tests start.
#pragma once

#include "app/startup.hpp"

namespace tellan {

// Every module's steps, in the order the program runs them.
app::SetupSteps desktop_setup_steps();

int run_desktop_program(int argc, char** argv, const app::SetupSteps& steps);

}  // namespace tellan
