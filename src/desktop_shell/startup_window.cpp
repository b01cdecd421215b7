// Showing and hiding the main window.
#include "desktop_shell/startup_window.hpp"

namespace tellan::desktop_shell {

// Governs the main window's visibility through StartupWindow::shown: show_startup_window sets it
// once, show_main_window does nothing until then, and hide_main_window_on_close looks at the
// tray's flags instead.
void show_main_window(const StartupWindow* startup, shell::WindowHost& windows) {
    if (!startup || !startup->shown) return;
    auto window = windows.window(kMainWindow);
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

std::expected<bool, std::string> show_startup_window(StartupWindow& startup, shell::ShellWindow& window) {
    if (window.label() != kMainWindow) return std::unexpected(std::string(kStartupNotMain));
    // Claimed before showing, so that a racing second caller gets false.
    if (startup.shown.exchange(true)) return false;
    if (auto shown = window.show(); !shown) {
        // Put back, or a retry would give false without showing anything.
        startup.shown = false;
        return std::unexpected(shown.error());
    }
    (void)window.set_focus();
    return true;
}

bool hide_main_window_on_close(const DesktopTray& tray, shell::ShellWindow& window, shell::WindowEvent event) {
    if (event != shell::WindowEvent::close_requested || window.label() != kMainWindow) return false;
    if (!tray.tray_present || tray.quitting) return false;
    // A failed hide gives false, as if nothing was handled.
    return window.hide().has_value();
}

}  // namespace tellan::desktop_shell
