// The program's own folders are private to the user: folders 0700, state files 0600.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tellan::fs {

// Creates `path` and its missing parents as 0700 folders; an existing folder is left as it
// is. The error is the system's text.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& path);

// Narrows the folder to 0700 and what lies directly in it (folders 0700, files 0600) when
// their bits are wider; deeper entries are out of reach once the folder is private. The
// folder is opened without following a link; its entries are looked at without being opened,
// and links, pipes, devices and files with more than one name are left as they are. The
// error is the system's text for the folder itself; entries that cannot be changed are
// skipped.
std::expected<void, std::string> narrow_to_private(const std::filesystem::path& folder);

}  // namespace tellan::fs
