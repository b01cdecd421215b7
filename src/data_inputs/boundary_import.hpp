// A boundary imported from GeoJSON text: checked, validated and measured, ready to be shown
// and saved. Reads and writes no file.
#pragma once

#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/records/boundary.hpp"

namespace tellan::data_inputs {

// `file_name` gives the import's name (its last component) and must end in .json or
// .geojson, in any case; INVALID_BOUNDARY for a refused name, text or boundary. The text may
// be at most the core's 8 MiB.
Result<records::BoundaryImport> boundary_import_from_geojson(std::string_view file_name, std::string_view text);

// The first 120 characters of a file name, invalid UTF-8 replaced.
std::string boundary_display_name(std::string_view file_name);

}  // namespace tellan::data_inputs
