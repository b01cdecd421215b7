// The vector kind of the data downloads: MVT tiles or Overpass features into verified bundles.
#pragma once

#include <functional>

#include "data_jobs/data_kinds.hpp"
#include "tellan/vector/download.hpp"

namespace tellan::app {
struct SetupSteps;
}

namespace tellan::data_jobs {

struct VectorKindServices {
    // Moves features.gpkg into the target CRS; none leaves such plans to fail at run time.
    std::shared_ptr<vector::VectorReprojector> reprojector;
    // Fills the run options before a run (tests point the client at their fixtures).
    std::function<void(vector::VectorRunOptions&)> adjust;
};

DataKindEngine vector_kind_engine(VectorKindServices services);

// A finished vector task's bundle, verified and compared with its plan: the manifest, or
// VECTOR_DATA_ERROR.
Result<json::Value> vector_output_verify(const records::DataDownloadTask& task);

// Registers the vector kind with the process's data downloads.
void add_vector_kind_setup(app::SetupSteps& steps);

}  // namespace tellan::data_jobs
