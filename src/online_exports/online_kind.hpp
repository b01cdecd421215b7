// The online kind of the data downloads: a layer of an online service (by public address or
// saved connection) or a saved boundary, read whole and exported into a verified bundle.
#pragma once

#include <functional>

#include "data_jobs/data_kinds.hpp"
#include "online_exports/snapshot_export.hpp"
#include "online_inputs/layer_read.hpp"
#include "online_inputs/saved_connections.hpp"

namespace tellan::app {
struct SetupSteps;
}

namespace tellan::online_exports {

inline constexpr std::string_view kUnsupportedSnapshot =
    "在线下载当前支持 GeoJSON、ArcGIS 要素和 WFS GML；其他文件请从数据输入导入";

struct OnlineKindServices {
    ExportServices exporter;
    // The account's saved connections and their credential store.
    std::function<Result<online_inputs::ConnectionStore>()> connections;
    ProxyFor proxy_for;
    // Options of every read's client (tests point it at their fixtures).
    online_inputs::OnlineClientOptions client;
};

// The snapshot of a saved boundary: one MultiPolygon feature named after it.
std::expected<online_inputs::OnlineLayerData, std::string> boundary_snapshot(const records::StoredBoundary& boundary);

// The online branch of a data-download run: the manifest, or the message for the user.
std::expected<json::Value, std::string> run_online_task(const data_jobs::DataRun& run, const OnlineKindServices& services);

data_jobs::DataKindEngine online_kind_engine(OnlineKindServices services);

// Registers the online kind with the process's data downloads.
void add_online_exports_setup(app::SetupSteps& steps);

}  // namespace tellan::online_exports
