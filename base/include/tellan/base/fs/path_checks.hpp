// Path tests shared by the checks of installed component folders and backups.
#pragma once

#include <filesystem>

namespace tellan::fs {

// True only when the path's own metadata (links not followed) shows a regular file.
bool is_plain_file(const std::filesystem::path& path);

// Whether `path`, made canonical, lies within the already canonical `root`, compared part by
// part (a root `a` does not hold a sibling `ab`); false when `path` cannot be made canonical.
bool canonical_within(const std::filesystem::path& path, const std::filesystem::path& canonical_root);

}  // namespace tellan::fs
