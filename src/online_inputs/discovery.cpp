/*
 * Asks an online service what layers it has and describes them in one JSON shape per kind of
 * service. WFS addresses go through their capabilities document; other addresses are asked for
 * JSON and recognised by the members the answer holds, the first match deciding. Query addresses
 * are built against the address that finally answered and are redacted before they enter the
 * result. open_online_client comes before all this: it produces the client, from a typed address
 * or a saved connection, that discovery then uses.
 */
#include "online_inputs/discovery.hpp"

#include <utility>

#include "online_inputs/wfs_documents.hpp"

namespace tellan::online_inputs {

namespace {

// Folds ASCII letters only and leaves other bytes as they are, so the result does not depend on
// the locale.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Gives null for an absent member, so the described layer keeps the same set of members whatever
// the service left out.
json::Value copy_or_null(const json::Value& doc, std::string_view key) {
    const json::Value* v = doc.find(key);
    return v ? *v : json::Value();
}

// An address that could not be built becomes null, so one odd entry does not fail the whole
// listing.
json::Value redacted_or_null(const Result<http::Url>& address) {
    return address ? json::Value(redacted_address_text(*address)) : json::Value();
}

// Prefers the collection's own `items` link, provided its type is absent or mentions json. If that
// link's href is missing or does not resolve, the address is built by hand: from
// `/api/collections` and id `roads` the suffix is cut to `/api`, then `collections/roads/items` is
// appended. Cutting first keeps `collections` from appearing twice.
Result<http::Url> items_address(const http::Url& current, const json::Value& collection, const std::string& id) {
    if (const json::Value* links = collection.find("links"); links && links->is_array()) {
        for (const json::Value& link : links->as_array()) {
            const json::Value* rel = link.find("rel");
            const json::Value* type = link.find("type");
            if (!rel || !rel->is_string() || rel->as_string() != "items") continue;
            if (type && !(type->is_string() && type->as_string().find("json") != std::string::npos)) continue;
            const json::Value* href = link.find("href");
            if (href && href->is_string())
                if (auto resolved = http::resolve_reference(http::url_serialize(current), href->as_string()))
                    if (auto parsed = http::parse_url(*resolved)) return *parsed;
            break;
        }
    }
    http::Url base = current;
    std::string_view path = base.path;
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with("/collections")) {
        path.remove_suffix(std::string_view("/collections").size());
        // `path` is a view into base.path, so its text is copied into a new string before
        // base.path is overwritten.
        base.path = path.empty() ? "/" : std::string(path);
    }
    return url_with_path_segments(base, {"collections", id, "items"});
}

// The capabilities, and with one layer named in the address also its fields.
Result<json::Value> discover_wfs(OnlineClient& client, const http::Url& current) {
    // The first pair named either way decides.
    std::optional<std::string> selected;
    if (current.query)
        for (const auto& [k, v] : http::form_decode(*current.query))
            if (lower_ascii(k) == "typename" || lower_ascii(k) == "typenames") {
                selected = v;
                break;
            }
    auto document = fetch_wfs_capabilities(client, current);
    if (!document) return std::unexpected(document.error());
    // A list such as `a,b` names no single layer, so it is answered like an address without a
    // layer: the capabilities alone, with no `fields` or `selectedLayer`.
    if (!selected || selected->find(',') != std::string::npos) return document;
    const json::Value* layer = nullptr;
    for (const json::Value& l : (*document)["layers"].as_array())
        if (l["name"].as_string() == *selected) {
            layer = &l;
            break;
        }
    if (!layer) return fail("INPUT_LAYER_NOT_FOUND", "WFS 目录中没有此图层");
    auto describe = parse_http_url((*layer)["describeUrl"].as_string());
    if (!describe) return std::unexpected(describe.error());
    const std::string version = (*document)["version"].as_string();
    // The describe address may carry a query of its own. These pairs are set over it so that the
    // request, version and layer are the ones chosen here.
    set_query_param(*describe, "service", "WFS");
    set_query_param(*describe, "version", version);
    set_query_param(*describe, "request", "DescribeFeatureType");
    set_query_param(*describe, version == "2.0.0" ? "typeNames" : "typeName", *selected);
    auto response = client.fetch(*describe);
    if (!response) return std::unexpected(response.error());
    auto fields = parse_wfs_schema(response->body);
    if (!fields) return std::unexpected(fields.error());
    (*document)["fields"] = std::move(*fields);
    (*document)["selectedLayer"] = *selected;
    return document;
}

}  // namespace

Result<json::Value> discover_online_service(OnlineClient& client) {
    http::Url current = client.address();
    if (is_wfs_url(current)) return discover_wfs(client, current);
    // ArcGIS REST answers an HTML page unless `f=json` is given.
    set_query_param(current, "f", "json");
    auto document = client.fetch_json(current);
    if (!document) return std::unexpected(document.error());
    // A landing page without `collections` points to them by a `data` link, which is followed
    // once. `current` moves along with it, because relative item links and hand-built addresses
    // must start from the address that returned the collections.
    if (!document->find("collections"))
        if (const json::Value* links = document->find("links"); links && links->is_array()) {
            for (const json::Value& link : links->as_array()) {
                const json::Value* rel = link.find("rel");
                if (!rel || !rel->is_string() || rel->as_string() != "data") continue;
                const json::Value* href = link.find("href");
                if (!href || !href->is_string()) return fail("INPUT_FORMAT_UNSUPPORTED", "服务没有集合入口");
                auto resolved = http::resolve_reference(http::url_serialize(current), href->as_string());
                auto parsed = resolved ? http::parse_url(*resolved) : std::nullopt;
                if (!parsed) return fail("INPUT_URL_INVALID", "服务集合入口无效");
                current = std::move(*parsed);
                document = client.fetch_json(current);
                if (!document) return std::unexpected(document.error());
                // Leaving the loop here is required: assigning `document` has just destroyed the
                // links array it walks.
                break;
            }
        }
    const json::Value& doc = *document;
    // The order of the tests from here on decides the kind: `collections`, then `layers`, then
    // `fields`, then `folders` or `services`. A document holding several of these members is
    // described by the earliest.
    if (const json::Value* collections = doc.find("collections"); collections && collections->is_array()) {
        json::Array layers;
        for (const json::Value& c : collections->as_array()) {
            const json::Value* id = c.find("id");
            std::string name = id && id->is_string() ? id->as_string() : std::string{};
            const json::Value* title = c.find("title");
            layers.push_back(json::object({{"name", name},
                                           {"title", title && title->is_string() ? *title : json::Value(name)},
                                           {"geometryType", "FeatureCollection"},
                                           {"queryUrl", redacted_or_null(items_address(current, c, name))},
                                           {"crs", copy_or_null(c, "crs")}}));
        }
        return json::object({{"kind", "ogc-features"}, {"layers", std::move(layers)}});
    }
    if (const json::Value* service_layers = doc.find("layers"); service_layers && service_layers->is_array()) {
        json::Array layers;
        for (const json::Value& l : service_layers->as_array()) {
            const json::Value* id = l.find("id");
            // Without an id there is no address to query, so the entry is left out. Id 0 is a
            // valid layer and gives the segments `0/query`.
            if (!id) continue;
            std::string name = json::to_text(*id);
            layers.push_back(json::object({{"name", name},
                                           {"title", copy_or_null(l, "name")},
                                           {"geometryType", copy_or_null(l, "geometryType")},
                                           {"queryUrl", redacted_or_null(url_with_path_segments(current, {name, "query"}))}}));
        }
        return json::object({{"kind", "arcgis-service"}, {"layers", std::move(layers)}});
    }
    // A single layer's own description has `fields` but no `layers`; its query address is the
    // current one with `query` appended.
    if (doc.find("fields"))
        return json::object({{"kind", "arcgis-layer"},
                             {"name", copy_or_null(doc, "name")},
                             {"fields", copy_or_null(doc, "fields")},
                             {"geometryType", copy_or_null(doc, "geometryType")},
                             {"queryUrl", redacted_or_null(url_with_path_segments(current, {"query"}))}});
    if (doc.find("folders") || doc.find("services"))
        return json::object({{"kind", "arcgis-directory"},
                             {"folders", copy_or_null(doc, "folders")},
                             {"services", copy_or_null(doc, "services")}});
    return fail("INPUT_FORMAT_UNSUPPORTED", "未发现可查询的要素图层，请提供 ArcGIS 服务、OGC 集合或要素网址");
}

Result<OnlineClient> open_online_client(const ConnectionStore& store, std::string_view owner,
                                        const std::optional<std::string>& url,
                                        const std::optional<std::string>& connectionId, OnlineClientOptions options,
                                        const ProxyFor& proxy_for) {
    // Equal has_value() results mean both were given or neither was, and either case is refused.
    if (url.has_value() == connectionId.has_value())
        return fail("INPUT_INVALID", "请选择数据网址或已保存的在线连接");
    auto client = url ? open_online_address(*url, std::move(options))
                      : open_online_connection(store, owner, *connectionId, std::nullopt, std::move(options));
    // Without a proxy chooser the client is returned as opened.
    if (!client || !proxy_for) return client;
    // The proxy depends on the service address, and for a saved connection that is known only once
    // the client is open. An empty choice is handed to set_proxy as well. The chooser's own error
    // text is replaced by a general one.
    auto proxy = proxy_for(http::url_serialize(client->address()));
    if (!proxy) return fail("INPUT_NETWORK_FAILED", "在线数据网络配置无效");
    client->set_proxy(std::move(*proxy));
    return client;
}

}  // namespace tellan::online_inputs
