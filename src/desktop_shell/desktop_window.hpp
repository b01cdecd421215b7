// The desktop process's window shell: the main window over the embedded front end, with
// the permission check, the call dispatcher, the custom schemes, the tray and the
// single-instance guard, and the commands desktop_boot_ready, desktop_tray_locale_set and
// desktop_quit.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/shell/scheme.hpp"

namespace tellan::shell {
class Shell;
struct CallSource;
struct ProgramCall;
struct CallReply;
struct InstanceError;
}  // namespace tellan::shell

namespace tellan::embedded {
struct AppContext;
}  // namespace tellan::embedded

namespace tellan::app {
class CommandTable;
class Dispatcher;
class ManagedState;
struct DataFolder;
struct InvokeCall;
}  // namespace tellan::app

namespace tellan::desktop_shell {

// Managed state: the handlers of the custom schemes, installed by the modules that serve
// them before the window shell runs. A scheme without a handler answers 501.
class SchemeHandlers {
public:
    void set(std::string scheme, std::shared_ptr<shell::SchemeHandler> handler);
    std::shared_ptr<shell::SchemeHandler> get(const std::string& scheme) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<shell::SchemeHandler>> handlers_;
};

// Managed state: the running shell, once there is one (desktop process only). Commands
// reach the page through it (events, channel messages).
struct DesktopWindows {
    std::atomic<shell::Shell*> shell{nullptr};
};

// Managed state: what runs when a window of this process is destroyed (the modules that
// own running data downloads and cache operations cancel them here).
class WindowDestroyedHooks {
public:
    void add(std::function<void()> hook);
    void run() const;

private:
    mutable std::mutex lock_;
    std::vector<std::function<void()>> hooks_;
};

// Sends one JSON message on a page's callback channel; false when that page is gone.
using ChannelSender = std::function<bool(std::string json)>;

// The channel that a streaming command's argument `key` carries ("__CHANNEL__:<id>"), bound
// to the calling window's page; nothing when the argument is no channel. Messages sent
// while no window shell runs are dropped (false).
std::optional<ChannelSender> call_channel(app::ManagedState& state, const app::InvokeCall& call,
                                          std::string_view key);

// Sends a program event (such as "tellan:mcp-requests-changed") to the page listeners;
// nothing happens while no window shell runs.
void emit_event(app::ManagedState& state, std::string_view event, std::string payload_json);

// The permission check of every page call: the refusal text, or nothing when admitted.
// Only the app's own pages reach the program's commands.
std::optional<std::string> check_page_call(std::string_view call, const shell::CallSource& source);

// The shell's call handler: hands every admitted page call to `dispatcher` and settles the
// page's promise with its answer.
std::function<void(shell::ProgramCall, std::function<void(shell::CallReply)>)> dispatch_page_calls(
    app::Dispatcher& dispatcher);

// Registers DesktopTray, StartupWindow, QuitSteps, SchemeHandlers, DesktopWindows,
// WindowDestroyedHooks and the tray flag that desktop_runtime_capabilities reads, and adds the shell's commands. Both modes.
void register_desktop_shell(app::ManagedState& state, app::CommandTable& table);

// Desktop process: claims the single-instance guard in the data folder `data`, opens the
// windows of `context` over its assets, runs `setup` once they exist, builds the tray and runs
// the event loop. Gives the exit code (0 for a second launch, which only told the running
// instance).
int run_desktop_window(app::ManagedState& state, app::Dispatcher& dispatcher, const embedded::AppContext& context,
                       const app::DataFolder& data, const std::function<std::expected<void, std::string>()>& setup);

// What the user reads when no single-instance lock can be had in the data folder `folder`, in
// Chinese or English: where and why, that nothing started, and what to do.
inline constexpr std::string_view kInstanceRefusalTitle = "Tellan Agent";
std::string instance_lock_refusal(bool chinese, const shell::InstanceError& error, const std::filesystem::path& folder);

// The switch a test start passes to let a WebDriver session drive the main window; a start
// without it never allows automation, nor does one without the variable below set to "1",
// which only the window tests set.
inline constexpr std::string_view kTestAutomationSwitch = "--test-automation";
inline constexpr const char* kTestAutomationVariable = "TELLAN_AGENT_WINDOW_TESTS";
// Whether the program's arguments and environment allow automation.
bool test_automation_requested(std::span<const char* const> args, const char* variable_value);
// Set once from the program's arguments, before run_desktop_window.
void allow_test_automation(bool allowed);

}  // namespace tellan::desktop_shell
