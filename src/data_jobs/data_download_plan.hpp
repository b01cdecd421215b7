// Planning a data download: a request of one conversation becomes a `pending` task, or the
// task that already stands for the same request is handed back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "data_jobs/data_kinds.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::data_jobs {

struct DataPlanServices {
    const DataKinds& kinds;
    // Confirms an output coordinate system other than the fast ones (EPSG:4326 for vector
    // and online outputs, EPSG:3857 for rasters) through the GIS runtime.
    std::function<Result<void>(std::string_view crs, bool raster)> confirm_crs;
    Clock clock = UtcTime::now;
};

// The kind's check of the request and its planned unit total, or DATA_KIND_UNAVAILABLE.
Result<ValidatedDataRequest> validate_data_request(const DataKinds& kinds, const records::DataRequest& request);

// SHA-256 of the sorted compact JSON of the six planned facts.
Result<std::string> data_plan_hash(std::string_view owner_id, std::string_view conversation_id,
                                   std::string_view title, const records::DataRequest& request,
                                   std::string_view output_dir, std::string_view workspace);

// The newest reusable task of the conversation with this very request, if any.
Result<std::optional<records::DataDownloadTask>> find_reusable_data_task(sqlite::Database& db, const DataKinds& kinds,
                                                                         const DataRequester& requester,
                                                                         const records::DataRequest& request);

Result<records::DataDownloadTask> data_download_plan(const DataRequester& requester, const DataPlanServices& services,
                                                     std::string_view title, std::string_view idempotency_key,
                                                     records::DataRequest request);

}  // namespace tellan::data_jobs
