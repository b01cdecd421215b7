// The local processing of a downloaded provider GeoTIFF through the GIS runtime's embedded
// script: raster.tif and preview.png in the staging folder and the manifest body.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime_components/gis_python.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/data_request.hpp"

namespace tellan::raster_exports {

inline constexpr std::chrono::seconds kProcessingLimit{180};
inline constexpr std::size_t kProcessingAnswerCap = 1024 * 1024;
inline constexpr std::string_view kCancelled = "任务已取消";

struct ProcessingRequest {
    std::filesystem::path staging;          // canonical
    std::filesystem::path expected_parent;  // canonical parent of the output folder
    const records::RasterSpec* spec = nullptr;  // planned and prepared
};

// The script's answer object, or the download's error text.
std::expected<json::Value, std::string> raster_process_input(const ProcessingRequest& request,
                                                             const std::atomic<bool>& cancel,
                                                             const runtime_components::GisRuntime& runtime,
                                                             std::chrono::milliseconds limit = kProcessingLimit);

}  // namespace tellan::raster_exports
