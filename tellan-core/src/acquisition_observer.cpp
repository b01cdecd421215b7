// Reports of an imagery job into its observer, through the cell bound to the job's thread.
#include "tellan/core/acquisition_observer.hpp"

#include <algorithm>
#include <limits>

#include "tellan/base/utc_time.hpp"

namespace tellan::core {

namespace {

// Turns the events of an imagery job into fields of one AcquisitionDiagnostic, held in a shared
// cell. acquisition_observer_new lists the sources and makes the cell; the record functions look
// it up through current_diagnostic and return without effect when the thread has none. A
// thread-local source index, set for a scope by SourceIndexBinding, tells them which source a
// response or attempt belongs to. Values are prepared first and then written inside a cell update.
constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;

thread_local std::optional<std::uint64_t> t_source_index;

// Passes byte counts below 2^53 through and turns larger ones into nullopt, since from there on a
// double no longer holds each integer exactly.
std::optional<std::uint64_t> exact(std::uint64_t bytes) {
    if (bytes >= kExactLimit) return std::nullopt;
    return bytes;
}

StorageDiagnostic estimate_entry(std::vector<std::string> roles, const std::filesystem::path& directory,
                                 std::uint64_t bytes) {
    StorageDiagnostic entry;
    entry.roles = std::move(roles);
    entry.volume = diagnostic_volume_label(directory.string());
    entry.budget_kind = "estimate";
    // Comparing against the limit less the reserve keeps the addition from wrapping and the sum
    // below 2^53. A larger estimate leaves required_bytes unset.
    if (bytes < kExactLimit - kVolumeReserveBytes) entry.required_bytes = bytes + kVolumeReserveBytes;
    return entry;
}

}  // namespace

// The base, when given, comes before the overlays, whose order is kept, because the record
// functions later use the source index as a position in this list.
SharedDiagnostic acquisition_observer_new(const std::optional<HttpSource>& base,
                                          const std::vector<HttpSource>& overlays) {
    AcquisitionDiagnostic diagnostic = new_acquisition_diagnostic();
    std::vector<const HttpSource*> endpoints;
    if (base) endpoints.push_back(&*base);
    for (const auto& overlay : overlays) endpoints.push_back(&overlay);
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (i < kMaxListedSources) {
            const HttpSource& endpoint = *endpoints[i];
            // Sources past the listing limit are only counted, and the count stops at the uint32
            // maximum instead of wrapping to zero.
            diagnostic.sources.push_back(source_diagnostic_build(i == 0 ? "base" : "overlay", endpoint.urlTemplate,
                                                                 endpoint.authentication.has_value()));
        } else if (diagnostic.additional_sources < std::numeric_limits<std::uint32_t>::max()) {
            ++diagnostic.additional_sources;
        }
    }
    return std::make_shared<DiagnosticCell>(std::move(diagnostic));
}

// Keeps the index that was bound before, so bindings can nest. They must end in reverse order and
// on the thread that made them, as the destructor restores that thread's value.
SourceIndexBinding::SourceIndexBinding(std::uint64_t index) : previous_(t_source_index) { t_source_index = index; }

SourceIndexBinding::~SourceIndexBinding() { t_source_index = previous_; }

std::optional<std::uint64_t> current_source_index() { return t_source_index; }

void observer_record_estimate(const std::filesystem::path& output_directory,
                              const std::optional<std::filesystem::path>& cache_directory,
                              std::uint64_t output_bytes, std::uint64_t cache_bytes) {
    auto cell = current_diagnostic();
    if (!cell) return;
    std::vector<StorageDiagnostic> entries;
    entries.push_back(estimate_entry({"output", "temporary"}, output_directory, output_bytes));
    if (cache_directory) entries.push_back(estimate_entry({"cache"}, *cache_directory, cache_bytes));
    std::string now = format_rfc3339(UtcTime::now(), UtcOffset::z, UtcFraction::micros);
    cell->update([&](AcquisitionDiagnostic& d) {
        d.phase = "storage_preflight";
        d.storage_checked_at = std::move(now);
        // Replaces the whole list, so a later preflight report supersedes the estimate rather than
        // adding to it.
        d.storage = std::move(entries);
    });
}

void observer_record_preflight(const std::vector<DiskVolumeCheck>& volumes) {
    auto cell = current_diagnostic();
    if (!cell) return;
    std::vector<StorageDiagnostic> entries;
    for (const auto& volume : volumes) {
        StorageDiagnostic entry;
        for (const auto& location : volume.locations) {
            // Several locations can share one volume, so a role is added only once.
            auto add = [&](const char* role) {
                if (std::find(entry.roles.begin(), entry.roles.end(), role) == entry.roles.end()) {
                    entry.roles.emplace_back(role);
                }
            };
            // Any role other than cache stands for both output and temporary space: locations
            // "cache" and "output" give the roles cache, output, temporary.
            if (location.role == "cache") {
                add("cache");
            } else {
                add("output");
                add("temporary");
            }
        }
        entry.volume = volume.locations.empty() ? "unknown" : diagnostic_volume_label(volume.locations.front().path);
        entry.budget_kind = "preflight";
        entry.required_bytes = exact(volume.requiredBytes);
        entry.available_bytes = exact(volume.availableBytes);
        // The verdict is given only when both figures are present, so it never appears without the
        // numbers behind it.
        if (entry.required_bytes && entry.available_bytes) entry.met_budget = volume.sufficient;
        entries.push_back(std::move(entry));
    }
    std::string now = format_rfc3339(UtcTime::now(), UtcOffset::z, UtcFraction::micros);
    cell->update([&](AcquisitionDiagnostic& d) {
        d.phase = "storage_preflight";
        d.storage_checked_at = std::move(now);
        d.storage = std::move(entries);
    });
}

void observer_record_response(const http::Url& request, std::uint16_t status) {
    auto cell = current_diagnostic();
    if (!cell) return;
    // A thread with no binding reports as source 0, the base.
    const std::uint64_t index = t_source_index.value_or(0);
    std::string label = diagnostic_host_label(request.host);
    cell->update([&](AcquisitionDiagnostic& d) {
        d.phase = index == 0 ? "base_download" : "overlay_download";
        // The phase is already set here, so a response from a source beyond the listed ones still
        // moves the phase but changes no entry.
        if (index >= d.sources.size()) return;
        SourceDiagnostic& source = d.sources[index];
        source.host = std::move(label);
        source.http_status = status;
        source.observed_responses = std::min(source.observed_responses + 1, kMaxExactCount);
        // Later successes do not clear this: a 404 followed by a 200 leaves http_status at 200 and
        // last_rejection_status at 404.
        if (status >= 400) source.last_rejection_status = status;
    });
}

// Overwrites the caller's source and host with the bound index and the request's host label before
// storing the attempt.
void observer_record_attempt(const http::Url& request, AttemptDiagnostic attempt) {
    auto cell = current_diagnostic();
    if (!cell) return;
    attempt.source = t_source_index.value_or(0);
    attempt.host = diagnostic_host_label(request.host);
    cell->update([&](AcquisitionDiagnostic& d) {
        // A try that got no answer is still the source's download under way.
        d.phase = attempt.source == 0 ? "base_download" : "overlay_download";
        // Drops a late report from the same source: with attempt 3 stored, attempt 2 is ignored.
        // An equal number, or another source, replaces the stored one.
        if (d.last_attempt && d.last_attempt->source == attempt.source && d.last_attempt->attempt > attempt.attempt)
            return;
        d.last_attempt = std::move(attempt);
    });
}

void observer_count_tile_tried() {
    auto cell = current_diagnostic();
    if (!cell) return;
    // An unset count is read as 0, so the first call stores 1; the count then stops at
    // kMaxExactCount.
    cell->update([](AcquisitionDiagnostic& d) { d.tiles_tried = std::min(d.tiles_tried.value_or(0) + 1, kMaxExactCount); });
}

}  // namespace tellan::core
