// Image service metadata and catalogue query.
#include "raster_exports/raster_source_prepare.hpp"

#include <algorithm>

#include "raster_exports/raster_export_plan.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::raster_exports {

namespace {

// Pins a raster request to one catalogue item of a live image service. raster_source_prepare plans
// the request, validates its address, fetches the metadata, resolves the catalogue fields and
// checks the function; then it queries the catalogue and builds the snapshot from the item
// returned. Both requests go through raster_service_fetch_json, which turns transport, status and
// in-body errors into one kind of result. The first failure ends the run, and no partly prepared
// spec is returned.
constexpr std::int64_t kLastSecondOfDayMs = 86'399'000;

// The names go unquoted into the where, outFields and orderByFields texts, where a space, comma or
// operator would change the meaning of the query.
bool field_name(const std::string& name) {
    return !name.empty() && name.size() <= 99 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The "category" field's coded value "primary", when the catalogue marks primary items.
std::optional<std::pair<std::string, std::int64_t>> primary_filter(const json::Value& metadata) {
    const json::Value* fields = metadata.find("fields");
    if (!fields || !fields->is_array()) return std::nullopt;
    for (const auto& field : fields->as_array()) {
        const json::Value* name = field.find("name");
        if (!name || !name->is_string() || !equals_ignoring_ascii_case(name->as_string(), "category")) continue;
        const json::Value* domain = field.find("domain");
        const json::Value* coded = domain ? domain->find("codedValues") : nullptr;
        // Once the category field is found the search is over: a missing domain here, or an
        // unusable code below, gives no filter instead of trying later fields.
        if (!coded || !coded->is_array()) return std::nullopt;
        for (const auto& value : coded->as_array()) {
            const json::Value* n = value.find("name");
            if (!n || !n->is_string() || !equals_ignoring_ascii_case(n->as_string(), "primary")) continue;
            const json::Value* code = value.find("code");
            // Returns the field's name as the service spells it, since it goes into the where
            // clause. A field "Category" whose value "Primary" has code 1 gives {"Category", 1}.
            if (code && code->kind() == json::Kind::signed_integer) return std::pair{name->as_string(), code->as_i64()};
            if (code && code->kind() == json::Kind::unsigned_integer && code->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
                return std::pair{name->as_string(), static_cast<std::int64_t>(code->as_u64())};
            return std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Replaces any query the URL already had. It works on its own copy, so the caller can reuse the
// source for the next request.
http::Url source_with_query(http::Url url, const http::FormPairs& pairs) {
    url.query = http::form_encode(pairs);
    return url;
}

}  // namespace

// Checks the reply from the outside in: transport, HTTP status, JSON syntax, then an error member
// in the body. The last is needed because ArcGIS services can report a failure with status 200.
Result<json::Value> raster_service_fetch_json(const http::Url& url, const http::GuardedFetchOptions& fetch) {
    auto fetched = http::fetch_source_guarded(url, kServiceJsonCap, fetch);
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->status == 401 || fetched->status == 403)
        return fail("RASTER_AUTH_REQUIRED", "原始栅格服务需要提供方授权，公开下载通道未获得该权限");
    if (fetched->status != 200)
        return fail("RASTER_SOURCE_UNAVAILABLE", "原始栅格服务暂不可访问，请检查服务和网络后继续");
    auto value = json::parse(fetched->body);
    if (!value) return std::unexpected(raster_plan_invalid_error("原始栅格元数据不是有效 JSON"));
    if (const json::Value* error = value->find("error")) {
        const json::Value* code = error->find("code");
        if (code && code->kind() == json::Kind::unsigned_integer) {
            const auto c = code->as_u64();
            // 498 and 499 are the ArcGIS codes for an invalid and a missing token, so they count
            // as lack of authorisation just like 401 and 403.
            if (c == 401 || c == 403 || c == 498 || c == 499)
                return fail("RASTER_AUTH_REQUIRED", "原始栅格服务要求提供方授权，当前公开下载通道没有获得该权限");
        }
        return fail("RASTER_SOURCE_REJECTED", "提供方拒绝了原始栅格目录请求，请核对函数、范围、时期或认证");
    }
    return std::move(*value);
}

std::optional<CatalogueFields> catalogue_fields(const json::Value& metadata) {
    auto text = [](const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); };
    const json::Value* time = metadata.find("timeInfo");
    CatalogueFields fields;
    fields.objectId = text(metadata.find("objectIdField"));
    fields.startTime = time ? text(time->find("startTimeField")) : std::string();
    fields.endTime = time ? text(time->find("endTimeField")) : std::string();
    // With one time field, start and end of an item are the same value. This must precede the
    // check below, which refuses an empty name.
    if (fields.endTime.empty()) fields.endTime = fields.startTime;
    if (!field_name(fields.objectId) || !field_name(fields.startTime) || !field_name(fields.endTime)) return std::nullopt;
    return fields;
}

Result<records::RasterSpec> raster_source_prepare(const records::RasterSpec& given, const RasterServices& services) {
    records::RasterSpec request = given;
    // Drops any earlier snapshot, so planning and the result do not depend on an old preparation.
    request.prepared.reset();
    auto planned = raster_export_plan(request, services.runtime);
    if (!planned) return std::unexpected(planned.error());
    auto source = http::validate_source_url(planned->sourceUrl);
    if (!source) return std::unexpected(source.error());

    auto metadata = raster_service_fetch_json(source_with_query(*source, {{"f", "json"}}), services.fetch);
    if (!metadata) return std::unexpected(metadata.error());
    auto fields = catalogue_fields(*metadata);
    if (!fields)
        return fail("RASTER_TIME_UNAVAILABLE",
                    "服务未提供可核对的目录时间字段，不能把默认拼接结果称为最新数据；请选择提供方明确的数据项后再导出");
    // Done before the catalogue query, so an unsuitable function is refused after a single
    // request.
    if (auto checked = raster_function_check(*metadata, planned->rasterFunction); !checked)
        return std::unexpected(checked.error());

    http::Url query = *source;
    query.path += "/query";
    const auto& b = planned->bounds;
    // The envelope is always sent in degrees with its own wkid, whatever grid the service uses;
    // the snapshot does the projection later.
    const json::Value area = json::object({{"xmin", b[0]},
                                           {"ymin", b[1]},
                                           {"xmax", b[2]},
                                           {"ymax", b[3]},
                                           {"spatialReference", json::object({{"wkid", 4326}})}});
    // Items without an end time are left out, because both the ordering and the snapshot rely on
    // it. With a filter the clause reads, for example, "AcquisitionDate IS NOT NULL AND
    // Category=1".
    std::string where = fields->endTime + " IS NOT NULL";
    if (auto filter = primary_filter(*metadata))
        where += " AND " + filter->first + "=" + std::to_string(filter->second);
    // Descending end time and a record count of 1 yield the newest item. The object id settles
    // ties, so items with equal times do not swap places between runs.
    http::FormPairs pairs = {{"f", "json"},
                             {"where", where},
                             {"geometry", json::to_text(area)},
                             {"geometryType", "esriGeometryEnvelope"},
                             {"spatialRel", "esriSpatialRelIntersects"},
                             {"outFields", fields->objectId + "," + fields->startTime + "," + fields->endTime},
                             {"orderByFields", fields->endTime + " DESC," + fields->objectId + " DESC"},
                             {"resultRecordCount", "1"},
                             {"returnGeometry", "false"}};
    if (planned->timeRange) {
        // Both dates are dereferenced unchecked, so planning must have let through only dates that
        // raster_date_millis can read.
        const auto start = *raster_date_millis((*planned->timeRange)[0]);
        // Makes the last day count: from midnight, 86399000 ms reach 23:59:59. A range whose two
        // dates are equal thus spans 86399 seconds instead of none.
        const auto end = *raster_date_millis((*planned->timeRange)[1]) + kLastSecondOfDayMs;
        pairs.emplace_back("time", std::to_string(start) + "," + std::to_string(end));
    }
    auto catalogue = raster_service_fetch_json(source_with_query(query, pairs), services.fetch);
    if (!catalogue) return std::unexpected(catalogue.error());
    const json::Value* features = catalogue->find("features");
    if (!features || !features->is_array() || features->as_array().empty())
        return fail("RASTER_OUTSIDE_COVERAGE", "所选范围或时期没有可核实的原始栅格目录项，未创建下载");
    // The query asked for one record, so the first feature is the chosen item.
    const json::Value* attributes = features->as_array().front().find("attributes");
    auto snapshot = raster_snapshot_build(*planned, *metadata, attributes ? *attributes : json::Value(), *fields);
    if (!snapshot) return std::unexpected(snapshot.error());
    planned->prepared = std::move(*snapshot);
    return planned;
}

}  // namespace tellan::raster_exports
