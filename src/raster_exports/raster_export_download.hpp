// The numeric raster download of one approved task: the provider's GeoTIFF of the locked
// catalogue item, kept with a receipt in the staging folder, processed, described by a
// verified manifest and moved into place as the task's output folder.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "raster_exports/raster_source_prepare.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/data_request.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::raster_exports {

inline constexpr std::size_t kImageCap = 128 * 1024 * 1024;

struct RasterDownload {
    std::filesystem::path output_dir;
    std::string plan_hash;
    records::RasterSpec spec;  // planned and prepared
    const std::atomic<bool>* cancel = nullptr;
    std::function<void(const records::DataProgress&)> progress;
};

// The manifest, or the error text the task records.
std::expected<json::Value, std::string> raster_export_download(const RasterDownload& run, const RasterServices& services,
                                                               const Clock& clock = UtcTime::now);

}  // namespace tellan::raster_exports
