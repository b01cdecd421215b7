// The converter from a GeoJSON FeatureCollection of regions (properties id, parent, level,
// name; Polygon or MultiPolygon geometry in GCJ-02, or none) to the library's three pieces.
#pragma once

#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/core/boundary.hpp"

namespace tellan::online_boundary {

struct BoundaryLibraryFiles {
    std::string manifest;  // pretty JSON with CR LF line ends
    std::string index;     // compact JSON array of regions, ascending by id
    std::string blob;      // one gzip member per distinct geometry
};

// The uncompressed payload of one geometry: counts, then zigzag LEB128 deltas at 1e-8 degree.
std::string encode_region_payload(const core::BoundaryGeometry& geometry);

// One gzip member of the bytes.
std::string gzip_bytes(std::string_view bytes);

// The pieces for `regions`; `manifest_base` gives the dataset members (source, version,
// collectedAt, knownMissing, ...) and the counts and digests are filled in. INPUT_INVALID
// names the first region that cannot be stored.
Result<BoundaryLibraryFiles> build_boundary_library(const json::Value& regions, const json::Value& manifest_base);

}  // namespace tellan::online_boundary
