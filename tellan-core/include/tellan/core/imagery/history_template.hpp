// The address template of a historical-imagery source: one saved snapshot, addressed as
// "tellan-earth-history://<snapshot id>/{z}/{x}/{y}", and the globe service behind it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tellan::earth_history {

inline constexpr std::string_view kHistoryScheme = "tellan-earth-history:";

struct HistorySelection {
    std::string snapshot_id;  // 64 lower-case hexadecimal digits
};

// The snapshot of a canonical template, or the "EARTH_PLAN: ..." text of the refusal.
std::expected<HistorySelection, std::string> parse_history_template(std::string_view text);

// The canonical template of a snapshot.
std::string history_template(std::string_view snapshot_id);

// Whether the text is 64 lower-case hexadecimal digits.
bool is_history_id(std::string_view text);

// The base address of the globe service every historical-imagery request goes to, an
// address ending in "/": the build setting TELLAN_EARTH_HISTORY_ORIGIN unless the process
// set another.
std::string history_endpoint();
// Points this process at another globe service (a loopback fixture in the tests); a "/" is
// added when the address has none at its end.
void set_history_endpoint(std::string base);

}  // namespace tellan::earth_history
