// The windows the shell created, as the desktop program sees them. Every operation may be
// called from any thread; the shell carries it out on the window's own thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tellan/shell/shell_types.hpp"

namespace tellan::shell {

enum class WindowEvent { close_requested, destroyed, focused, unfocused };

class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual const std::string& label() const = 0;
    virtual ShellResult<void> show() = 0;
    virtual ShellResult<void> hide() = 0;
    virtual ShellResult<void> unminimize() = 0;
    virtual ShellResult<void> set_focus() = 0;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // The window with this label, or null when there is none (any more).
    virtual std::shared_ptr<ShellWindow> window(std::string_view label) = 0;
};

}  // namespace tellan::shell
