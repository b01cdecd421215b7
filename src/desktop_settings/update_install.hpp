// Installing a downloaded update, and the backup command, both with the stores held still.
// The update is a signed bundle (tar.gz of an install tree); an install root holds
// `versions/<version>/` and a `current` link to the version that runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop_backups/quiet_stores.hpp"
#include "desktop_settings/desktop_settings.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::desktop_settings {

// The install root that holds `executable` as versions/<v>/..., with its `current` link.
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& executable);

// An update is on trial until it has proved itself for longer than one window: the root's
// `previous` link names the version it replaced, kept until then. The new version's first
// window is recorded by `shown`; its first clean quit or its second start after that proves
// it. The restart the install leaves records in `update-failed` a first run that ended (or
// that it ended) before then.
inline constexpr std::string_view kPreviousLink = "previous";
inline constexpr std::string_view kShownLink = "shown";
inline constexpr std::string_view kFailedRecord = "update-failed";

// How long the new version has to show its first window before the restart ends it.
inline constexpr std::uint32_t kStartLimitSeconds = 90;
// The window tests' shorter limit, taken under the test switch only.
void use_test_start_limit(std::uint32_t seconds);
std::uint32_t start_limit_seconds();
// What the restart passes to the new program and to the kept one: the test switch of a desktop
// started under it, so that the window tests can drive the window that follows; else nothing.
void use_restart_arguments(std::vector<std::string> arguments);

// Unpacks the bundle into `root/versions/<version>`, keeps the version `current` names as
// `previous`, and points `root/current` at the new one by one rename. Only regular files and
// folders with safe, unique names, and the tree must hold the executable `program` (relative
// to the version folder). UPDATE_INSTALL on failure.
Result<void> install_bundle(const std::filesystem::path& root, const std::string& version,
                            const std::filesystem::path& bundle, const std::filesystem::path& program);

// Removes the versions of `root` that no longer run: every `versions/<v>` other than the one
// holding `executable` and the ones `current` and `previous` name, and none a live process runs
// from. Each folder is first renamed to a `.removing-` name in one step, so a crash leaves
// either the whole version or a leftover that the next pass removes.
struct OldVersions {
    std::vector<std::string> removed;
    std::vector<std::string> in_use;  // kept while a process runs from them
};
OldVersions remove_old_versions(const std::filesystem::path& root, const std::filesystem::path& executable);

// The first window of `executable` is shown. True when `current` names its version (the
// versions no link names may go); on trial, its window is recorded and the kept version stays.
bool confirm_shown(const std::filesystem::path& root, const std::filesystem::path& executable);

// The version of `executable`, which `current` names and whose window was shown since the
// install, has proved itself (a clean quit, or a second start): the version it replaced is
// kept no more. True when it did.
bool prove_version(const std::filesystem::path& root, const std::filesystem::path& executable);

// At a start of the kept version (`previous` names the version of `executable`) while `current`
// names an update that has not proved itself: points `current` back at the kept version, which
// is then kept no more, and says why. The update's end comes from the restart's record; without
// one (the restart did not run), only an update that no live process runs from is gone back
// from: it may still be starting, or be run by hand.
std::optional<ReturnedUpdate> return_to_kept_version(const std::filesystem::path& root,
                                                     const std::filesystem::path& executable);

// The command that starts `program` once the process `waited` has ended, gives it `limit`
// seconds to show its first window (else ends it), and starts `kept` (the program of the version
// `root`'s `previous` names now) when `program` ends before it has proved itself, with the
// record of why. Both programs get `arguments`.
std::vector<std::string> restart_command(const std::filesystem::path& program, pid_t waited,
                                         const std::filesystem::path& kept, const std::filesystem::path& root,
                                         std::uint32_t limit, const std::vector<std::string>& arguments = {});

// What the install does once the new version is in place: start it, end this process.
struct InstallHost {
    std::optional<std::filesystem::path> executable;  // the running program
    std::function<Result<void>(const std::filesystem::path& executable)> start;
    std::function<void()> exit;
};
InstallHost process_install_host(app::ManagedState& state);

desktop_backups::Answer desktop_update_install(app::ManagedState& state, const std::filesystem::path& data_dir,
                                               DesktopUpdates& updates, const std::string& version,
                                               const std::optional<json::Value>& ui_state,
                                               const std::optional<std::filesystem::path>& components_root,
                                               const InstallHost& host);

desktop_backups::Answer desktop_backup_create(app::ManagedState& state, const std::filesystem::path& data_dir,
                                              DesktopUpdates& updates, const json::Value& ui_state);

}  // namespace tellan::desktop_settings
