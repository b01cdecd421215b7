// The client of the globe service's historical imagery: the database root, the dates the
// catalogue holds at a point, the snapshot that fixes a root and a cut-off date, the tiles
// of a snapshot (each tile's choice of dated versions frozen at its first fetch) and the
// selection record of a download. Requests go to history_endpoint() through the caller's
// client; failures are texts beginning with their kind ("EARTH_NETWORK:", "EARTH_PROTOCOL:",
// "EARTH_UNSUPPORTED:", "EARTH_NO_DATA:", "EARTH_PLAN:", "EARTH_CACHE:", "EARTH_ARGUMENTS:").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/earth_history/keyhole_records.hpp"
#include "tellan/records/online_service_records.hpp"

namespace tellan::earth_history {

// Fetches and reads the database root and writes its root file; `evidence`, when given,
// receives the wire evidence of the answer.
std::expected<Root, std::string> fetch_history_root(const http::Client& client,
                                                    records::Evidence* evidence = nullptr);

// The history answer at a point: {catalogId (the root's id), rootEpoch, zoom, scope "cell",
// cellPath and cellBounds (the catalogue cell of the point), dates (its dates, ascending),
// coverageFraction (the share of the cells of the point's Web Mercator tile at that zoom
// that hold any date), dateMeaning, evidence (the packets read)}. A point off the Web
// Mercator square fails with "EARTH_ARGUMENTS: point outside the imagery grid".
std::expected<json::Value, std::string> query_history_dates(double longitude, double latitude, std::uint8_t zoom,
                                                            const http::Client& client);

// The snapshot of a saved root and a cut-off date ("YYYY-MM-DD"), written once; the same
// root and date always give the same snapshot.
std::expected<Snapshot, std::string> fix_history_snapshot(std::string_view root_id, std::string_view date);

// The PNG of one Web Mercator tile (256 pixels) of the snapshot the template names: each
// catalogue cell behind it at its latest dated version on or before the cut-off date.
// "EARTH_NO_DATA: ..." when a cell has none.
std::expected<std::string, std::string> history_tile_fetch(std::string_view url_template, std::uint8_t zoom,
                                                           std::uint32_t x, std::uint32_t y,
                                                           const http::Client& client);

// The selection record of a download over its tiles (x, zoom, y), from their frozen
// selections: {version, catalogId, snapshotId, requestedDate, rootEpoch, dateMeaning,
// dates, providers, cells [{cellPath, historyDate, imageryEpoch, providerId}],
// selectedTiles, unselectedTiles}.
std::expected<json::Value, std::string> earth_history_select(std::string_view url_template,
                                                             const std::vector<std::array<std::uint32_t, 3>>& tiles);

// The source creator's error for a history failure: SOURCE_NETWORK, SOURCE_PROTOCOL
// (protocol and unsupported forms), SOURCE_TIME_UNAVAILABLE (no data), INVALID_HISTORY_ARGUMENTS
// (a point or date the client refuses), else HISTORY_CONTEXT_UNAVAILABLE.
CommandError history_error_to_source_error(std::string_view error);

}  // namespace tellan::earth_history
