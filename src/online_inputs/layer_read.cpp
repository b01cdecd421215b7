/*
 * Reads one layer completely from an online service, or fails rather than hand over part of it.
 * read_online_layer picks the route by address: ArcGIS by object ids, WFS by capabilities and
 * numbered pages, anything else as a plain or OGC items request. A ReadState carries the current
 * address, the limits and the expected count through a read, and the paging loops move its address
 * forward page by page. Pages are checked against each other before they are merged into one
 * document. Answers that are no feature collection pass through with their completeness marked as
 * known or unknown.
 */
#include "online_inputs/layer_read.hpp"

#include <algorithm>
#include <charconv>
#include <future>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "online_inputs/geojson_crs.hpp"
#include "online_inputs/wfs_documents.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"
#include "tellan/task_engine/online_request.hpp"

namespace tellan::online_inputs {

namespace {

std::string layer_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequal(std::string_view a, std::string_view b) { return layer_lower_ascii(a) == layer_lower_ascii(b); }

std::string_view without_trailing_slashes(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

std::string last_segment(const http::Url& url) {
    auto segments = path_segments(url);
    return segments.empty() ? std::string{} : segments.back();
}

// For `/collections/roads/items` this is `roads`, and for `/FeatureServer/3/query` it is `3`: the
// layer's name in both address forms.
std::optional<std::string> second_last_path_segment(const http::Url& url) {
    auto segments = path_segments(url);
    if (segments.size() < 2) return std::nullopt;
    return segments[segments.size() - 2];
}

// An address ending in a file name is fetched as it stands, so a layer name given with it is not
// turned into a collection path. The extension is compared without regard to case, so
// `Roads.GeoJSON` counts.
bool is_file_like(const http::Url& url) {
    std::string segment = last_segment(url);
    auto dot = segment.rfind('.');
    if (dot == std::string::npos) return false;
    static constexpr std::string_view kExtensions[] = {"db",  "shp", "zip", "kml",  "kmz",    "gml",  "fgb",
                                                       "gpx", "wkt", "csv", "json", "gpkg", "sqlite", "geojson"};
    return std::ranges::find(kExtensions, layer_lower_ascii(segment.substr(dot + 1))) != std::end(kExtensions);
}

std::string bbox_text(const std::array<double, 4>& b) {
    return decimal_text(b[0]) + "," + decimal_text(b[1]) + "," + decimal_text(b[2]) + "," + decimal_text(b[3]);
}

std::string compact(const json::Value& v) { return json::to_text(v); }

std::string ascii_digits_text(const json::Value& v) { return v.is_string() ? v.as_string() : std::string{}; }

// A count given as a non-negative integer or as text holding one.
std::optional<std::uint64_t> count_of(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->kind() == json::Kind::unsigned_integer) return v->as_u64();
    if (!v->is_string()) return std::nullopt;
    std::string_view s = v->as_string();
    // from_chars does not accept a leading plus sign, so it is dropped first. Text such as
    // `unknown` gives no count, as does a run of digits too large for 64 bits.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return n;
}

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// FeatureCollection is missing from the list on purpose: callers test for it first, because it may
// be one page of several, while these types are whole in themselves.
bool is_geojson_object(const json::Value& doc) {
    const json::Value* type = doc.find("type");
    if (!type || !type->is_string()) return false;
    static constexpr std::string_view kTypes[] = {"Feature",    "Point",           "MultiPoint",
                                                  "LineString", "MultiLineString", "Polygon",
                                                  "MultiPolygon", "GeometryCollection"};
    return std::ranges::find(kTypes, type->as_string()) != std::end(kTypes);
}

// A body that is no JSON and no GML: named after its address when that names a file, else
// after its signature.
std::string pass_through_name(const http::Url& url, const OnlineResponse& response) {
    // An XML content type decides before the address does, so an answer from `export.php` is still
    // named as GML.
    if (response.contentType.find("xml") != std::string::npos) return "online.gml";
    std::string segment = last_segment(url);
    if (segment.find('.') != std::string::npos) return segment;
    const std::string& body = response.body;
    // The explicit lengths matter for the signatures: the SQLite one is 15 characters plus a zero
    // byte, and a view built without the length would stop before that byte.
    if (body.starts_with(std::string_view("PK\x03\x04", 4))) return "online.zip";
    // A GeoPackage is an SQLite file with `GPKG` in the four bytes at offset 68, so at least 72
    // bytes must be there before they are compared.
    if (body.starts_with(std::string_view("SQLite format 3\0", 16)))
        return body.size() >= 72 && body.compare(68, 4, "GPKG") == 0 ? "online.gpkg" : "online.sqlite";
    return "online.geojson";
}

// Step 11.1's test of a WFS answer that is no JSON: a content type naming XML or GML (as
// received, lower case only), or a body whose first byte after the byte-order mark and the
// white space is '<'.
bool is_gml_answer(const OnlineResponse& response) {
    const std::string& type = response.contentType;
    if (type.find("xml") != std::string::npos || type.find("gml") != std::string::npos) return true;
    const std::string_view body = without_byte_order_mark(response.body);
    const auto first = body.find_first_not_of(" \t\n\f\r");
    return first != std::string_view::npos && body[first] == '<';
}

// WFS pages read by startIndex under a known hit count: after a full page the addresses of
// the next pages are known, so up to kPagesAtOnce of them are asked at once. A page is
// used only when the paging, checked page by page, reaches its very address; once it does
// not, nothing more is asked ahead.
class PagesAhead {
public:
    // Bounds the entries in pending_, so pages that have arrived but are not yet used take up a
    // place too.
    static constexpr std::size_t kPagesAtOnce = 4;

    explicit PagesAhead(OnlineClient& client) : client_(client) {}

    // `next` and, when every page is full, the pages after it up to the count.
    void ask_from(const http::Url& next, std::uint64_t start, std::uint64_t page_size, std::uint64_t count) {
        // A page size of zero would keep the loop below from advancing.
        if (off_ || page_size == 0) return;
        // Pages asked before and this one not among them: the service's pages are not full.
        if (asked_ && !pending_.contains(http::url_serialize(next))) {
            off_ = true;
            return;
        }
        asked_ = true;
        // With a page size of 500 and a count of 3000, the first call at 500 asks for 500, 1000,
        // 1500 and 2000. Once 500 is used, the call at 1000 finds three pages pending and adds
        // only 2500. The count itself is the end, so 3000 is not asked for.
        for (std::uint64_t at = start; at < count && pending_.size() < kPagesAtOnce; at += page_size) {
            http::Url page = next;
            // The first address stays exactly as the caller built it, since fetch looks it up by
            // its serialized text. Later addresses must be spelled as the paging loops will spell
            // them, otherwise they are not found.
            if (at != start) set_query_param(page, "startIndex", std::to_string(at));
            std::string key = http::url_serialize(page);
            if (pending_.contains(key)) continue;
            // Each request runs in its own thread with its own copy of the address but on the
            // shared client, so OnlineClient::fetch must bear several calls at once.
            pending_.emplace(std::move(key), std::async(std::launch::async, [&client = client_, page] {
                return client.fetch(page);
            }));
        }
    }

    Result<OnlineResponse> fetch(const http::Url& address) {
        auto it = pending_.find(http::url_serialize(address));
        if (it == pending_.end()) return client_.fetch(address);
        // get() waits for the answer and empties the future, so the entry is removed; that also
        // frees a place for the next page.
        auto response = it->second.get();
        pending_.erase(it);
        return response;
    }

    // Waits for the pages asked ahead and never used, so every request sent is counted.
    void finish() {
        // wait() leaves the results in place. The errors of pages nobody used are not reported,
        // because the read did not depend on them.
        for (auto& [key, page] : pending_) page.wait();
    }

private:
    OnlineClient& client_;
    std::map<std::string, std::future<Result<OnlineResponse>>> pending_;  // waited for when dropped
    // Tells the first call from later ones. On the first call pending_ is empty as a matter of
    // course; afterwards, a next page that is not in it means the sequence was broken.
    bool asked_ = false;
    bool off_ = false;
};

// What one read carries between its steps. read_online_layer fills the first three members by
// position, so their order matters; the others are set by the route taken.
struct ReadState {
    OnlineClient& client;
    http::Url current;
    task_engine::OnlinePaging paging;
    bool isWfs = false;
    bool collectionMode = false;
    bool itemsMode = false;
    std::string version;
    // The total the service announced, through the hit count or on a page. Once set, each later
    // announcement must equal it, and the finished read must contain exactly that many features.
    std::optional<std::uint64_t> expectedCount;
    std::optional<std::string> sourceLayer;
    std::optional<std::string> sourceName;
    // Null for reads other than WFS. It points to a local of read_wfs_layer and is valid only
    // while that function runs.
    PagesAhead* ahead = nullptr;  // a WFS read's pages

    // The requests sent, the pages asked ahead included.
    std::uint64_t requests() {
        // Requests asked ahead may still be running, so they are awaited before the counter is
        // read; otherwise the number could come out too low.
        if (ahead) ahead->finish();
        return client.requests();
    }
};

// The current address's answer. A WFS page reached by startIndex after a full page asks the
// pages after it too.
Result<OnlineResponse> fetch_page(ReadState& s, std::uint64_t start, bool after_full_page) {
    if (!s.ahead) return s.client.fetch(s.current);
    // Asking ahead needs both a full page just read and a known count. Without the count there
    // would be no end to stop at.
    if (after_full_page && s.expectedCount) s.ahead->ask_from(s.current, start, s.paging.pageSize, *s.expectedCount);
    return s.ahead->fetch(s.current);
}

// Called only after the paging loop has found the set complete, which is why `complete` is simply
// true here.
Result<OnlineLayerData> finish_collection(ReadState& s, json::Array features, std::optional<json::Value> crs) {
    const std::size_t count = features.size();
    json::Object document{{"type", "FeatureCollection"}, {"features", std::move(features)}};
    if (crs) document.emplace("crs", std::move(*crs));
    std::string data = compact(json::Value(std::move(document)));
    // The limit applies to the merged text: many pages, each small enough alone, can exceed it
    // together.
    if (data.size() > kMaxOnlineDocumentBytes) return fail("INPUT_TOO_LARGE", "完整在线数据超过 32 MiB");
    json::Object info{{"complete", true},
                      {"featureCount", count},
                      {"requests", s.requests()},
                      {"remoteLayer", s.collectionMode || s.isWfs || s.itemsMode},
                      {"sourceLayer", text_or_null(s.sourceLayer)},
                      {"sourceName", text_or_null(s.sourceName)},
                      {"protocol", s.isWfs ? "wfs" : s.itemsMode ? "ogc-features" : "geojson"},
                      {"version", s.isWfs ? json::Value(s.version) : json::Value()}};
    return OnlineLayerData{"online.geojson", std::move(data), json::Value(std::move(info))};
}

// Collects the pages of a JSON feature collection, starting from a first page already fetched from
// s.current. The checks on a page come before its features are added, so a failure returns an
// error and no partial set.
Result<OnlineLayerData> read_feature_pages(ReadState& s, json::Value page) {
    // Taken from the first address and kept for the whole read, because s.current is replaced with
    // each page. Every next address is measured against these pairs.
    std::vector<std::pair<std::string, std::string>> defining;
    if (s.current.query)
        for (auto& [k, v] : http::form_decode(*s.current.query))
            if (is_query_defining_name(k)) defining.emplace_back(std::move(k), std::move(v));
    json::Array features;
    std::set<std::string> seen_addresses;
    std::set<std::string> seen_ids;
    std::optional<json::Value> recorded_crs;
    const std::uint64_t max = s.paging.maxFeatures;
    for (;;) {
        // A next link leading back to an address already read would otherwise repeat forever.
        if (!seen_addresses.insert(http::url_serialize(s.current)).second)
            return fail("INPUT_PAGED_RESULT", "服务分页形成循环，未导入不完整范围");
        json::Value* page_features = page.find("features");
        if (!page_features || !page_features->is_array()) return fail("INPUT_FORMAT_UNSUPPORTED", "要素集合无效");
        json::Array& batch = page_features->as_array();
        if (features.size() + batch.size() > max)
            return fail("INPUT_TOO_LARGE", "要素超过当前 " + std::to_string(max) + " 个上限，请缩小范围");
        // `numberMatched` is preferred and `totalFeatures` is used only when it gives no usable
        // number. A page announcing nothing is accepted and leaves the expected count alone.
        auto announced = count_of(page.find("numberMatched"));
        if (!announced) announced = count_of(page.find("totalFeatures"));
        if (announced) {
            if (*announced > max) return fail("INPUT_TOO_LARGE", "查询要素超过当前上限，请缩小范围");
            if (s.expectedCount && *s.expectedCount != *announced)
                return fail("INPUT_PAGED_RESULT", "查询期间要素数量变化，请重新读取");
            s.expectedCount = announced;
        }
        // A page without a `crs`, or with null, is no contradiction. Two pages that both declare
        // one must agree, since the merged document can carry only one.
        if (const json::Value* crs = page.find("crs"); crs && !crs->is_null()) {
            if (recorded_crs && *recorded_crs != *crs) return fail("INPUT_CRS_REQUIRED", "服务分页的坐标系不一致");
            recorded_crs = *crs;
        }
        // Ids are compared as JSON text, so the number 1 and the string "1" are different ids.
        // Features without an id are not part of this test.
        for (const json::Value& feature : batch)
            if (const json::Value* id = feature.find("id"); id && !seen_ids.insert(compact(*id)).second)
                return fail("INPUT_PAGED_RESULT", "服务分页返回重复要素，请重新读取");
        const std::size_t page_count = batch.size();
        for (json::Value& feature : batch) features.push_back(std::move(feature));

        // The first link with rel `next` is used, and a plain `next` text member only when the
        // links give no reference. The link is resolved against the page it came from, so relative
        // ones work.
        std::optional<std::string> reference;
        if (const json::Value* links = page.find("links"); links && links->is_array()) {
            for (const json::Value& link : links->as_array()) {
                const json::Value* rel = link.find("rel");
                if (!rel || !rel->is_string() || rel->as_string() != "next") continue;
                if (const json::Value* href = link.find("href"); href && href->is_string()) reference = href->as_string();
                break;
            }
        }
        if (!reference)
            if (const json::Value* next = page.find("next"); next && next->is_string()) reference = next->as_string();

        std::optional<http::Url> next;
        bool by_start_index = false;
        if (reference) {
            auto resolved = http::resolve_reference(http::url_serialize(s.current), *reference);
            if (!resolved) return fail("INPUT_URL_INVALID", "下一页网址无效");
            auto parsed = parse_http_url(*resolved);
            if (!parsed) return std::unexpected(parsed.error());
            next = std::move(*parsed);
        } else if (s.isWfs && ((s.expectedCount && *s.expectedCount > features.size()) ||
                               (!s.expectedCount && page_count == s.paging.pageSize))) {
            // The next start is the number of features received, not a multiple of the page size.
            // If 500 were asked for and the service sends 300 of 1200, the next page starts at
            // 300. Without a count, only a full page suggests that more follows.
            next = s.current;
            set_query_param(*next, "startIndex", std::to_string(features.size()));
            by_start_index = true;
        }
        // The end is accepted only if it is consistent: no sign that the service cut the answer
        // off, and exactly the announced number of features where one was announced.
        if (!next) {
            if (is_true(page.find("exceededTransferLimit")) || (s.expectedCount && *s.expectedCount != features.size()))
                return fail("INPUT_PAGED_RESULT", "未获得完整要素集合，请使用可分页的服务或缩小范围");
            return finish_collection(s, std::move(features), std::move(recorded_crs));
        }
        // Reached only when a link or the count says more is to come. An empty page would not move
        // the read forward, so it ends in an error. After a full last page without a count, the
        // empty page that follows has no next address and finishes normally above.
        if (page_count == 0) return fail("INPUT_PAGED_RESULT", "服务空页仍有后续结果");
        // Services may drop parameters from their next links. A dropped one is put back, while one
        // with a different value would read another selection and is refused.
        for (const auto& [name, value] : defining) {
            bool present = false;
            if (next->query)
                for (const auto& [k, v] : http::form_decode(*next->query)) {
                    if (!iequal(k, name)) continue;
                    present = true;
                    if (v != value) return fail("INPUT_PAGED_RESULT", "服务下一页改变了查询范围或条件");
                }
            if (!present) set_query_param(*next, name, value);
        }
        s.current = std::move(*next);
        // Pages are asked ahead only when the address was computed here and the page was full.
        // After a short page or a service's own link, the following starts cannot be predicted.
        auto response = fetch_page(s, features.size(), by_start_index && page_count == s.paging.pageSize);
        if (!response) return std::unexpected(response.error());
        auto fetched = online_json_answer(*response);
        if (!fetched) return std::unexpected(fetched.error());
        const json::Value* type = fetched->find("type");
        if (!type || !type->is_string() || type->as_string() != "FeatureCollection")
            return fail("INPUT_PAGED_RESULT", "下一页不是有效的要素集合");
        page = std::move(*fetched);
    }
}

// Reads the ids of all matching features first, then the features in batches named by id, and
// requires each batch to return exactly the ids asked for. Completeness is thus checked against
// the id list and does not rest on offsets or record limits.
Result<OnlineLayerData> read_arcgis_layer(ReadState& s, const std::optional<std::string>& layer,
                                          const std::optional<std::array<double, 4>>& bounds) {
    http::Url address = s.current;
    // An address already ending in `/query` is used as it is, and `layer` is then not consulted.
    // Otherwise `/FeatureServer/3` gets `query` appended, and `/FeatureServer` with layer `3` gets
    // `3/query`.
    if (!without_trailing_slashes(address.path).ends_with("/query")) {
        std::vector<std::string> segments;
        if (!layer) {
            std::string id = last_segment(address);
            if (id.empty() || !std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; }))
                return fail("INPUT_LAYER_REQUIRED", "请先发现图层，再指定 ArcGIS 图层 ID");
            segments = {"query"};
        } else {
            if (!std::ranges::all_of(*layer, [](char c) { return c >= '0' && c <= '9'; }))
                return fail("INPUT_INVALID", "ArcGIS 图层需要实际数字 ID");
            segments = {*layer, "query"};
        }
        auto appended = url_with_path_segments(address, segments);
        if (!appended) return std::unexpected(appended.error());
        address = std::move(*appended);
    }
    // ArcGIS wants a condition, and `1=1` matches every row. A condition already in the address is
    // kept.
    if (!query_param(address, "where")) set_query_param(address, "where", "1=1");
    // The envelope is longitude first in WGS 84, which `inSR` states, and it replaces a geometry
    // already present in the address.
    if (bounds) {
        set_query_param(address, "geometry", bbox_text(*bounds));
        set_query_param(address, "geometryType", "esriGeometryEnvelope");
        set_query_param(address, "inSR", "4326");
        set_query_param(address, "spatialRel", "esriSpatialRelIntersects");
    }
    // Left in place, these would shorten the id list, and a part of the layer would pass for the
    // whole.
    remove_query_param(address, "resultOffset");
    remove_query_param(address, "resultRecordCount");
    set_query_param(address, "f", "json");
    set_query_param(address, "returnCountOnly", "false");
    set_query_param(address, "returnGeometry", "false");
    set_query_param(address, "returnIdsOnly", "true");

    auto id_answer = s.client.fetch_json(address);
    if (!id_answer) return std::unexpected(id_answer.error());
    const json::Value* id_field = id_answer->find("objectIdFieldName");
    const json::Value* id_list = id_answer->find("objectIds");
    // ArcGIS answers a query without matches with null ids; with the id field named, that is
    // a complete empty set.
    const json::Array no_ids;
    const json::Array* ids = nullptr;
    if (id_list && id_list->is_array()) ids = &id_list->as_array();
    else if (id_list && id_list->is_null() && id_field && id_field->is_string()) ids = &no_ids;
    else return fail("INPUT_PAGED_RESULT", "该 ArcGIS 查询不支持完整 ID 获取，未导入不完整范围");
    const std::uint64_t max = s.paging.maxFeatures;
    // Checked on the ids alone, before any feature has been requested.
    if (ids->size() > max)
        return fail("INPUT_TOO_LARGE", "查询含 " + std::to_string(ids->size()) + " 个要素，超过当前 " +
                                           std::to_string(max) + " 个上限，请缩小范围");
    std::vector<std::string> id_texts;
    std::set<std::string> unique;
    for (const json::Value& id : *ids) {
        // Ids are kept as JSON text so that they can be compared directly with the id attribute of
        // the returned features, which is written the same way.
        id_texts.push_back(compact(id));
        if (!unique.insert(id_texts.back()).second) return fail("INPUT_PAGED_RESULT", "服务返回重复要素 ID");
    }
    // Without the field's name the returned features could not be matched to their ids, so the
    // read stops before fetching any.
    if (!id_field || !id_field->is_string())
        return fail("INPUT_PAGED_RESULT", "服务未返回要素 ID 字段，无法核对完整性");
    const std::string field = id_field->as_string();

    // The same address is reused for the features, so the condition and the envelope stay in it
    // beside the ids.
    set_query_param(address, "returnIdsOnly", "false");
    set_query_param(address, "returnGeometry", "true");
    set_query_param(address, "outFields", "*");
    set_query_param(address, "outSR", "4326");
    // These two members stand when there are no ids and no batch is requested. The reference
    // matches the `outSR` asked for above.
    json::Object output{{"objectIdFieldName", field},
                        {"spatialReference", json::object({{"wkid", 4326}})}};
    json::Array features;
    std::size_t offset = 0;
    // The ids travel in the address, so one request names at most 100 of them, even with a page
    // size of 500.
    std::size_t batch_size = std::min<std::uint64_t>(s.paging.pageSize, 100);
    while (offset < id_texts.size()) {
        const std::size_t batch_end = std::min(offset + batch_size, id_texts.size());
        std::set<std::string> expected(id_texts.begin() + offset, id_texts.begin() + batch_end);
        std::string joined;
        for (std::size_t i = offset; i < batch_end; ++i) joined += (i > offset ? "," : "") + id_texts[i];
        set_query_param(address, "objectIds", joined);
        auto answer = s.client.fetch_json(address);
        if (!answer) return std::unexpected(answer.error());
        const bool exceeded = is_true(answer->find("exceededTransferLimit"));
        // Too much for one answer: the batch is halved and asked again from the same offset, 100,
        // 50, 25, 12 and so on. The smaller size stays in force for the batches after it. A batch
        // of one that still exceeds the limit fails the check below.
        if (exceeded && batch_size >= 2) {
            batch_size /= 2;
            continue;
        }
        json::Value* batch = answer->find("features");
        if (!batch || !batch->is_array()) return fail("INPUT_PAGED_RESULT", "服务未返回完整要素");
        std::set<std::string> returned;
        for (const json::Value& feature : batch->as_array()) {
            const json::Value* attributes = feature.find("attributes");
            const json::Value* value = attributes ? attributes->find(field) : nullptr;
            returned.insert(value ? compact(*value) : "null");
        }
        // The set comparison finds missing and foreign ids; the size comparison finds a feature
        // returned twice, which a set would hide.
        if (exceeded || returned != expected || batch->as_array().size() != batch_end - offset)
            return fail("INPUT_PAGED_RESULT", "查询期间要素缺失或变化，请重新读取");
        // Members present in a later batch replace those of an earlier one, and members it lacks
        // keep their earlier value.
        for (const char* key : {"geometryType", "fields", "spatialReference"})
            if (const json::Value* v = answer->find(key)) output[key] = *v;
        for (json::Value& feature : batch->as_array()) features.push_back(std::move(feature));
        offset = batch_end;
    }
    const std::size_t count = features.size();
    // The describing members before the features, as ArcGIS writes them: GDAL recognises
    // ArcGIS JSON by what the start of the file holds.
    std::string data = "{";
    // Members that are absent are skipped. Each one written ends in a comma, which is correct
    // because `features` always follows.
    for (const char* key : {"objectIdFieldName", "geometryType", "spatialReference", "fields"})
        if (auto it = output.find(key); it != output.end())
            data += compact(json::Value(key)) + ":" + compact(it->second) + ",";
    data += "\"features\":" + compact(json::Value(std::move(features))) + "}";
    if (data.size() > kMaxOnlineDocumentBytes) return fail("INPUT_TOO_LARGE", "完整在线数据超过 32 MiB");
    // The address ends in `/query` here, so the segment before it is the layer id.
    json::Object info{{"complete", true},          {"featureCount", count},
                      {"requests", s.requests()}, {"protocol", "arcgis"},
                      {"strategy", "objectIds"},     {"remoteLayer", true},
                      {"sourceLayer", text_or_null(second_last_path_segment(address))}};
    return OnlineLayerData{"online.json", std::move(data), json::Value(std::move(info))};
}

// The order of the address decides, not the order of `names`: for `typeName=a&typeNames=b` the
// answer is `a` either way. A pair with an empty value still counts as present, which has_pair
// relies on.
std::optional<std::string> first_pair_named(const http::Url& url, std::initializer_list<std::string_view> names) {
    if (!url.query) return std::nullopt;
    for (auto& [k, v] : http::form_decode(*url.query))
        for (std::string_view n : names)
            if (iequal(k, n)) return v;
    return std::nullopt;
}

bool has_pair(const http::Url& url, std::string_view name) { return first_pair_named(url, {name}).has_value(); }

// "application/json", else "json", as the service writes it; none when neither is offered.
std::optional<std::string> json_output_format(const json::Value& formats) {
    if (!formats.is_array()) return std::nullopt;
    // The wish is the outer loop, so `application/json` wins even when the service lists `json`
    // first.
    for (std::string_view wanted : {"application/json", "json"})
        for (const json::Value& f : formats.as_array())
            if (f.is_string() && iequal(f.as_string(), wanted)) return f.as_string();
    return std::nullopt;
}

// WFS 2.0.0 renamed the parameter to the plural; the earlier versions use the singular.
void set_layer_param(http::Url& url, const std::string& version, const std::string& layer) {
    set_query_param(url, version == "2.0.0" ? "typeNames" : "typeName", layer);
}

// GML pages merged into one document, checked page by page for completeness.
Result<OnlineLayerData> read_wfs_gml_pages(ReadState& s, WfsFeaturePage page) {
    // A copy, because `page` is overwritten on each round. Later pages are compared with its
    // namespaces, and assemble_wfs_gml receives it for the merged document.
    const WfsFeaturePage first = page;
    if (!s.expectedCount) s.expectedCount = first.numberMatched;
    std::uint64_t total = 0;
    std::vector<std::string> members;
    std::set<std::string> seen_addresses;
    std::set<std::string> seen_ids;
    const std::uint64_t max = s.paging.maxFeatures;
    // WFS 1.0.0 knows only longitude-first EPSG labels.
    const auto asked_crs = s.version == "1.0.0" ? std::nullopt : first_pair_named(s.current, {"srsName"});
    for (;;) {
        if (!seen_addresses.insert(http::url_serialize(s.current)).second)
            return fail("INPUT_PAGED_RESULT", "WFS 分页形成循环");
        // The members end up under one root element. If a prefix meant something else on a later
        // page, its elements would change meaning there.
        if (page.namespaces != first.namespaces) return fail("INPUT_PAGED_RESULT", "WFS 分页的命名空间变化，请重新读取");
        if (total + page.featureCount > max || (page.numberMatched && *page.numberMatched > max))
            return fail("INPUT_TOO_LARGE", "查询要素超过当前上限，请缩小范围");
        // The first page meets this test too: a hit count obtained earlier must agree with what
        // that page announces.
        if (page.numberMatched) {
            if (s.expectedCount && *s.expectedCount != *page.numberMatched)
                return fail("INPUT_PAGED_RESULT", "WFS 查询期间要素数量变化");
            s.expectedCount = page.numberMatched;
        }
        for (const std::string& id : page.featureIds)
            if (!seen_ids.insert(id).second) return fail("INPUT_PAGED_RESULT", "WFS 分页返回重复要素");
        total += page.featureCount;
        for (std::string& m : page.members) {
            // The members are relabelled with the srsName that was asked for; under version 1.0.0
            // asked_crs is empty and they stay as received.
            if (asked_crs) m = with_asked_crs_labels(std::move(m), *asked_crs);
            members.push_back(std::move(m));
        }

        std::optional<http::Url> next;
        bool by_start_index = false;
        if (page.next) {
            auto resolved = http::resolve_reference(http::url_serialize(s.current), *page.next);
            if (!resolved) return fail("INPUT_URL_INVALID", "WFS 下一页网址无效");
            auto parsed = parse_http_url(*resolved);
            if (!parsed) return std::unexpected(parsed.error());
            next = std::move(*parsed);
        } else if ((s.expectedCount && total < *s.expectedCount) ||
                   (!s.expectedCount && page.featureCount == s.paging.pageSize)) {
            // Without a count and with a page size of 1000, a page of 1000 leads to a request at
            // 1000. If that brings 200, or none, no further page is asked for and the read ends.
            next = s.current;
            set_query_param(*next, "startIndex", std::to_string(total));
            by_start_index = true;
        }
        if (!next) {
            // With no count from the hits request or a page, there is nothing to compare, and the
            // end of paging alone decides.
            if (s.expectedCount && *s.expectedCount != total) return fail("INPUT_PAGED_RESULT", "WFS 未返回完整要素");
            std::string data = assemble_wfs_gml(first, members, total);
            if (data.size() > kMaxOnlineDocumentBytes) return fail("INPUT_TOO_LARGE", "完整 WFS 数据超过 32 MiB");
            json::Object info{{"complete", true},
                              {"featureCount", total},
                              {"requests", s.requests()},
                              {"remoteLayer", true},
                              {"protocol", "wfs"},
                              {"version", s.version},
                              {"format", "gml"},
                              {"sourceLayer", text_or_null(s.sourceLayer)},
                              {"sourceName", text_or_null(s.sourceName)}};
            return OnlineLayerData{"online.gml", std::move(data), json::Value(std::move(info))};
        }
        // Only a next link or an unmet count leads here with an empty page, and following it would
        // not advance `total`.
        if (page.featureCount == 0) return fail("INPUT_PAGED_RESULT", "WFS 空页仍声明有后续要素");
        const auto current_pairs = s.current.query ? http::form_decode(*s.current.query) : http::FormPairs{};
        // A condition missing from the next address is no change, because the loop after this one
        // restores it. As each page inherits the conditions of the page before, comparing
        // neighbours is enough to hold the whole read to the first query.
        for (std::string_view name : {"bbox", "srsName", "filter", "cql_filter", "typeNames", "typeName", "outputFormat",
                                      "version"})
            for (const auto& [k, v] : current_pairs) {
                if (!iequal(k, name) || !next->query) continue;
                for (const auto& [nk, nv] : http::form_decode(*next->query))
                    if (iequal(nk, k) && nv != v) return fail("INPUT_PAGED_RESULT", "WFS 下一页改变了查询条件");
            }
        // startIndex is left out of the carry-over: the old value added to a service's link would
        // ask for the page just read.
        for (const auto& [k, v] : current_pairs)
            if (!iequal(k, "startIndex") && !has_pair(*next, k)) set_query_param(*next, k, v);
        s.current = std::move(*next);
        auto response = fetch_page(s, total, by_start_index && page.featureCount == s.paging.pageSize);
        if (!response) return std::unexpected(response.error());
        auto parsed = parse_wfs_feature_page(response->body);
        if (!parsed) return std::unexpected(parsed.error());
        page = std::move(*parsed);
    }
}

// The service described, the feature type settled, a stable GetFeature address built and
// the hit count asked for; the first page then decides between JSON and GML paging.
Result<OnlineLayerData> read_wfs_layer(ReadState& s, const std::optional<std::string>& layer,
                                       const std::optional<std::array<double, 4>>& bounds) {
    auto capabilities = fetch_wfs_capabilities(s.client, s.current);
    if (!capabilities) return std::unexpected(capabilities.error());
    // This function dereferences find() for `version`, `layers`, `name`, `queryUrl`, `describeUrl`
    // and `outputFormats` without a test, so fetch_wfs_capabilities must supply each of them in a
    // successful answer.
    s.version = capabilities->find("version")->as_string();
    const json::Array& layers = capabilities->find("layers")->as_array();
    // The explicit argument comes first, then the name in the address, then the only layer of a
    // service that has just one. The name must match the capabilities exactly, including case.
    std::optional<std::string> name = layer;
    if (!name) name = first_pair_named(s.current, {"typeNames", "typeName"});
    if (!name && layers.size() == 1) name = layers.front().find("name")->as_string();
    if (!name) return fail("INPUT_LAYER_REQUIRED", "请先发现并指定 WFS 图层");
    auto entry = std::ranges::find_if(layers, [&](const json::Value& l) { return l.find("name")->as_string() == *name; });
    if (entry == layers.end()) return fail("INPUT_LAYER_NOT_FOUND", "WFS 目录中没有此图层");
    s.sourceLayer = *name;
    if (const json::Value* title = entry->find("title"); title && title->is_string()) s.sourceName = title->as_string();

    const auto user_pairs = s.current.query ? http::form_decode(*s.current.query) : http::FormPairs{};
    auto query_url = parse_http_url(entry->find("queryUrl")->as_string());
    if (!query_url) return std::unexpected(query_url.error());
    http::Url get = std::move(*query_url);
    // The user's own pairs go over those of the service's address, so their filters and formats
    // survive. Service, request and version are set afterwards, because those may not be
    // overridden.
    for (const auto& [k, v] : user_pairs) set_query_param(get, k, v);
    set_query_param(get, "service", "WFS");
    set_query_param(get, "request", "GetFeature");
    set_query_param(get, "version", s.version);
    // Both spellings of the layer parameter are removed before the right one is set, so the
    // address cannot name the layer twice.
    for (const char* n : {"f", "typeName", "typeNames"}) remove_query_param(get, n);
    set_layer_param(get, s.version, *name);
    // If the service offers no JSON format, none is asked for and its default answer follows,
    // which the GML route below can read.
    if (!has_pair(get, "outputFormat"))
        if (auto format = json_output_format(*capabilities->find("outputFormats"))) set_query_param(get, "outputFormat", *format);
    if (!has_pair(get, "srsName"))
        if (const json::Value* crs = entry->find("defaultCrs"); crs && crs->is_string())
            set_query_param(get, "srsName", crs->as_string());
    // Reading by startIndex relies on a stable order; without one a service may repeat or skip
    // features between pages. The first schema field with a usual id name is taken and sent in the
    // service's own spelling. If there is none, the address stays unsorted.
    if (!has_pair(get, "sortBy")) {
        auto describe = parse_http_url(entry->find("describeUrl")->as_string());
        if (!describe) return std::unexpected(describe.error());
        set_query_param(*describe, "service", "WFS");
        set_query_param(*describe, "version", s.version);
        set_query_param(*describe, "request", "DescribeFeatureType");
        set_layer_param(*describe, s.version, *name);
        auto answer = s.client.fetch(*describe);
        if (!answer) return std::unexpected(answer.error());
        auto schema = parse_wfs_schema(answer->body);
        if (!schema) return std::unexpected(schema.error());
        for (const json::Value& field : schema->as_array()) {
            const std::string lower = layer_lower_ascii(field.find("name")->as_string());
            if (lower == "fid" || lower == "gid" || lower == "id" || lower == "objectid") {
                set_query_param(get, "sortBy", field.find("name")->as_string());
                break;
            }
        }
    }

    // Both names of the page limit are cleared first, so a limit from the user's address cannot
    // remain beside the one set here.
    remove_query_param(get, "count");
    remove_query_param(get, "maxFeatures");
    set_query_param(get, s.version == "2.0.0" ? "count" : "maxFeatures", std::to_string(s.paging.pageSize));
    // Any start in the user's address is overwritten, since the read must begin at the first
    // feature to be complete.
    set_query_param(get, "startIndex", "0");
    // Version 1.0.0 takes longitude first, the later ones latitude first under the URN name.
    // Bounds of 116, 39, 117, 40 are sent as `116,39,117,40,EPSG:4326` or as
    // `39,116,40,117,urn:ogc:def:crs:EPSG::4326`.
    if (bounds) {
        const auto& b = *bounds;
        if (s.version == "1.0.0")
            set_query_param(get, "bbox", bbox_text(b) + ",EPSG:4326");
        else
            set_query_param(get, "bbox", bbox_text({b[1], b[0], b[3], b[2]}) + ",urn:ogc:def:crs:EPSG::4326");
    }
    // WFS 1.0.0 has no `resultType=hits`, so there the count can come only from the pages
    // themselves.
    if (s.version != "1.0.0") {
        http::Url hits = get;
        // The layer, filter and bounding box stay, so the number covers the same selection as the
        // pages; only what concerns paging, order and format is dropped.
        for (const char* n : {"outputFormat", "startIndex", "count", "maxFeatures", "sortBy"}) remove_query_param(hits, n);
        set_query_param(hits, "resultType", "hits");
        auto answer = s.client.fetch(hits);
        if (!answer) return std::unexpected(answer.error());
        auto count = parse_wfs_hit_count(answer->body);
        if (!count) return std::unexpected(count.error());
        // An answer without a usable number leaves the count open. A number above the limit ends
        // the read before any feature is fetched.
        if (*count && **count > s.paging.maxFeatures) return fail("INPUT_TOO_LARGE", "查询要素超过当前上限，请缩小范围");
        s.expectedCount = *count;
    }
    // A `resultType` from the user's address could turn the page request into another count.
    remove_query_param(get, "resultType");
    s.current = std::move(get);

    // Lives until this function returns, which covers both paging routes, as they are called from
    // here. Leaving early waits for the requests still running.
    PagesAhead ahead(s.client);
    s.ahead = &ahead;
    auto response = fetch_page(s, 0, false);
    if (!response) return std::unexpected(response.error());
    // The body decides, not the content type: whatever parses as JSON is handled as JSON, and only
    // the rest is tested for GML.
    if (auto document = json::parse(without_byte_order_mark(response->body))) {
        if (auto ok = geojson_declared_crs(*document, response->contentCrs); !ok) return std::unexpected(ok.error());
        if (document->is_object() && document->find("error")) return fail("INPUT_NETWORK_FAILED", "服务返回查询错误");
        const json::Value* type = document->find("type");
        if (type && type->is_string() && type->as_string() == "FeatureCollection")
            return read_feature_pages(s, std::move(*document));
        // Null means the completeness is unknown, as opposed to a confirmed true.
        json::Value complete = is_geojson_object(*document) ? json::Value(true) : json::Value();
        return OnlineLayerData{"online.geojson", std::move(response->body),
                               json::object({{"complete", std::move(complete)}, {"requests", s.requests()}})};
    }
    if (is_gml_answer(*response)) {
        auto page = parse_wfs_feature_page(response->body);
        if (!page) return std::unexpected(page.error());
        return read_wfs_gml_pages(s, std::move(*page));
    }
    std::string file = pass_through_name(s.current, *response);
    return OnlineLayerData{std::move(file), std::move(response->body),
                           json::object({{"complete", nullptr}, {"requests", s.requests()}})};
}

}  // namespace

// Writes the shortest digits that give the same value back, without an exponent: 1e-7 becomes
// `0.0000001`. The result does not depend on the locale.
std::string decimal_text(double value) {
    // Large enough for any finite value in fixed notation: the greatest double has 309 digits, and
    // the smallest need somewhat more after the point.
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return ec == std::errc{} ? std::string(buf, ptr) : std::string("0");
}

Result<OnlineLayerData> read_online_layer(OnlineClient& client, const http::Url& address,
                                          const std::optional<std::string>& layer, const OnlineLayerPaging& paging) {
    // The limits are validated before the first request, and the read uses the page size and
    // feature limit returned here.
    auto effective = task_engine::validate_online_paging(paging.bounds, paging.maxFeatures, paging.pageSize);
    if (!effective) return std::unexpected(effective.error());
    ReadState s{client, address, *effective};
    // The path alone, in any letter case, marks an ArcGIS service, and this test comes before the
    // WFS one.
    const std::string lower_path = layer_lower_ascii(address.path);
    if (lower_path.find("/featureserver") != std::string::npos || lower_path.find("/mapserver") != std::string::npos)
        return read_arcgis_layer(s, layer, paging.bounds);

    s.isWfs = is_wfs_url(address);
    s.sourceLayer = layer;
    if (s.isWfs) return read_wfs_layer(s, layer, paging.bounds);

    // From `/api` or `/api/collections` with layer `roads`, the address becomes
    // `/api/collections/roads/items`; the suffix is removed first so that it is not doubled. For a
    // file address the layer name only goes into the source information.
    if (layer && !is_file_like(s.current)) {
        s.collectionMode = true;
        std::string_view trimmed = without_trailing_slashes(s.current.path);
        if (trimmed.ends_with("/collections")) {
            trimmed.remove_suffix(std::string_view("/collections").size());
            s.current.path = std::string(trimmed);
            if (s.current.path.empty()) s.current.path = "/";
        }
        auto appended = url_with_path_segments(s.current, {"collections", *layer, "items"});
        if (!appended) return std::unexpected(appended.error());
        s.current = std::move(*appended);
    }
    // Also reached by an items address entered directly; the layer name is then taken from the
    // segment before `items`. A `limit` in the address gives way to the validated page size.
    if (without_trailing_slashes(s.current.path).ends_with("/items")) {
        s.itemsMode = true;
        if (!s.sourceLayer) s.sourceLayer = second_last_path_segment(s.current);
        set_query_param(s.current, "limit", std::to_string(s.paging.pageSize));
        set_query_param(s.current, "f", "json");
    }
    // Sent longitude first, the order of the default coordinate system in OGC API Features.
    if (paging.bounds) set_query_param(s.current, "bbox", bbox_text(*paging.bounds));

    auto response = client.fetch(s.current);
    if (!response) return std::unexpected(response.error());
    if (auto document = json::parse(without_byte_order_mark(response->body))) {
        if (auto ok = geojson_declared_crs(*document, response->contentCrs); !ok) return std::unexpected(ok.error());
        if (document->is_object() && document->find("error"))
            return fail("INPUT_NETWORK_FAILED", "服务返回查询错误");
        const json::Value* type = document->find("type");
        if (type && type->is_string() && type->as_string() == "FeatureCollection")
            return read_feature_pages(s, std::move(*document));
        // Only a feature or a geometry is known complete; other JSON may be anything.
        json::Value complete = is_geojson_object(*document) ? json::Value(true) : json::Value();
        // The body is passed on byte for byte. Nothing is lost by that, since the crs step above
        // rewrites only feature collections.
        return OnlineLayerData{"online.geojson", std::move(response->body),
                               json::object({{"complete", std::move(complete)}, {"requests", client.requests()}})};
    }
    // Neither JSON nor a known collection, so no check was possible and `complete` stays null.
    std::string name = pass_through_name(s.current, *response);
    return OnlineLayerData{std::move(name), std::move(response->body),
                           json::object({{"complete", nullptr}, {"requests", client.requests()}})};
}

}  // namespace tellan::online_inputs
