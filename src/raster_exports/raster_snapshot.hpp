// The exact source of a numeric raster export, derived from the image service's metadata and
// one catalogue item, and the digest that fingerprints the service.
#pragma once

#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/data_request.hpp"

namespace tellan::raster_exports {

inline constexpr std::uint64_t kMaxExportSamples = 16'000'000;

// The catalogue's object id and time fields, as the preparation resolved them.
struct CatalogueFields {
    std::string objectId;
    std::string startTime;
    std::string endTime;
};

// SHA-256 (64 lower-case hex digits) of the value's compact text with sorted keys.
std::string raster_json_digest(const json::Value& value);

// A number in fixed-point notation with `decimals` digits after the point.
std::string fixed_decimal(double value, int decimals);

// The service's grid code: latestWkid, else wkid; 102100 and 102113 become 3857; 0 when neither is usable.
std::uint64_t service_grid_code(const json::Value& metadata);

// The first `rasterFunctionInfos` entry named exactly `name`, or null.
json::Value raster_function_entry(const json::Value& metadata, std::string_view name);

// The revision object of a service: its digest is the snapshot's `sourceRevision`.
json::Value raster_revision_object(std::string_view source_url, const json::Value& metadata, std::string_view function,
                                   std::uint64_t grid_code, double pixel_x, double pixel_y);

Result<void> raster_function_check(const json::Value& metadata, std::string_view function);

Result<records::RasterSnapshot> raster_snapshot_build(const records::RasterSpec& planned, const json::Value& metadata,
                                                      const json::Value& item, const CatalogueFields& fields);

}  // namespace tellan::raster_exports
