// What a finished data download shows: its checked output, the preview registered with the
// web view's data scheme, and the folder handed to the file manager.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "data_asset_protocol/data_assets.hpp"
#include "data_jobs/data_kinds.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::data_jobs {

// A `partial` or `completed` task's manifest as its kind's output check gives it now.
Result<json::Value> data_task_require_finished(const DataKinds& kinds, const records::DataDownloadTask& task);

struct DataPreview {
    std::string kind;
    std::string resourcePath;
    std::string token;
    std::optional<std::array<double, 4>> bounds;
    std::optional<std::uint64_t> featureCount;
    bool truncated = false;
};
constexpr auto json_record(json::tag<DataPreview>) {
    using namespace json::decl;
    return record<DataPreview>("DataPreview", skipping, field("kind", &DataPreview::kind),
                               field("resourcePath", &DataPreview::resourcePath), field("token", &DataPreview::token),
                               field("bounds", &DataPreview::bounds), field("featureCount", &DataPreview::featureCount),
                               field("truncated", &DataPreview::truncated));
}

// Registers what the map view shows of a finished task under a fresh token.
Result<DataPreview> data_task_preview(const DataRequester& requester, const DataKinds& kinds,
                                      data_asset_protocol::DataAssets& assets, std::string_view task_id);

// The folder to show of a task: its output folder once finished; the staging folder of a
// kind that keeps one, for a run that failed, was cancelled or was interrupted.
Result<std::filesystem::path> data_task_folder(const DataRequester& requester, const DataKinds& kinds,
                                               std::string_view task_id);

}  // namespace tellan::data_jobs
