// The tray of the desktop process: its state, its two-item menu in English and Chinese,
// and what its menu and icon do.
#pragma once

#include <array>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/shell/tray.hpp"

namespace tellan::desktop_shell {

inline constexpr std::string_view kTrayId = "tellan-agent-main";
inline constexpr std::string_view kTrayTooltip = "Tellan Agent";
inline constexpr std::string_view kTrayOpenId = "tellan-tray-open";
inline constexpr std::string_view kTrayQuitId = "tellan-tray-quit";
inline constexpr std::string_view kTrayIconUnavailable = "Tellan tray icon is unavailable";
inline constexpr std::string_view kUnsupportedTrayLanguage = "Unsupported tray language";

struct TrayTexts {
    std::string_view open;
    std::string_view quit;
};

// The menu texts of a language: English when `english`, else Chinese.
TrayTexts tray_texts(bool english);

// Managed state of the tray. `english` is written before `menu_lock` is taken and read without it.
struct DesktopTray {
    std::mutex menu_lock;
    std::optional<std::array<std::shared_ptr<shell::TrayMenuItem>, 2>> menu_items;  // open, quit
    std::atomic<bool> tray_present{false};
    std::atomic<bool> quitting{false};
    std::atomic<bool> quit_busy{false};
    std::atomic<bool> english{false};
};

// What the tray's menu and icon lead to.
struct TrayActions {
    std::function<void()> show_main_window;
    std::function<void()> quit;
};

// Builds the tray with the Chinese texts; the error is the shell's text or kTrayIconUnavailable.
std::expected<void, std::string> create_desktop_tray(DesktopTray& tray, shell::TrayHost& host,
                                                     const std::optional<shell::RgbaImage>& icon, TrayActions actions);

// "en" or "zh-CN" exactly; any other text is refused with kUnsupportedTrayLanguage.
std::expected<void, std::string> desktop_tray_locale_set(DesktopTray& tray, std::string_view locale);

void on_tray_menu_event(std::string_view item_id, const TrayActions& actions);
void on_tray_icon_event(const shell::TrayIconEvent& event, const TrayActions& actions);

}  // namespace tellan::desktop_shell
