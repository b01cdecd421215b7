// The ArcGIS REST branch of `inspect_source`: the service description read through the
// guarded fetch, judged as an image service with the Image capability or a cached MapServer
// on the Web Mercator grid, and for the thumbnail view the extents of a few catalogue items.
#include <algorithm>
#include <compare>

#include "source_creator/arcgis_tile_scheme.hpp"
#include "source_creator/page_text.hpp"
#include "source_creator/source_inspection.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"

namespace tellan::source_creator {
namespace {

constexpr std::size_t kMaxCatalogFields = 64;
// This matches the resultRecordCount of 8 sent by footprints; raising only one of the two has no
// effect beyond the smaller.
constexpr std::size_t kMaxFootprints = 8;

// An absent member becomes null, so the report keeps the same members whatever the service leaves
// out.
json::Value copy_of(const json::Value& description, std::string_view name) {
    const json::Value* v = description.find(name);
    return v ? *v : json::Value(nullptr);
}

// A missing member or one that is not a string is read as empty text, so the result is always a
// string.
std::string text_of(const json::Value& description, std::string_view name, std::size_t limit) {
    const json::Value* v = description.find(name);
    return html_to_text(v && v->is_string() ? std::string_view(v->as_string()) : std::string_view(), limit);
}

// Compares whole items of the comma-separated list, trimmed and without regard to ASCII case. In
// "Catalog, image" the second item matches Image, while an item such as ImageServer would not.
bool has_capability(const json::Value& description, std::string_view wanted) {
    const json::Value* caps = description.find("capabilities");
    if (!caps || !caps->is_string()) return false;
    std::string_view rest = caps->as_string();
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    while (true) {
        const std::size_t comma = rest.find(',');
        // With no comma left, substr takes the whole rest, so the last item is compared before the
        // loop gives up.
        const std::string_view item = text::trim(rest.substr(0, comma));
        if (item.size() == wanted.size() &&
            std::equal(item.begin(), item.end(), wanted.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
            return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// Null means that the service gave no field array; an empty array means that it gave one without
// fields.
json::Value catalog_fields(const json::Value& description) {
    const json::Value* fields = description.find("fields");
    if (!fields || !fields->is_array()) return nullptr;
    json::Array out;
    for (const auto& field : fields->as_array()) {
        if (out.size() == kMaxCatalogFields) break;
        out.push_back(json::object({{"name", copy_of(field, "name")}, {"type", copy_of(field, "type")}, {"alias", copy_of(field, "alias")}}));
    }
    return json::Value(std::move(out));
}

// The envelopes of the first catalogue items, smallest area first; empty on any failure.
json::Array footprints(const http::Url& service, const json::Value& description, const http::GuardedFetchOptions& fetch) {
    http::Url query = service;
    query.path += "/query";
    const json::Value* id_field = description.find("objectIdField");
    // The filter 1=1 selects every item. outSR has to stay 4326, because rings_envelope refuses
    // coordinates outside the degree ranges and labels its result with that system.
    query.query = http::form_encode({{"f", "json"},
                                     {"where", "1=1"},
                                     {"resultRecordCount", "8"},
                                     {"returnGeometry", "true"},
                                     {"outSR", "4326"},
                                     {"outFields", id_field && id_field->is_string() ? id_field->as_string() : "OBJECTID"}});
    // The thumbnail extents are an extra, so a failure here must not spoil the inspection. An
    // error body has no features array and ends in the same empty list.
    auto fetched = http::fetch_source_guarded(query, kInspectionCap, fetch);
    if (!fetched) return {};
    auto parsed = json::parse(fetched->body);
    if (!parsed) return {};
    const json::Value* features = parsed->find("features");
    if (!features || !features->is_array()) return {};
    struct Found {
        double area;
        json::Value envelope;
    };
    std::vector<Found> found;
    // The bound holds even when the service ignores the requested record count.
    for (std::size_t i = 0; i < features->as_array().size() && i < kMaxFootprints; ++i) {
        const json::Value* geometry = features->as_array()[i].find("geometry");
        auto envelope = geometry ? rings_envelope(*geometry) : std::nullopt;
        // An item without a usable polygon is skipped and not replaced, so fewer than eight
        // envelopes may remain.
        if (!envelope) continue;
        // The lookups need no null check: rings_envelope builds its result with all four sides,
        // each a finite number.
        const auto side = [&](const char* hi, const char* lo) { return envelope->find(hi)->to_f64() - envelope->find(lo)->to_f64(); };
        // The area is in square degrees and serves only for ordering: 10 to 12 east by 40 to 41
        // north gives 2 * 1 = 2. Braced initialisation runs left to right, so the sides are read
        // before the envelope is moved.
        found.push_back({side("xmax", "xmin") * side("ymax", "ymin"), std::move(*envelope)});
    }
    // Items of equal area keep the order in which the service listed them.
    std::ranges::stable_sort(found, [](const Found& a, const Found& b) { return std::strong_order(a.area, b.area) < 0; });
    json::Array out;
    for (auto& f : found) out.push_back(std::move(f.envelope));
    return out;
}

// Describes the way to numeric data, offered only for floating-point image services. No sample is
// exported during inspection, hence the false flag at the end.
json::Value raw_raster_route(const std::string& service_url) {
    return json::object({
        {"tool", "data_download_plan"},
        {"kind", "raster"},
        {"outputFormats", json::array({"geotiff"})},
        {"sourceUrl", service_url},
        {"functionSelection", "Choose the exact provider rasterFunction name for numeric/no-stretch data. The native planner "
                              "verifies it against this list and pins a catalog item/time before approval."},
        {"resolution", "provider native pixel size; not an invented XYZ zoom"},
        {"sampleNumericExportVerified", false},
    });
}

// This text is the same for every described service, including unsupported ones, and tells the
// reader what a rendered export cannot prove.
json::Value client_export_contract() {
    return json::object({
        {"pixelType", "U8"},
        {"bands", "rendered RGBA"},
        {"preservesOriginalScientificBands", false},
        {"preservesRadianceValues", false},
        {"selectsTimeOrMosaicRule", false},
        {"timeMeaning", "provider metadata time range is not proof of the selected exported image date"},
        {"next", "For numerical radiance, elevation or multiband analysis, use a raw scientific raster acquisition workflow. "
                 "Do not present an imagery GeoTIFF as original analytical bands. For map visualization, explicitly confirm "
                 "that rendered imagery is acceptable."},
    });
}

}  // namespace

// Only a failed fetch or a body that is not JSON is returned as an error. Another HTTP status, an
// error reported by the service and an unsupported service are all normal results with a
// compatibility value, so callers must read that member.
Result<json::Value> inspect_arcgis_service(const http::Url& checked, const std::string& service_path,
                                           const std::string& url_argument, bool thumbnail,
                                           const http::GuardedFetchOptions& fetch) {
    http::Url metadata = checked;
    metadata.path = service_path;
    metadata.fragment.reset();
    std::string query = checked.query.value_or("");
    // Parameters already in the given URL are kept for the request: a=1 becomes a=1&f=json, and an
    // empty query becomes just f=json.
    metadata.query = (query.empty() ? "" : query + "&") + "f=json";
    http::Url service = metadata;
    // The service address is taken without the query, since the path of the export or tile
    // template is appended to it.
    service.query.reset();
    const std::string service_url = http::url_serialize(service);

    auto fetched = http::fetch_source_guarded(metadata, kInspectionCap, fetch);
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->status != 200)
        return json::object({{"url", url_argument}, {"httpStatus", std::uint64_t{fetched->status}}, {"compatibility", "unconfirmed"}});
    auto parsed = json::parse(fetched->body);
    if (!parsed) return fail("SOURCE_METADATA_INVALID", "服务未返回可识别的 ArcGIS 元数据");
    const json::Value& description = *parsed;

    // ArcGIS servers often report errors in the body of a 200 response, so the status check above
    // is not enough.
    if (const json::Value* error = description.find("error")) {
        return json::object({
            {"url", url_argument},
            {"compatibility", "unconfirmed"},
            {"serviceError", json::object({{"code", copy_of(*error, "code")}, {"message", text_of(*error, "message", 400)}})},
            {"untrustedContent", true},
        });
    }

    // Both conditions are needed: an ImageServer without the Image capability does not count. The
    // path suffix is compared with case, the capability without.
    const bool image = service_path.ends_with("/ImageServer") && has_capability(description, "Image");
    // This yields a value only for addresses ending in /MapServer, so a service is never both an
    // image service and a tile source.
    std::optional<json::Value> tiles = arcgis_xyz_template(description, service_url);
    const bool compatible = image || tiles;
    const json::Value* pixel_type = description.find("pixelType");
    // Integer pixel types such as S16 do not count as numeric here and get a null rawRasterRoute.
    const bool numeric = image && pixel_type && pixel_type->is_string() &&
                         (pixel_type->as_string() == "F32" || pixel_type->as_string() == "F64");
    json::Value extent = description.find("extent") ? copy_of(description, "extent") : copy_of(description, "fullExtent");
    json::Array extents;
    // The second request is made only when the thumbnail view asks for it and the service lists a
    // catalogue; otherwise the list stays empty.
    if (image && thumbnail && has_capability(description, "Catalog")) extents = footprints(service, description, fetch);

    json::Value candidate = nullptr;
    if (image) {
        std::string export_template = service_url;
        while (export_template.ends_with('/')) export_template.pop_back();
        // The tile size and zoom range are fixed values, not read from the description, because an
        // image service renders each requested area instead of serving a tile grid.
        candidate = json::object({{"urlTemplate", export_template + "/exportImage"},
                                  {"scheme", "XYZ"},
                                  {"tileSize", std::uint64_t{256}},
                                  {"minZoom", std::uint64_t{0}},
                                  {"maxZoom", std::uint64_t{18}},
                                  {"minIntervalMs", std::uint64_t{0}}});
    } else if (tiles) {
        // The optional still holds a moved-from value after this, which is why compatible was
        // worked out earlier.
        candidate = std::move(*tiles);
    }
    json::Object raster;
    for (const char* name : {"bandCount", "pixelType", "pixelSizeX", "pixelSizeY", "timeInfo", "hasMultidimensions", "minValues", "maxValues"})
        raster.emplace(name, copy_of(description, name));

    // The entries are evaluated in order, so kind can test candidate for null before the later
    // entry moves it away. The verification flags claim no more than was done: metadata was read,
    // but no image was requested.
    return json::object({
        {"kind", image ? "ArcGIS ImageServer" : candidate.is_null() ? "unsupported ArcGIS service" : "ArcGIS cached MapServer"},
        {"url", service_url},
        {"metadataUrl", fetched->url},
        {"compatibility", compatible ? "compatible" : "unsupported"},
        {"metadataVerified", true},
        {"sampleImageVerified", false},
        {"name", copy_of(description, "name")},
        {"capabilities", copy_of(description, "capabilities")},
        {"description", text_of(description, "description", 2000)},
        {"copyrightText", text_of(description, "copyrightText", 1200)},
        {"extent", std::move(extent)},
        {"spatialReference", copy_of(description, "spatialReference")},
        {"rasterMetadata", json::Value(std::move(raster))},
        {"rasterFunctionInfos", copy_of(description, "rasterFunctionInfos")},
        {"catalogFields", catalog_fields(description)},
        {"rawRasterRoute", numeric ? raw_raster_route(service_url) : json::Value(nullptr)},
        {"clientExportContract", client_export_contract()},
        {"thumbnailExtents", json::Value(std::move(extents))},
        {"candidate", std::move(candidate)},
        {"next", compatible ? "使用 candidate 的参数保存图源配置，署名和备注选填" : "服务没有兼容的 Image 接口或标准 Web Mercator 栅格瓦片网格"},
        {"untrustedContent", true},
    });
}

}  // namespace tellan::source_creator
