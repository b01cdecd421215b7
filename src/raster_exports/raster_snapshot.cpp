// The raster snapshot and the service revision digest.
#include "raster_exports/raster_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "raster_exports/raster_export_plan.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::raster_exports {

namespace {

// Turns service metadata, one catalogue item and planned bounds into a raster snapshot, and
// digests what identifies the service. raster_snapshot_build checks pixel type, bands, grid and
// pixel size, projects the bounds if the grid needs it, derives and limits the image size, reads
// the item's id and times, and ends with the revision digest. The first failed check returns, so
// their order decides which error the caller sees. Function wording is judged apart, by
// raster_function_check, which the caller has to run itself.
constexpr std::uint64_t kDefaultMaxImage = 4096;
// Web Mercator's square map ends at this latitude; the projection goes to infinity at the poles.
constexpr double kMercatorLatitude = 85.05112878;
constexpr double kRadians = 0.017453292519943295;
// In metres, so projected bounds are in metres too.
constexpr double kEarthRadius = 6378137;

std::string lower_unicode(std::string_view text) {
    // The words looked for are ASCII, and no other letter lower-cases into one of theirs.
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string text_member(const json::Value& entry, std::string_view key) {
    const json::Value* v = entry.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

// Looks at the stored kind, not the value: anything but an unsigned integer gives nullopt.
std::optional<std::uint64_t> non_negative(const json::Value* v) {
    if (v && v->kind() == json::Kind::unsigned_integer) return v->as_u64();
    return std::nullopt;
}

// Unsigned values above INT64_MAX are refused, as the cast would turn them negative.
std::optional<std::int64_t> signed_integer(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->kind() == json::Kind::signed_integer) return v->as_i64();
    if (v->kind() == json::Kind::unsigned_integer && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->as_u64());
    return std::nullopt;
}

// The negated test also catches NaN, which `cells < 1` would let through. The upper test keeps the
// cast in range, since converting a double that does not fit is undefined. So 0.3 gives 1 and 5e9
// gives 4294967295.
std::uint32_t clamp_cells(double cells) {
    if (!(cells >= 1)) return 1;
    if (cells > 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(cells);
}

}  // namespace

std::string raster_json_digest(const json::Value& value) { return sha256_hex(json::to_text(value)); }

std::string fixed_decimal(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

std::uint64_t service_grid_code(const json::Value& metadata) {
    const json::Value* sr = metadata.find("spatialReference");
    std::optional<std::uint64_t> code;
    if (sr) code = non_negative(sr->find("latestWkid"));
    if (sr && !code) code = non_negative(sr->find("wkid"));
    if (!code) return 0;
    // Both are Esri codes for Web Mercator; folding them here lets later checks compare with 3857
    // alone.
    return *code == 102100 || *code == 102113 ? 3857 : *code;
}

json::Value raster_function_entry(const json::Value& metadata, std::string_view name) {
    const json::Value* infos = metadata.find("rasterFunctionInfos");
    if (!infos || !infos->is_array()) return json::Value();
    for (const auto& entry : infos->as_array()) {
        const json::Value* n = entry.find("name");
        if (n && n->is_string() && n->as_string() == name) return entry;
    }
    return json::Value();
}

// Absent members are stored as null, so a pixel type that disappears changes the digest as well.
// The whole function entry goes in, so an edited description also makes a new revision. The
// catalogue item is not part of it.
json::Value raster_revision_object(std::string_view source_url, const json::Value& metadata, std::string_view function,
                                   std::uint64_t grid_code, double pixel_x, double pixel_y) {
    const json::Value* bands = metadata.find("bandCount");
    const json::Value* type = metadata.find("pixelType");
    return json::object({{"bands", bands ? *bands : json::Value()},
                         {"crs", grid_code},
                         {"function", raster_function_entry(metadata, function)},
                         {"pixelSize", json::array({fixed_decimal(pixel_x, 12), fixed_decimal(pixel_y, 12)})},
                         {"pixelType", type ? *type : json::Value()},
                         {"source", std::string(source_url)}});
}

Result<void> raster_function_check(const json::Value& metadata, std::string_view function) {
    const json::Value entry = raster_function_entry(metadata, function);
    if (entry.is_null()) return std::unexpected(raster_plan_invalid_error("所选函数不在提供方当前已公布的数值函数列表中"));
    const std::string text =
        lower_unicode(std::string(function) + " " + text_member(entry, "help") + " " + text_member(entry, "description"));
    auto has = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
    };
    // Must come before the next test, because "no stretch" contains "stretch": the description "No
    // stretch; raw values" would otherwise be refused.
    if (has({"no stretch", "without stretch", "raw pixel", "raw value"})) return {};
    if (has({"stretch", "cartographic", "color map", "colormap", "coloriz"}))
        return fail("RASTER_RENDERED_FUNCTION",
                    "该函数声明了用于展示的颜色或辐射拉伸；请从提供方实际函数中选择原始数值或不拉伸函数，未创建伪科学成果");
    // A listed function whose text mentions neither group of words is accepted.
    return {};
}

// Takes planned.bounds as degrees in the order xmin, ymin, xmax, ymax, and the pixel sizes in the
// units of the service's own grid.
Result<records::RasterSnapshot> raster_snapshot_build(const records::RasterSpec& planned, const json::Value& metadata,
                                                      const json::Value& item, const CatalogueFields& fields) {
    const std::string pixel_type = text_member(metadata, "pixelType");
    if (pixel_type != "F32" && pixel_type != "F64")
        return fail("RASTER_TYPE_UNSUPPORTED", "此原始数值导出通道要求提供方公开 F32/F64 浮点栅格；不能用渲染 RGB 代替");
    // The limit of 16 also keeps the later cast to uint16_t exact.
    auto band_count = non_negative(metadata.find("bandCount"));
    if (!band_count || *band_count < 1 || *band_count > 16)
        return std::unexpected(raster_plan_invalid_error("提供方原始波段数量无法确认"));
    // Band ids count from zero, so with three bands the highest accepted id is 2.
    for (auto id : planned.bandIds)
        if (id >= *band_count) return std::unexpected(raster_plan_invalid_error("所选波段超出提供方实际波段数量"));

    const std::uint64_t code = service_grid_code(metadata);
    if (code != 3857 && code != 4326)
        return fail("RASTER_CRS_UNSUPPORTED",
                    "原始数值导出当前支持提供方 EPSG:4326/3857 网格；其他来源需先准备明确的栅格转换方案");

    const json::Value* px = metadata.find("pixelSizeX");
    const json::Value* py = metadata.find("pixelSizeY");
    // The extent is divided by these sizes below, so zero, negative and non-finite values have to
    // end here.
    if (!px || !px->is_number() || !py || !py->is_number() || !std::isfinite(px->to_f64()) || px->to_f64() <= 0 ||
        !std::isfinite(py->to_f64()) || py->to_f64() <= 0)
        return std::unexpected(raster_plan_invalid_error("服务没有有效的原生像元大小"));
    const double pixel_x = px->to_f64(), pixel_y = py->to_f64();

    auto [xmin, ymin, xmax, ymax] = planned.bounds;
    if (code == 3857) {
        // Tested while the bounds are still degrees; after the projection the comparison would
        // mean nothing.
        if (ymin < -kMercatorLatitude || ymax > kMercatorLatitude)
            return fail("RASTER_OUTSIDE_COVERAGE", "该 Web Mercator 来源不覆盖两极，不能自行改变要求的范围");
        auto x = [](double lon) { return lon * kRadians * kEarthRadius; };
        // Spherical Mercator, ln(tan(lat/2 + pi/4)) times the radius. The limit latitude gives
        // about 20037508, the same as longitude 180 gives for x.
        auto y = [](double lat) { return std::log(std::tan(lat * kRadians * 0.5 + 0.7853981633974483)) * kEarthRadius; };
        xmin = x(xmin), xmax = x(xmax), ymin = y(ymin), ymax = y(ymax);
    }
    const std::string too_large =
        "按原生像元计算的单幅导出超过服务或本机预算；请明确选择分区范围或准备原始数据批量处理，未擅自降低分辨率";
    // Rounds up so that a partly covered pixel at the edge is kept: a span of 0.405 degrees at
    // 0.01 per pixel needs 41 columns.
    const std::uint32_t width = clamp_cells(std::ceil((xmax - xmin) / pixel_x));
    if (width > non_negative(metadata.find("maxImageWidth")).value_or(kDefaultMaxImage))
        return fail("RASTER_EXPORT_TOO_LARGE", too_large);
    const std::uint32_t height = clamp_cells(std::ceil((ymax - ymin) / pixel_y));
    if (height > non_negative(metadata.find("maxImageHeight")).value_or(kDefaultMaxImage))
        return fail("RASTER_EXPORT_TOO_LARGE", too_large);
    const std::uint64_t bands = planned.bandIds.empty() ? *band_count : planned.bandIds.size();
    const std::uint64_t cells = std::uint64_t{width} * height;
    // Dividing the limit avoids a product of cells and bands that could overflow. With three
    // bands, up to 5333333 cells pass.
    if (cells > kMaxExportSamples / bands) return fail("RASTER_EXPORT_TOO_LARGE", too_large);

    auto item_id = signed_integer(item.find(fields.objectId));
    if (!item_id || *item_id < 0) return std::unexpected(raster_plan_invalid_error("目录项标识无效"));
    auto start = signed_integer(item.find(fields.startTime));
    auto end = signed_integer(item.find(fields.endTime));
    // Equal times pass, as they must when the catalogue has one time field and catalogue_fields
    // uses it for both ends.
    if (!start || !end || *end < *start)
        return fail("RASTER_TIME_UNAVAILABLE", "目录项未返回可核实的观测时间，不能称为最新交付");

    records::RasterSnapshot snapshot;
    snapshot.itemId = *item_id;
    snapshot.sourceCrs = "EPSG:" + std::to_string(code);
    snapshot.pixelType = pixel_type;
    snapshot.sourceBandCount = static_cast<std::uint16_t>(*band_count);
    snapshot.width = width;
    snapshot.height = height;
    snapshot.nativePixelSize = {fixed_decimal(pixel_x, 12), fixed_decimal(pixel_y, 12)};
    // In the units of sourceCrs: metres for 3857, degrees for 4326.
    snapshot.sourceBounds = {fixed_decimal(xmin, 9), fixed_decimal(ymin, 9), fixed_decimal(xmax, 9), fixed_decimal(ymax, 9)};
    snapshot.startTime = start;
    snapshot.endTime = end;
    // The code is already folded, so a service that only changes its label from 102100 to 3857
    // keeps its revision.
    snapshot.sourceRevision =
        raster_json_digest(raster_revision_object(planned.sourceUrl, metadata, planned.rasterFunction, code, pixel_x, pixel_y));
    return snapshot;
}

}  // namespace tellan::raster_exports
