// The export CRS: checking a target at planning time and converting finished outputs (a
// raster of an imagery job, a GeoPackage of an online vector export) into it, through the
// GIS Python runtime and the embedded export script.
#pragma once

#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime_components/gis_python.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/output_manifest.hpp"

namespace tellan::export_crs {

// The script's standard output accepted by the check and the raster conversion.
inline constexpr std::size_t kAnswerCap = 65'536;
inline constexpr std::string_view kStoppedMessage = "坐标转换已停止；可沿用下载缓存重新生成成果";

// The normalised "EPSG:<code>" of a target; the native CRS (EPSG:3857 for a raster target,
// EPSG:4326 for a vector one) is accepted without starting the runtime.
Result<std::string> export_crs_validate(std::string_view target, bool raster,
                                        const runtime_components::GisRuntime& runtime = {});

// Converts the raster at `path` in place into `options.targetCrs`. `bounds` (west, south,
// east, north in degrees) places a PNG or JPEG without georeference; `options` is the job's
// export options as JSON. Stops with CANCELLED or PAUSED when the flags are set.
Result<records::ProjectedRaster> export_crs_transform_raster(const std::filesystem::path& path,
                                                             const std::array<double, 4>& bounds,
                                                             const json::Value& options, const std::atomic<bool>* pause,
                                                             const std::atomic<bool>& cancel,
                                                             const runtime_components::GisRuntime& runtime = {});

// Converts layer "features" of the GeoPackage at `path` in place into `target`.
std::expected<void, std::string> export_crs_transform_vector(const std::filesystem::path& path, std::string_view target,
                                                             const std::atomic<bool>& cancel,
                                                             const runtime_components::GisRuntime& runtime = {});

}  // namespace tellan::export_crs
