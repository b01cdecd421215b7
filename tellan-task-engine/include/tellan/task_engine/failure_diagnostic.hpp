// The failure diagnostic of a job event is the imagery core's own record.
#pragma once

#include "tellan/core/failure_diagnostic.hpp"

namespace tellan::task_engine {

using core::DiskLocation;
using core::DiskPreflight;
using core::DiskVolumeCheck;
using core::FailureDiagnostic;
using core::NetworkCause;
using core::NetworkFailure;
using core::SourceAccessFailure;
using core::StorageFailure;

}  // namespace tellan::task_engine
