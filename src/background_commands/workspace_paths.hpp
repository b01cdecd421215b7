// The canonical workspace and working folder of a command, and the containment test.
#pragma once

#include <filesystem>
#include <string_view>

#include "tellan/base/command_error.hpp"

namespace tellan::background_commands {

struct CommandFolders {
    std::filesystem::path workspace;
    std::filesystem::path cwd;
};

// `relative` empty or "." is the workspace itself; a root, a parent-folder step or a
// Windows drive or network prefix is refused, and so is a folder that resolves outside.
Result<CommandFolders> resolve_command_folders(const std::filesystem::path& directory, std::string_view relative);

// True when `path` is `base` or lies below it, compared component by component.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace tellan::background_commands
