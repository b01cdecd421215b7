// One approved vector plan from the first fetch to a published bundle.
#pragma once

#include <functional>

#include "tellan/records/download_task.hpp"
#include "tellan/vector/download.hpp"
#include "tellan/vector/manifest.hpp"
#include "tellan/vector/plan.hpp"

namespace tellan::vector {

using VectorProgress = records::DataProgress;
// Receives every report; the task's sink throttles the per-tile ones.
using ProgressSink = std::function<void(const VectorProgress&)>;

inline constexpr std::string_view kTempPrefix = ".tellan-vector-";

// Builds the bundle in a temporary folder beside the destination and publishes it with
// one rename that never replaces anything; a failed or cancelled run leaves no bundle.
VResult<OutputManifest> run_vector_download(const VectorPlan& approved, const VectorRunOptions& options,
                                            const ProgressSink& progress);

// The tile cache folder of a plan and credential set: cache_root/planHash/first 16 digits
// of the SHA-256 of [headers,queryParameters].
VResult<std::filesystem::path> vector_cache_folder(const VectorRunOptions& options, std::string_view plan_hash);

// Removes ".tellan-vector-*" folders in `parent` that no running download holds.
void sweep_stale_temp_folders(const std::filesystem::path& parent);

}  // namespace tellan::vector
