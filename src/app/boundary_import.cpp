// boundary_import_from_geojson.
#include "app/boundary_import.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "tellan/core/boundary.hpp"

namespace tellan::app {
namespace {

constexpr std::string_view kNotGeoJson = "请选择本机 GeoJSON 文件";

CommandError invalid_boundary(std::string message) { return {"INVALID_BOUNDARY", std::move(message)}; }

// Takes the text after the last dot of the whole name, so "a.b.GeoJSON" gives "geojson" and
// passes, while a name without a dot is refused.
bool has_geojson_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(name.substr(dot + 1));
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == "json" || ext == "geojson";
}

}  // namespace

Result<records::BoundaryImport> boundary_import_from_geojson(std::string_view file_name, std::string_view text) {
    // The size is checked before parsing, so an oversized text never reaches the parser; both
    // refusals share one message.
    if (text.size() > core::kMaxGeoJsonBytes || !has_geojson_extension(file_name))
        return std::unexpected(invalid_boundary(std::string(kNotGeoJson)));
    auto polygons = core::boundary_from_geojson(text);
    if (!polygons) return std::unexpected(invalid_boundary(polygons.error()));
    // The polygons are already normalised; validating them again only measures them.
    auto extent = core::validate_boundary(*polygons);
    if (!extent) return std::unexpected(invalid_boundary(extent.error()));

    auto slash = file_name.find_last_of('/');
    std::string name(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
    if (name.empty()) name = "boundary.geojson";
    records::BoundaryImport out;
    out.name = std::move(name);
    // The order is west, south, east, north.
    out.bounds = {extent->west, extent->south, extent->east, extent->north};
    // The count must be read before the next line moves the polygons out of the result.
    out.polygonCount = polygons->size();
    out.geometry.polygons = std::move(*polygons);
    return out;
}

}  // namespace tellan::app
