// Reading the snapshot out of a historical-imagery template.
#include "tellan/earth_history/history_template.hpp"

#include <algorithm>

namespace tellan::earth_history {

// Takes the text apart from the front, so the error names the first part that is wrong: prefix,
// identifier, then the rest.
std::expected<HistorySelection, std::string> parse_history_template(std::string_view text) {
    constexpr std::string_view prefix = "tellan-earth-history://";
    if (!text.starts_with(prefix)) return std::unexpected(std::string("EARTH_PLAN: invalid history source"));
    auto rest = text.substr(prefix.size());
    // With no slash, find returns npos and the whole rest is tested as the identifier.
    auto id = rest.substr(0, rest.find('/'));
    const bool hex64 = id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    if (!hex64) return std::unexpected(std::string("EARTH_PLAN: invalid snapshot identifier"));
    // Comparing against the rebuilt text refuses reordered placeholders, a trailing slash or a
    // query.
    if (rest != std::string(id) + "/{z}/{x}/{y}")
        return std::unexpected(std::string("EARTH_PLAN: history source must use its canonical snapshot template"));
    return HistorySelection{std::string(id)};
}

}  // namespace tellan::earth_history
