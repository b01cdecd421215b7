// Reading the snapshot out of a historical-imagery template, and the service's base address.
#include "tellan/core/imagery/history_template.hpp"

#include <algorithm>
#include <mutex>

#ifndef TELLAN_EARTH_HISTORY_ORIGIN
// Builds and parses the template text that names a historical-imagery snapshot, and holds the base
// address of its service. history_template() and parse_history_template() share the same prefix
// and tail, so what one writes for a valid identifier the other accepts. The address starts from
// this macro, which a build may define itself, and can be replaced at run time under a mutex.
#define TELLAN_EARTH_HISTORY_ORIGIN "https://khmdb.google.com"
#endif

namespace tellan::earth_history {
namespace {

constexpr std::string_view kTemplatePrefix = "tellan-earth-history://";
constexpr std::string_view kTemplateTail = "/{z}/{x}/{y}";

std::string with_slash(std::string base) {
    if (!base.ends_with('/')) base += '/';
    return base;
}

std::mutex endpoint_mutex;
// Call with endpoint_mutex held, since the reference points at the shared string;
// history_endpoint() returns a copy made under the lock.
std::string& endpoint() {
    static std::string base = with_slash(TELLAN_EARTH_HISTORY_ORIGIN);
    return base;
}

}  // namespace

bool is_history_id(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<HistorySelection, std::string> parse_history_template(std::string_view text) {
    if (!text.starts_with(kTemplatePrefix)) return std::unexpected(std::string("EARTH_PLAN: invalid history source"));
    auto rest = text.substr(kTemplatePrefix.size());
    // Without a slash the whole rest is taken as the identifier, and the empty tail then fails the
    // comparison below.
    auto id = rest.substr(0, rest.find('/'));
    if (!is_history_id(id)) return std::unexpected(std::string("EARTH_PLAN: invalid snapshot identifier"));
    if (rest.substr(id.size()) != kTemplateTail)
        return std::unexpected(std::string("EARTH_PLAN: history source must use its canonical snapshot template"));
    return HistorySelection{std::string(id)};
}

std::string history_template(std::string_view snapshot_id) {
    return std::string(kTemplatePrefix) + std::string(snapshot_id) + std::string(kTemplateTail);
}

std::string history_endpoint() {
    std::lock_guard lock(endpoint_mutex);
    return endpoint();
}

void set_history_endpoint(std::string base) {
    std::lock_guard lock(endpoint_mutex);
    endpoint() = with_slash(std::move(base));
}

}  // namespace tellan::earth_history
