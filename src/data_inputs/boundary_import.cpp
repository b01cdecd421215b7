/*
 * Turns GeoJSON text into a boundary record with a display name, bounds and polygon count. Cheap
 * checks on name and size come before the text is parsed, and each refusal carries the code
 * INVALID_BOUNDARY. Parsing yields the polygons, validation yields their extent, and the record is
 * filled only after both succeed.
 */
#include "data_inputs/boundary_import.hpp"

#include <algorithm>
#include <cctype>

#include "tellan/base/text.hpp"
#include "tellan/core/boundary.hpp"

namespace tellan::data_inputs {
namespace {

constexpr std::string_view kNotGeoJson = "请选择本机 GeoJSON 文件";
constexpr std::size_t kNameChars = 120;

CommandError invalid_boundary(std::string message) { return {"INVALID_BOUNDARY", std::move(message)}; }

std::string_view last_component(std::string_view path) {
    // Splits at both slash kinds, so a Windows path gives its last part on any platform.
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool has_geojson_extension(std::string_view name) {
    // Only the last dot counts: "area.v2.GeoJSON" gives "geojson" and is accepted.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == "json" || ext == "geojson";
}

}  // namespace

std::string boundary_display_name(std::string_view file_name) {
    // Repaired before the cut, so the 120 are counted in valid characters and none is split.
    std::string valid = text::replace_invalid_utf8(file_name);
    return std::string(text::first_chars(valid, kNameChars));
}

Result<records::BoundaryImport> boundary_import_from_geojson(std::string_view file_name, std::string_view text) {
    auto base = last_component(file_name);
    if (text.size() > core::kMaxGeoJsonBytes || !has_geojson_extension(base))
        return std::unexpected(invalid_boundary(std::string(kNotGeoJson)));
    auto polygons = core::boundary_from_geojson(text);
    if (!polygons) return std::unexpected(invalid_boundary(polygons.error()));
    // The polygons are already normalised; validating them again only measures them.
    auto extent = core::validate_boundary(*polygons);
    if (!extent) return std::unexpected(invalid_boundary(extent.error()));

    std::string name = boundary_display_name(base);
    if (name.empty()) name = "boundary.geojson";
    records::BoundaryImport out;
    out.name = std::move(name);
    out.bounds = {extent->west, extent->south, extent->east, extent->north};
    // Has to be read before the next statement moves the polygons away.
    out.polygonCount = polygons->size();
    out.geometry.polygons = std::move(*polygons);
    return out;
}

}  // namespace tellan::data_inputs
