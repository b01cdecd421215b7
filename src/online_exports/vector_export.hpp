// The export of an already retrieved local vector snapshot through GDAL in this process: no
// service credentials, no network. It reads the stored snapshot, writes features.geojson
// and/or features.gpkg and preview.geojson into the request's folder, reads each requested
// file back to verify it, and answers one result object, as the export script did.
#pragma once

#include <atomic>
#include <chrono>

#include "tellan/base/json/value.hpp"

namespace tellan::online_exports {

enum class VectorExportEnd {
    answered,     // `result` holds the answer: {error} or the success members
    unavailable,  // GDAL cannot be loaded
    cancelled,
    timed_out,
};

struct VectorExportOutcome {
    VectorExportEnd end = VectorExportEnd::answered;
    json::Value result;
};

struct VectorExportControl {
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The export of `request` (inputPath, directory, sourceCrs, targetCrs, storageLayer,
// maxFeatures, expectedFeatures, bounds, boundary, outputs, dissolve). A check that fails
// answers {error: its message}; any other failure {error: the general message, type: what
// failed}. The cancel flag and the deadline are looked at between features.
VectorExportOutcome export_vector_snapshot(const json::Value& request, const VectorExportControl& control);

}  // namespace tellan::online_exports
