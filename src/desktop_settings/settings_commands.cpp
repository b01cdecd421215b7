// Registration of the settings, log-on and update commands.
#include "desktop_settings/settings_commands.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "app/command_params.hpp"
#include "app/clean_quit.hpp"
#include "app/first_window.hpp"
#include "app/network_settings.hpp"
#include "desktop_settings/app_updates.hpp"
#include "desktop_settings/autostart.hpp"
#include "desktop_settings/update_install.hpp"
#include "desktop_settings/desktop_settings.hpp"

namespace tellan::desktop_settings {
namespace {

using app::CommandContext;
using app::Managed;

const std::filesystem::path& data_dir(const CommandContext& ctx) { return ctx.state.get<app::AppState>().data_dir; }

Result<json::Value> settings_get_command(CommandContext& ctx) {
    return settings_view(data_dir(ctx), ctx.state.get<DesktopUpdates>());
}

Result<json::Value> preferences_command(CommandContext& ctx, Managed<DesktopUpdates> updates, bool automaticChecks) {
    return desktop_update_preferences(data_dir(ctx), *updates, automaticChecks);
}

Result<json::Value> autostart_command(CommandContext& ctx, bool enabled) {
    return desktop_autostart_set(data_dir(ctx), ctx.state.get<DesktopUpdates>(), enabled);
}

std::expected<std::optional<std::string>, std::string> settings_proxy(std::string_view url) {
    return app::network_proxy_for_url(url);
}

Result<json::Value> check_command(CommandContext& ctx, Managed<DesktopUpdates> updates) {
    return desktop_update_check(data_dir(ctx), *updates, &settings_proxy);
}

ComponentFolders component_folders(const std::filesystem::path& data) {
    ComponentFolders folders;
    folders.components_root = app::process_paths().runtime_components.get();
    if (!folders.components_root && !data.empty()) folders.components_root = data / "runtime-components";
    folders.resource_dir = app::process_paths().resource_dir.get();
    return folders;
}

Result<json::Value> download_command(CommandContext& ctx, Managed<DesktopUpdates> updates, std::string version,
                                     app::Channel events) {
    return desktop_update_download(
        data_dir(ctx), *updates, version, [&events](const json::Value& message) { events.send(json::to_text(message)); },
        &settings_proxy, component_folders(data_dir(ctx)));
}

// The body's answer, or `lost` when it throws.
template <class F>
desktop_backups::Answer unless_lost(const CommandError& lost, F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return std::unexpected(desktop_backups::error_json(lost));
    }
}

desktop_backups::Answer install_command(CommandContext& ctx, Managed<DesktopUpdates> updates, std::string version,
                                        std::optional<json::Value> uiState) {
    return unless_lost({"UPDATE_INSTALL", "无法启动更新安装，请稍后重试。"}, [&] {
        return desktop_update_install(ctx.state, data_dir(ctx), *updates, version, uiState,
                                      component_folders(data_dir(ctx)).components_root, process_install_host(ctx.state));
    });
}

desktop_backups::Answer backup_command(CommandContext& ctx, Managed<DesktopUpdates> updates, json::Value uiState) {
    return unless_lost({"UPDATE_BACKUP", "本机记录备份失败。"},
                       [&] { return desktop_backup_create(ctx.state, data_dir(ctx), *updates, uiState); });
}

}  // namespace

void add_desktop_settings_commands(app::CommandTable& table) {
    table.add("desktop_settings_get", app::inline_command(&settings_get_command, {}));
    table.add("desktop_update_preferences", app::inline_command(&preferences_command, {"state", "automaticChecks"}));
    table.add("desktop_autostart_set", app::inline_command(&autostart_command, {"enabled"}));
    table.add("desktop_update_check", app::async_command(&check_command, {"state"}));
    table.add("desktop_update_download", app::async_command(&download_command, {"state", "version", "events"}));
    table.add("desktop_update_install", app::async_command(&install_command, {"state", "version", "uiState"}));
    table.add("desktop_backup_create", app::async_command(&backup_command, {"state", "uiState"}));
}

void add_desktop_settings_setup(app::SetupSteps& steps) {
    steps.managed_state.push_back({"DesktopUpdates", [](app::ManagedState& state, const app::AppState&)
                                                         -> std::expected<void, std::string> {
        state.emplace<DesktopUpdates>();
        return {};
    }});
    // An enabled log-on entry follows the executable that runs now; a failure is printed.
    steps.desktop.push_back({"log-on entry refresh", [](app::ManagedState&, const app::AppState&)
                                                         -> std::expected<void, std::string> {
        if (auto refreshed = refresh_autostart_path(autostart_entry_path(), running_executable()); !refreshed) {
            const std::string line = "Tellan startup path update failed: \"" + refreshed.error().code + "\"\n";
            std::fputs(line.c_str(), stderr);
        }
        return {};
    }});
    // The version an update replaced stays until the new one has proved itself for longer than
    // one window: its first clean quit, or a start after the one that showed its window. A
    // start of that kept version while the new one has not goes back to it. The single-instance
    // guard is held, so no install of this program runs meanwhile. The old version's background
    // runtime may still be ending: its version waits for it a minute, else for the next start.
    steps.desktop.push_back({"update start", [](app::ManagedState& state, const app::AppState&)
                                                  -> std::expected<void, std::string> {
        auto exe = running_executable();
        auto root = exe ? install_root_of(*exe) : std::nullopt;
        if (!root) return {};
        if (auto back = return_to_kept_version(*root, *exe)) {
            const char* why = back->cause == UpdateFailure::hung ? "showed no window in time and was ended"
                              : back->cause == UpdateFailure::endedAfterWindow ? "ended before it had quit once"
                                                                               : "ended before its window was shown";
            const std::string line = "Tellan update " + back->failed_version + " " + why + "; " + back->kept_version +
                                     " runs again\n";
            std::fputs(line.c_str(), stderr);
            auto& updates = state.get<DesktopUpdates>();
            std::lock_guard lock(updates.returned_lock);
            updates.returned = std::move(*back);
        } else if (prove_version(*root, *exe)) {
            std::fputs("Tellan update started again after its first window: the version it replaced goes\n", stderr);
        }
        if (auto* quit = state.try_get<app::CleanQuit>())
            quit->at_quit([root = *root, exe = *exe] { (void)prove_version(root, exe); });
        auto shown = [root = *root, exe = *exe] {
            if (!confirm_shown(root, exe)) return;
            for (int pass = 0; pass < 60 && !remove_old_versions(root, exe).in_use.empty(); ++pass)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        };
        if (auto* first = state.try_get<app::FirstWindow>()) first->after_shown(std::move(shown));
        else std::thread(std::move(shown)).detach();
        return {};
    }});
    steps.commands.push_back(&add_desktop_settings_commands);
}

}  // namespace tellan::desktop_settings
