// The source creator's dated-imagery tools: Wayback releases listed and paged, one release's
// capture metadata over an area, the change region between two releases as a boundary, and
// the history dates of the public globe service at a point.
#pragma once

#include "source_creator/wayback_catalog.hpp"

namespace tellan::source_creator {

// The paging members `limit` (30 by default, held to 1..100) and `offset` (0 by default).
struct Page {
    std::uint64_t offset = 0;
    std::uint64_t limit = 30;
};
Page page_arguments(const json::Value& arguments);
// `offset` + `limit` while that is below the total, else null.
json::Value next_offset(const Page& page, std::uint64_t total);

Result<json::Value> wayback_versions(const json::Value& arguments, const WaybackSources& sources);
Result<json::Value> wayback_metadata(const json::Value& arguments, const WaybackSources& sources);
Result<json::Value> wayback_changes(const json::Value& arguments, const WaybackSources& sources);

// The dates the globe service's history catalogue holds at a point, filtered and paged, and
// the source fixed to a catalogue (a saved database root) and a cut-off date.
Result<json::Value> google_history_dates(const json::Value& arguments, const http::GuardedFetchOptions& fetch);
Result<json::Value> google_history_source(const json::Value& arguments);

}  // namespace tellan::source_creator
