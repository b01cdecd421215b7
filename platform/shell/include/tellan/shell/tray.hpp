// The tray icon with its menu, behind an interface: the desktop builds it through
// libayatana-appindicator, tests through the in-memory twin (memory_shell.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/shell/shell_types.hpp"

namespace tellan::shell {

struct TrayMenuItemSpec {
    std::string id;
    std::string text;
    bool enabled = true;
};

// A menu item kept after the tray is built so that its text can change later.
class TrayMenuItem {
public:
    virtual ~TrayMenuItem() = default;
    virtual const std::string& id() const = 0;
    virtual ShellResult<void> set_text(std::string_view text) = 0;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::up;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    RgbaImage icon;
    std::vector<std::shared_ptr<TrayMenuItem>> items;  // the menu, in this order
    bool menu_on_left_click = false;
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual ShellResult<std::shared_ptr<TrayMenuItem>> create_item(const TrayMenuItemSpec& spec) = 0;
    // Builds the icon with its menu; the icon stays registered for the life of the process.
    virtual ShellResult<void> build(TraySpec spec) = 0;
};

}  // namespace tellan::shell
