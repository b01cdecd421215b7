// The job checkpoint.
#include "tellan/core/imagery/job_control.hpp"

namespace tellan::core {

// Gives the first reason a job must stop before publishing, testing cancel, then pause, then
// elapsed time; null flags count as unset, and reaching the limit exactly is already a timeout.
CoreResult<void> job_checkpoint(const JobControl& control, SteadyTime now) {
    if (control.cancel && control.cancel->load(std::memory_order_relaxed))
        return core_fail("CANCELLED", "Download cancelled before publication");
    if (control.pause && control.pause->load(std::memory_order_relaxed))
        return core_fail("PAUSED", "Download paused before publication");
    if (now - control.start >= control.limit) return core_fail("TIMEOUT", "Job deadline exceeded before publication");
    return {};
}

}  // namespace tellan::core
