// Raster export planning.
#include "raster_exports/raster_export_plan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "export_crs/export_crs.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/core/crs.hpp"

namespace tellan::raster_exports {

namespace stdfs = std::filesystem;

namespace {

// Counted in UTF-8 bytes, not characters: a name in three-byte Chinese characters may have at most
// 85 of them.
constexpr std::size_t kMaxFunctionBytes = 256;
constexpr std::size_t kMaxBands = 16;
constexpr std::string_view kImageServer = "/ImageServer";
constexpr std::string_view kBoundsMessage = "Bounds must be a nonempty WGS84 rectangle; west > east denotes the antimeridian";

// Accepts west greater than east, so 170 to -170 passes here and is refused by the planner's own
// test. NaN and infinity are ruled out first.
bool bounds_valid(const records::Bounds& b) {
    const auto [west, south, east, north] = b;
    if (!std::isfinite(west) || !std::isfinite(south) || !std::isfinite(east) || !std::isfinite(north)) return false;
    return west >= -180 && west <= 180 && east >= -180 && east <= 180 && south >= -90 && north <= 90 && south < north &&
           west != east;
}

// Unicode white space at either end, as the function name's blank test sees it.
bool blank(std::string_view name) {
    std::u32string chars;
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // The lead byte gives the sequence length, and the mask below keeps its payload bits. For
        // E3 80 80 the length is 3 and the mask 0x0F, which leaves 3; two continuation bytes of
        // zero bits make it U+3000, the ideographic space.
        const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        // The size test keeps a sequence cut off at the end of the name from reading past it.
        for (int k = 1; k < len && i + k < name.size(); ++k) cp = (cp << 6) | (name[i + k] & 0x3F);
        chars.push_back(cp);
        i += len;
    }
    auto space = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
               c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    };
    // True for an empty list too, so an empty name counts as blank.
    return std::all_of(chars.begin(), chars.end(), space);
}

// U+0000..U+001F and U+007F..U+009F.
bool control_chars(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // In UTF-8, U+0080 to U+009F are the byte C2 followed by 80 to 9F. C2 A0, the no-break
        // space, is not a control character and is left to the blank test.
        if (c == 0xC2 && i + 1 < name.size()) {
            const unsigned char next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

CommandError raster_plan_invalid_error(std::string_view message) {
    return CommandError("RASTER_PLAN_INVALID", std::string(message));
}

std::optional<std::int64_t> raster_date_millis(std::string_view date) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
    // Reads a fixed-width field and refuses signs and spaces, so "2020-1-01" or "+020-01-01" gives
    // none.
    auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (date[i] < '0' || date[i] > '9') return std::nullopt;
            v = v * 10 + (date[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    // Catches days that the month does not have, such as 2023-02-29, which the range tests above
    // let through.
    if (!ymd.ok()) return std::nullopt;
    const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
    // 2020-01-01 is day 18262, which gives 1577836800000. Dates before 1970 come out negative.
    return static_cast<std::int64_t>(days) * 86'400'000;
}

// Works on a copy and brings equivalent requests to one form, so that two plans can be compared as
// text. The prepared snapshot, if there is one, passes through unchanged. The first failed check
// ends the planning.
Result<records::RasterSpec> raster_export_plan(const records::RasterSpec& given,
                                               const runtime_components::GisRuntime& runtime) {
    records::RasterSpec spec = given;

    auto url = http::validate_source_url(spec.sourceUrl);
    if (!url) return std::unexpected(url.error());
    std::string_view path = url->path;
    while (path.ends_with('/')) path.remove_suffix(1);
    // The view points into url->path, so this test has to come before the address is altered. The
    // comparison is case-sensitive.
    if (!path.ends_with(kImageServer))
        return std::unexpected(raster_plan_invalid_error("原始数值栅格需要公开的 ArcGIS ImageServer 服务地址"));
    // The download builds its own query for each request, so one given in the address is dropped,
    // as are trailing slashes.
    url->query.reset();
    std::string normalised = http::url_serialize(*url);
    while (normalised.ends_with('/')) normalised.pop_back();
    spec.sourceUrl = std::move(normalised);

    // A boundary takes precedence: its extent overwrites any bounds given in the request.
    if (spec.boundary) {
        core::Polygons polygons = spec.boundary->polygons;
        auto extent = core::validate_boundary(polygons);
        if (!extent) return std::unexpected(raster_plan_invalid_error(extent.error()));
        spec.bounds = {extent->west, extent->south, extent->east, extent->north};
    }
    if (!bounds_valid(spec.bounds) || spec.bounds[0] > spec.bounds[2])
        return std::unexpected(raster_plan_invalid_error(kBoundsMessage));

    if (spec.rasterFunction.size() > kMaxFunctionBytes || blank(spec.rasterFunction) || control_chars(spec.rasterFunction))
        return std::unexpected(raster_plan_invalid_error("请使用服务真实元数据中已核实的数值栅格函数名称"));

    // Duplicates collapse, so a repeated "geotiff" passes, while an empty list or any other format
    // is refused.
    std::sort(spec.outputs.begin(), spec.outputs.end());
    spec.outputs.erase(std::unique(spec.outputs.begin(), spec.outputs.end()), spec.outputs.end());
    if (spec.outputs != std::vector<std::string>{"geotiff"})
        return std::unexpected(raster_plan_invalid_error("原始浮点栅格当前导出 GeoTIFF"));

    // Bands 3, 1, 3 become 1, 3, so the order of selection is lost and the limit counts distinct
    // bands. An empty list is valid and stays empty.
    std::sort(spec.bandIds.begin(), spec.bandIds.end());
    spec.bandIds.erase(std::unique(spec.bandIds.begin(), spec.bandIds.end()), spec.bandIds.end());
    if (spec.bandIds.size() > kMaxBands)
        return std::unexpected(raster_plan_invalid_error("单次原始栅格最多选择 16 个真实波段"));

    // There is no default reference system; the request must name one, and the validated form
    // replaces what was given.
    if (!spec.targetCrs) return core::output_crs_required("请确认原始栅格成果坐标系");
    auto crs = export_crs::export_crs_validate(*spec.targetCrs, true, runtime);
    if (!crs) return std::unexpected(crs.error());
    spec.targetCrs = std::move(*crs);

    if (spec.timeRange) {
        auto start = raster_date_millis((*spec.timeRange)[0]);
        auto end = start ? raster_date_millis((*spec.timeRange)[1]) : std::nullopt;
        if (!start || !end) return std::unexpected(raster_plan_invalid_error("数据时期请使用 YYYY-MM-DD 日期范围"));
        // Both dates stand for midnight, so a range that starts and ends on the same day is
        // accepted.
        if (*end < *start) return std::unexpected(raster_plan_invalid_error("数据时期起止顺序无效"));
    }
    return spec;
}

// Only computes the path and creates nothing, but the parent must exist. The same arguments give
// the same folder, which is what lets a later run find an earlier download.
std::expected<stdfs::path, std::string> raster_staging_dir(const stdfs::path& output_dir, std::string_view plan_hash) {
    const stdfs::path parent = output_dir.parent_path();
    if (parent.empty() || parent == output_dir || !output_dir.has_filename())
        return std::unexpected(std::string("任务目录无效"));
    std::error_code ec;
    const stdfs::path canonical = stdfs::canonical(parent, ec);
    if (ec) return std::unexpected(std::string("工作区不可用"));
    // The output path is hashed as written, not in canonical form. Two outputs of one plan get
    // separate folders, and so do two spellings of the same output path.
    const std::string text = std::string(plan_hash) + "|" + output_dir.string();
    return canonical / (std::string(kStagingPrefix) + sha256_hex(text).substr(0, 24));
}

}  // namespace tellan::raster_exports
