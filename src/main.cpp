// The desktop program's entry: the desktop process, or with --background-runtime the
// background runtime.
#include "desktop_program.hpp"

int main(int argc, char** argv) { return tellan::run_desktop_program(argc, argv, tellan::desktop_setup_steps()); }
