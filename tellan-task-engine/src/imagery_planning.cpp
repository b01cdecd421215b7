// Imagery planning: the checks, normalisation, tile grids, budgets and hashes of a plan.
#include "tellan/task_engine/imagery_planning.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tellan/base/text.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/core/crs.hpp"
#include "tellan/core/tile_grid.hpp"

namespace tellan::task_engine {
namespace {

// Turns a task spec and a source descriptor into a plan, or into the error of the first rule that
// the request breaks. Checks and normalisation come first, then the tile grids, the decoded size
// and the disk budget, each under its limit or overflow guard. The hash is taken last because it
// covers the normalised spec. The time is passed in and stays out of the hash, so a stored spec
// can be planned again later and compared by hash.
constexpr std::uint64_t kTileCacheEntryBytes = 32'768;
constexpr std::uint64_t kDiskReserveBytes = 16'777'216;
// Reprojection is budgeted as if it were eight further output formats.
constexpr std::uint64_t kReprojectionWeight = 8;
constexpr std::string_view kPlanningWebMercator = "EPSG:3857";

// An absolute POSIX path without a ".." component, at most 4096 bytes.
bool output_directory_acceptable(std::string_view dir) {
    if (dir.empty() || dir.size() > kMaxOutputDirectoryBytes || dir.front() != '/') return false;
    std::size_t at = 0;
    // The bound includes the length itself, so an empty part after a trailing slash is visited too
    // and the loop then ends. Whole parts are compared: "/a/.." is refused, "/a/..b" passes.
    while (at <= dir.size()) {
        std::size_t next = dir.find('/', at);
        if (next == std::string_view::npos) next = dir.size();
        if (dir.substr(at, next - at) == "..") return false;
        at = next + 1;
    }
    return true;
}

template <class T>
void sort_unique(std::vector<T>& v) {
    // std::unique removes only neighbouring repeats, so the sort has to come first.
    std::ranges::sort(v);
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Checks the options and rewrites the target coordinate system in place. The formats must already
// be sorted and free of repeats, because the elevation rule compares the list with exactly one
// GeoTIFF entry.
Result<void> check_export_options(ExportOptions& options, const TaskSpec& spec, const SourceDescriptor& source) {
    if (options.jpegQuality < 1 || options.jpegQuality > 100)
        return fail("INVALID_SPEC", "JPEG quality must be between 1 and 100");
    if (options.pixelValueMode == PixelValueMode::native && !options.elevationEncoding)
        return fail("RASTER_ANALYSIS_UNSUPPORTED",
                    "This imagery pipeline exports rendered RGB/RGBA pixels and cannot preserve original scientific "
                    "bands or radiance values. Use a raw scientific raster acquisition workflow, or explicitly choose "
                    "visualization output; a GeoTIFF filename does not make rendered imagery analytical data.");
    if (options.targetCrs) {
        auto crs = core::parse_output_crs(*options.targetCrs);
        if (!crs) return std::unexpected(crs.error());
        // The parsed form replaces the given text, so the comparison here, the later reprojection
        // test and the plan hash all see one spelling.
        options.targetCrs = std::move(*crs);
        if (*options.targetCrs != kPlanningWebMercator && std::ranges::any_of(spec.outputFormats, is_tile_container))
            return fail("OUTPUT_CRS_FORMAT_CONFLICT",
                        "瓦片容器固定为 EPSG:3857；请使用 GeoTIFF、PNG 或 JPEG，或重新确认坐标系");
    }
    if (options.elevationEncoding &&
        (spec.outputFormats != std::vector{OutputFormat::geotiff} || !options.overlaySources.empty()))
        return fail("INVALID_DEM_OUTPUT", "Elevation requires GeoTIFF only, without annotation overlays");
    if (options.overlaySources.size() > 4 || overlay_refs_invalid(source.id, options.overlaySources))
        return fail("INVALID_OVERLAY", "Invalid or repeated annotation source references");
    return {};
}

}  // namespace

// Hashes a JSON array of spec, fingerprint and policy version. The spec is already JSON and goes
// in raw, while the strings are escaped, so the parts cannot run into each other. A change to this
// layout alters the hash of every plan, and jobs approved under the old one are then refused as
// stale.
std::string plan_hash_of(const TaskSpec& normalised_spec, std::string_view source_fingerprint,
                         std::string_view policy_version) {
    std::string input = "[";
    input += json::to_text(normalised_spec);
    input += ',';
    json::append_string(input, source_fingerprint);
    input += ',';
    json::append_string(input, policy_version);
    input += ']';
    return sha256_hex(input);
}

// For 100 tiles of 256 pixels, weight 1 and no pyramid, four copies of 26,214,400 decoded bytes
// make 104,857,600. Cache entries add 3,276,800 and the fixed reserve 16,777,216, for a total of
// 124,911,616 bytes.
Result<std::uint64_t> tile_disk_budget(std::uint64_t tiles, std::uint16_t tile_size, std::uint64_t output_weight,
                                       bool pyramid) {
    auto overflow = [] { return fail("RESOURCE_LIMIT", "Disk budget overflow"); };
    const std::uint64_t copies = std::max<std::uint64_t>(output_weight, 2);
    std::uint64_t extra = copies + 2 + (pyramid ? 1 : 0);
    // A weight close to the 64-bit maximum would wrap in the sum above and come out smaller than
    // copies.
    if (extra < copies) return overflow();
    std::uint64_t pixels = 0;
    // Below 2^49 tiles the later product with the 32,768-byte cache entry fits in 64 bits; below
    // 2^62 pixels so does the multiplication by four.
    if (tiles >= (std::uint64_t{1} << 49) ||
        __builtin_mul_overflow(tiles, std::uint64_t{tile_size} * tile_size, &pixels) ||
        pixels >= (std::uint64_t{1} << 62))
        return overflow();
    const std::uint64_t decoded = pixels * 4;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(extra, decoded, &bytes) ||
        __builtin_add_overflow(bytes, tiles * kTileCacheEntryBytes, &bytes) ||
        bytes >= std::numeric_limits<std::uint64_t>::max() - kDiskReserveBytes + 1)
        return overflow();
    return bytes + kDiskReserveBytes;
}

// Works on its own copy of the spec, which ends up normalised inside the plan. Planning that
// result again has to give the same spec, since the job run compares the two hashes.
Result<Plan> plan_task_spec(TaskSpec spec, const SourceDescriptor& source, UtcTime now) {
    // Elevation sources always export their height encoding.
    if (source.elevationEncoding == ElevationEncoding::terrarium) {
        // Set before the option checks, so an elevation source is held to the GeoTIFF-only rule
        // even if the request named no encoding.
        if (!spec.exportOptions) spec.exportOptions = ExportOptions{};
        spec.exportOptions->elevationEncoding = ElevationEncoding::terrarium;
    }
    if (source.id.empty() || source.id != spec.sourceId || !source.bulkDownloadAllowed)
        return fail("SOURCE_UNAUTHORIZED", "Select a registered source that permits bulk downloads");
    if (text::trim(source.displayName).empty() || text::trim(source.configRevision).empty() ||
        (source.tileSize != 256 && source.tileSize != 512) || source.minZoom > source.maxZoom ||
        source.maxZoom > core::kMaxTileZoom)
        return fail("INVALID_SOURCE", "Source metadata is incomplete or unsupported");
    if (!output_directory_acceptable(spec.outputDirectory))
        return fail("INVALID_SPEC", "Output directory must be an absolute path without parent traversal");
    if (spec.zoomLevels.empty() || spec.outputFormats.empty())
        return fail("INVALID_SPEC", "Choose at least one zoom level and output format");
    if (spec.limits.maxTiles < 1 || spec.limits.maxTiles > kMaxPlanTiles || spec.limits.maxDecodedRgbaBytes < 1 ||
        spec.limits.maxDecodedRgbaBytes > kMaxPlanDecodedBytes)
        return fail("INVALID_SPEC", "Resource limits exceed supported bounds");
    if (spec.boundary) {
        auto extent = core::validate_boundary(spec.boundary->polygons);
        if (!extent) return fail("INVALID_BOUNDARY", extent.error());
        // The polygons decide the extent; bounds sent along with a boundary are overwritten.
        spec.bounds = {extent->west, extent->south, extent->east, extent->north};
    }
    if (auto r = normalize_plan_bounds(spec.bounds); !r) return std::unexpected(r.error());
    // The option checks rely on the sorted formats, and the zoom test below on the sorted levels.
    // Sorting also gives requests that differ only in order or repeats the same hash.
    sort_unique(spec.zoomLevels);
    sort_unique(spec.outputFormats);
    if (spec.exportOptions) {
        if (auto r = check_export_options(*spec.exportOptions, spec, source); !r) return std::unexpected(r.error());
    }
    // One raster format is enough for a boundary, so PNG together with MBTiles is accepted.
    const bool raster_output = std::ranges::any_of(spec.outputFormats, [](OutputFormat f) { return !is_tile_container(f); });
    if (spec.boundary && !raster_output)
        return fail("INVALID_BOUNDARY",
                    "Polygon clipping requires GeoTIFF, PNG or JPEG output; tile containers preserve complete source tiles");
    // After sorting, the first level is the lowest and the last the highest, so two comparisons
    // cover them all.
    if (spec.zoomLevels.front() < source.minZoom || spec.zoomLevels.back() > source.maxZoom)
        return fail("INVALID_SPEC", "Requested zoom is outside the source range");

    Plan plan;
    plan.tileGrids.reserve(spec.zoomLevels.size());
    std::uint64_t total = 0;
    for (std::uint8_t zoom : spec.zoomLevels) {
        auto grid = core::tile_range_for_bounds(spec.bounds, zoom, source.tileSize);
        if (!grid) return fail("INVALID_SPEC", grid.error());
        if (__builtin_add_overflow(total, grid->tileCount, &total)) return fail("RESOURCE_LIMIT", "Tile count overflow");
        // Tested after each level, so planning stops at the first one that takes the running total
        // over the limit.
        if (total > spec.limits.maxTiles)
            return fail("RESOURCE_LIMIT",
                        fmt::format("{} tiles exceed the selected limit of {}", total, spec.limits.maxTiles));
        plan.tileGrids.push_back(*grid);
    }
    std::uint64_t pixels = 0;
    if (__builtin_mul_overflow(total, std::uint64_t{source.tileSize} * source.tileSize, &pixels) ||
        pixels >= (std::uint64_t{1} << 62))
        return fail("RESOURCE_LIMIT", "Decoded image size overflow");
    const std::uint64_t decoded = pixels * 4;
    if (decoded > spec.limits.maxDecodedRgbaBytes)
        return fail("RESOURCE_LIMIT", fmt::format("{} decoded bytes exceed the selected limit", decoded));

    const auto& options = spec.exportOptions;
    const bool reprojects = options && options->targetCrs && *options->targetCrs != kPlanningWebMercator;
    // A pyramid is charged only when GeoTIFF is among the outputs; otherwise the option adds
    // nothing to the budget.
    const bool pyramid = options && options->buildPyramid &&
                         std::ranges::find(spec.outputFormats, OutputFormat::geotiff) != spec.outputFormats.end();
    // GeoTIFF and PNG with reprojection give a weight of 2 + 8 = 10.
    auto budget = tile_disk_budget(total, source.tileSize,
                                   spec.outputFormats.size() + (reprojects ? kReprojectionWeight : 0), pyramid);
    if (!budget) return std::unexpected(budget.error());

    plan.sourceFingerprint = typed_hash(source);
    // Must come before the spec is moved into the plan on the next line.
    plan.planHash = plan_hash_of(spec, plan.sourceFingerprint);
    plan.spec = std::move(spec);
    plan.sourceName = source.displayName;
    plan.attribution = source.attribution;
    plan.license = source.license;
    plan.policyVersion = kPlanPolicyVersion;
    plan.totalTiles = total;
    plan.decodedRgbaBytes = decoded;
    plan.requiredFreeDiskBytes = *budget;
    plan.createdAt = now;
    plan.expiresAt = now.plus_seconds(kPlanLifetimeSeconds);
    return plan;
}

}  // namespace tellan::task_engine
