// The area of interest of a vector request: the tiles it plans and the features it keeps.
// Touching counts as meeting.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/records/vector_request.hpp"
#include "tellan/vector/error.hpp"

namespace tellan::vector {

struct TileAddress {
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

inline constexpr std::uint64_t kMaxCandidateTiles = 1'000'000;

// The area's polygons, prepared once for many tests. Not shared between threads.
class AreaOfInterest {
public:
    explicit AreaOfInterest(std::vector<core::AreaPolygon> polygons);
    ~AreaOfInterest();
    AreaOfInterest(AreaOfInterest&&) noexcept;
    AreaOfInterest& operator=(AreaOfInterest&&) noexcept;

    const std::vector<core::AreaPolygon>& polygons() const;

    struct State;
    State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// The request's boundary, or without one its bounds rectangle (corners in any order).
VResult<AreaOfInterest> area_of_interest(const records::VectorRequest& request);

// The planned tiles: zoom levels in request order, rows north to south, columns west to
// east, with a boundary only the tiles whose rectangle meets it.
VResult<std::vector<TileAddress>> plan_vector_tiles(const records::VectorRequest& request);

// Whether any part of the feature's geometry meets the area.
VResult<bool> feature_intersects_area(const AreaOfInterest& area, const json::Value& feature);

}  // namespace tellan::vector
