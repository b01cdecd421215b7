// The tray: menu texts, building, language changes and the tray's events.
#include "desktop_shell/desktop_tray.hpp"

namespace tellan::desktop_shell {

// Keeps a two-item tray menu, its language and its clicks together. Creation makes the items
// through the host, gives the actions to the menu and icon callbacks, and publishes the items in
// DesktopTray under menu_lock, where a later language change finds and relabels them. Both event
// functions lead to the same TrayActions.
TrayTexts tray_texts(bool english) {
    if (english) return {"Open Tellan Agent", "Quit Tellan Agent"};
    return {"打开 Tellan Agent", "退出 Tellan Agent"};
}

std::expected<void, std::string> create_desktop_tray(DesktopTray& tray, shell::TrayHost& host,
                                                     const std::optional<shell::RgbaImage>& icon, TrayActions actions) {
    TrayTexts texts = tray_texts(false);
    auto open = host.create_item({std::string(kTrayOpenId), std::string(texts.open), true});
    if (!open) return std::unexpected(open.error());
    auto quit = host.create_item({std::string(kTrayQuitId), std::string(texts.quit), true});
    if (!quit) return std::unexpected(quit.error());
    if (!icon || icon->width == 0 || icon->height == 0) return std::unexpected(std::string(kTrayIconUnavailable));

    shell::TraySpec spec;
    spec.id = kTrayId;
    spec.tooltip = kTrayTooltip;
    spec.icon = *icon;
    spec.items = {*open, *quit};
    spec.menu_on_left_click = false;
    // The callbacks hold their own copies of actions, because the parameter is gone once this
    // function returns.
    spec.on_menu = [actions](std::string_view id) { on_tray_menu_event(id, actions); };
    spec.on_icon = [actions](const shell::TrayIconEvent& event) { on_tray_icon_event(event, actions); };
    if (auto built = host.build(std::move(spec)); !built) return built;

    {
        // Reached only after the host has built the tray, so a failure above leaves menu_items and
        // tray_present as they were.
        std::lock_guard guard(tray.menu_lock);
        tray.menu_items = std::array{*open, *quit};
    }
    tray.tray_present = true;
    return {};
}

std::expected<void, std::string> desktop_tray_locale_set(DesktopTray& tray, std::string_view locale) {
    bool english;
    if (locale == "en") english = true;
    else if (locale == "zh-CN") english = false;
    else return std::unexpected(std::string(kUnsupportedTrayLanguage));
    tray.english = english;

    std::lock_guard guard(tray.menu_lock);
    if (!tray.menu_items) return {};
    TrayTexts texts = tray_texts(english);
    auto& [open, quit] = *tray.menu_items;
    if (auto r = open->set_text(texts.open); !r) return r;
    return quit->set_text(texts.quit);
}

void on_tray_menu_event(std::string_view item_id, const TrayActions& actions) {
    // An unknown id does nothing, and an empty action is skipped because calling an empty
    // std::function throws.
    if (item_id == kTrayOpenId && actions.show_main_window) actions.show_main_window();
    else if (item_id == kTrayQuitId && actions.quit) actions.quit();
}

void on_tray_icon_event(const shell::TrayIconEvent& event, const TrayActions& actions) {
    using Kind = shell::TrayIconEvent::Kind;
    if (event.button != shell::MouseButton::left) return;
    // A single click counts on release, so its press does nothing; a double click counts whatever
    // its button state.
    bool released_click = event.kind == Kind::click && event.state == shell::ButtonState::up;
    if ((released_click || event.kind == Kind::double_click) && actions.show_main_window) actions.show_main_window();
}

}  // namespace tellan::desktop_shell
