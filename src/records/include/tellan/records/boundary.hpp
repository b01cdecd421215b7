// JSON forms of the boundary records: the polygons, a boundary as imported, and a
// boundary as saved for a conversation (with its summary for lists).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/task_engine/utc_time.hpp"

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

// A stored boundary without its polygons, as boundary lists show it.
struct BoundarySummary {
    std::string boundaryId;
    std::string name;
    Bounds bounds{};
    json::usize polygonCount = 0;
    std::vector<std::string> inputIds;
    task_engine::UtcTime createdAt;
    friend bool operator==(const BoundarySummary&, const BoundarySummary&) = default;
};
constexpr auto json_record(json::tag<BoundarySummary>) {
    using namespace json::decl;
    return record<BoundarySummary>(
        "BoundarySummary", skipping, field("boundaryId", &BoundarySummary::boundaryId),
        field("name", &BoundarySummary::name), field("bounds", &BoundarySummary::bounds),
        field("polygonCount", &BoundarySummary::polygonCount), field("inputIds", &BoundarySummary::inputIds),
        field("createdAt", &BoundarySummary::createdAt));
}

// The summary's members stand beside `geometry` in one object; read only from objects.
struct StoredBoundary {
    BoundarySummary summary;
    core::BoundaryGeometry geometry;
    friend bool operator==(const StoredBoundary&, const StoredBoundary&) = default;
};
constexpr auto json_record(json::tag<StoredBoundary>) {
    using namespace json::decl;
    return record<StoredBoundary>("StoredBoundary", skipping, embed(&StoredBoundary::summary),
                                  field("geometry", &StoredBoundary::geometry));
}

}  // namespace tellan::records
