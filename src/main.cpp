// The desktop program's entry: the desktop process, or with --background-runtime the
// background runtime.
#include <span>

#include "app/startup.hpp"
#include "desktop_shell/desktop_window.hpp"

int main(int argc, char** argv) {
    const tellan::app::WindowShell shell{tellan::desktop_shell::register_desktop_shell,
                                         tellan::desktop_shell::run_desktop_window};
    return tellan::app::run(std::span<const char* const>(argv, static_cast<size_t>(argc)), {}, &shell);
}
