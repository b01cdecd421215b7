// The acquisition observer of one imagery job: its diagnostic, shared between the job
// runner and the job's download, kept up to date from wherever the download reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/core/acquisition_diagnostic.hpp"
#include "tellan/core/imagery_request.hpp"
#include "tellan/core/storage_preflight.hpp"

namespace tellan::core {

// A new observer listing the job's sources: the base endpoint (when there is one) first,
// then the overlays; sources beyond the eighth are only counted.
SharedDiagnostic acquisition_observer_new(const std::optional<HttpSource>& base,
                                          const std::vector<HttpSource>& overlays);

// Binds the index of the source being downloaded (0 the base, k + 1 overlay k) to the
// current thread for the life of the binding.
class SourceIndexBinding {
public:
    explicit SourceIndexBinding(std::uint64_t index);
    ~SourceIndexBinding();
    SourceIndexBinding(const SourceIndexBinding&) = delete;
    SourceIndexBinding& operator=(const SourceIndexBinding&) = delete;

private:
    std::optional<std::uint64_t> previous_;
};

// The source index bound to the current thread, if any.
std::optional<std::uint64_t> current_source_index();

// Runs one source's download with its index bound; its result unchanged.
template <class Download>
decltype(auto) with_source_index(std::uint64_t index, Download&& download) {
    SourceIndexBinding binding(index);
    return std::forward<Download>(download)();
}

inline void observer_set_phase(std::string_view phase) { acquisition_set_phase(phase); }

// Replaces the storage entries with the job's byte estimates, before the storage check.
void observer_record_estimate(const std::filesystem::path& output_directory,
                              const std::optional<std::filesystem::path>& cache_directory,
                              std::uint64_t output_bytes, std::uint64_t cache_bytes);

// Replaces the storage entries with the volumes of the storage check.
void observer_record_preflight(const std::vector<DiskVolumeCheck>& volumes);

// One tile response of the source being downloaded, to the address requested.
void observer_record_response(const http::Url& request, std::uint16_t status);

// One failed try of a tile request of the source being downloaded, to the address requested;
// `attempt.source` and the host's label are filled in here. A try of a lower
// number than the one on record for the same source is not kept, so that tiles retrying side
// by side do not flip the record back and forth.
void observer_record_attempt(const http::Url& request, AttemptDiagnostic attempt);

// One more tile asked of the sources (cached tiles are not counted).
void observer_count_tile_tried();

}  // namespace tellan::core
