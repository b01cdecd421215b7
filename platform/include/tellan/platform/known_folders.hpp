// The user's folders that the program uses, found the XDG way.
#pragma once

#include <filesystem>
#include <optional>

namespace tellan::platform {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::optional<std::filesystem::path> data_home();

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
std::optional<std::filesystem::path> cache_home();

// The Documents folder of user-dirs.dirs ($XDG_CONFIG_HOME, default ~/.config), as
// xdg-user-dir reads it. None when it is not configured or is the home folder itself
// (which the XDG rules treat as "no such folder").
std::optional<std::filesystem::path> documents_dir();

// The folder for the user's documents: `documents_dir`, else $HOME/Documents when that
// folder exists, else $HOME. None only without a home folder.
std::optional<std::filesystem::path> documents_or_home();

}  // namespace tellan::platform
