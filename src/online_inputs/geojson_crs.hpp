// The coordinate reference a GeoJSON answer declares, in its legacy `crs` member and in the
// `Content-Crs` header, brought into one named form and checked to agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::online_inputs {

// "OGC:CRS84", "EPSG:<digits>", or the trimmed name.
std::string normalize_crs_name(std::string_view name);

// For a FeatureCollection: rewrites `crs` into the named form and refuses a document whose
// declaration differs from the header's.
Result<void> geojson_declared_crs(json::Value& document, const std::optional<std::string>& expected);

}  // namespace tellan::online_inputs
