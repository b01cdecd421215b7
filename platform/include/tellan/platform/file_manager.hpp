// Showing a folder in the desktop's file manager, in place of the shell's explore action.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace tellan::platform {

// Hands the folder to xdg-open, which starts the user's file manager and returns; the error
// is the system's text or xdg-open's failure. An opener still running after `limit` is taken
// as having shown the folder and is left running, so the caller's thread is not held.
std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tellan::platform
