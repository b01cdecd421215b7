// In-memory twins of the windows and the tray, for tests and for machines without a tray
// host. They record what was asked of them and can be told to fail.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "tellan/shell/tray.hpp"
#include "tellan/shell/window.hpp"

namespace tellan::shell {

class MemoryWindow : public ShellWindow {
public:
    explicit MemoryWindow(std::string label, bool visible = false);

    const std::string& label() const override { return label_; }
    ShellResult<void> show() override;
    ShellResult<void> hide() override;
    ShellResult<void> unminimize() override;
    ShellResult<void> set_focus() override;

    bool visible() const;
    bool minimized() const;
    bool focused() const;
    void minimize();
    // Operations taken so far, in order ("show", "hide", "unminimize", "focus").
    std::vector<std::string> calls() const;
    // The next call of this operation fails with the given text.
    void fail_next(std::string operation, std::string text);

private:
    ShellResult<void> step(const std::string& operation, const std::function<void()>& effect);

    std::string label_;
    mutable std::mutex lock_;
    bool visible_ = false, minimized_ = false, focused_ = false;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> failures_;
};

class MemoryWindowHost : public WindowHost {
public:
    std::shared_ptr<MemoryWindow> add(std::string label, bool visible = false);
    void remove(std::string_view label);
    std::shared_ptr<ShellWindow> window(std::string_view label) override;

private:
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<MemoryWindow>, std::less<>> windows_;
};

class MemoryTray : public TrayHost {
public:
    class Item : public TrayMenuItem {
    public:
        Item(MemoryTray& tray, TrayMenuItemSpec spec) : tray_(tray), spec_(std::move(spec)) {}
        const std::string& id() const override { return spec_.id; }
        ShellResult<void> set_text(std::string_view text) override;
        std::string text() const;
        bool enabled() const { return spec_.enabled; }

    private:
        MemoryTray& tray_;
        TrayMenuItemSpec spec_;
    };

    ShellResult<std::shared_ptr<TrayMenuItem>> create_item(const TrayMenuItemSpec& spec) override;
    ShellResult<void> build(TraySpec spec) override;

    bool built() const;
    // The built tray (its items are the twin's Item objects).
    std::optional<TraySpec> spec() const;
    // Texts of the built menu, in menu order.
    std::vector<std::string> menu_texts() const;

    // What a user does to the icon; false when no tray is built.
    bool choose(std::string_view item_id);
    bool icon_event(const TrayIconEvent& event);

    // Failures to inject: "create_item", "build", "set_text" (the next call of that kind fails).
    void fail_next(std::string operation, std::string text);

private:
    std::optional<std::string> take_failure(const std::string& operation);

    mutable std::mutex lock_;
    std::optional<TraySpec> spec_;
    std::map<std::string, std::string> failures_;
};

}  // namespace tellan::shell
