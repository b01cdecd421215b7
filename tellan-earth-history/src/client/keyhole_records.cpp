// The keyhole-v1 records: written by hand in their fixed forms, read through the typed
// JSON records with the checks of their values.
#include "tellan/earth_history/keyhole_records.hpp"

#include <charconv>
#include <cstdio>

#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/core/imagery/history_template.hpp"

namespace tellan::earth_history {

// The stored forms as the reader takes them; the root's providers are keyed by their
// decimal numbers.
struct StoredRoot {
    std::string id;
    std::uint32_t epoch = 0;
    std::vector<std::uint8_t> key;
    std::map<std::string, std::string> providers;
};
// Holds the root in its stored form, so that read_snapshot_text can pass it through the same
// root_from checks as a root read by itself.
struct StoredSnapshot {
    std::string id;
    StoredRoot root;
    std::string requestedDate;
    std::string version;
};

// These names must match the ones write_root_text spells out by hand; a field renamed on one side
// only would no longer be read back.
constexpr auto json_record(json::tag<StoredRoot>) {
    using namespace json::decl;
    using R = StoredRoot;
    return record<R>("Root", skipping, field("id", &R::id), field("epoch", &R::epoch), field("key", &R::key),
                     field("providers", &R::providers));
}
constexpr auto json_record(json::tag<StoredSnapshot>) {
    using namespace json::decl;
    using S = StoredSnapshot;
    return record<S>("Snapshot", skipping, field("id", &S::id), field("root", &S::root),
                     field("requestedDate", &S::requestedDate), field("version", &S::version));
}
// Describes only names and types. Whether the date, the packed number and the rest agree is left
// to check_date_record.
constexpr auto json_record(json::tag<DateRecord>) {
    using namespace json::decl;
    using D = DateRecord;
    return record<D>("DateRecord", skipping, field("date", &D::date), field("packed", &D::packed),
                     field("epoch", &D::epoch), field("provider", &D::provider));
}
constexpr auto json_record(json::tag<SelectionCell>) {
    using namespace json::decl;
    using C = SelectionCell;
    return record<C>("SelectionCell", skipping, field("cellPath", &C::cellPath), field("path", &C::path),
                     field("record", &C::record));
}
constexpr auto json_record(json::tag<FrozenSelection>) {
    using namespace json::decl;
    using F = FrozenSelection;
    return record<F>("FrozenSelection", skipping, field("snapshot_id", &F::snapshot_id), field("grid", &F::grid),
                     field("cells", &F::cells), field("sha256", &F::sha256));
}

namespace {

// 2000 is a leap year by the 400 rule, while 1900 is not.
bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table directly, so it must already be between 1 and 12.
unsigned days_in(unsigned year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// The month is tested before days_in is called, which relies on that order. The lower bound on the
// year keeps the written date at four digits without padding.
bool calendar_date(unsigned year, unsigned month, unsigned day) {
    return year >= 1000 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= days_in(year, month);
}

std::string date_text(unsigned year, unsigned month, unsigned day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", year, month, day);
    return text;
}

// Turns the stored form into a Root and checks its values. The first fault found ends the reading,
// so a Root is returned only when every provider number has passed.
std::expected<Root, std::string> root_from(StoredRoot stored) {
    if (!is_history_id(stored.id)) return std::unexpected(std::string("root id is not a SHA-256"));
    if (stored.epoch == 0) return std::unexpected(std::string("root epoch is 0"));
    Root root{std::move(stored.id), stored.epoch, std::move(stored.key), {}};
    for (auto& [number, credit] : stored.providers) {
        std::uint32_t n = 0;
        const auto* end = number.data() + number.size();
        auto [at, ec] = std::from_chars(number.data(), end, n);
        // from_chars stops quietly at the first character that is not a digit, so the end must be
        // compared as well. Leading zeros are refused because "7" and "07" would otherwise name
        // the same provider; a plain "0" passes.
        if (ec != std::errc() || at != end || number.empty() || (number.size() > 1 && number[0] == '0'))
            return std::unexpected("provider number " + number + " is not a decimal number");
        root.providers.emplace(n, std::move(credit));
    }
    return root;
}

// Rebuilds the record from its packed number and compares the text, so a date that disagrees with
// its number is refused, as are a zero epoch or provider.
std::expected<void, std::string> check_date_record(const DateRecord& record) {
    auto expected = date_record(record.packed, record.epoch, record.provider);
    if (!expected || expected->date != record.date)
        return std::unexpected("date record " + record.date + " is out of form");
    return {};
}

// Used both for the digest and for the written selection, so the digest is taken over exactly the
// bytes that appear as the cells value. A change to spacing or field order here changes every
// digest.
void write_cells(const std::vector<SelectionCell>& cells, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"cellPath\":";
        json::append_string(out, cells[i].cellPath);
        out += ",\"path\":";
        json::append_string(out, cells[i].path);
        out += ",\"record\":";
        write_date_record_text(cells[i].record, out);
        out += '}';
    }
    out += ']';
}

}  // namespace

std::optional<DateRecord> date_record(std::uint32_t packed, std::uint32_t epoch, std::uint32_t provider) {
    // The day takes the low five bits, the month the next four and the year the rest. 1034417
    // splits into 2020, 5 and 17.
    const unsigned year = packed >> 9, month = (packed >> 5) & 15, day = packed & 31;
    // The bit fields can hold impossible values such as month 15 or day 0, so the calendar check
    // is needed before the text is made.
    if (epoch == 0 || provider == 0 || !calendar_date(year, month, day)) return std::nullopt;
    return DateRecord{date_text(year, month, day), packed, epoch, provider};
}

// The inverse of the split in date_record, accepting only the exact ten-character form. Signs,
// spaces and missing zeros are refused.
std::optional<std::uint32_t> pack_date(std::string_view date) {
    unsigned year = 0, month = 0, day = 0;
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
    auto number = [&](std::size_t at, std::size_t n, unsigned& out) {
        auto [end, ec] = std::from_chars(date.data() + at, date.data() + at + n, out);
        // The end is compared too, since from_chars would accept "20x5" as 20 and stop there.
        return ec == std::errc() && end == date.data() + at + n;
    };
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !calendar_date(year, month, day))
        return std::nullopt;
    // The same as shifting by nine and five bits, because a checked month is below 16 and a day
    // below 32. Later dates therefore give larger numbers: 2020-05-17 is 1034240 + 160 + 17 =
    // 1034417.
    return year * 512 + month * 32 + day;
}

// Writes the key as an array of byte values and uses no spaces, in the form that read_root_text
// takes back.
std::string write_root_text(const Root& root) {
    std::string out = "{\"id\":";
    json::append_string(out, root.id);
    out += ",\"epoch\":";
    json::append_u64(out, root.epoch);
    out += ",\"key\":[";
    for (std::size_t i = 0; i < root.key.size(); ++i) {
        if (i > 0) out += ',';
        json::append_u64(out, root.key[i]);
    }
    out += "],\"providers\":{";
    bool first = true;
    for (const auto& [number, credit] : root.providers) {
        if (!first) out += ',';
        first = false;
        // JSON object keys have to be strings. to_string gives no leading zeros, which is the
        // spelling root_from demands.
        json::append_string(out, std::to_string(number));
        out += ':';
        json::append_string(out, credit);
    }
    out += "}}";
    return out;
}

// Appends to the caller's text instead of returning its own, so write_cells can build the whole
// list in one string.
void write_date_record_text(const DateRecord& record, std::string& out) {
    out += "{\"date\":";
    json::append_string(out, record.date);
    out += ",\"packed\":";
    json::append_u64(out, record.packed);
    out += ",\"epoch\":";
    json::append_u64(out, record.epoch);
    out += ",\"provider\":";
    json::append_u64(out, record.provider);
    out += '}';
}

std::string write_snapshot_text(const Snapshot& snapshot) {
    std::string out = "{\"id\":";
    json::append_string(out, snapshot.id);
    out += ",\"root\":";
    // The root is embedded as the same text that write_root_text gives by itself, so the two
    // stored forms cannot drift apart.
    out += write_root_text(snapshot.root);
    out += ",\"requestedDate\":";
    json::append_string(out, snapshot.requestedDate);
    out += ",\"version\":";
    json::append_string(out, snapshot.version);
    out += '}';
    return out;
}

// Covers the cells alone, in their given order; the snapshot id and the grid do not enter it. An
// empty list is hashed as the text "[]".
std::string selection_digest(const std::vector<SelectionCell>& cells) {
    std::string text;
    write_cells(cells, text);
    return sha256_hex(text);
}

std::string write_frozen_selection_text(const FrozenSelection& selection) {
    std::string out = "{\"snapshot_id\":";
    json::append_string(out, selection.snapshot_id);
    out += ",\"grid\":[";
    for (std::size_t i = 0; i < selection.grid.size(); ++i) {
        if (i > 0) out += ',';
        json::append_u64(out, selection.grid[i]);
    }
    out += "],\"cells\":";
    write_cells(selection.cells, out);
    out += ",\"sha256\":";
    // The digest is written as the selection holds it and is not worked out again here, so it must
    // be set before this call.
    json::append_string(out, selection.sha256);
    out += '}';
    return out;
}

// Works in two steps: the JSON layer checks names and types, then root_from checks the values.
std::expected<Root, std::string> read_root_text(std::string_view text) {
    auto stored = json::from_text<StoredRoot>(text);
    if (!stored) return std::unexpected(stored.error());
    return root_from(std::move(*stored));
}

std::expected<Snapshot, std::string> read_snapshot_text(std::string_view text) {
    auto stored = json::from_text<StoredSnapshot>(text);
    if (!stored) return std::unexpected(stored.error());
    // The root is checked before the snapshot's own fields, so when both are wrong the root's
    // error is the one reported.
    auto root = root_from(std::move(stored->root));
    if (!root) return std::unexpected(root.error());
    if (!is_history_id(stored->id)) return std::unexpected(std::string("snapshot id is not a SHA-256"));
    // Only the current version is accepted; there is no conversion from another one.
    if (stored->version != kSnapshotVersion) return std::unexpected("snapshot version " + stored->version);
    // pack_date serves purely as a validity test here. Its number is dropped and the text is kept.
    if (!pack_date(stored->requestedDate)) return std::unexpected("requested date " + stored->requestedDate);
    return Snapshot{std::move(stored->id), std::move(*root), std::move(stored->requestedDate),
                    std::move(stored->version)};
}

std::expected<FrozenSelection, std::string> read_frozen_selection_text(std::string_view text) {
    auto selection = json::from_text<FrozenSelection>(text);
    if (!selection) return selection;
    // One record out of form rejects the whole selection, while a selection without cells passes
    // this loop.
    for (const auto& cell : selection->cells)
        if (auto ok = check_date_record(cell.record); !ok) return std::unexpected(ok.error());
    return selection;
}

}  // namespace tellan::earth_history
