// The settings file, the update state's busy flag and the settings view.
#include "desktop_settings/desktop_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "app/capabilities.hpp"
#include "desktop_settings/autostart.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::desktop_settings {
namespace {

namespace stdfs = std::filesystem;

// The channel of the build (CMake cache entries TELLAN_UPDATE_HOST, TELLAN_UPDATE_PUBLIC_KEY).
#ifndef TELLAN_UPDATE_HOST
#define TELLAN_UPDATE_HOST ""
#endif
#ifndef TELLAN_UPDATE_PUBLIC_KEY
#define TELLAN_UPDATE_PUBLIC_KEY ""
#endif
constexpr std::string_view kUpdateHost = TELLAN_UPDATE_HOST;
constexpr std::string_view kUpdatePublicKey = TELLAN_UPDATE_PUBLIC_KEY;
constexpr std::string_view kManifestPath = "/agent-updates/linux-x86_64/latest.json";

std::unexpected<CommandError> settings_failure(std::string_view message) {
    return std::unexpected(error_value(kSettingsCode, message));
}

}  // namespace

CommandError error_value(std::string_view code, std::string_view message) {
    return CommandError(std::string(code), std::string(message));
}

stdfs::path desktop_settings_path(const stdfs::path& data_dir) { return data_dir / kSettingsFile; }

Result<DesktopSettings> load_desktop_settings(const stdfs::path& data_dir) {
    if (data_dir.empty()) return settings_failure(kSettingsUnreadable);
    const auto path = desktop_settings_path(data_dir);
    std::error_code ec;
    if (!stdfs::exists(path, ec) || ec) return DesktopSettings{};
    auto text = fs::read_file(path);
    if (!text) return settings_failure(kSettingsUnreadable);
    auto settings = json::from_text<DesktopSettings>(*text);
    if (!settings) return settings_failure(kSettingsInvalid);
    return std::move(*settings);
}

Result<void> save_desktop_settings(const stdfs::path& data_dir, const DesktopSettings& settings) {
    if (data_dir.empty()) return settings_failure(kSettingsUnreadable);
    const auto path = desktop_settings_path(data_dir);
    auto temporary = path;
    temporary.replace_extension("json.tmp");
    const std::string text = json::to_text(settings);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return settings_failure(kSettingsUnsaved);
    // Flushed before the rename, so a crash leaves the old file or the whole new one.
    bool written = fs::write_all(fd, text) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) return settings_failure(kSettingsUnsaved);
    fs::sync_path(path.parent_path());
    return {};
}

std::optional<UpdateChannel> built_in_update_channel() {
    if (kUpdateHost.empty() || kUpdatePublicKey.empty()) return std::nullopt;
    return UpdateChannel{"https://" + std::string(kUpdateHost) + std::string(kManifestPath),
                         std::string(kUpdatePublicKey), {}};
}

namespace {
std::mutex test_channel_lock;
std::optional<UpdateChannel> test_channel;
}  // namespace

void use_test_update_channel(UpdateChannel channel) {
    std::lock_guard lock(test_channel_lock);
    test_channel = std::move(channel);
}

std::optional<UpdateChannel> process_update_channel() {
    {
        std::lock_guard lock(test_channel_lock);
        if (test_channel) return test_channel;
    }
    return built_in_update_channel();
}

Result<BusyHold> BusyHold::take(DesktopUpdates& updates) {
    bool expected = false;
    if (!updates.busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return std::unexpected(error_value("UPDATE_BUSY", kUpdateBusy));
    return BusyHold(&updates.busy);
}

std::string_view program_version() { return app::kProductVersion; }

Result<json::Value> settings_view(const stdfs::path& data_dir, const DesktopUpdates& updates) {
    auto settings = load_desktop_settings(data_dir);
    if (!settings) return std::unexpected(settings.error());
    auto autostart = autostart_enabled(autostart_entry_path());
    if (!autostart) return std::unexpected(autostart.error());
    auto view = json::object({
        {"automaticUpdateChecks", json::Value(settings->automaticUpdateChecks)},
        {"autostart", json::Value(*autostart)},
        {"development", json::Value(false)},
        {"lastUpdateCheck", settings->lastUpdateCheck ? json::Value(*settings->lastUpdateCheck) : json::Value()},
        {"updateConfigured", json::Value(updates.channel.has_value())},
        {"version", json::Value(std::string(program_version()))},
    });
    std::lock_guard lock(updates.returned_lock);
    if (const auto& back = updates.returned) {
        auto& members = view.as_object();
        members.emplace("updateNotStarted", json::Value(back->failed_version));
        const char* cause = back->cause == UpdateFailure::hung               ? "hung"
                            : back->cause == UpdateFailure::endedAfterWindow ? "endedAfterWindow"
                                                                             : "ended";
        members.emplace("updateNotStartedCause", json::Value(cause));
        if (back->cause == UpdateFailure::hung)
            members.emplace("updateStartLimitSeconds", json::Value(static_cast<std::uint64_t>(back->limit_seconds)));
    }
    return view;
}

Result<json::Value> desktop_update_preferences(const stdfs::path& data_dir, DesktopUpdates& updates,
                                               bool automatic_checks) {
    std::lock_guard lock(updates.settings_lock);
    auto settings = load_desktop_settings(data_dir);
    if (!settings) return std::unexpected(settings.error());
    settings->automaticUpdateChecks = automatic_checks;
    if (auto saved = save_desktop_settings(data_dir, *settings); !saved) return std::unexpected(saved.error());
    return settings_view(data_dir, updates);
}

}  // namespace tellan::desktop_settings
