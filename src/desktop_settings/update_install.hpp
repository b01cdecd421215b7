// Installing a downloaded update, and the backup command, both with the stores held still.
// The update is a signed bundle (tar.gz of an install tree); an install root holds
// `versions/<version>/` and a `current` link to the version that runs.
#pragma once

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

// Unpacks the bundle into `root/versions/<version>` and points `root/current` at it by one
// rename. Only regular files and folders with safe, unique names, and the tree must hold the
// executable `program` (relative to the version folder). UPDATE_INSTALL on failure.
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
