// Online request validation.
#include "tellan/task_engine/online_request.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tellan/base/http/url.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/core/crs.hpp"

namespace tellan::task_engine {
namespace {

// Counted in bytes through std::string::size(), so a layer name written in three-byte UTF-8
// characters reaches the limit after 85 of them.
constexpr std::size_t kMaxLayerBytes = 256;
constexpr std::size_t kMaxSourceCrsBytes = 128;
// In degrees: 0.000001 of a degree is about 11 cm on the equator, enough to absorb rounding
// between given bounds and a computed extent.
constexpr double kBoundsTolerance = 0.000001;
constexpr std::uint64_t kMaxOnlineFeatures = 10000;
constexpr std::uint64_t kMaxOnlinePageSize = 1000;

constexpr std::string_view kWgs84 = "EPSG:4326";
constexpr std::string_view kLayerOrCrsInvalid = "在线图层或坐标系无效";

std::unexpected<CommandError> plan_invalid(std::string message) { return fail("DATA_PLAN_INVALID", std::move(message)); }

// Gives -1 for a character that is no hex digit; decode_query_key tests for >= 0 before it uses
// the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A key of an application/x-www-form-urlencoded query: "+" is a space, "%XX" a byte.
std::string decode_query_key(std::string_view key) {
    // Malformed escapes stay as they are: "%74k" becomes "tk", while "%zz" and a cut-off "t%6"
    // come out unchanged.
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < key.size() && hex_value(key[i + 1]) >= 0 && hex_value(key[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(key[i + 1]) * 16 + hex_value(key[i + 2]));
            // Skips the two digits just read; the loop's own ++i then steps past the "%".
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The address as written back after parsing (user, password and fragment are refused
// before); a written default port is dropped.
std::string write_url(const http::Url& url) {
    std::string out = url.scheme + "://" + url.host;
    const std::uint16_t default_port = url.scheme == "https" ? 443 : 80;
    if (url.port && *url.port != default_port) out += fmt::format(":{}", *url.port);
    out += url.path;
    if (url.query) out += "?" + *url.query;
    return out;
}

// Compares in the order west, south, east, north. The test is written as not (difference <=
// tolerance) so that a NaN, for which each comparison is false, counts as a mismatch.
bool extent_matches(const std::array<double, 4>& bounds, const core::Extent& e) {
    const double want[4] = {e.west, e.south, e.east, e.north};
    for (int i = 0; i < 4; ++i)
        if (!(std::fabs(bounds[i] - want[i]) <= kBoundsTolerance)) return false;
    return true;
}

}  // namespace

// Matches whole keys after lowering ASCII letters, so "Token" is found and "tokens" is not. New
// entries in kKeys must be lower case, or they can never match.
bool is_credential_query_key(std::string_view key) {
    static constexpr std::string_view kKeys[] = {
        "tk",       "key",    "sig",    "auth",          "token",           "apikey",
        "api_key",  "signature", "access_token", "password", "passwd", "secret",
        "client_secret", "x-amz-signature", "x-amz-security-token"};
    std::string lower(key);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::ranges::find(kKeys, lower) != std::end(kKeys);
}

Result<std::string> output_crs_text(std::string_view text) { return core::parse_output_crs(text); }

// Returns the address as rebuilt by write_url, or an error. Keys in the query are percent-decoded
// before the lookup, so "%74k=1" is refused just like "tk=1".
Result<std::string> public_data_url_check(std::string_view address) {
    auto url = http::parse_url(address);
    if (!url) return fail("INPUT_URL_INVALID", "请输入有效的数据网址");
    if ((url->scheme != "http" && url->scheme != "https") || !url->username.empty() || url->password ||
        url->fragment)
        return fail("INPUT_URL_INVALID", "请输入不含用户密码或片段的 HTTP / HTTPS 数据网址");
    if (url->query) {
        std::string_view query = *url->query;
        while (!query.empty()) {
            auto amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            // The last pair has no "&" behind it; emptying the view then ends the loop. Empty
            // pairs, as in "a=1&&b=2", are skipped below.
            query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
            if (pair.empty()) continue;
            // Without "=", find gives npos and substr takes the whole pair, so a bare "?token" is
            // also checked as a key.
            if (is_credential_query_key(decode_query_key(pair.substr(0, pair.find('=')))))
                return fail("INPUT_CREDENTIAL_REQUIRED", "请在在线数据连接中保存认证信息，再使用连接创建下载任务");
        }
    }
    return write_url(*url);
}

Result<OnlinePaging> validate_online_paging(const std::optional<std::array<double, 4>>& bounds,
                                            std::optional<std::uint64_t> max_features,
                                            std::optional<std::uint64_t> page_size) {
    // Defaults are filled in first, so they pass through the same range check as given values. The
    // two numbers are not compared with each other: 10 features with a page size of 1,000 is
    // accepted.
    OnlinePaging paging{max_features.value_or(kDefaultOnlineMaxFeatures), page_size.value_or(kDefaultOnlinePageSize)};
    if (paging.maxFeatures < 1 || paging.maxFeatures > kMaxOnlineFeatures || paging.pageSize < 1 ||
        paging.pageSize > kMaxOnlinePageSize)
        return fail("INPUT_INVALID", "要素上限为 1 至 10,000，分页大小为 1 至 1,000");
    if (bounds) {
        auto [west, south, east, north] = *bounds;
        bool finite = std::isfinite(west) && std::isfinite(south) && std::isfinite(east) && std::isfinite(north);
        // Strict comparisons refuse boxes without width or height, and also a box across the
        // antimeridian such as west 170, east -170.
        if (!finite || west < -180 || east > 180 || south < -90 || north > 90 || !(west < east) || !(south < north))
            return fail("INPUT_INVALID", "查询范围需要有效的 WGS84 边界框");
    }
    return paging;
}

// Checks the request and returns a normalised copy; the argument itself stays unchanged. The first
// failed check decides the error.
Result<OnlineSpec> online_spec_validate(const OnlineSpec& spec) {
    const int sources = int{spec.sourceUrl.has_value()} + int{spec.onlineConnectionId.has_value()} +
                        int{spec.sourceBoundaryId.has_value()};
    // Exactly one source must be set, and companions come in pairs: a revision with its
    // connection, a snapshot with its boundary id. The code below relies on this when it reads
    // *spec.sourceBoundaryId after testing only the snapshot.
    if (sources != 1 || spec.connectionRevision.has_value() != spec.onlineConnectionId.has_value() ||
        spec.sourceBoundary.has_value() != spec.sourceBoundaryId.has_value())
        return plan_invalid("请选择已保存范围、在线连接或公开数据网址之一");

    if (spec.sourceBoundary) {
        if (spec.sourceBoundary->summary.boundaryId != *spec.sourceBoundaryId)
            return plan_invalid("范围快照与来源不一致");
        // Works on a copy, so the caller's snapshot keeps its geometry. The extent is not used
        // here; only an error matters.
        auto polygons = spec.sourceBoundary->geometry.polygons;
        if (auto e = core::validate_boundary(polygons); !e) return plan_invalid(e.error());
    }
    if (spec.sourceUrl) {
        // Only the verdict is used. The rewritten address is dropped, and the result keeps
        // sourceUrl as it was given.
        if (auto r = public_data_url_check(*spec.sourceUrl); !r) return std::unexpected(r.error());
    }
    if (spec.layer) {
        const std::string& layer = *spec.layer;
        // Trimming serves the emptiness test alone; a name with blanks around it is accepted and
        // kept with them.
        if (text::trim(layer).empty() || layer.size() > kMaxLayerBytes || text::has_control_char(layer))
            return plan_invalid(std::string(kLayerOrCrsInvalid));
    }
    if (spec.sourceCrs) {
        const std::string& crs = *spec.sourceCrs;
        if (crs.size() > kMaxSourceCrsBytes || text::has_control_char(crs))
            return plan_invalid(std::string(kLayerOrCrsInvalid));
    }

    OnlineSpec out = spec;
    // unique removes only neighbours, so the list is sorted first: {"gpkg","geojson","gpkg"} ends
    // as {"geojson","gpkg"}. It also lets {"gpkg","gpkg"} pass the exact comparison with {"gpkg"}
    // below.
    std::ranges::sort(out.outputs);
    out.outputs.erase(std::unique(out.outputs.begin(), out.outputs.end()), out.outputs.end());

    if (out.targetCrs) {
        auto canonical = output_crs_text(*out.targetCrs);
        if (!canonical) return std::unexpected(canonical.error());
        // Stores the canonical text, which the comparison with kWgs84 needs.
        out.targetCrs = std::move(*canonical);
        if (*out.targetCrs != kWgs84 && out.outputs != std::vector<std::string>{"gpkg"})
            return fail("OUTPUT_CRS_FORMAT_CONFLICT", "GeoJSON 固定为 WGS84；其他成果坐标系请使用 GeoPackage");
    }
    if (out.outputs.empty() ||
        !std::ranges::all_of(out.outputs, [](const std::string& f) { return f == "geojson" || f == "gpkg"; }))
        return plan_invalid("在线矢量数据支持 GeoJSON 和 GeoPackage 导出");

    if (out.boundary) {
        auto extent = core::validate_boundary(out.boundary->polygons);
        if (!extent) return plan_invalid(extent.error());
        if (out.bounds && !extent_matches(*out.bounds, *extent))
            return plan_invalid("范围与保存的边界不一致");
        // The boundary decides the box: given bounds need only agree within the tolerance, then
        // the exact extent replaces them. Without given bounds the extent fills them in.
        out.bounds = std::array<double, 4>{extent->west, extent->south, extent->east, extent->north};
    }
    // Runs after the bounds are settled, so a box derived from a boundary meets the same range
    // rules. The returned paging is dropped, so absent limits stay absent in the result.
    if (auto r = validate_online_paging(out.bounds, out.maxFeatures, out.pageSize); !r)
        return std::unexpected(r.error());
    return out;
}

}  // namespace tellan::task_engine
