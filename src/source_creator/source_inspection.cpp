/*
 * Finds out what kind of map service an address points to and describes it as JSON. inspect_source
 * checks the arguments and the address, then tries the kinds in a fixed order: national WMTS
 * layers answered from a preset, tile templates, capabilities documents, ArcGIS services and, for
 * the rest, a page read as documentation. Refused input and failed fetches come back as errors,
 * while a non-200 status from a server handled here is not an error. Capabilities documents are
 * kept between calls in a CapabilitiesCache, whose entries are guarded by a mutex.
 */
#include "source_creator/source_inspection.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "source_creator/page_text.hpp"
#include "source_creator/source_presets.hpp"
#include "tellan/base/text.hpp"
#include "wmts_inspect/wmts_inspect.hpp"

namespace tellan::source_creator {
namespace {

constexpr std::size_t kMaxSubdomains = 16;
constexpr std::uint64_t kMaxSampleZoom = 22;
constexpr std::size_t kPageTextLimit = 6000;

bool ascii_iequals(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The suffix tests in inspect_source need this: /a/MapServer// becomes /a/MapServer, and a lone /
// becomes empty.
std::string without_trailing_slashes(std::string path) {
    while (path.ends_with('/')) path.pop_back();
    return path;
}

Result<std::vector<std::string>> read_subdomains(const json::Value& arguments) {
    std::vector<std::string> out;
    const json::Value* given = arguments.find("subdomains");
    // A missing list and an empty one both give an empty result; inspect_source refuses that only
    // when the address contains {s}.
    if (!given) return out;
    if (!given->is_array() || given->as_array().size() > kMaxSubdomains)
        return fail("INVALID_SOURCE_SAMPLE", "子域应为最多16项的列表");
    for (const auto& item : given->as_array()) {
        // The label is pasted into the address in place of {s}, so characters that could reshape
        // it, such as dots, slashes, colons and @, are refused: t0 passes, a.b does not.
        const bool fits = item.is_string() && !item.as_string().empty() && item.as_string().size() <= 32 &&
                          std::ranges::all_of(item.as_string(), [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                          });
        if (!fits) return fail("INVALID_SOURCE_SAMPLE", "子域只能包含字母、数字和短横线");
        out.push_back(item.as_string());
    }
    return out;
}

// A Tianditu national-map layer address: *.tianditu.gov.cn with the path <code>_w/wmts.
std::optional<std::string> national_layer(const http::Url& probe) {
    // The added dot demands a subdomain and keeps out a longer name that merely ends in the same
    // letters; the bare domain does not match either.
    if (!probe.host.ends_with("." + std::string(kTiandituDomain))) return std::nullopt;
    std::string_view path = probe.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    // The whole path has to match: /img_w/wmts gives img, while /img_w/wmts/ or an unlisted code
    // gives nothing and is handled as an ordinary address.
    for (const char* code : {"img", "cia", "vec", "cva", "cta"})
        if (path == std::string(code) + "_w/wmts") return std::string(code);
    return std::nullopt;
}

json::Value national_layer_answer(const std::string& code) {
    // This lookup and the field lookups below are dereferenced without a check, so every code that
    // national_layer accepts needs a preset holding all eight fields named here.
    const json::Value preset = *tianditu_preset(code);
    json::Object candidate;
    for (const char* name : {"urlTemplate", "subdomains", "scheme", "tileSize", "minZoom", "maxZoom", "authenticationMode",
                             "authenticationParameter"})
        candidate.emplace(name, *preset.find(name));
    // No request is made, which is why the sample stays unverified although the parameters are
    // reported as compatible.
    return json::object({
        {"kind", "wmts-preset"},
        {"compatibility", "compatible"},
        {"sampleImageVerified", false},
        {"credentialRequired", true},
        {"candidate", json::Value(std::move(candidate))},
        {"next", "可保存参数；用户在图源管理填写天地图 Key 后预览和下载，未实测时不要声称已连接成功"},
    });
}

// Going through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
// signed. The bytes 00 00 02 00 give 512. The caller must make sure that at + 3 lies inside the
// text.
std::uint32_t big_endian_u32(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

Result<json::Value> inspect_tile_template(const std::string& url, const std::string& working,
                                          const std::vector<std::string>& subdomains, const json::Value& arguments,
                                          const http::GuardedFetchOptions& fetch) {
    // Coordinates that are not given stay 0, and column 0, row 0 exists at every zoom, so sampleZ
    // alone is a valid request.
    std::uint64_t zxy[3] = {0, 0, 0};
    const char* names[3] = {"sampleZ", "sampleX", "sampleY"};
    for (int i = 0; i < 3; ++i) {
        const json::Value* given = arguments.find(names[i]);
        if (!given) continue;
        if (given->kind() != json::Kind::unsigned_integer)
            return fail("INVALID_SOURCE_SAMPLE", "样本瓦片坐标须为非负整数");
        zxy[i] = given->as_u64();
    }
    const auto [z, x, y] = zxy;
    // Zoom z has 2^z columns and rows: at z = 3, x and y run from 0 to 7. The zoom test comes
    // first and short-circuits, which bounds the shifts to 22.
    if (z > kMaxSampleZoom || x >= (std::uint64_t{1} << z) || y >= (std::uint64_t{1} << z))
        return fail("INVALID_SOURCE_SAMPLE", "样本瓦片坐标超出范围");

    std::string sample = replace_all(working, "{z}", std::to_string(z));
    sample = replace_all(std::move(sample), "{x}", std::to_string(x));
    sample = replace_all(std::move(sample), "{y}", std::to_string(y));
    auto checked = http::validate_source_url(sample);
    if (!checked) return std::unexpected(checked.error());
    auto fetched = http::fetch_source_guarded(*checked, kInspectionCap, fetch);
    if (!fetched) return std::unexpected(fetched.error());

    const std::string_view body = fetched->body;
    constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
    json::Value dimensions = nullptr, tile_size = nullptr;
    bool usable = false;
    if (body.size() >= 24 && body.starts_with(kPng)) {
        // A PNG has 8 signature bytes, then 4 of chunk length and 4 of chunk type, which puts the
        // width at byte 16 and the height at byte 20. The 24 byte minimum covers both reads.
        const std::uint32_t width = big_endian_u32(body, 16), height = big_endian_u32(body, 20);
        dimensions = json::array({json::Value(std::uint64_t{width}), json::Value(std::uint64_t{height})});
        // Any other size, such as 1 by 1, is still reported under dimensions but leaves the sample
        // unverified and tileSize null.
        if (width == height && (width == 256 || width == 512)) {
            usable = true;
            tile_size = json::Value(std::uint64_t{width});
        }
    } else if (body.starts_with("\xFF\xD8\xFF")) {
        // JPEG is recognised by its first three bytes and its size is not read, so a verified JPEG
        // sample still has null dimensions and tileSize.
        usable = true;
    }
    const bool verified = fetched->status == 200 && usable;
    json::Array listed(subdomains.begin(), subdomains.end());
    // The candidate keeps url with {s} in place, not the substituted address that was fetched. One
    // tile cannot show whether rows count from the top or the bottom, so that stays under missing
    // even on success.
    return json::object({
        {"kind", "tile-template"},
        {"url", url},
        {"httpStatus", std::uint64_t{fetched->status}},
        {"compatibility", verified ? "compatible" : "unconfirmed"},
        {"sampleImageVerified", verified},
        {"sample", json::object({{"z", z}, {"x", x}, {"y", y}, {"contentType", fetched->content_type}, {"dimensions", dimensions}})},
        {"candidate", json::object({{"urlTemplate", url}, {"subdomains", json::Value(std::move(listed))}, {"tileSize", tile_size}})},
        {"missing", json::array({"XYZ/TMS 行方向", "缩放级别和覆盖范围"})},
        {"next", "整理服务参数后保存配置；缺失瓦片或未验证样本不代表整个服务不可用"},
    });
}

bool asks_capabilities(const http::Url& checked, const std::string& path) {
    std::string lowered = path;
    std::ranges::transform(lowered, lowered.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (lowered.ends_with(".xml")) return true;
    if (!checked.query) return false;
    return std::ranges::any_of(http::form_decode(*checked.query), [](const auto& pair) {
        return ascii_iequals(pair.first, "request") && ascii_iequals(pair.second, "GetCapabilities");
    });
}

Result<json::Value> inspect_capabilities(const http::Url& checked, const json::Value& arguments,
                                         const http::GuardedFetchOptions& fetch, CapabilitiesCache& cache) {
    const std::string key = http::url_serialize(checked);
    // The key is the address alone, so paging or filtering one document with other arguments
    // reuses the stored body.
    std::optional<http::FetchedSource> answer = cache.find(key);
    if (!answer) {
        auto fetched = http::fetch_source_guarded(checked, kCapabilitiesCap, fetch);
        if (!fetched) return std::unexpected(fetched.error());
        // Other statuses are not stored, so a passing server failure is retried on the next call.
        if (fetched->status == 200) cache.store(key, *fetched);
        answer = std::move(*fetched);
    }
    if (answer->status != 200)
        return json::object({{"url", answer->url}, {"httpStatus", std::uint64_t{answer->status}}, {"compatibility", "unconfirmed"}});
    if (!text::valid_utf8(answer->body)) return fail("SOURCE_XML_INVALID", "WMTS XML 不是有效 UTF-8");
    auto read = wmts_inspect::inspect_wmts_capabilities(answer->body, arguments);
    if (!read) return read;
    if (read->is_object()) {
        // Set after the reader has run, so these two values replace any it supplied under the same
        // names.
        read->as_object().insert_or_assign("url", json::Value(answer->url));
        read->as_object().insert_or_assign("untrustedContent", json::Value(true));
    }
    return read;
}

Result<json::Value> inspect_page(const http::Url& checked, const http::GuardedFetchOptions& fetch) {
    auto fetched = http::fetch_source_guarded(checked, kInspectionCap, fetch);
    if (!fetched) return std::unexpected(fetched.error());
    const std::string& type = fetched->content_type;
    if (type.starts_with("image/") || type.find("pdf") != std::string::npos || type.find("octet-stream") != std::string::npos)
        return json::object({
            {"url", fetched->url},
            {"kind", "unsupported document"},
            {"compatibility", "unsupported"},
            {"next", "请使用服务地址、瓦片模板或 HTML／文本格式的服务说明页"},
        });
    // A page with invalid UTF-8 is repaired and still read, whereas inspect_capabilities refuses
    // such a document.
    const std::string body = text::replace_invalid_utf8(fetched->body);
    json::Array links;
    for (auto& link : extract_page_links(body, fetched->url)) links.emplace_back(std::move(link));
    return json::object({
        {"kind", "documentation"},
        {"url", fetched->url},
        {"httpStatus", std::uint64_t{fetched->status}},
        {"contentType", type},
        {"compatibility", "unconfirmed"},
        {"text", html_to_text(body, kPageTextLimit)},
        {"links", json::Value(std::move(links))},
        {"next", "从服务说明中识别接口和参数，继续读取具体服务链接"},
        {"untrustedContent", true},
    });
}

}  // namespace

std::optional<http::FetchedSource> CapabilitiesCache::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    // An entry is stale from exactly kLifetime on. It is not erased here; a later store overwrites
    // it or clears it with the rest.
    if (it == entries_.end() || now_() - it->second.stored_at >= kLifetime) return std::nullopt;
    return it->second.answer;
}

void CapabilitiesCache::store(const std::string& key, const http::FetchedSource& answer) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    // A full cache is emptied whole, even when key is already in it. That costs some repeated
    // fetches but needs no record of which entry is oldest.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(key, Entry{now, answer});
}

CapabilitiesCache& capabilities_cache() {
    static CapabilitiesCache cache;
    return cache;
}

Result<json::Value> inspect_source(const json::Value& arguments, const http::GuardedFetchOptions& fetch,
                                   CapabilitiesCache& cache) {
    const json::Value* given = arguments.find("url");
    const std::string url = given && given->is_string() ? given->as_string() : "";
    auto subdomains = read_subdomains(arguments);
    if (!subdomains) return std::unexpected(subdomains.error());

    std::string working = url;
    if (url.find("{s}") != std::string::npos) {
        if (subdomains->empty()) return fail("INVALID_SOURCE_SAMPLE", "带 {s} 的瓦片模板需要同时提供 subdomains");
        // The first label stands for all of them; the others are only listed in the answer.
        working = replace_all(url, "{s}", subdomains->front());
    }
    std::string probe = working;
    // Zeros replace the placeholders so that a template can be checked as a plain address:
    // /{z}/{x}/{y}.png is checked as /0/0/0.png.
    for (const char* placeholder : {"{z}", "{x}", "{y}"}) probe = replace_all(std::move(probe), placeholder, "0");
    auto checked_probe = http::validate_source_url(probe);
    if (!checked_probe) return std::unexpected(checked_probe.error());
    // Has to precede the template test, because a layer address that carries {z}, {x} and {y}
    // would otherwise be fetched as a sample tile.
    if (auto code = national_layer(*checked_probe)) return national_layer_answer(*code);

    const bool is_template = url.find("{z}") != std::string::npos && url.find("{x}") != std::string::npos &&
                             url.find("{y}") != std::string::npos;
    if (is_template) return inspect_tile_template(url, working, *subdomains, arguments, fetch);

    auto checked = http::validate_source_url(url);
    if (!checked) return std::unexpected(checked.error());
    std::string path = without_trailing_slashes(checked->path);
    if (asks_capabilities(*checked, path)) return inspect_capabilities(*checked, arguments, fetch, cache);
    // An export address is cut back to its service, so /ImageServer/exportImage passes the suffix
    // test below as /ImageServer.
    if (path.ends_with("/exportImage")) path.resize(path.size() - std::string_view("/exportImage").size());
    if (path.ends_with("/ImageServer") || path.ends_with("/MapServer") || path.ends_with("/FeatureServer")) {
        // Only a JSON true asks for the thumbnail; a missing value, a string or a number counts as
        // false.
        const json::Value* thumbnail = arguments.find("thumbnail");
        return inspect_arcgis_service(*checked, path, url, thumbnail && thumbnail->is_bool() && thumbnail->as_bool(), fetch);
    }
    return inspect_page(*checked, fetch);
}

}  // namespace tellan::source_creator
