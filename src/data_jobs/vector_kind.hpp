// The vector kind of the data downloads: MVT tiles or Overpass features into verified bundles.
#pragma once

#include <functional>

#include "data_jobs/data_kinds.hpp"
#include "tellan/vector/download.hpp"

namespace tellan::app {
struct SetupSteps;
}

namespace tellan::data_jobs {

// A saved MVT connection's part in vector tasks; the program's data connections provide it.
struct VectorConnections {
    // Planning: the request with the connection's address, name and revision bound in.
    std::function<Result<records::DataRequest>(const DataRequester&, records::DataRequest)> bind;
    // A run: the connection's request headers and query parameters with their secrets, at
    // the task's revision.
    std::function<Result<void>(const DataRun&, const std::string& id, const std::string& revision,
                               vector::NetworkOptions&)>
        network;
};

struct VectorKindServices {
    // Moves features.gpkg into the target CRS; none leaves such plans to fail at run time.
    std::shared_ptr<vector::VectorReprojector> reprojector;
    // Fills the run options before a run (tests point the client at their fixtures).
    std::function<void(vector::VectorRunOptions&)> adjust;
    // The saved connections, looked up when a task names one; none refuses such tasks.
    std::function<const VectorConnections*()> connections;
};

DataKindEngine vector_kind_engine(VectorKindServices services);

// A finished vector task's bundle, verified and compared with its plan: the manifest, or
// VECTOR_DATA_ERROR.
Result<json::Value> vector_output_verify(const records::DataDownloadTask& task);

// Registers the vector kind with the process's data downloads.
void add_vector_kind_setup(app::SetupSteps& steps);

}  // namespace tellan::data_jobs
