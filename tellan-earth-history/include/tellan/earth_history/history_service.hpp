// The historical-imagery service that imagery jobs and map previews use: tile fetches run
// on a few worker threads shared by the process, selections on the caller's thread.
#pragma once

#include "tellan/core/imagery/imagery_job.hpp"

namespace tellan::earth_history {

core::HistoryService history_service();

}  // namespace tellan::earth_history
