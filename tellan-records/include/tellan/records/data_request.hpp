// The data download request: its kind ("vector", "tiles3d", "online", "raster") and the
// spec of that kind, read from command arguments and stored texts and written back.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/records/boundary.hpp"
#include "tellan/task_engine/online_request.hpp"
#include "tellan/records/vector_request.hpp"

namespace tellan::records {

// The vector request's members come first in the object, then the connection. Keys neither
// claims are passed over: stored tasks and schedules keep their request text, and one that
// carries a key this version does not know must stay readable.
struct VectorSpec {
    VectorRequest request;
    std::optional<std::string> connectionId;
    std::optional<std::string> connectionRevision;
    friend bool operator==(const VectorSpec&, const VectorSpec&) = default;
};
constexpr auto json_record(json::tag<VectorSpec>) {
    using namespace json::decl;
    return record<VectorSpec>("VectorSpec", skipping, embed(&VectorSpec::request),
                              field("connectionId", &VectorSpec::connectionId).skip_if_none(),
                              field("connectionRevision", &VectorSpec::connectionRevision).skip_if_none());
}

// Every member may be left off, also at the end of the array form.
struct Tiles3dSpec {
    std::string tilesetUrl;
    std::optional<Bounds> bounds;
    std::optional<core::BoundaryGeometry> boundary;
    std::optional<std::string> connectionId;
    std::optional<std::string> connectionRevision;
    friend bool operator==(const Tiles3dSpec&, const Tiles3dSpec&) = default;
};
constexpr auto json_record(json::tag<Tiles3dSpec>) {
    using namespace json::decl;
    return record<Tiles3dSpec>("Tiles3dSpec", rejecting, field("tilesetUrl", &Tiles3dSpec::tilesetUrl).defaulted(),
                               field("bounds", &Tiles3dSpec::bounds).defaulted(),
                               field("boundary", &Tiles3dSpec::boundary).defaulted().skip_if_none(),
                               field("connectionId", &Tiles3dSpec::connectionId).defaulted().skip_if_none(),
                               field("connectionRevision", &Tiles3dSpec::connectionRevision).defaulted().skip_if_none());
}

// The online download spec and its JSON form belong to the task engine's request checks.
using OnlineSpec = task_engine::OnlineSpec;

// The raster source pinned by the raster planning; pixel size and extent stay decimal text.
struct RasterSnapshot {
    std::int64_t itemId = 0;
    std::string sourceCrs;
    std::string pixelType;
    std::uint16_t sourceBandCount = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<std::string, 2> nativePixelSize;
    std::array<std::string, 4> sourceBounds;
    std::optional<std::int64_t> startTime;
    std::optional<std::int64_t> endTime;
    std::string sourceRevision;
    friend bool operator==(const RasterSnapshot&, const RasterSnapshot&) = default;
};
constexpr auto json_record(json::tag<RasterSnapshot>) {
    using namespace json::decl;
    return record<RasterSnapshot>(
        "RasterSnapshot", rejecting, field("itemId", &RasterSnapshot::itemId),
        field("sourceCrs", &RasterSnapshot::sourceCrs), field("pixelType", &RasterSnapshot::pixelType),
        field("sourceBandCount", &RasterSnapshot::sourceBandCount), field("width", &RasterSnapshot::width),
        field("height", &RasterSnapshot::height), field("nativePixelSize", &RasterSnapshot::nativePixelSize),
        field("sourceBounds", &RasterSnapshot::sourceBounds), field("startTime", &RasterSnapshot::startTime),
        field("endTime", &RasterSnapshot::endTime), field("sourceRevision", &RasterSnapshot::sourceRevision));
}

// Equality is member by member: floats numerically, texts byte for byte, lists in order.
struct RasterSpec {
    std::string sourceUrl;
    Bounds bounds{};
    std::optional<core::BoundaryGeometry> boundary;
    std::optional<std::string> targetCrs;
    std::string rasterFunction;
    std::optional<std::array<std::string, 2>> timeRange;
    std::vector<std::uint16_t> bandIds;
    std::vector<std::string> outputs{"geotiff"};
    std::optional<RasterSnapshot> prepared;
    friend bool operator==(const RasterSpec&, const RasterSpec&) = default;
};
constexpr auto json_record(json::tag<RasterSpec>) {
    using namespace json::decl;
    return record<RasterSpec>("RasterSpec", rejecting, field("sourceUrl", &RasterSpec::sourceUrl),
                              field("bounds", &RasterSpec::bounds),
                              field("boundary", &RasterSpec::boundary).defaulted().skip_if_none(),
                              field("targetCrs", &RasterSpec::targetCrs),
                              field("rasterFunction", &RasterSpec::rasterFunction),
                              field("timeRange", &RasterSpec::timeRange).defaulted().skip_if_none(),
                              field("bandIds", &RasterSpec::bandIds).defaulted(),
                              field("outputs", &RasterSpec::outputs).defaulted(),
                              field("prepared", &RasterSpec::prepared).defaulted().skip_if_none());
}

// Adjacently tagged: {"kind": ..., "spec": ...} or [kind, spec].
struct DataRequest : std::variant<VectorSpec, Tiles3dSpec, OnlineSpec, RasterSpec> {
    using variant::variant;
};
constexpr auto json_tagged(json::tag<DataRequest>) {
    return json::tagged<DataRequest>("DataRequest", "kind", "spec", {"vector", "tiles3d", "online", "raster"});
}

// "vector", "tiles3d", "online" or "raster".
std::string_view data_request_kind(const DataRequest& request);

// From a JSON value that the caller owns (command and tool arguments, routed arguments).
std::expected<DataRequest, std::string> read_data_request(const json::Value& value);
// From the stored compact text of a task or schedule; errors end with the position.
std::expected<DataRequest, std::string> read_stored_data_request(std::string_view text);

// Whether a repeated raster request with the same idempotency key is the same request.
bool download_spec_equals(const RasterSpec& a, const RasterSpec& b);

// SHA-256, as 64 lower-case hexadecimal digits, of the spec's compact text.
std::string raster_spec_fingerprint(const RasterSpec& spec);

// The online spec as a JSON value: every member of its record, `sourceBoundaryId`,
// `sourceBoundary` and `targetCrs` only when present, `dissolve` only when true, the other
// absent members as null.
json::Value write_online_spec_value(const OnlineSpec& spec);

// SHA-256, as 64 lower-case hexadecimal digits, of the spec's compact text: the members of
// `write_online_spec_value` in their declared order. Every spec can be written (numbers
// that are not finite are written as null), so there is no failure.
std::string online_spec_fingerprint(const OnlineSpec& spec);

}  // namespace tellan::records
