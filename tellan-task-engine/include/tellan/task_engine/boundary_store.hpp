// Saved ranges: areas of interest kept per account and conversation under identifiers
// derived from their content, read one by one, listed and combined.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

inline constexpr std::size_t kMaxRangeNameChars = 240;

// A saved range without its polygons, as lists and the agent see it.
struct BoundarySummary {
    std::string boundaryId;  // "range-" and 64 hexadecimal digits
    std::string name;
    std::array<double, 4> bounds{};  // west, south, east, north
    json::usize polygonCount = 0;
    std::vector<std::string> inputIds;  // ranges this one was combined from, ascending
    UtcTime createdAt;
    friend bool operator==(const BoundarySummary&, const BoundarySummary&) = default;
};
constexpr auto json_record(json::tag<BoundarySummary>) {
    using namespace json::decl;
    using S = BoundarySummary;
    return record<S>("BoundarySummary", skipping, field("boundaryId", &S::boundaryId), field("name", &S::name),
                     field("bounds", &S::bounds), field("polygonCount", &S::polygonCount),
                     field("inputIds", &S::inputIds), field("createdAt", &S::createdAt));
}

// A saved range: the summary's members stand beside `geometry` in one object.
struct StoredBoundary {
    BoundarySummary summary;
    BoundaryGeometry geometry;
    friend bool operator==(const StoredBoundary&, const StoredBoundary&) = default;
};
constexpr auto json_record(json::tag<StoredBoundary>) {
    using namespace json::decl;
    return record<StoredBoundary>("StoredBoundary", skipping, embed(&StoredBoundary::summary),
                                  field("geometry", &StoredBoundary::geometry));
}

// "range-" and the SHA-256 of the compact array [conversation, name, geometry, input ids].
std::string boundary_range_id(std::string_view conversation_id, std::string_view trimmed_name,
                              const BoundaryGeometry& geometry, const std::vector<std::string>& input_ids);

// Every operation is scoped to one account (`owner`) and one conversation: a range of
// another account or conversation is not found.

// Validates and normalises the geometry, then stores the range once; a repeated save
// returns the range saved first.
Result<StoredBoundary> boundary_store_save(Ledger& ledger, std::string_view owner, std::string_view conversation_id,
                                           std::string_view name, BoundaryGeometry geometry,
                                           std::vector<std::string> input_ids);
Result<std::optional<StoredBoundary>> boundary_store_get(Ledger& ledger, std::string_view owner,
                                                         std::string_view conversation_id,
                                                         std::string_view boundary_id);
// In the order the ranges were first saved.
Result<std::vector<BoundarySummary>> boundary_store_list(Ledger& ledger, std::string_view owner,
                                                         std::string_view conversation_id);
// Saves a new range holding the polygons of the selected ranges, in ascending identifier
// order; without a name, the range is named after its sources.
Result<StoredBoundary> boundary_store_combine(Ledger& ledger, std::string_view owner, std::string_view conversation_id,
                                              std::vector<std::string> boundary_ids,
                                              std::optional<std::string> name);

// The default name of a combined range, from the names of its sources in order.
std::string combined_range_name(const std::vector<std::string>& names);

}  // namespace tellan::task_engine
