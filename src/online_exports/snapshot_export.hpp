// The second half of an online vector download: the retrieved snapshot, stored in a staging
// folder, turned by the vector export into a verified bundle with its manifest, then moved
// into place as the output folder (never over an existing one).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tellan/base/json/value.hpp"
#include "tellan/records/data_request.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::online_exports {

inline constexpr std::string_view kTaskCancelled = "任务已取消";
// The one failure of a bundle whose layer the service could not show complete.
inline constexpr std::string_view kCompletenessUnknown = "服务未说明数据是否完整（无分页或总数），成果可能缺少要素";
inline constexpr std::chrono::seconds kExportTimeLimit{180};

// The proxy for an address (none: direct), or the settings' error text.
using ProxyFor = std::function<std::expected<std::optional<std::string>, std::string>(std::string_view url)>;

struct ExportServices {
    // From the start of the export to its answer.
    std::chrono::milliseconds time_limit = kExportTimeLimit;
};

struct SnapshotExport {
    std::filesystem::path staging;
    std::string extension;  // gml, geojson or json
    std::string bytes;
    json::Value info;  // featureCount, remoteLayer, protocol, sourceLayer, sourceName, complete
    const records::OnlineSpec* spec = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    std::string plan_hash;
    std::filesystem::path output_dir;
    std::filesystem::path root;  // the canonical parent of output_dir
    std::function<void(const records::DataProgress&)> progress;
};

// The vector export's request for this snapshot (members in key order).
json::Value export_request(const SnapshotExport& in);

// The written manifest, or the message for the user. The snapshot's bytes are let go once
// they are stored.
std::expected<json::Value, std::string> export_local_vector_snapshot(SnapshotExport in,
                                                                     const ExportServices& services);

// Moves the staging folder to the output folder once both still sit in `root`; the output
// folder is never replaced.
std::expected<void, std::string> commit_staging(const std::filesystem::path& staging,
                                                const std::filesystem::path& output_dir,
                                                const std::filesystem::path& root);

}  // namespace tellan::online_exports
