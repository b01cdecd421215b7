// JSON forms of the boundary records: a boundary as imported, beside the polygons (the
// geospatial core's) and the saved boundaries (the task engine's boundary store).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/task_engine/boundary_store.hpp"

namespace tellan::records {

// west, south, east, north in WGS84 degrees.
using Bounds = std::array<double, 4>;

struct BoundaryImport {
    std::string name;
    Bounds bounds{};
    json::usize polygonCount = 0;
    core::BoundaryGeometry geometry;
    friend bool operator==(const BoundaryImport&, const BoundaryImport&) = default;
};
constexpr auto json_record(json::tag<BoundaryImport>) {
    using namespace json::decl;
    return record<BoundaryImport>("BoundaryImport", skipping, field("name", &BoundaryImport::name),
                                  field("bounds", &BoundaryImport::bounds),
                                  field("polygonCount", &BoundaryImport::polygonCount),
                                  field("geometry", &BoundaryImport::geometry));
}

// Saved boundaries and their summaries are the task engine's boundary store records.
using task_engine::BoundarySummary;
using task_engine::StoredBoundary;

}  // namespace tellan::records
