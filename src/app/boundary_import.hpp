// A boundary imported from GeoJSON text: checked, validated and measured, ready to be shown
// and saved. Reads and writes no file.
#pragma once

#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/records/boundary.hpp"

namespace tellan::app {

// `file_name` gives the import's name (its last component) and must end in .json or
// .geojson, in any case; INVALID_BOUNDARY for a refused name, text or boundary.
Result<records::BoundaryImport> boundary_import_from_geojson(std::string_view file_name, std::string_view text);

}  // namespace tellan::app
