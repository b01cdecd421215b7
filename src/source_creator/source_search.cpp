/*
 * Turns a short description of imagery into one of three kinds of answer. Two are fixed and need
 * no network: a redirect to the history tools and the built-in Tianditu endpoints. Any other query
 * of valid length goes to the ArcGIS catalogue, whose items are checked and reshaped into
 * candidates one by one. Every successful answer carries the query and a `next` hint telling the
 * agent how to go on.
 */
#include "source_creator/source_search.hpp"

#include <string>

#include "source_creator/page_text.hpp"
#include "source_creator/source_presets.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"

namespace tellan::source_creator {
namespace {

// The bounds are inclusive and count characters after trimming. The error text in source_search
// spells out 2–160, so change both together.
constexpr std::size_t kMinQueryChars = 2;
constexpr std::size_t kMaxQueryChars = 160;

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Gives null for a missing key, so each candidate has the same set of members.
json::Value member_or_null(const json::Value& item, std::string_view key) {
    const json::Value* v = item.find(key);
    return v ? *v : json::Value();
}

json::Value history_redirect(std::string_view query) {
    return json::object(
        {{"query", query},
         {"provider", "google_earth_history"},
         {"tools", json::Array{"google_history_dates", "google_history_source"}},
         {"next", "用 google_history_dates 查询目标位置与级别的真实历史日期，再按用户时期固定原生图源；不能给普通实时 Google "
                  "瓦片模板添加日期参数。"}});
}

json::Value national_map(std::string_view query) {
    return json::object({{"catalog", "内置天地图 Web Mercator 预设"},
                         {"query", query},
                         {"candidates", tianditu_wmts_candidates()},
                         {"next", "用 inspect_source 获取模板并配置；用户在图源管理填写 Key，不在聊天中发送"}});
}

}  // namespace

// For "paris" the decoded `q` is `(paris) AND (type:"Image Service" OR type:"Map Service") AND
// access:public`. The brackets around the query make the filters apply to all of it: without them,
// "a OR b" would bind the filters to "b" alone.
std::string source_search_address(std::string_view trimmed_query) {
    const std::string q = "(" + std::string(trimmed_query) +
                          R"() AND (type:"Image Service" OR type:"Map Service") AND access:public)";
    return std::string(kArcgisPortal) + "/sharing/rest/search?" + http::form_encode({{"f", "json"}, {"num", "8"}, {"q", q}});
}

std::optional<json::Value> search_candidate_from_item(const json::Value& item) {
    const json::Value* url = item.is_object() ? item.find("url") : nullptr;
    if (!url || !url->is_string()) return std::nullopt;
    // The candidate carries the address as serialized from the checked form, not the catalogue's
    // own text.
    auto checked = http::validate_source_url(url->as_string());
    if (!checked) return std::nullopt;
    const json::Value* id = item.find("id");
    const json::Value* snippet = item.find("snippet");
    // A missing or non-text snippet becomes an empty text and does not drop the item.
    const std::string snippet_text = snippet && snippet->is_string() ? snippet->as_string() : std::string();
    return json::object({{"name", member_or_null(item, "title")},
                         {"url", http::url_serialize(*checked)},
                         {"itemId", member_or_null(item, "id")},
                         {"owner", member_or_null(item, "owner")},
                         {"type", member_or_null(item, "type")},
                         {"description", html_to_text(snippet_text, kCandidateDescriptionLimit)},
                         {"catalogUrl", std::string(kArcgisPortal) + "/home/item.html?id=" +
                                            (id && id->is_string() ? id->as_string() : std::string())}});
}

// Refused items are skipped and the rest keep the catalogue's order, so the list can be shorter
// than the eight requested.
json::Array collect_search_candidates(const json::Array& results) {
    json::Array out;
    for (const auto& item : results)
        if (auto candidate = search_candidate_from_item(item)) out.push_back(std::move(*candidate));
    return out;
}

Result<json::Value> source_search(std::string_view query, const http::GuardedFetchOptions& fetch) {
    const std::string_view trimmed = text::trim(query);
    const std::size_t chars = text::char_count(trimmed);
    if (chars < kMinQueryChars || chars > kMaxQueryChars) return fail("INVALID_SOURCE_QUERY", "请用 2–160 个字符描述图源");
    const std::string lowered = ascii_lower(trimmed);
    const bool names_globe = contains(trimmed, "谷歌") || contains(lowered, "google") || contains(lowered, "earth");
    // "histor" is a stem that covers history, historic and historical.
    const bool asks_history = contains(trimmed, "历史") || contains(lowered, "histor") || contains(lowered, "past");
    // Both conditions are needed: "google satellite" alone goes on to the catalogue. This test
    // comes before the Tianditu one, so a query matching both gets the history answer.
    if (names_globe && asks_history) return history_redirect(trimmed);
    if (contains(trimmed, "天地图") || contains(lowered, "tianditu")) return national_map(trimmed);

    auto fetched = http::fetch_source_url(source_search_address(trimmed), kSearchCap, fetch);
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->status != 200) return fail("SOURCE_CATALOG_UNAVAILABLE", "影像目录暂时不可用");
    auto body = json::parse(fetched->body);
    if (!body) return fail("SOURCE_CATALOG_INVALID", "影像目录返回格式无效");
    // ArcGIS can report a failure in the body of a status 200 answer, so the status check above is
    // not enough.
    if (body->is_object() && body->find("error")) return fail("SOURCE_CATALOG_UNAVAILABLE", "影像目录拒绝了查询");
    // A readable body without a `results` array is a success with no candidates, not an error.
    const json::Value* results = body->is_object() ? body->find("results") : nullptr;
    return json::object({{"catalog", "ArcGIS Online 公共目录"},
                         {"query", trimmed},
                         {"candidates", results && results->is_array() ? collect_search_candidates(results->as_array())
                                                                       : json::Array{}},
                         {"next", "检查候选服务参数，使用兼容结果配置图源"}});
}

}  // namespace tellan::source_creator
