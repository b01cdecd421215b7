// Output CRS parsing and the export checks of an approved imagery job.
#include "tellan/core/crs.hpp"

#include <cmath>
#include <set>
#include <system_error>

#include "tellan/base/text.hpp"

namespace tellan::core {

namespace {

// Turns a user's coordinate system text into a canonical EPSG code and decides whether an approved
// imagery job may still be exported. The request check recomputes what the plan stored, such as
// tile grids, overlay fingerprints and the boundary extent, and refuses the job when the results
// differ. It changes nothing in the request, and the first failed check decides the error code
// returned. The tile and byte limits are compared only after every grid has been matched and
// summed.
constexpr const char* kInvalidCrs = "请提供有效的 EPSG 编号；投影带号或中央经线不明确时先询问用户";
// Must name the same place as the page's text of OUTPUT_CRS_REQUIRED.
constexpr std::string_view kOutputCrsAsk =
    "。请用 ask_user 询问用户选择成果坐标系；用户也可在“对话”顶部的“本对话的成果坐标系”中保存（每个对话各自保存）";
// 2^40 bytes, or 1 TiB: the highest decoded size limit a request may set.
constexpr std::uint64_t kMaxDecodedBytesLimit = std::uint64_t{1} << 40;

// The tolerance is relative, but never below 2^-49: a recomputed 8 allows a difference of 2^-46,
// and 0.25 still allows 2^-49. NaN and infinity are refused outright.
bool close_enough(double stored, double recomputed) {
    return std::isfinite(stored) &&
           std::fabs(stored - recomputed) <= std::max(std::fabs(recomputed), 1.0) * std::ldexp(1.0, -49);
}

// Whole-number fields must match exactly; only the four bounds, being floating point, get a
// tolerance.
bool grid_matches(const PlanTileGrid& stored, const PlanTileGrid& fresh) {
    if (stored.zoom != fresh.zoom || stored.xMin != fresh.xMin || stored.yMin != fresh.yMin ||
        stored.xMax != fresh.xMax || stored.yMax != fresh.yMax || stored.columns != fresh.columns ||
        stored.rows != fresh.rows || stored.tileCount != fresh.tileCount || stored.pixelWidth != fresh.pixelWidth ||
        stored.pixelHeight != fresh.pixelHeight) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (!close_enough(stored.actualBounds[i], fresh.actualBounds[i])) return false;
    }
    return true;
}

bool has_parent_reference(const std::filesystem::path& path) {
    for (const auto& part : path) {
        if (part == "..") return true;
    }
    return false;
}

}  // namespace

// Trims, upper-cases and rebuilds the number, so " epsg:04326 " becomes "EPSG:4326".
Result<std::string> parse_output_crs(std::string_view text) {
    std::string s(text::trim(text));
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (s.size() <= 5 || !s.starts_with("EPSG:")) return fail("INVALID_OUTPUT_CRS", kInvalidCrs);
    std::string_view digits = std::string_view(s).substr(5);
    // One plus sign is accepted and dropped; a second one fails the digit test below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return fail("INVALID_OUTPUT_CRS", kInvalidCrs);
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("INVALID_OUTPUT_CRS", kInvalidCrs);
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit so that a long input cannot overflow: value is at most 65535
        // before the next step, which can reach only 655359. It also lets resolve_output_crs
        // narrow the result to 16 bits.
        if (value > 65535) return fail("INVALID_OUTPUT_CRS", kInvalidCrs);
    }
    if (value == 0 || value > kMaxOutputEpsgCode) return fail("INVALID_OUTPUT_CRS", kInvalidCrs);
    return "EPSG:" + std::to_string(value);
}

Result<std::uint16_t> resolve_output_crs(std::string_view text) {
    auto canonical = parse_output_crs(text);
    if (!canonical) return std::unexpected(canonical.error());
    // stoul cannot throw here, since the canonical text has one to five digits after "EPSG:".
    return static_cast<std::uint16_t>(std::stoul(canonical->substr(5)));
}

std::unexpected<CommandError> output_crs_required(std::string_view what) {
    return fail("OUTPUT_CRS_REQUIRED", std::string(what) + std::string(kOutputCrsAsk));
}

Result<void> check_export_request(const ImageryJobRequest& request, const HttpSource& primary,
                                  const SourceChecks& checks) {
    if (auto ok = checks.bulk_download_check(primary); !ok) return ok;

    if (request.targetCrs) {
        auto canonical = parse_output_crs(*request.targetCrs);
        if (!canonical) return std::unexpected(canonical.error());
        // The request must already hold the canonical form: "epsg:4326" parses, yet is refused
        // here because it differs from "EPSG:4326".
        if (*canonical != *request.targetCrs) return fail("INVALID_OUTPUT_CRS", "坐标系需要标准 EPSG 编号");
        if (*canonical != "EPSG:3857") {
            // Stays true when no tile formats are listed, so a GeoTIFF-only job may use another
            // coordinate system.
            bool tiles_only_images = true;
            for (TileFormat f : request.tileFormats) {
                if (f != TileFormat::png && f != TileFormat::jpeg) tiles_only_images = false;
            }
            if (request.wantsMbtiles || !tiles_only_images) {
                return fail("OUTPUT_CRS_FORMAT_CONFLICT",
                            "MBTiles、瓦片 GeoPackage 和原始瓦片固定使用 EPSG:3857；请另选 GeoTIFF、PNG 或 JPEG");
            }
        }
    }

    if (primary.elevationEncoding && !request.wantsElevationEncoding) {
        return fail("INVALID_DEM_OUTPUT", "An elevation source must produce its declared height encoding");
    }

    // Both lists must have equal length before the loop below indexes them with the same i.
    if (request.overlaySources.size() != request.overlays.size() || request.overlaySources.size() > 4) {
        return fail("INVALID_OVERLAY", "Overlay sources must be resolved before execution");
    }
    for (std::size_t i = 0; i < request.overlays.size(); ++i) {
        const HttpSource& source = request.overlaySources[i];
        if (auto ok = checks.bulk_download_check(source); !ok) return ok;
        const OverlaySourceRef& ref = request.overlays[i];
        // The fingerprint shows whether the source still has the configuration recorded in the
        // plan. Equal tile sizes keep overlay pixels on the primary's grid.
        if (source.id != ref.sourceId || checks.fingerprint(source) != ref.configRevision ||
            source.tileSize != primary.tileSize) {
            return fail("PLAN_STALE", "Overlay configuration or pixel grid changed");
        }
    }

    if (request.wantsElevationEncoding &&
        (!request.wantsGeotiff || request.wantsMbtiles || !request.tileFormats.empty() || !request.overlays.empty())) {
        return fail("INVALID_DEM_OUTPUT", "Elevation export requires GeoTIFF only and no annotation overlays");
    }

    bool no_output = !request.wantsGeotiff && !request.wantsMbtiles && request.tileFormats.empty();
    // These tests apply whatever the outputs are: a JPEG quality of 0 fails even a job that writes
    // no JPEG.
    if (text::trim(request.sourceName).empty() || !request.outputDirectory.is_absolute() ||
        has_parent_reference(request.outputDirectory) || no_output || request.tileGrids.empty() ||
        request.maxTiles == 0 || request.maxDecodedRgbaBytes == 0 || request.maxDecodedRgbaBytes > kMaxDecodedBytesLimit ||
        request.timeLimit.count() == 0 || request.jpegQuality < 1 || request.jpegQuality > 100) {
        return fail("INVALID_SPEC", "Invalid output, limits, or grid selection");
    }

    if (request.boundary) {
        // Validation works on a copy, which is then compared with the request's polygons; any
        // difference means they were not stored in normalized form.
        Polygons copy = request.boundary->polygons;
        auto extent = validate_boundary(copy);
        if (!extent) return fail("INVALID_BOUNDARY", extent.error());
        bool image_output = request.wantsGeotiff;
        for (TileFormat f : request.tileFormats) {
            if (f == TileFormat::png || f == TileFormat::jpeg) image_output = true;
        }
        const auto& b = request.bounds;
        // The extent is compared exactly, without the tolerance used for grids, in the order west,
        // south, east, north.
        bool same_extent = extent->west == b[0] && extent->south == b[1] && extent->east == b[2] && extent->north == b[3];
        if (!same_extent || !boundary_polygons_equal(copy, request.boundary->polygons) || !image_output) {
            return fail("INVALID_BOUNDARY",
                        "Boundary must be normalized, match the plan extent, and include GeoTIFF, PNG or JPEG output");
        }
    }

    // Four bytes per pixel: a tile size of 256 gives 262144 bytes. The first factor is widened so
    // the product is computed in 64 bits.
    const std::uint64_t tile_bytes = std::uint64_t{primary.tileSize} * primary.tileSize * 4;
    std::set<std::uint8_t> zooms;
    std::uint64_t total_tiles = 0;
    std::uint64_t total_bytes = 0;
    for (const PlanTileGrid& grid : request.tileGrids) {
        if (!zooms.insert(grid.zoom).second) return fail("INVALID_SPEC", "Duplicate zoom grids are not allowed");
        // The grid is recomputed from the bounds, so the tile counts summed below are ones that
        // this calculation confirms.
        auto fresh = tile_range_for_bounds(request.bounds, grid.zoom, primary.tileSize);
        if (!fresh) return fail("INVALID_SPEC", fresh.error());
        if (!grid_matches(grid, *fresh)) {
            return fail("PLAN_STALE", "Tile grid does not match the approved bounds and source");
        }
        // A wrapped sum could look small and slip under the limits, so overflow is an error of its
        // own.
        if (__builtin_add_overflow(total_tiles, grid.tileCount, &total_tiles)) {
            return fail("RESOURCE_LIMIT", "Tile count overflow");
        }
        std::uint64_t grid_bytes = 0;
        if (__builtin_mul_overflow(grid.tileCount, tile_bytes, &grid_bytes) ||
            __builtin_add_overflow(total_bytes, grid_bytes, &total_bytes)) {
            return fail("RESOURCE_LIMIT", "Decoded byte count overflow");
        }
    }
    // A total equal to its limit passes. For example, 100 tiles of size 256 need 26214400 bytes.
    if (total_bytes > request.maxDecodedRgbaBytes || total_tiles > request.maxTiles) {
        return fail("RESOURCE_LIMIT", "Approved tile or decoded byte limit exceeded");
    }

    // The error_code form reports trouble through ec instead of throwing. Anything found at the
    // path is a conflict, be it a folder or a file.
    std::error_code ec;
    auto status = std::filesystem::status(request.outputDirectory, ec);
    if (!ec && std::filesystem::exists(status)) return fail("OUTPUT_CONFLICT", "Output directory already exists");
    return {};
}

}  // namespace tellan::core
