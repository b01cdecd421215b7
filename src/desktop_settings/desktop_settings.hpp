// The desktop settings file (`desktop-settings.json`), the update state of the desktop
// process (`DesktopUpdates`) and the settings view that the settings commands answer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/update_records.hpp"

namespace tellan::desktop_settings {

inline constexpr std::string_view kSettingsFile = "desktop-settings.json";
inline constexpr std::string_view kSettingsCode = "DESKTOP_SETTINGS";
inline constexpr std::string_view kSettingsUnreadable = "无法读取应用设置。";
inline constexpr std::string_view kSettingsInvalid = "应用设置文件不可读。";
inline constexpr std::string_view kSettingsUnsaved = "无法保存应用设置。";
inline constexpr std::string_view kUpdateBusy = "正在处理更新，请稍后重试。";

struct DesktopSettings {
    bool automaticUpdateChecks = true;
    std::optional<std::string> lastUpdateCheck;
    friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};
constexpr auto json_record(json::tag<DesktopSettings>) {
    using namespace json::decl;
    using S = DesktopSettings;
    return record<S>("DesktopSettings", skipping, field("automaticUpdateChecks", &S::automaticUpdateChecks).defaulted(),
                     field("lastUpdateCheck", &S::lastUpdateCheck));
}

// The error object {code, message} of the settings, update and backup commands.
CommandError error_value(std::string_view code, std::string_view message);

// `desktop-settings.json` in the application-data folder.
std::filesystem::path desktop_settings_path(const std::filesystem::path& data_dir);
// The defaults when the file is absent; DESKTOP_SETTINGS when it cannot be read or parsed.
// A broken file is never repaired.
Result<DesktopSettings> load_desktop_settings(const std::filesystem::path& data_dir);
// Compact JSON to `desktop-settings.json.tmp`, flushed, then renamed over the file.
Result<void> save_desktop_settings(const std::filesystem::path& data_dir, const DesktopSettings& settings);

// The update channel built into the program: the manifest's https address and the
// updater's minisign public key (Base64 of the key file).
struct UpdateChannel {
    std::string endpoint;
    std::string public_key;
    // Test seam, never filled from user settings: a CA trusted besides the system's.
    std::string extra_ca_file;
};

// The channel of this build, or none when the build carries no update host and key.
std::optional<UpdateChannel> built_in_update_channel();
// Window tests only: a channel (with its CA) that replaces the build's in this process. The
// program sets it only when it was started with the test automation switch.
void use_test_update_channel(UpdateChannel channel);
// The test channel when one was set, else the build's.
std::optional<UpdateChannel> process_update_channel();

// An update offered by the last successful check.
struct FoundUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<UtcTime> published;
    std::string url;
    std::string signature;
    json::Value manifest;  // the raw update manifest
};

// A downloaded and verified update.
struct StagedUpdate {
    FoundUpdate update;
    std::filesystem::path installer_path;
    std::string installer_sha256;
    std::optional<records::UpdateIndex> component_index;
};

inline constexpr std::uint64_t kMaxBundleBytes = 1'000'000'000;

// Managed state of the desktop process: the update state shared by the update check,
// download and install and the backup.
// An installed update that did not prove itself, which a start of the version it replaced went
// back from, and why: it ended before its window was shown, showed none within the start
// limit and was ended, or ended after its window before it had once quit as asked.
enum class UpdateFailure { ended, hung, endedAfterWindow };
struct ReturnedUpdate {
    std::string failed_version;
    std::string kept_version;
    UpdateFailure cause = UpdateFailure::ended;
    std::uint32_t limit_seconds = 0;  // the start limit, for `hung`

    bool operator==(const ReturnedUpdate&) const = default;
};

struct DesktopUpdates {
    std::mutex found_lock;
    std::optional<FoundUpdate> found_update;
    std::mutex staged_lock;
    std::optional<StagedUpdate> staged_update;
    // Held around every load-change-save of the settings file.
    std::mutex settings_lock;
    // Check, download, install and backup run one at a time.
    std::atomic<bool> busy{false};
    // The update this start went back from; the settings view tells it.
    mutable std::mutex returned_lock;
    std::optional<ReturnedUpdate> returned;

    std::optional<UpdateChannel> channel = process_update_channel();
    // An installer transfer that receives nothing for this long gives up.
    std::chrono::seconds stall_limit{60};
    // A bundle without a component index may be at most this large.
    std::uint64_t bundle_limit = kMaxBundleBytes;
};

// Holds `busy` of DesktopUpdates from a successful take to its end.
class BusyHold {
public:
    // UPDATE_BUSY when another operation holds the flag.
    static Result<BusyHold> take(DesktopUpdates& updates);
    BusyHold(BusyHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    BusyHold& operator=(BusyHold&&) = delete;
    ~BusyHold() {
        if (flag_) flag_->store(false, std::memory_order_release);
    }

private:
    explicit BusyHold(std::atomic<bool>* flag) : flag_(flag) {}
    std::atomic<bool>* flag_;
};

// The version of this program.
std::string_view program_version();

// {automaticUpdateChecks, autostart, development, lastUpdateCheck, updateConfigured, version}
Result<json::Value> settings_view(const std::filesystem::path& data_dir, const DesktopUpdates& updates);

// Sets automaticUpdateChecks under the settings lock and answers the view.
Result<json::Value> desktop_update_preferences(const std::filesystem::path& data_dir, DesktopUpdates& updates,
                                               bool automatic_checks);

}  // namespace tellan::desktop_settings
