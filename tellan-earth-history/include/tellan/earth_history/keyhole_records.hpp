// What the historical-imagery client keeps of the globe service, as compact JSON with fixed
// key orders in its `keyhole-v1` folder: the database root, the snapshot that fixes a root
// and a cut-off date, and the frozen per-tile selections of dated imagery versions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellan::earth_history {

inline constexpr std::string_view kSnapshotVersion = "tellan-earth-history.v1";

struct Root {
    std::string id;  // SHA-256 of the root response as received, 64 lower-case hex digits
    std::uint32_t epoch = 0;
    std::vector<std::uint8_t> key;  // packet unscrambling key, in the order received
    std::map<std::uint32_t, std::string> providers;  // provider number -> credit text
    friend bool operator==(const Root&, const Root&) = default;
};

struct DateRecord {
    std::string date;  // "YYYY-MM-DD"
    std::uint32_t packed = 0;  // year * 512 + month * 32 + day
    std::uint32_t epoch = 0;
    std::uint32_t provider = 0;
    friend bool operator==(const DateRecord&, const DateRecord&) = default;
};

// A root fixed to the cut-off date the user asked for; `id` names the snapshot.
struct Snapshot {
    std::string id;
    Root root;
    std::string requestedDate;  // "YYYY-MM-DD"
    std::string version{kSnapshotVersion};
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// One quadtree cell of a tile's selection: its path, the request path of its imagery
// (relative to the service's base address) and the dated version chosen.
struct SelectionCell {
    std::string cellPath;
    std::string path;
    DateRecord record;
    friend bool operator==(const SelectionCell&, const SelectionCell&) = default;
};

// The cells chosen for one output tile (`grid` = zoom, column, row), frozen at its first
// fetch; `sha256` is selection_digest of the cells.
struct FrozenSelection {
    std::string snapshot_id;
    std::array<std::uint32_t, 3> grid{};
    std::vector<SelectionCell> cells;
    std::string sha256;
    friend bool operator==(const FrozenSelection&, const FrozenSelection&) = default;
};

// The record of a date as the service packs it, when `packed` holds a calendar date (a
// four-digit year) and `epoch` and `provider` are not 0.
std::optional<DateRecord> date_record(std::uint32_t packed, std::uint32_t epoch, std::uint32_t provider);
// The packed form of a "YYYY-MM-DD" text of a calendar date.
std::optional<std::uint32_t> pack_date(std::string_view date);

std::string write_root_text(const Root& root);
// Appends the record as one JSON object to `out`.
void write_date_record_text(const DateRecord& record, std::string& out);
std::string write_snapshot_text(const Snapshot& snapshot);
std::string write_frozen_selection_text(const FrozenSelection& selection);
// The SHA-256 of the cells' compact list text, as the selection file writes it.
std::string selection_digest(const std::vector<SelectionCell>& cells);

// The readers give the JSON reader's text, or a text of their own for a value out of form
// (an id that is not 64 hexadecimal digits, an epoch or provider 0, a date text that is not
// the one its packed form holds).
std::expected<Root, std::string> read_root_text(std::string_view text);
std::expected<Snapshot, std::string> read_snapshot_text(std::string_view text);
std::expected<FrozenSelection, std::string> read_frozen_selection_text(std::string_view text);

}  // namespace tellan::earth_history
