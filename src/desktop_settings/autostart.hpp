// Start at log-on: an XDG autostart entry, `dev.tellan-agent.desktop.desktop` in
// `$XDG_CONFIG_HOME/autostart`, that runs this executable with `--background-runtime`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::desktop_settings {

struct DesktopUpdates;

inline constexpr std::string_view kAutostartFile = "dev.tellan-agent.desktop.desktop";

// The entry's path: $XDG_CONFIG_HOME (when absolute) or $HOME/.config, then autostart/.
std::optional<std::filesystem::path> autostart_entry_path();

// The Exec value for `executable`: the path quoted and escaped by the Desktop Entry rules
// (inside the quotes `"`, `` ` ``, `$` and `\` get a backslash, `%` is doubled; then the
// value's own escapes), a blank and --background-runtime.
std::string autostart_exec_line(const std::filesystem::path& executable);
// The whole entry for `executable`.
std::string autostart_entry_text(const std::filesystem::path& executable);

// Whether the entry is enabled: present, not Hidden=true and not X-GNOME-Autostart-enabled=false.
// AUTOSTART_READ when the entry cannot be read.
Result<bool> autostart_enabled(const std::optional<std::filesystem::path>& entry);

// Writes the entry for `executable`: temporary file, flushed, renamed into place.
// `failure` is the message of a write that fails.
Result<void> write_autostart_entry(const std::optional<std::filesystem::path>& entry,
                                   const std::optional<std::filesystem::path>& executable, std::string_view failure);
// Removes the entry; an absent entry counts as removed.
Result<void> remove_autostart_entry(const std::optional<std::filesystem::path>& entry);

// The running executable (/proc/self/exe), or none.
std::optional<std::filesystem::path> running_executable();

// Switches the entry on (written for this executable) or off, then answers the settings view.
Result<json::Value> desktop_autostart_set(const std::filesystem::path& data_dir, const DesktopUpdates& updates,
                                          bool enabled);

// At desktop start: an enabled entry is rewritten for the running executable; a disabled or
// absent one, or one that cannot be read, is left alone.
Result<void> refresh_autostart_path(const std::optional<std::filesystem::path>& entry,
                                    const std::optional<std::filesystem::path>& executable);

}  // namespace tellan::desktop_settings
