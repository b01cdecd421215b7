// Saved ranges in the ledger table `boundaries`, with the accounts that saved them in
// `boundary_owners`.
#include "tellan/task_engine/boundary_store.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "conversation_id.hpp"
#include "record_rows.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/boundary.hpp"

namespace tellan::task_engine {
namespace {

// Saves named polygon ranges per conversation and account, reads them back, and merges several
// into a new one. A range is kept as one serialised body under an identifier hashed from its
// content, and each read joins the owner table, so an account finds only the ranges it has a row
// for. Saving validates and hashes first, then writes both rows and reads the result back inside
// one transaction. Combining loads its parts through the same account-bound read and hands the
// joined geometry to the save, so a merged range passes the same checks as a drawn one.
constexpr std::string_view kInvalidRange = "A conversation ID and a nonempty range name are required";
constexpr std::size_t kMaxJoinedNameChars = 200;
// Less than the limit above because a shortened name gets a suffix: with 12 names it adds 8
// characters, for 168 in all. Both limits count characters, not bytes.
constexpr std::size_t kShortenedNameChars = 160;

// The range identifier is derived from the conversation but not from the account, so one
// row may serve several accounts; a range is visible to an account only through its own row
// here. Kept beside the numbered ledger tables, like the plan visibility marks.
constexpr std::string_view kOwnerTable =
    "CREATE TABLE IF NOT EXISTS boundary_owners (owner_id TEXT NOT NULL, boundary_id TEXT NOT NULL "
    "REFERENCES boundaries(boundary_id), PRIMARY KEY (owner_id, boundary_id));";

// The identifier is a hash of the content, so a repeated save meets its existing row and leaves it
// alone; the first body, with its createdAt, stays.
constexpr std::string_view kInsertRange =
    "INSERT OR IGNORE INTO boundaries(boundary_id, conversation_id, body) VALUES (?1, ?2, ?3)";
constexpr std::string_view kInsertOwner = "INSERT OR IGNORE INTO boundary_owners(owner_id, boundary_id) VALUES (?1, ?2)";
// A range of another conversation, or one that only another account saved, gives no row, just like
// an identifier that does not exist.
constexpr std::string_view kGetRange =
    "SELECT b.body FROM boundaries b JOIN boundary_owners o ON o.boundary_id=b.boundary_id "
    "WHERE o.owner_id=?1 AND b.conversation_id=?2 AND b.boundary_id=?3";
// The order is that in which the account first saved the ranges; saving one again is ignored by
// the owner insert and keeps its place.
constexpr std::string_view kListRanges =
    "SELECT b.body FROM boundary_owners o JOIN boundaries b ON b.boundary_id=o.boundary_id "
    "WHERE o.owner_id=?1 AND b.conversation_id=?2 ORDER BY o.rowid";

Result<void> ensure_owner_table(Ledger& ledger) {
    if (auto r = ledger.db.exec(kOwnerTable); !r) return std::unexpected(storage_error_from_sqlite(r.error()));
    return {};
}

// The part of a source's name that a combined name is made of: without folders, without
// a .geojson or .json extension and without an "-AreaCity-" suffix of eight digits.
std::string base_name(std::string_view name) {
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // The extension has to go before the suffix test below, which looks at the very end of the
    // name. The match is case-sensitive and removes one extension at most.
    if (name.ends_with(".geojson")) name.remove_suffix(8);
    else if (name.ends_with(".json")) name.remove_suffix(5);
    constexpr std::string_view kAreaCity = "-AreaCity-";
    // For "maps/North-AreaCity-20240131.json" the steps above leave "North-AreaCity-20240131", the
    // tail is "20240131", and the result is "North". A tail of another length or with a non-digit
    // leaves the name whole.
    if (auto at = name.rfind(kAreaCity); at != std::string_view::npos) {
        std::string_view tail = name.substr(at + kAreaCity.size());
        if (tail.size() == 8 && std::ranges::all_of(tail, [](char c) { return c >= '0' && c <= '9'; }))
            name = name.substr(0, at);
    }
    return std::string(name);
}

}  // namespace

// Hashes the four parts as one serialised tuple, so equal input gives an equal identifier and the
// order of polygons and input identifiers counts. A change to the serialised form would give the
// same range a new identifier and store it a second time.
std::string boundary_range_id(std::string_view conversation_id, std::string_view trimmed_name,
                              const BoundaryGeometry& geometry, const std::vector<std::string>& input_ids) {
    auto canonical = json::to_text(std::tuple<std::string, std::string, BoundaryGeometry, std::vector<std::string>>(
        std::string(conversation_id), std::string(trimmed_name), geometry, input_ids));
    return "range-" + sha256_hex(canonical);
}

std::string combined_range_name(const std::vector<std::string>& names) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) joined += "\u3001";
        joined += base_name(names[i]);
    }
    if (text::char_count(joined) <= kMaxJoinedNameChars) return joined;
    // The number counts all names, including those lost in the cut.
    return fmt::format("{}等 {} 个范围", text::first_chars(joined, kShortenedNameChars), names.size());
}

Result<StoredBoundary> boundary_store_save(Ledger& ledger, std::string_view owner, std::string_view conversation_id,
                                           std::string_view name, BoundaryGeometry geometry,
                                           std::vector<std::string> input_ids) {
    // Only the trimmed name is stored and hashed, but length and control characters are tested on
    // the name as given, so surrounding blanks count towards the limit.
    std::string_view trimmed = text::trim(name);
    if (!valid_conversation_id(conversation_id) || trimmed.empty() ||
        text::char_count(name) > kMaxRangeNameChars || text::has_control_char(name))
        return fail("INVALID_BOUNDARY", std::string(kInvalidRange));
    auto extent = core::validate_boundary(geometry.polygons);
    if (!extent) return fail("INVALID_BOUNDARY", extent.error());

    StoredBoundary range;
    // The identifier and the polygon count must be taken before input_ids and geometry are moved
    // into the range below.
    range.summary.boundaryId = boundary_range_id(conversation_id, trimmed, geometry, input_ids);
    range.summary.name = std::string(trimmed);
    range.summary.bounds = {extent->west, extent->south, extent->east, extent->north};
    range.summary.polygonCount = geometry.polygons.size();
    range.summary.inputIds = std::move(input_ids);
    range.summary.createdAt = UtcTime::now();
    range.geometry = std::move(geometry);
    const std::string body = json::to_text(range);
    const std::string& id = range.summary.boundaryId;

    if (auto r = ensure_owner_table(ledger); !r) return std::unexpected(r.error());
    // The range row and the account's row are written together or not at all.
    auto tx = ledger_begin_immediate(ledger);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = rows::write(ledger, kInsertRange, id, conversation_id, body); !r) return std::unexpected(r.error());
    if (auto r = rows::write(ledger, kInsertOwner, owner, id); !r) return std::unexpected(r.error());
    // Returns what the table holds rather than the range built above: after a repeated save that
    // is the earlier body with its earlier createdAt.
    auto stored = boundary_store_get(ledger, owner, conversation_id, id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return fail("STORAGE_ERROR", "Saved range could not be read back");
    if (auto r = commit_or_rollback(*tx); !r) return std::unexpected(r.error());
    return std::move(**stored);
}

// An empty optional means that no such range is visible to this account in this conversation; an
// error means that the lookup itself failed.
Result<std::optional<StoredBoundary>> boundary_store_get(Ledger& ledger, std::string_view owner,
                                                         std::string_view conversation_id,
                                                         std::string_view boundary_id) {
    if (auto r = ensure_owner_table(ledger); !r) return std::unexpected(r.error());
    return rows::query_body<StoredBoundary>(ledger, kGetRange, owner, conversation_id, boundary_id);
}

Result<std::vector<BoundarySummary>> boundary_store_list(Ledger& ledger, std::string_view owner,
                                                         std::string_view conversation_id) {
    if (auto r = ensure_owner_table(ledger); !r) return std::unexpected(r.error());
    // Whole bodies are decoded, geometry included, and only their summaries are moved out.
    auto ranges = rows::query_bodies<StoredBoundary>(ledger, kListRanges, owner, conversation_id);
    if (!ranges) return std::unexpected(ranges.error());
    std::vector<BoundarySummary> out;
    out.reserve(ranges->size());
    for (auto& range : *ranges) out.push_back(std::move(range.summary));
    return out;
}

Result<StoredBoundary> boundary_store_combine(Ledger& ledger, std::string_view owner, std::string_view conversation_id,
                                              std::vector<std::string> boundary_ids,
                                              std::optional<std::string> name) {
    // Sorting makes the result independent of the order of selection, and removing repeats keeps a
    // polygon from being added twice: b, a, b becomes a, b. Names and polygons then follow
    // identifier order.
    std::ranges::sort(boundary_ids);
    boundary_ids.erase(std::unique(boundary_ids.begin(), boundary_ids.end()), boundary_ids.end());
    if (boundary_ids.empty()) return fail("INVALID_BOUNDARY_SELECTION", "Choose at least one saved range");

    std::vector<std::string> names;
    BoundaryGeometry combined;
    for (const auto& id : boundary_ids) {
        auto range = boundary_store_get(ledger, owner, conversation_id, id);
        if (!range) return std::unexpected(range.error());
        if (!*range)
            return fail("BOUNDARY_NOT_IN_CONVERSATION", "A selected range is missing or belongs to another conversation");
        names.push_back(std::move((*range)->summary.name));
        auto& polygons = (*range)->geometry.polygons;
        // Polygons are appended, not dissolved into each other; the save validates the joined set
        // as a whole.
        std::ranges::move(polygons, std::back_inserter(combined.polygons));
    }
    // Only an absent name gets the generated one. A blank name that was given is passed on and
    // refused by the save.
    std::string new_name = name ? std::move(*name) : combined_range_name(names);
    return boundary_store_save(ledger, owner, conversation_id, new_name, std::move(combined), std::move(boundary_ids));
}

}  // namespace tellan::task_engine
