// Showing a folder in the desktop's file manager, in place of the shell's explore action.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tellan::platform {

// Hands the folder to xdg-open, which starts the user's file manager and returns; the error
// is the system's text or xdg-open's failure.
std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder);

}  // namespace tellan::platform
