// Looking regions up in the boundary library by name or code, and finding the regions that
// share a stretch of border with one: the answers of the source creator's boundary tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "online_boundary/boundary_library.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::online_boundary {

inline constexpr std::size_t kMaxQueryChars = 80;
inline constexpr std::size_t kMaxCandidates = 12;
inline constexpr std::size_t kMaxBatchQueries = 32;

// Trimmed of leading and trailing white space, then lower-cased English names of the four
// municipalities mapped to Chinese, else at most one administrative suffix removed.
std::string normalize_region_name(std::string_view text);

bool region_has_ancestor(const Region& region, std::string_view text, const std::vector<Region>& regions);

bool region_matches_query(const Region& region, std::string_view query, std::string_view parent,
                          const std::vector<Region>& regions);

// Drops, in place, each match hidden by an earlier kept match with the same geometry range
// that is its ancestor.
void drop_shadowed_matches(std::vector<const Region*>& matches, const std::vector<Region>& regions);

// Direction-free identity of one edge, in 1e-8 degree integers.
struct SegmentKey {
    std::int64_t x1, y1, x2, y2;
    friend bool operator==(const SegmentKey&, const SegmentKey&) = default;
};
struct SegmentKeyHash {
    std::size_t operator()(const SegmentKey& k) const noexcept;
};
using SegmentKeySet = std::unordered_set<SegmentKey, SegmentKeyHash>;

void collect_segment_keys(const core::BoundaryGeometry& geometry, SegmentKeySet& keys);
std::uint64_t count_shared_segments(const core::Polygon& rings, const SegmentKeySet& keys);

// {query, parent} to the found, no-geometry, ambiguous or not-found answer.
Result<json::Value> lookup_boundary_region(const json::Value& arguments, const BoundaryLibrary& library);

// The same-level regions sharing at least one edge with the region of `code`, in index order.
Result<json::Value> find_neighbor_regions(const std::string& code, const BoundaryLibrary& library);

// The tools `lookup_boundaries` {queries, parent} and `lookup_neighbors` {query, parent}.
Result<json::Value> lookup_boundaries_tool(const json::Value& arguments, const BoundaryLibrary& library);
Result<json::Value> lookup_neighbors_tool(const json::Value& arguments, const BoundaryLibrary& library);

}  // namespace tellan::online_boundary
