// Process start: the mode, the application context built on its own thread, the builder's
// registrations, the set-up hook and the event loop, for the desktop process and for the
// background runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/embedded/app_context.hpp"

namespace tellan::app {

class ManagedState;
class CommandTable;
class Dispatcher;
struct AppState;

inline constexpr std::string_view kBackgroundRuntimeArg = "--background-runtime";
inline constexpr std::string_view kProductName = "Tellan Agent";
inline constexpr std::string_view kAppIdentifier = "dev.tellan-agent.desktop";
// Overrides the application-data folder (tests, portable runs).
inline constexpr const char* kDataDirVariable = "TELLAN_AGENT_DATA_DIR";

// True when any argument, the program path included, is exactly "--background-runtime".
bool is_daemon(std::span<const char* const> args);
// The same test on this process's own command line, read once.
bool process_is_daemon();

// Managed state: asks the application's event loop to end and the process to exit with a code.
struct AppExit {
    std::function<void(int code)> request;
};

// Builds the context from `assets` on a thread with an 8 MiB stack and joins it. The error
// is the text of a thread that could not be created, or of a builder that failed.
std::expected<embedded::AppContext, std::string> build_context_on_thread(
    embedded::WebAssetSet assets,
    std::function<embedded::AppContext(embedded::WebAssetSet)> build = embedded::build_app_context);

// Start-up replaces the updater's entry whatever it held.
void replace_updater_config(embedded::AppContext& context);

// The context of this process, as start-up hands it on: built from the compiled-in assets
// on the context thread, its windows emptied in the background runtime after the join, and
// the updater entry replaced.
std::expected<embedded::AppContext, std::string> start_context(bool daemon);

// The application-data folder: $TELLAN_AGENT_DATA_DIR, else the XDG data home joined with
// the application identifier.
std::expected<std::filesystem::path, std::string> resolve_data_dir();

// The application-data folder of this run, resolved once at start: the path named, and the
// folder it names, made where missing. A link there (a data folder moved to another disk and
// linked) gives the folder it names, which the guard, the fonts and set-up all use; a link
// to nothing or to a file, like a path that cannot be made, is the system's reason.
struct DataFolder {
    std::expected<std::filesystem::path, std::string> named;
    std::expected<std::filesystem::path, std::string> folder;
};
DataFolder open_data_folder();

// A step that a later module plugs into the set-up hook. A step's error text ends start-up
// (fatal steps) or is printed by the step itself and swallowed (steps that may fail).
struct SetupStep {
    std::string name;
    std::function<std::expected<void, std::string>(ManagedState& state, const AppState& app)> run;
};

// The seams of the set-up hook, filled in by the modules that own each step.
struct SetupSteps {
    std::vector<SetupStep> managed_state;  // ServiceState, ExtensionState, OAuthState, CodexState, AiChannels
    std::vector<SetupStep> desktop;        // log-on entry refresh, BackgroundClient, tray
    std::vector<SetupStep> background;     // command server, task recovery, telemetry, schedules
    // Commands of modules outside this library, added to the table in both modes.
    std::vector<std::function<void(CommandTable& table)>> commands;
};

// The set-up hook, in both modes, on the data folder opened at start (by default opened here).
// Gives the fatal error text, if any.
std::expected<void, std::string> app_setup(ManagedState& state, bool daemon, const SetupSteps& steps,
                                           const DataFolder& data = open_data_folder());

// Registers every command of the desktop program that this build has.
void add_app_commands(CommandTable& table);

// The program: builds everything and runs the event loop; gives the exit code.
// The window shell of the desktop process, installed by its module (src/desktop_shell).
struct WindowShell {
    // Both modes: registers the shell's managed state and adds its commands.
    std::function<void(ManagedState& state, CommandTable& table)> register_state;
    // Desktop process: runs the windows of `context` and the event loop on the main thread on
    // the data folder `data`, calling `setup` once the windows exist; gives the exit code.
    std::function<int(ManagedState& state, Dispatcher& dispatcher, const embedded::AppContext& context,
                      const DataFolder& data, const std::function<std::expected<void, std::string>()>& setup)>
        run;
};

// The table a process serves: the application's commands, then the set-up steps' and, with
// a shell, the shell's (which registers its managed state into `state` as it goes).
void add_program_commands(CommandTable& table, const SetupSteps& steps, ManagedState& state,
                          const WindowShell* shell);

// The allocator setting of the program's processes: freed memory is kept up to 8 MiB, and
// blocks up to 32 MiB come from the heap.
void keep_freed_heap();

int run(std::span<const char* const> args, const SetupSteps& steps = {}, const WindowShell* shell = nullptr);

}  // namespace tellan::app
