// In-memory twins of the shell's windows and tray.
#include "tellan/shell/memory_shell.hpp"

namespace tellan::shell {

MemoryWindow::MemoryWindow(std::string label, bool visible) : label_(std::move(label)), visible_(visible) {}

// Common path of the window operations that can be made to fail. The call is logged before the
// failure check, so calls() also shows attempts that failed; a planned failure is used up once and
// leaves the window's state alone. The effect runs with the lock held, so it must set fields
// directly.
ShellResult<void> MemoryWindow::step(const std::string& operation, const std::function<void()>& effect) {
    std::lock_guard guard(lock_);
    calls_.push_back(operation);
    if (auto it = failures_.find(operation); it != failures_.end()) {
        std::string text = std::move(it->second);
        failures_.erase(it);
        return std::unexpected(std::move(text));
    }
    effect();
    return {};
}

ShellResult<void> MemoryWindow::show() {
    return step("show", [this] { visible_ = true; });
}
ShellResult<void> MemoryWindow::hide() {
    return step("hide", [this] { visible_ = focused_ = false; });
}
ShellResult<void> MemoryWindow::unminimize() {
    return step("unminimize", [this] { minimized_ = false; });
}
ShellResult<void> MemoryWindow::set_focus() {
    // Logged, and made to fail, under the name "focus", not "set_focus".
    return step("focus", [this] { focused_ = true; });
}

bool MemoryWindow::visible() const {
    std::lock_guard guard(lock_);
    return visible_;
}
bool MemoryWindow::minimized() const {
    std::lock_guard guard(lock_);
    return minimized_;
}
bool MemoryWindow::focused() const {
    std::lock_guard guard(lock_);
    return focused_;
}
// Does not go through step: it stands for something happening to the window, so it is neither
// logged nor open to a planned failure.
void MemoryWindow::minimize() {
    std::lock_guard guard(lock_);
    minimized_ = true;
    focused_ = false;
}
std::vector<std::string> MemoryWindow::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}
// Holds one pending failure per operation name; a second call before the first is used replaces
// its text.
void MemoryWindow::fail_next(std::string operation, std::string text) {
    std::lock_guard guard(lock_);
    failures_[std::move(operation)] = std::move(text);
}

// A label already in use gets the new window. Whoever holds the old one keeps it alive, but the
// host no longer finds it.
std::shared_ptr<MemoryWindow> MemoryWindowHost::add(std::string label, bool visible) {
    auto window = std::make_shared<MemoryWindow>(label, visible);
    std::lock_guard guard(lock_);
    windows_[std::move(label)] = window;
    return window;
}

void MemoryWindowHost::remove(std::string_view label) {
    std::lock_guard guard(lock_);
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

std::shared_ptr<ShellWindow> MemoryWindowHost::window(std::string_view label) {
    std::lock_guard guard(lock_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    return it->second;
}

ShellResult<void> MemoryTray::Item::set_text(std::string_view text) {
    // The failure is taken before the guard because take_failure locks the same tray lock.
    // Failures belong to the tray, so a planned "set_text" failure hits whichever item is changed
    // next.
    if (auto failure = tray_.take_failure("set_text")) return std::unexpected(std::move(*failure));
    std::lock_guard guard(tray_.lock_);
    spec_.text = std::string(text);
    return {};
}

std::string MemoryTray::Item::text() const {
    std::lock_guard guard(tray_.lock_);
    return spec_.text;
}

// Removes the planned failure as it hands it out, so the operation works again on the next try.
std::optional<std::string> MemoryTray::take_failure(const std::string& operation) {
    std::lock_guard guard(lock_);
    auto it = failures_.find(operation);
    if (it == failures_.end()) return std::nullopt;
    std::string text = std::move(it->second);
    failures_.erase(it);
    return text;
}

// The tray does not record the new item; it shows up in menu_texts only once a spec containing it
// is built. The item uses the tray's lock, so the tray must outlive it.
ShellResult<std::shared_ptr<TrayMenuItem>> MemoryTray::create_item(const TrayMenuItemSpec& spec) {
    if (auto failure = take_failure("create_item")) return std::unexpected(std::move(*failure));
    return std::make_shared<Item>(*this, spec);
}

// Building again replaces the earlier spec, while a planned failure leaves that spec in place.
ShellResult<void> MemoryTray::build(TraySpec spec) {
    if (auto failure = take_failure("build")) return std::unexpected(std::move(*failure));
    std::lock_guard guard(lock_);
    spec_ = std::move(spec);
    return {};
}

bool MemoryTray::built() const {
    std::lock_guard guard(lock_);
    return spec_.has_value();
}

std::optional<TraySpec> MemoryTray::spec() const {
    std::lock_guard guard(lock_);
    return spec_;
}

std::vector<std::string> MemoryTray::menu_texts() const {
    std::vector<std::shared_ptr<TrayMenuItem>> items;
    {
        std::lock_guard guard(lock_);
        // Only the pointers are copied under the lock, since text() takes the same lock for each
        // item below.
        if (spec_) items = spec_->items;
    }
    std::vector<std::string> texts;
    // The cast is unchecked, so the items in the spec must be ones made by create_item.
    for (const auto& item : items) texts.push_back(static_cast<const Item&>(*item).text());
    return texts;
}

// Plays a menu choice. True means only that a tray was built: the id is not looked up among the
// items, and a missing handler still counts.
bool MemoryTray::choose(std::string_view item_id) {
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard guard(lock_);
        if (!spec_) return false;
        handler = spec_->on_menu;
    }
    // Called after the lock is released, so the handler may itself use the tray, for instance to
    // change an item's text.
    if (handler) handler(item_id);
    return true;
}

bool MemoryTray::icon_event(const TrayIconEvent& event) {
    std::function<void(const TrayIconEvent&)> handler;
    {
        std::lock_guard guard(lock_);
        if (!spec_) return false;
        handler = spec_->on_icon;
    }
    if (handler) handler(event);
    return true;
}

void MemoryTray::fail_next(std::string operation, std::string text) {
    std::lock_guard guard(lock_);
    failures_[std::move(operation)] = std::move(text);
}

}  // namespace tellan::shell
