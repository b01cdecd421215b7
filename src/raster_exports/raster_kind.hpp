// The `raster` kind of the data downloads: preparation against the live image service,
// planning, the download run and the output check, registered with the download jobs.
#pragma once

#include "data_jobs/data_kinds.hpp"
#include "raster_exports/raster_source_prepare.hpp"

namespace tellan::app {
struct SetupSteps;
}

namespace tellan::raster_exports {

data_jobs::DataKindEngine raster_kind_engine(RasterServices services);

// Registers the engine in both processes; the guarded fetch takes its proxy from the network settings.
void add_setup_steps(app::SetupSteps& steps);

}  // namespace tellan::raster_exports
