// The built-in public map sources the agent may configure without searching: raster tile
// presets (with five generated Tianditu layers), historical-imagery providers and vector-tile
// presets, compiled in as one JSON document.
#pragma once

#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::source_creator {

// The presets document as written.
std::string_view source_presets_document();

// The raster presets as the agent passes them to `source_configure`: the document's, each
// with `scheme` "XYZ", `tileSize` 256 and `minIntervalMs` 0, then the generated Tianditu
// layers img, cia, vec, cva and cta. Parsed anew on every call.
Result<json::Array> load_source_presets();

}  // namespace tellan::source_creator
