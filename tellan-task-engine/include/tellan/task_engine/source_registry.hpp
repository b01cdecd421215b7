// The imagery sources registered in the ledger table `sources`, and the check of a
// request's annotation overlays against them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/source_records.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

inline constexpr std::size_t kMaxSourceIdBytes = 160;
inline constexpr std::uint64_t kMaxSourceIntervalMs = 60000;
inline constexpr std::size_t kMaxOverlaySources = 4;

// The imagery acquisition's endpoint rules that registration applies.
struct SourceEndpointChecks {
    // Refuses an unusable endpoint with a coded error that registration passes on.
    std::function<Result<void>(const HttpSource&)> validate;
    // The digest of the endpoint's technical configuration, stored as `configRevision`.
    std::function<std::string(const HttpSource&)> fingerprint;
};

// Registers `endpoint` with the zoom range. A repeat with the same endpoint and zoom range
// returns the stored descriptor and writes nothing; different parameters are refused with
// SOURCE_EXISTS unless `replace_existing`.
Result<SourceDescriptor> ledger_source_register(Ledger& ledger, HttpSource endpoint, std::uint8_t min_zoom,
                                                std::uint8_t max_zoom, bool replace_existing, UtcTime configured_at,
                                                const SourceEndpointChecks& checks);

// The registered source of that id; none when no row has it.
Result<std::optional<RegisteredSource>> ledger_source_get(Ledger& ledger, std::string_view source_id);

// The descriptors of all sources in ascending byte order of their ids.
Result<std::vector<SourceDescriptor>> ledger_sources_list(Ledger& ledger);

// Checks the overlay references of `spec` against the registry and the base source; the
// endpoints of the overlay sources in reference order.
Result<std::vector<HttpSource>> ledger_check_overlay_sources(Ledger& ledger, const TaskSpec& spec,
                                                             const RegisteredSource& base);

}  // namespace tellan::task_engine
