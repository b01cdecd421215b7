// The imagery request as the ledger stores it (TaskSpec), its resource limits and export
// options (the JSON forms of the core's types it embeds are declared with them).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/core/imagery_request.hpp"

namespace tellan::task_engine {

using core::BoundaryGeometry;
using core::ElevationEncoding;
using core::OverlaySourceRef;

// The version marker of the ledger's records; "0.1" is its only value.
enum class SchemaVersion { v0_1 };
constexpr auto json_enum(json::tag<SchemaVersion>) {
    return json::enumeration<SchemaVersion>("SchemaVersion", {{SchemaVersion::v0_1, "0.1"}});
}

enum class TaskKind { imagery };
constexpr auto json_enum(json::tag<TaskKind>) {
    return json::enumeration<TaskKind>("TaskKind", {{TaskKind::imagery, "imagery"}});
}

// Declaration order is the order in which planning sorts formats.
enum class OutputFormat { geotiff, mbtiles, png, jpeg, gpkg, tiles };
constexpr auto json_enum(json::tag<OutputFormat>) {
    return json::enumeration<OutputFormat>("OutputFormat", {{OutputFormat::geotiff, "geotiff"},
                                                            {OutputFormat::mbtiles, "mbtiles"},
                                                            {OutputFormat::png, "png"},
                                                            {OutputFormat::jpeg, "jpeg"},
                                                            {OutputFormat::gpkg, "gpkg"},
                                                            {OutputFormat::tiles, "tiles"}});
}
// mbtiles, gpkg and tiles keep complete source tiles in EPSG:3857.
constexpr bool is_tile_container(OutputFormat f) {
    return f == OutputFormat::mbtiles || f == OutputFormat::gpkg || f == OutputFormat::tiles;
}

enum class PixelValueMode { rendered, native };
constexpr auto json_enum(json::tag<PixelValueMode>) {
    return json::enumeration<PixelValueMode>("PixelValueMode",
                                             {{PixelValueMode::rendered, "rendered"}, {PixelValueMode::native, "native"}});
}

enum class RasterResampling { nearest, bilinear, cubic };
constexpr auto json_enum(json::tag<RasterResampling>) {
    return json::enumeration<RasterResampling>("RasterResampling", {{RasterResampling::nearest, "nearest"},
                                                                    {RasterResampling::bilinear, "bilinear"},
                                                                    {RasterResampling::cubic, "cubic"}});
}

enum class TiffCompression { none, lzw, deflate };
constexpr auto json_enum(json::tag<TiffCompression>) {
    return json::enumeration<TiffCompression>(
        "TiffCompression",
        {{TiffCompression::none, "none"}, {TiffCompression::lzw, "lzw"}, {TiffCompression::deflate, "deflate"}});
}

struct ResourceLimits {
    std::uint64_t maxTiles = 0;
    std::uint64_t maxDecodedRgbaBytes = 0;
    friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};
constexpr auto json_record(json::tag<ResourceLimits>) {
    using namespace json::decl;
    return record<ResourceLimits>("ResourceLimits", rejecting, field("maxTiles", &ResourceLimits::maxTiles),
                                  field("maxDecodedRgbaBytes", &ResourceLimits::maxDecodedRgbaBytes));
}

inline constexpr std::uint8_t kDefaultJpegQuality = 90;

// Every member has a default, so an empty object is the default record.
struct ExportOptions {
    std::optional<PixelValueMode> pixelValueMode;
    std::optional<std::string> targetCrs;
    RasterResampling resampling = RasterResampling::nearest;
    bool cacheOnly = false;
    bool reuseVerifiedCache = false;
    TiffCompression compression = TiffCompression::none;
    bool buildPyramid = false;
    bool generateSidecars = false;
    std::uint8_t jpegQuality = kDefaultJpegQuality;
    std::vector<OverlaySourceRef> overlaySources;
    std::optional<ElevationEncoding> elevationEncoding;
    friend bool operator==(const ExportOptions&, const ExportOptions&) = default;
};
constexpr auto json_record(json::tag<ExportOptions>) {
    using namespace json::decl;
    using E = ExportOptions;
    return record<E>(
        "ExportOptions", rejecting, field("pixelValueMode", &E::pixelValueMode).defaulted().skip_if_none(),
        field("targetCrs", &E::targetCrs).defaulted().skip_if_none(),
        field("resampling", &E::resampling).defaulted().skip_if([](const RasterResampling& r) {
            return r == RasterResampling::nearest;
        }),
        field("cacheOnly", &E::cacheOnly).defaulted().skip_if_false(),
        field("reuseVerifiedCache", &E::reuseVerifiedCache).defaulted().skip_if_false(),
        field("compression", &E::compression).defaulted(), field("buildPyramid", &E::buildPyramid).defaulted(),
        field("generateSidecars", &E::generateSidecars).defaulted(), field("jpegQuality", &E::jpegQuality).defaulted(),
        field("overlaySources", &E::overlaySources).defaulted().skip_if_empty(),
        field("elevationEncoding", &E::elevationEncoding).defaulted().skip_if_none());
}

struct TaskSpec {
    SchemaVersion schemaVersion = SchemaVersion::v0_1;
    TaskKind kind = TaskKind::imagery;
    std::string sourceId;
    std::array<double, 4> bounds{};  // west, south, east, north
    std::optional<BoundaryGeometry> boundary;
    std::vector<std::uint8_t> zoomLevels;
    std::vector<OutputFormat> outputFormats;
    std::optional<ExportOptions> exportOptions;
    std::string outputDirectory;
    ResourceLimits limits;
    friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};
constexpr auto json_record(json::tag<TaskSpec>) {
    using namespace json::decl;
    return record<TaskSpec>("TaskSpec", rejecting, field("schemaVersion", &TaskSpec::schemaVersion),
                            field("kind", &TaskSpec::kind), field("sourceId", &TaskSpec::sourceId),
                            field("bounds", &TaskSpec::bounds), field("boundary", &TaskSpec::boundary).defaulted().skip_if_none(),
                            field("zoomLevels", &TaskSpec::zoomLevels), field("outputFormats", &TaskSpec::outputFormats),
                            field("exportOptions", &TaskSpec::exportOptions).defaulted().skip_if_none(),
                            field("outputDirectory", &TaskSpec::outputDirectory), field("limits", &TaskSpec::limits));
}

// A deep copy of a request (records are plain values; the copy shares nothing).
inline TaskSpec task_spec_clone(const TaskSpec& spec) { return spec; }

// True when the overlay references break the rule: a reference to the base source, a
// repeated source, or a revision that is not 64 hexadecimal digits.
bool overlay_refs_invalid(std::string_view base_source_id, const std::vector<OverlaySourceRef>& refs);

// Rounds each bound to eight decimals (halves away from zero, -0 to 0), or INVALID_SPEC
// "Bounds must be finite numbers" leaving the bounds unchanged.
Result<void> normalize_plan_bounds(std::array<double, 4>& bounds);

}  // namespace tellan::task_engine
