// Installing runtime component folders under the components root: from the resource copy or
// from a downloaded archive, always built in a staging folder, checked in full and moved
// into place by one rename.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime_components/component_catalog.hpp"
#include "tellan/records/update_records.hpp"

namespace tellan::runtime_components {

// components_root/id/manifestSha256.
std::filesystem::path component_install_dir(const std::filesystem::path& root, std::string_view id,
                                             std::string_view manifest_sha256);

// A new, empty `staging-XXXXXX` folder (six letters and digits) in `root`, made with its parents.
Result<std::filesystem::path> make_staging_dir(const std::filesystem::path& root, std::string_view prefix = "staging-");

// True when the install folder holds a verified copy (already, or copied now from the
// resource copy); false when neither is usable and only the archive can supply it.
Result<bool> seed_component_from_resources(const std::filesystem::path& root, const std::filesystem::path& resource_dir,
                                           const records::RuntimePackage& package);

// Unpacks a gzip-compressed tar archive held in memory (checked against its artifact) into
// a staging folder and commits it. Only regular files with safe, unique UTF-8 names; the
// sizes must add up to `installedBytes` and the names to the manifest's list.
Result<void> install_component_archive(const std::filesystem::path& root, const records::RuntimePackage& package,
                                       std::string_view archive);

// Checks the staged copy in full, then moves it into place. A valid install folder stays
// (the staged copy is dropped); a damaged one is swapped out in one exchange and kept aside
// as `<digest>.invalid-<uuid>`, so the install folder never goes missing. After a commit the
// set-aside folders of earlier attempts are removed. The staging folder is consumed.
Result<void> commit_staged_component(const std::filesystem::path& staging, const std::filesystem::path& install,
                                     std::string_view digest);

// The archive bytes against the artifact's exact size and SHA-256.
Result<void> verify_component_archive(std::string_view archive, const records::Artifact& artifact);

}  // namespace tellan::runtime_components
