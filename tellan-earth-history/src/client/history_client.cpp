// The globe service's history: requests, the quadtree walk, dates, snapshots, tiles and
// the selection record.
#include "tellan/earth_history/history_client.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>

#include "history_tile_image.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/core/tile_image.hpp"
#include "tellan/earth_history/history_storage.hpp"
#include "tellan/core/imagery/history_template.hpp"
#include "tellan/earth_history/keyhole_packets.hpp"
#include "tellan/earth_history/keyhole_quadtree.hpp"

namespace tellan::earth_history {
namespace {

// Packets are small; an answer beyond this is no packet of the service.
constexpr std::size_t kMaxAnswer = 16u << 20;
// Quadtree packets are shared by every tile beneath them; this many stay in memory.
constexpr std::size_t kCachedPackets = 2048;
// The latitude where the square Web Mercator map ends, atan(sinh(pi)) in degrees. Points nearer
// the poles have no tile row, so query_history_dates refuses them.
constexpr double kMaxMercatorLatitude = 85.05112878;

// Goes out with the answer of query_history_dates, so that a catalogue date is not taken for the
// day a pixel was photographed.
constexpr std::string_view kDatesMeaning =
    "dates 是该点所在历史目录单元（cellPath、cellBounds）记录的影像版本日期；coverageFraction "
    "是该级别包含此点的下载瓦片中有历史版本的目录单元比例；目录日期不是每个像素的实际拍摄日期";
constexpr std::string_view kSelectionMeaning =
    "每个目录单元取 requestedDate 当日或更早的最新历史版本；historyDate 是目录日期，不是每个像素的实际拍摄日期";

struct Answer {
    long status = 0;
    std::string body;
};

// Any HTTP status counts as an answer here, and fetch_body judges it. Only an oversized body, a
// transport error or a missing status fails, and then `evidence` is left untouched.
std::expected<Answer, std::string> fetch(const http::Client& client, const std::string& url,
                                         records::Evidence* evidence) {
    Answer answer;
    bool too_large = false;
    http::StreamReceiver receiver;
    receiver.head = [](long, const http::StreamReceiver::Headers&) { return true; };
    receiver.body = [&](std::string_view bytes) {
        // Tested before appending, so the body held in memory stays within kMaxAnswer whatever the
        // server sends. Returning false stops the stream.
        if (answer.body.size() + bytes.size() > kMaxAnswer) {
            too_large = true;
            return false;
        }
        answer.body.append(bytes);
        return true;
    };
    const auto end = client.stream("GET", url, nullptr, receiver);
    // Looked at before the transport's own error, so that a stream stopped by the receiver is
    // reported as too large, however the client describes the stop.
    if (too_large) return std::unexpected(std::string("EARTH_PROTOCOL: answer too large"));
    if (end.error) return std::unexpected("EARTH_NETWORK: " + *end.error);
    if (end.status == 0) return std::unexpected(std::string("EARTH_NETWORK: no answer"));
    answer.status = end.status;
    // The digest and size are those of the bytes as received, still scrambled. A 404 or 500 answer
    // is recorded too.
    if (evidence)
        *evidence = records::Evidence{url, sha256_hex(answer.body), answer.body.size(), UtcTime::now().seconds};
    return answer;
}

// The body of a 200 answer; `missing` (when given) is set for a 404 instead of failing.
std::expected<std::string, std::string> fetch_body(const http::Client& client, const std::string& url,
                                                   bool* missing = nullptr, records::Evidence* evidence = nullptr) {
    auto answer = fetch(client, url, evidence);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == 200) return std::move(answer->body);
    // Without `missing` a 404 goes on to the protocol failure below, as it does for the database
    // root, which has to exist.
    if (answer->status == 404 && missing) {
        *missing = true;
        return std::string();
    }
    const std::string status = std::to_string(answer->status);
    // Timeouts, throttling and server faults may pass, so they are told apart from other refusals:
    // 429 or 503 gives EARTH_NETWORK, 403 gives EARTH_PROTOCOL. history_error_to_source_error
    // picks the user's message by that prefix.
    if (answer->status == 408 || answer->status == 429 || answer->status >= 500)
        return std::unexpected("EARTH_NETWORK: globe service answered HTTP " + status);
    return std::unexpected("EARTH_PROTOCOL: globe service answered HTTP " + status);
}

// Packets read earlier by tile fetches, by root and address; an absent packet is held as null.
class PacketCache {
public:
    // Two kinds of nothing: an empty optional means the packet was not asked for yet, while a null
    // pointer inside it means the service answered 404. Mixing them up would request absent
    // packets again and again.
    std::optional<std::shared_ptr<const QuadtreePacket>> find(const std::string& url) {
        std::lock_guard lock(mutex_);
        auto it = packets_.find(url);
        if (it == packets_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& url, std::shared_ptr<const QuadtreePacket> packet) {
        std::lock_guard lock(mutex_);
        // Two workers can read the same packet at once. The first entry stays and the second
        // leaves without touching `order_`, which keeps each key in `order_` exactly once,
        // matching `packets_`.
        if (!packets_.emplace(url, std::move(packet)).second) return;
        order_.push_back(url);
        // Evicts the packet added first, not the one used longest ago. A walk that still holds the
        // evicted packet keeps it alive through its own shared pointer.
        if (order_.size() > kCachedPackets) {
            packets_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const QuadtreePacket>> packets_;
    std::deque<std::string> order_;
};

PacketCache& packet_cache() {
    static PacketCache cache;
    return cache;
}

// Walks the quadtree of one root, packet by packet, keeping the packets it read.
class QuadtreeWalk {
public:
    // The client and the root are held by reference and must outlive the walk; the base address is
    // copied. With `shared` the walk also uses the process-wide cache, and packets taken from
    // there add nothing to `evidence`.
    QuadtreeWalk(const http::Client& client, std::string base, const Root& root, bool shared,
                 std::vector<records::Evidence>* evidence = nullptr)
        : client_(client), base_(std::move(base)), root_(root), shared_(shared), evidence_(evidence) {}

    // The node of a path; nothing where the quadtree has none.
    std::expected<std::optional<QuadtreeNode>, std::string> node(std::string_view path) {
        // Goes down from the root cell one digit at a time. Lengths 1 to 4 lie in packet "0" and
        // length 5 starts the next one, so a path of 6 digits needs two packets: "0" and the one
        // named by its first 5 digits.
        const QuadtreeNode* at = nullptr;
        for (std::size_t length = 1; length <= path.size(); ++length) {
            // The parent's child bits are tested before the child's packet is requested, which
            // spares a request for a branch that does not exist. Digit '2' tests bit value 4.
            if (at && !(at->children & (1u << (path[length - 1] - '0')))) return std::nullopt;
            const auto prefix = path.substr(0, length);
            auto packet = this->packet(packet_root(prefix));
            if (!packet) return std::unexpected(packet.error());
            if (!*packet) return std::nullopt;
            auto found = (*packet)->find(node_index(prefix));
            if (found == (*packet)->end()) return std::nullopt;
            // Points into a packet whose local pointer ends with this pass of the loop. It stays
            // valid because `read_` holds the packet for the life of the walk.
            at = &found->second;
        }
        // The node is copied out, so the caller may keep it after the walk is gone. An empty path
        // gives nothing.
        return at ? std::optional<QuadtreeNode>(*at) : std::nullopt;
    }

private:
    std::expected<std::shared_ptr<const QuadtreePacket>, std::string> packet(const std::string& root_path) {
        // Looks first in the walk's own packets, then in the shared cache if allowed, then asks
        // the service. Neighbouring cells mostly share their upper packets, so a tile needs few
        // requests.
        if (auto it = read_.find(root_path); it != read_.end()) return it->second;
        const std::string url = base_ + quadtree_request(root_path, root_.epoch);
        // Packets are read with the root's key: the root is part of what names them here.
        const std::string cached_as = root_.id + " " + url;
        if (shared_)
            if (auto cached = packet_cache().find(cached_as)) return read_[root_path] = *cached;
        bool missing = false;
        records::Evidence evidence;
        auto body = fetch_body(client_, url, &missing, &evidence);
        if (!body) return std::unexpected(body.error());
        // Recorded before the packet is parsed and also for a 404, since the absence of a packet
        // is part of what the answer rests on.
        if (evidence_) evidence_->push_back(std::move(evidence));
        std::shared_ptr<const QuadtreePacket> packet;
        if (!missing) {
            auto read = read_quadtree_packet(*body, root_.key);
            // Failures are returned without being stored in either map, so a later call asks the
            // service again.
            if (!read) return std::unexpected(read.error());
            packet = std::make_shared<const QuadtreePacket>(std::move(*read));
        }
        // A packet the service does not have is still null here and is stored as such, so that its
        // absence is remembered too.
        if (shared_) packet_cache().put(cached_as, packet);
        return read_[root_path] = packet;
    }

    const http::Client& client_;
    const std::string base_;
    const Root& root_;
    const bool shared_;
    std::vector<records::Evidence>* evidence_;
    std::map<std::string, std::shared_ptr<const QuadtreePacket>> read_;
};

// The latest version on or before the packed cut-off date; of versions of one date, the
// one of the latest epoch.
std::optional<DateRecord> version_on_or_before(const std::vector<DateRecord>& versions, std::uint32_t cut_off) {
    // Packed dates compare like calendar dates, because month * 32 + day is at most 415 and stays
    // below the 512 of a year. 2020-12-31 packs to 1034655 and 2021-01-01 to 1034785. With no
    // version early enough the result is empty.
    const DateRecord* best = nullptr;
    for (const auto& v : versions)
        if (v.packed <= cut_off && (!best || v.packed > best->packed || (v.packed == best->packed && v.epoch > best->epoch)))
            best = &v;
    return best ? std::optional<DateRecord>(*best) : std::nullopt;
}

// At zoom 3 longitude 116.4 gives 296.4 / 360 * 8 = 6.58, so column 6. Longitude 180 gives 8, one
// past the last column, and the clamp brings it back to 7.
std::uint32_t tile_column(double longitude, std::uint8_t zoom) {
    const double n = static_cast<double>(std::uint64_t{1} << zoom);
    return static_cast<std::uint32_t>(std::clamp(std::floor((longitude + 180.0) / 360.0 * n), 0.0, n - 1));
}

// Rows count from the north, unlike the rows of quadtree cells. Latitude 0 at zoom 3 gives row 4.
// The clamp catches latitudes at the map's edge that come out on or past the border.
std::uint32_t tile_row(double latitude, std::uint8_t zoom) {
    const double n = static_cast<double>(std::uint64_t{1} << zoom);
    const double phi = latitude * std::numbers::pi / 180.0;
    const double y = (1.0 - std::asinh(std::tan(phi)) / std::numbers::pi) / 2.0 * n;
    return static_cast<std::uint32_t>(std::clamp(std::floor(y), 0.0, n - 1));
}

// Turns a path back into column and row, one bit of each per digit after the leading "0". "013"
// gives column 2 and row 1 at level 2, which is west 0, south -90, east 90, north 0.
json::Value cell_bounds_value(std::string_view path) {
    std::uint32_t column = 0, row = 0;
    for (char digit : path.substr(1)) {
        column = column * 2 + (digit == '1' || digit == '2');
        row = row * 2 + (digit == '2' || digit == '3');
    }
    const auto b = cell_bounds(static_cast<std::uint32_t>(path.size() - 1), column, row);
    return json::Array{b.west, b.south, b.east, b.north};
}

// Keeps the cut-off in packed form next to the snapshot, so the date text is not parsed again for
// each cell.
struct TileSnapshot {
    Snapshot snapshot;
    std::uint32_t cut_off = 0;
};

// Works from local files alone: the snapshot must have been saved by fix_history_snapshot on this
// machine. A cut-off of 0 would lie before every valid packed date, so no version could match it.
std::expected<TileSnapshot, std::string> template_snapshot(std::string_view url_template) {
    auto selection = parse_history_template(url_template);
    if (!selection) return std::unexpected(selection.error());
    auto snapshot = load_history_snapshot(selection->snapshot_id);
    if (!snapshot) return std::unexpected(snapshot.error());
    const auto cut_off = pack_date(snapshot->requestedDate);
    return TileSnapshot{std::move(*snapshot), cut_off.value_or(0)};
}

// The frozen selection of a tile, or the one made now from the quadtree and frozen.
std::expected<FrozenSelection, std::string> tile_selection(const TileSnapshot& at, const TileCells& cells,
                                                           std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                                                           const http::Client& client, const std::string& base) {
    // A stored selection wins over a new walk, so a tile fetched again shows the same dated
    // versions as the first time.
    const auto& snapshot = at.snapshot;
    auto frozen = load_frozen_selection(snapshot.id, zoom, x, y);
    if (!frozen) return std::unexpected(frozen.error());
    if (*frozen) {
        // Paths are compared in order, because the images are later placed by their position in
        // the tile's block. A record with other cells or another order is refused, not silently
        // replaced.
        const bool same_cells = std::ranges::equal((*frozen)->cells, cells.paths,
                                                   [](const SelectionCell& c, const std::string& p) { return c.cellPath == p; });
        if (!same_cells) return std::unexpected(std::string("EARTH_PLAN: frozen tile selection changed"));
        return std::move(**frozen);
    }
    FrozenSelection selection{snapshot.id, {zoom, x, y}, {}, {}};
    QuadtreeWalk walk(client, base, snapshot.root, true);
    for (const auto& path : cells.paths) {
        auto node = walk.node(path);
        if (!node) return std::unexpected(node.error());
        // A cell absent from the quadtree and a cell whose versions are all later than the cut-off
        // are treated alike. Either one fails the whole tile, and nothing is frozen.
        auto version = *node ? version_on_or_before((*node)->dated, at.cut_off) : std::nullopt;
        if (!version)
            return std::unexpected("EARTH_NO_DATA: no imagery on or before " + snapshot.requestedDate + " in cell " + path);
        // Braces evaluate from left to right, so the request path is built before `version` is
        // moved from. A plain function call would not promise that order.
        selection.cells.push_back(SelectionCell{path, imagery_request(path, *version), std::move(*version)});
    }
    // Has to follow the last cell: load_frozen_selection computes the digest again and refuses a
    // record that differs.
    selection.sha256 = selection_digest(selection.cells);
    // Saved before any imagery is requested, so a tile whose download fails is tried again with
    // the same versions.
    if (auto saved = save_frozen_selection(selection); !saved) return std::unexpected(saved.error());
    return selection;
}

}  // namespace

// Asks the service at each call. The root is stored under its id before it is returned, so
// fix_history_snapshot can later load it by the `catalogId` given to the user.
std::expected<Root, std::string> fetch_history_root(const http::Client& client, records::Evidence* evidence) {
    auto body = fetch_body(client, history_endpoint() + root_request(), nullptr, evidence);
    if (!body) return std::unexpected(body.error());
    auto root = read_database_root(*body);
    if (!root) return std::unexpected(root.error());
    if (auto saved = save_history_root(*root); !saved) return std::unexpected(saved.error());
    return root;
}

std::expected<json::Value, std::string> query_history_dates(double longitude, double latitude, std::uint8_t zoom,
                                                            const http::Client& client) {
    // The finite checks are needed because NaN would pass both range comparisons. Zoom 22 is the
    // limit since cells may lie two levels deeper, and kMaxCellLevel is 24.
    if (!std::isfinite(longitude) || !std::isfinite(latitude) || std::abs(longitude) > 180 ||
        std::abs(latitude) > kMaxMercatorLatitude || zoom > 22)
        return std::unexpected(std::string("EARTH_ARGUMENTS: point outside the imagery grid"));
    // The first place is reserved for the root's evidence. The pointer to it is used up before the
    // walk appends more, which could move the elements.
    std::vector<records::Evidence> evidence(1);
    auto root = fetch_history_root(client, &evidence.front());
    if (!root) return std::unexpected(root.error());
    const auto cells = tile_cells(zoom, tile_column(longitude, zoom), tile_row(latitude, zoom));
    // Taken at the level of the tile's cells, so that its path can be compared with theirs.
    const auto point = point_cell(longitude, latitude, cells.level).value();
    // The shared cache is left out, so each packet used is fetched in this call and leaves its
    // evidence in the answer.
    QuadtreeWalk walk(client, history_endpoint(), *root, false, &evidence);
    std::size_t covered = 0;
    std::set<std::string> dates;
    // The point's cell is read even when it lies just outside the tile's block (a point on
    // the tile's edge).
    auto paths = cells.paths;
    if (std::ranges::find(paths, point) == paths.end()) paths.push_back(point);
    for (const auto& path : paths) {
        auto node = walk.node(path);
        if (!node) return std::unexpected(node.error());
        // The extra cell of an edge point does not count towards coverage, which keeps the
        // fraction between 0 and 1: three dated cells in a block of four give 0.75.
        const bool in_tile = std::ranges::find(cells.paths, path) != cells.paths.end();
        if (in_tile && *node && !(*node)->dated.empty()) ++covered;
        // Dates come from the point's cell alone. The set drops repeats of one date with other
        // epochs or providers, and sorts the texts, which for YYYY-MM-DD is date order.
        if (path == point && *node)
            for (const auto& v : (*node)->dated) dates.insert(v.date);
    }
    json::Array evidence_values;
    for (const auto& e : evidence) evidence_values.push_back(json::to_value(e));
    return json::object({{"catalogId", root->id},
                         {"rootEpoch", std::uint64_t{root->epoch}},
                         {"zoom", std::uint64_t{zoom}},
                         {"scope", "cell"},
                         {"cellPath", point},
                         {"cellBounds", cell_bounds_value(point)},
                         {"coverageFraction", static_cast<double>(covered) / static_cast<double>(cells.paths.size())},
                         {"dates", json::Array(dates.begin(), dates.end())},
                         {"dateMeaning", kDatesMeaning},
                         {"evidence", std::move(evidence_values)}});
}

// Makes no request: the root must already be in storage. The id is a digest of format version,
// root id and date, so the same root and date give the same snapshot each time.
std::expected<Snapshot, std::string> fix_history_snapshot(std::string_view root_id, std::string_view date) {
    if (!pack_date(date)) return std::unexpected("EARTH_PLAN: invalid cut-off date " + std::string(date));
    auto root = load_history_root(root_id);
    if (!root) return std::unexpected(root.error());
    // `root->id` is read for the digest before the next member moves the root away; the braces
    // guarantee this order.
    Snapshot snapshot{sha256_hex(std::string(kSnapshotVersion) + "\n" + root->id + "\n" + std::string(date)),
                      std::move(*root), std::string(date), std::string(kSnapshotVersion)};
    if (auto saved = save_history_snapshot(snapshot); !saved) return std::unexpected(saved.error());
    return snapshot;
}

std::expected<std::string, std::string> history_tile_fetch(std::string_view url_template, std::uint8_t zoom,
                                                           std::uint32_t x, std::uint32_t y,
                                                           const http::Client& client) {
    auto at = template_snapshot(url_template);
    if (!at) return std::unexpected(at.error());
    // The zoom test comes first because shifting by 64 or more is undefined. At zoom 3 columns and
    // rows run from 0 to 7.
    if (zoom > 22 || x >= (std::uint64_t{1} << zoom) || y >= (std::uint64_t{1} << zoom))
        return std::unexpected(std::string("EARTH_PLAN: tile outside the grid"));
    const std::string base = history_endpoint();
    const auto cells = tile_cells(zoom, x, y);
    auto selection = tile_selection(*at, cells, zoom, x, y, client, base);
    if (!selection) return std::unexpected(selection.error());
    // Kept in the order of the selection's cells, which tile_selection has matched to
    // `cells.paths`; the composer receives no paths with the images.
    std::vector<core::RgbaImage> images;
    for (const auto& cell : selection->cells) {
        bool missing = false;
        auto body = fetch_body(client, base + cell.path, &missing);
        if (!body) return std::unexpected(body.error());
        // One missing image fails the tile. Neither an older version nor a gap takes its place.
        if (missing) return std::unexpected("EARTH_NO_DATA: imagery of cell " + cell.cellPath + " is missing");
        // Imagery is scrambled with the root's key like the packets, but is decoded directly,
        // without the inflating step.
        unscramble(*body, at->snapshot.root.key);
        auto image = core::decode_image(*body);
        if (!image) return std::unexpected("EARTH_PROTOCOL: imagery of cell " + cell.cellPath + " unreadable");
        images.push_back(std::move(*image));
    }
    return compose_history_tile(cells, images, zoom, x, y);
}

// Reports what was frozen and makes no request. Tiles without a stored selection are only counted,
// so the report can be made for a partly finished job.
std::expected<json::Value, std::string> earth_history_select(std::string_view url_template,
                                                             const std::vector<std::array<std::uint32_t, 3>>& tiles) {
    auto at = template_snapshot(url_template);
    if (!at) return std::unexpected(at.error());
    const auto& snapshot = at->snapshot;
    json::Array cells;
    std::set<std::string> seen, dates;
    std::set<std::uint32_t> providers;
    std::uint64_t selected = 0, unselected = 0;
    for (const auto& [x, zoom, y] : tiles) {
        // Also protects the narrowing to 8 bits below, where 259 would turn into 3.
        if (zoom > 22) return std::unexpected(std::string("EARTH_PLAN: tile outside the grid"));
        auto frozen = load_frozen_selection(snapshot.id, static_cast<std::uint8_t>(zoom), x, y);
        if (!frozen) return std::unexpected(frozen.error());
        if (!*frozen) {
            ++unselected;
            continue;
        }
        ++selected;
        for (const auto& cell : (*frozen)->cells) {
            // Neighbouring tiles can share a cell, because cells divide latitude evenly and tiles
            // do not. Each cell is listed once.
            if (!seen.insert(cell.cellPath).second) continue;
            dates.insert(cell.record.date);
            providers.insert(cell.record.provider);
            cells.push_back(json::object({{"cellPath", cell.cellPath},
                                          {"historyDate", cell.record.date},
                                          {"imageryEpoch", std::uint64_t{cell.record.epoch}},
                                          {"providerId", std::uint64_t{cell.record.provider}}}));
        }
    }
    json::Array credits;
    // Credits follow the provider numbers in rising order. A number the root does not name is
    // still listed, with an empty credit.
    for (auto number : providers) {
        auto it = snapshot.root.providers.find(number);
        credits.push_back(json::object({{"providerId", std::uint64_t{number}},
                                        {"credit", it == snapshot.root.providers.end() ? std::string() : it->second}}));
    }
    return json::object({{"version", kSnapshotVersion},
                         {"catalogId", snapshot.root.id},
                         {"snapshotId", snapshot.id},
                         {"requestedDate", snapshot.requestedDate},
                         {"rootEpoch", std::uint64_t{snapshot.root.epoch}},
                         {"dateMeaning", kSelectionMeaning},
                         {"dates", json::Array(dates.begin(), dates.end())},
                         {"providers", std::move(credits)},
                         {"cells", std::move(cells)},
                         {"selectedTiles", selected},
                         {"unselectedTiles", unselected}});
}

// Only the prefix decides, so a new failure text needs one of these kinds to get its own message.
// The detail after the prefix is dropped.
CommandError history_error_to_source_error(std::string_view error) {
    if (error.starts_with("EARTH_NETWORK:"))
        return {"SOURCE_NETWORK", "Google Earth 历史影像服务暂时不可达，请检查网络与代理"};
    if (error.starts_with("EARTH_PROTOCOL:") || error.starts_with("EARTH_UNSUPPORTED:"))
        return {"SOURCE_PROTOCOL", "Google Earth 历史影像的数据格式暂时无法解析"};
    if (error.starts_with("EARTH_NO_DATA:"))
        return {"SOURCE_TIME_UNAVAILABLE", "所选日期或之前的历史影像在此范围没有完整可用瓦片；已确认的日期和任务保留，未替换为实时影像"};
    if (error.starts_with("EARTH_ARGUMENTS:"))
        return {"INVALID_HISTORY_ARGUMENTS", "经纬度须在历史影像范围内（经度 ±180，纬度 ±85.05112878）"};
    // Takes what is left, chiefly EARTH_PLAN and EARTH_CACHE: refused templates and snapshots or
    // selections that cannot be read.
    return {"HISTORY_CONTEXT_UNAVAILABLE", "本机历史版本记录不可用，请重新查询日期并保留已有任务"};
}

}  // namespace tellan::earth_history
