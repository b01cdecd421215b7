// Overlay reference rule and bounds normalisation of imagery requests.
#include "tellan/task_engine/task_spec.hpp"

#include <cmath>
#include <unordered_set>

#include "tellan/core/boundary.hpp"


namespace tellan::task_engine {
namespace {

// Checks the form of overlay references and normalises request bounds, using only the values
// passed in. A revision must be 64 hex digits of either case; whether it is current is not decided
// here.
bool is_hex_revision(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

// True means invalid: a reference repeats, names the base source or has a malformed revision.
bool overlay_refs_invalid(std::string_view base_source_id, const std::vector<OverlaySourceRef>& refs) {
    std::unordered_set<std::string_view> seen;
    for (const auto& ref : refs) {
        if (ref.sourceId == base_source_id || !seen.insert(ref.sourceId).second) return true;
        if (!is_hex_revision(ref.configRevision)) return true;
    }
    return false;
}

Result<void> normalize_plan_bounds(std::array<double, 4>& bounds) {
    // All four values are checked before rounding starts, so a failure leaves the array unchanged.
    for (double b : bounds)
        if (!std::isfinite(b)) return fail("INVALID_SPEC", "Bounds must be finite numbers");
    for (double& b : bounds) b = core::round_coordinate(b);
    return {};
}

}  // namespace tellan::task_engine
