// Reading an ArcGIS MapServer's tile cache as an XYZ grid, and WGS 84 envelopes written as
// ArcGIS geometry.
#pragma once

#include <optional>
#include <string_view>

#include "tellan/base/json/value.hpp"

namespace tellan::source_creator {

// {urlTemplate, scheme, tileSize, minZoom, maxZoom, minIntervalMs} when `service_url` is a
// MapServer whose tile cache is the standard Web Mercator grid of 256 or 512 pixel tiles.
std::optional<json::Value> arcgis_xyz_template(const json::Value& description, std::string_view service_url);

// {xmin, ymin, xmax, ymax, spatialReference {wkid 4326}}; a bound that is not finite is null.
json::Value arcgis_envelope(double west, double south, double east, double north);

// The longitude/latitude envelope of an ArcGIS polygon geometry's `rings`, or nothing for
// malformed, out-of-range or degenerate rings.
std::optional<json::Value> rings_envelope(const json::Value& geometry);

}  // namespace tellan::source_creator
