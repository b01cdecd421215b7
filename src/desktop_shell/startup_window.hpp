// The main window: shown once the front end has loaded, shown again from the tray or a
// second launch, and hidden instead of closed while a tray exists.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "desktop_shell/desktop_tray.hpp"
#include "tellan/shell/window.hpp"

namespace tellan::desktop_shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kStartupNotMain = "Startup window is not main";

// Managed state: whether the main window has been shown for the first time.
struct StartupWindow {
    std::atomic<bool> shown{false};
};

// Un-minimises, shows and focuses the main window, once it has been shown for the first
// time; otherwise (or without `startup`) does nothing. Failures of each step are ignored.
void show_main_window(const StartupWindow* startup, shell::WindowHost& windows);

// The first show of the main window: true when shown now, false when shown before.
std::expected<bool, std::string> show_startup_window(StartupWindow& startup, shell::ShellWindow& window);

// Gives true when the event was a close request that has been turned into hiding.
bool hide_main_window_on_close(const DesktopTray& tray, shell::ShellWindow& window, shell::WindowEvent event);

}  // namespace tellan::desktop_shell
