#include "online_inputs/wfs_documents.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tellan/base/text.hpp"

namespace tellan::online_inputs {

namespace {

constexpr const char* kXlink = "http://www.w3.org/1999/xlink";

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

std::string_view name_of(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }
bool named(const xmlNode* n, std::string_view name) { return n->type == XML_ELEMENT_NODE && name_of(n) == name; }

std::optional<std::string> attribute(const xmlNode* n, const char* name, const char* ns = nullptr) {
    xmlChar* v = ns ? xmlGetNsProp(n, BAD_CAST name, BAD_CAST ns) : xmlGetNoNsProp(n, BAD_CAST name);
    if (!v) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

// The element's first text, trimmed; none when it has no text.
std::optional<std::string> text_of(const xmlNode* n) {
    for (const xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            std::string t(text::trim(reinterpret_cast<const char*>(c->content)));
            return t.empty() ? std::nullopt : std::optional(t);
        }
    return std::nullopt;
}

template <class Visit>
void each_element(const xmlNode* n, Visit&& visit) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        visit(n);
        each_element(n->children, visit);
    }
}

const xmlNode* first_element(const xmlNode* root, auto&& pred) {
    const xmlNode* found = nullptr;
    each_element(root, [&](const xmlNode* n) {
        if (!found && pred(n)) found = n;
    });
    return found;
}

const xmlNode* first_child(const xmlNode* n, std::string_view name) {
    for (const xmlNode* c = n->children; c; c = c->next)
        if (named(c, name)) return c;
    return nullptr;
}

std::size_t count_nodes(const xmlNode* n) {
    std::size_t count = 0;
    for (; n; n = n->next) count += 1 + count_nodes(n->children);
    return count;
}

Result<Doc> read_xml(std::string_view body) {
    if (!text::valid_utf8(body)) return fail("INPUT_FORMAT_UNSUPPORTED", "WFS XML 不是有效 UTF-8");
    const CommandError invalid("INPUT_FORMAT_UNSUPPORTED", "WFS XML 无效或包含外部实体声明");
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), &xmlFreeParserCtxt);
    if (!ctxt) return std::unexpected(invalid);
    // A document type declaration stops the parse before any of it is read.
    ctxt->sax->internalSubset = [](void* c, const xmlChar*, const xmlChar*, const xmlChar*) {
        auto* parser = static_cast<xmlParserCtxt*>(c);
        parser->_private = parser;
        xmlStopParser(parser);
    };
    Doc doc(xmlCtxtReadMemory(ctxt.get(), body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc || ctxt->_private || !ctxt->wellFormed || !xmlDocGetRootElement(doc.get()) ||
        count_nodes(doc->children) > kMaxWfsNodes)
        return std::unexpected(invalid);
    // Only a report at the root refuses: a feature property may well be named Exception.
    std::string_view root = name_of(xmlDocGetRootElement(doc.get()));
    if (root == "ExceptionReport" || root == "ServiceExceptionReport")
        return fail("INPUT_NETWORK_FAILED", "WFS 服务拒绝查询，请检查图层、条件或认证");
    return doc;
}

std::optional<double> number(std::string_view s) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

json::Value layer_bounds(const xmlNode* type) {
    const xmlNode* box = nullptr;
    for (const xmlNode* c = type->children; c && !box; c = c->next)
        if (named(c, "WGS84BoundingBox") || named(c, "LatLongBoundingBox")) box = c;
    if (!box) return {};
    std::vector<double> values;
    if (name_of(box) == "WGS84BoundingBox") {
        for (const char* corner : {"LowerCorner", "UpperCorner"}) {
            const xmlNode* c = first_child(box, corner);
            auto t = c ? text_of(c) : std::nullopt;
            if (!t) return {};
            std::string_view rest = *t;
            while (!rest.empty()) {
                auto start = rest.find_first_not_of(" \t\r\n");
                if (start == std::string_view::npos) break;
                rest.remove_prefix(start);
                auto end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
                auto v = number(rest.substr(0, end));
                if (!v) return {};
                values.push_back(*v);
                rest.remove_prefix(end);
            }
        }
    } else {
        for (const char* a : {"minx", "miny", "maxx", "maxy"}) {
            auto t = attribute(box, a);
            auto v = t ? number(*t) : std::nullopt;
            if (!v) return {};
            values.push_back(*v);
        }
    }
    if (values.size() != 4 || !std::ranges::all_of(values, [](double v) { return std::isfinite(v); })) return {};
    return json::array({values[0], values[1], values[2], values[3]});
}

Result<http::Url> operation_endpoint(const xmlNode* root, const http::Url& address, const char* operation) {
    const xmlNode* op = first_element(root, [&](const xmlNode* n) {
        return named(n, "Operation") && attribute(n, "name") == operation;
    });
    if (!op)
        op = first_element(root, [&](const xmlNode* n) { return named(n, operation) && n->parent && named(n->parent, "Request"); });
    http::Url endpoint = address;
    if (op) {
        const xmlNode* get = first_element(op->children, [](const xmlNode* n) { return named(n, "Get"); });
        auto href = get ? attribute(get, "href", kXlink) : std::nullopt;
        if (get && !href) href = attribute(get, "onlineResource");
        if (href)
            if (auto resolved = http::resolve_reference(http::url_serialize(address), *href))
                if (auto parsed = http::parse_url(*resolved)) endpoint = *parsed;
    }
    if (http::url_origin(endpoint) != http::url_origin(address))
        return fail("INPUT_REDIRECT", "WFS 操作指向其他地址，请为该地址另建连接");
    return endpoint;
}

json::Value sorted_texts(std::set<std::string> texts) {
    json::Array out;
    for (auto& t : texts) out.emplace_back(t);
    return json::Value(std::move(out));
}

}  // namespace

Result<void> check_wfs_xml(std::string_view body) {
    auto doc = read_xml(body);
    if (!doc) return std::unexpected(doc.error());
    return {};
}

Result<json::Value> parse_wfs_capabilities(std::string_view body, const http::Url& address) {
    auto doc = read_xml(body);
    if (!doc) return std::unexpected(doc.error());
    const xmlNode* root = xmlDocGetRootElement(doc->get());
    if (name_of(root) != "WFS_Capabilities") return fail("INPUT_FORMAT_UNSUPPORTED", "服务没有返回 WFS 能力目录");
    std::string version = attribute(root, "version").value_or("1.0.0");
    if (version != "1.0.0" && version != "1.1.0" && version != "2.0.0")
        return fail("INPUT_FORMAT_UNSUPPORTED", "此 WFS 协议版本尚不支持");
    auto get_feature = operation_endpoint(root, address, "GetFeature");
    if (!get_feature) return std::unexpected(get_feature.error());
    auto describe = operation_endpoint(root, address, "DescribeFeatureType");
    if (!describe) return std::unexpected(describe.error());

    std::set<std::string> formats;
    each_element(root, [&](const xmlNode* n) {
        if (named(n, "Operation") && attribute(n, "name") == "GetFeature")
            each_element(n->children, [&](const xmlNode* p) {
                if (named(p, "Parameter") && attribute(p, "name") == "outputFormat")
                    each_element(p->children, [&](const xmlNode* v) {
                        if (named(v, "Value"))
                            if (auto t = text_of(v)) formats.insert(*t);
                    });
            });
        if (named(n, "ResultFormat"))
            for (const xmlNode* c = n->children; c; c = c->next)
                if (c->type == XML_ELEMENT_NODE) formats.emplace(name_of(c));
    });

    json::Array layers;
    each_element(root, [&](const xmlNode* n) {
        if (!named(n, "FeatureType")) return;
        const xmlNode* name_el = first_child(n, "Name");
        auto name = name_el ? text_of(name_el) : std::nullopt;
        if (!name) return;
        const xmlNode* title_el = first_child(n, "Title");
        auto title = title_el ? text_of(title_el) : std::nullopt;
        std::optional<std::string> default_crs;
        bool default_seen = false;
        std::set<std::string> crs;
        for (const xmlNode* c = n->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            std::string_view local = name_of(c);
            const bool is_default = local == "DefaultCRS" || local == "DefaultSRS" || local == "SRS";
            if (is_default && !default_seen) {
                default_seen = true;
                default_crs = text_of(c);
            }
            if (is_default || local == "OtherCRS" || local == "OtherSRS")
                if (auto t = text_of(c)) crs.insert(*t);
        }
        layers.push_back(json::object({{"name", *name},
                                       {"title", title.value_or(*name)},
                                       {"geometryType", "FeatureCollection"},
                                       {"defaultCrs", default_crs ? json::Value(*default_crs) : json::Value()},
                                       {"crs", sorted_texts(std::move(crs))},
                                       {"bounds", layer_bounds(n)},
                                       {"queryUrl", http::url_serialize(*get_feature)},
                                       {"describeUrl", http::url_serialize(*describe)}}));
    });
    return json::object({{"kind", "wfs"},
                         {"version", version},
                         {"outputFormats", sorted_texts(std::move(formats))},
                         {"layers", std::move(layers)},
                         {"supportsStandardPaging", version == "2.0.0"}});
}

Result<json::Value> parse_wfs_schema(std::string_view body) {
    auto doc = read_xml(body);
    if (!doc) return std::unexpected(doc.error());
    const xmlNode* root = xmlDocGetRootElement(doc->get());
    if (name_of(root) != "schema") return fail("INPUT_FORMAT_UNSUPPORTED", "WFS 没有返回图层结构");
    json::Array fields;
    each_element(root->children, [&](const xmlNode* n) {
        if (!named(n, "element")) return;
        auto name = attribute(n, "name");
        if (!name) return;
        bool in_sequence = false;
        for (const xmlNode* p = n->parent; p && p != root; p = p->parent) in_sequence |= named(p, "sequence");
        if (!in_sequence) return;
        auto type = attribute(n, "type");
        fields.push_back(json::object({{"name", *name},
                                       {"type", type ? json::Value(*type) : json::Value()},
                                       {"nullable", attribute(n, "nillable") == "true" || attribute(n, "minOccurs") == "0"}}));
    });
    return json::Value(std::move(fields));
}

Result<json::Value> fetch_wfs_capabilities(OnlineClient& client, const http::Url& address) {
    http::Url asked = address;
    for (const char* name : {"f", "outputFormat", "count", "maxFeatures", "startIndex", "typeNames", "typeName", "bbox",
                             "srsName", "filter", "cql_filter", "propertyName", "sortBy", "resultType"})
        remove_query_param(asked, name);
    set_query_param(asked, "service", "WFS");
    set_query_param(asked, "request", "GetCapabilities");
    auto response = client.fetch(asked);
    if (!response) return std::unexpected(response.error());
    auto document = parse_wfs_capabilities(response->body, asked);
    if (!document) return std::unexpected(document.error());
    for (json::Value& layer : (*document)["layers"].as_array())
        for (const char* key : {"queryUrl", "describeUrl"}) {
            auto parsed = parse_http_url(layer[key].as_string());
            if (!parsed) return std::unexpected(parsed.error());
            layer[key] = redacted_address_text(*parsed);
        }
    return document;
}

}  // namespace tellan::online_inputs
