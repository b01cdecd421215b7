// The GIS components: the build-pinned catalogue of their archives, the folder that holds
// the installed ones, and the checks that decide whether one is installed and intact.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/records/update_records.hpp"

namespace tellan::gis_components {

inline constexpr std::string_view kComponentIds[] = {"gis-common", "gis-vector", "gis-raster"};

// The catalogue every installer, status and Python launch of the process resolves against:
// the one fixed by `use_gis_catalog`, else read afresh from the text this build pins (no
// components when the build packs none).
records::Catalog load_gis_catalog();
// Puts `catalog` in the pinned one's place for the rest of the process (the window tests'
// catalogue, under test automation only). Fixed once, at start-up; a later call is ignored.
void use_gis_catalog(records::Catalog catalog);
// The same reading rules over any text (tests, the window tests' catalogue).
Result<records::Catalog> read_gis_catalog(std::string_view text);

// The component root, fixed once at start-up; GIS_STORAGE while unset.
void set_gis_components_root(std::filesystem::path root);
Result<std::filesystem::path> gis_components_root();

// root / "<id>-<version>-<first 16 digits of sha256>".
std::filesystem::path gis_component_dir(const std::filesystem::path& root, const records::Package& package);
const records::Package* find_gis_component(const records::Catalog& catalog, std::string_view id);

// SHA-256 of a file in 64 KiB blocks.
Result<std::string> gis_file_sha256(const std::filesystem::path& file);
// Quick check: the manifest's digest. Full check: also every listed file, inside the folder.
Result<void> verify_gis_component(const std::filesystem::path& folder, const records::Package& package, bool full);

// The canonical, fully verified folders of the named components, in the order named.
Result<std::vector<std::filesystem::path>> resolve_gis_component_dirs(const std::vector<std::string>& ids);
Result<std::vector<std::filesystem::path>> resolve_gis_component_dirs(const std::vector<std::string>& ids,
                                                                      const std::filesystem::path& root,
                                                                      const records::Catalog& catalog);

}  // namespace tellan::gis_components
