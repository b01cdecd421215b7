// Planning a numeric raster export: the checks and normalisation of a raster spec, and the
// staging folder of its download.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_components/gis_python.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/records/data_request.hpp"

namespace tellan::raster_exports {

inline constexpr std::string_view kStagingPrefix = ".tellan-raster-";

CommandError raster_plan_invalid_error(std::string_view message);

// A normalised copy of `spec`; a target CRS other than EPSG:3857 is confirmed by the GIS
// runtime. Bounds across the antimeridian (west greater than east) are refused: the export
// is one image in the service grid, which such bounds cannot describe.
Result<records::RasterSpec> raster_export_plan(const records::RasterSpec& spec,
                                               const runtime_components::GisRuntime& runtime = {});

// ".tellan-raster-<24 hex>" beside the output folder, under its canonical parent.
std::expected<std::filesystem::path, std::string> raster_staging_dir(const std::filesystem::path& output_dir,
                                                                     std::string_view plan_hash);

// Milliseconds since 1970 of 00:00:00 UTC of a "YYYY-MM-DD" date; none when it is no date.
std::optional<std::int64_t> raster_date_millis(std::string_view date);

}  // namespace tellan::raster_exports
