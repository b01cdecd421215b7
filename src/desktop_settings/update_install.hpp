// Installing a downloaded update, and the backup command, both with the stores held still.
// The update is a signed bundle (tar.gz of an install tree); an install root holds
// `versions/<version>/` and a `current` link to the version that runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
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

// The link of an install root naming the version an install replaced, kept while the new
// version has not yet started (its first window shown).
inline constexpr std::string_view kPreviousLink = "previous";

// Unpacks the bundle into `root/versions/<version>`, keeps the version `current` names as
// `previous`, and points `root/current` at the new one by one rename. Only regular files and
// folders with safe, unique names, and the tree must hold the executable `program` (relative
// to the version folder). UPDATE_INSTALL on failure.
Result<void> install_bundle(const std::filesystem::path& root, const std::string& version,
                            const std::filesystem::path& bundle, const std::filesystem::path& program);

// Removes the versions of `root` that no longer run: every `versions/<v>` other than the one
// holding `executable` and the one `current` names, and none a live process runs from. Each
// folder is first renamed to a `.removing-` name in one step, so a crash leaves either the whole
// version or a leftover that the next pass removes.
struct OldVersions {
    std::vector<std::string> removed;
    std::vector<std::string> in_use;  // kept while a process runs from them
};
OldVersions remove_old_versions(const std::filesystem::path& root, const std::filesystem::path& executable);

// The version of `executable` has started: when `current` names it, the version it replaced
// is no longer kept (`previous` goes), and every other version may go. True when it did.
bool confirm_started(const std::filesystem::path& root, const std::filesystem::path& executable);

// A version an update installed that ended before it had started, and the kept one that runs
// again in its place.
struct ReturnedUpdate {
    std::string failed_version;
    std::string kept_version;
};
// At a start of the kept version (`previous` names the version of `executable`) while
// `current` names one that never started and that no live process runs from: points
// `current` back at the kept version, which is then kept no more.
std::optional<ReturnedUpdate> return_to_kept_version(const std::filesystem::path& root,
                                                     const std::filesystem::path& executable);

// The command that starts `program` once the process `waited` has ended, and `kept` (the
// program of the version `root`'s `previous` names now) again when `program` ends while that
// version is still kept for it.
std::vector<std::string> restart_command(const std::filesystem::path& program, pid_t waited,
                                         const std::filesystem::path& kept, const std::filesystem::path& root);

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
