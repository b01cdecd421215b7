// OpenStreetMap features through an Overpass API endpoint: the query text and the reading
// of its JSON answer into features, warnings and the data timestamp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/records/boundary.hpp"
#include "tellan/records/vector_request.hpp"
#include "tellan/vector/error.hpp"

namespace tellan::vector {

struct OverpassResult {
    std::vector<json::Value> features;
    std::vector<std::string> warnings;
    std::optional<std::string> timestamp;
};

VResult<std::string> build_overpass_query(const records::Bounds& bounds, const std::vector<records::OsmTag>& tags,
                                          const std::optional<core::BoundaryGeometry>& boundary);

// One "south,west,north,east" box per polygon, over its exterior ring.
std::vector<std::string> overpass_area_boxes(const core::Polygons& polygons);

VResult<OverpassResult> read_overpass_response(std::string_view body);

}  // namespace tellan::vector
