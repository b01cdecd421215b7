// The address template of a historical-imagery source: one saved snapshot, addressed as
// "tellan-earth-history://<snapshot id>/{z}/{x}/{y}".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tellan::earth_history {

inline constexpr std::string_view kHistoryScheme = "tellan-earth-history:";
// The public globe service every historical-imagery request goes to.
inline constexpr std::string_view kHistoryEndpoint = "https://kh.google.com";

struct HistorySelection {
    std::string snapshot_id;  // 64 lower-case hexadecimal digits
};

// The snapshot of a canonical template, or the "EARTH_PLAN: ..." text of the refusal.
std::expected<HistorySelection, std::string> parse_history_template(std::string_view text);

}  // namespace tellan::earth_history
