#include "online_inputs/wfs_documents.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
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
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT));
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

constexpr std::string_view kWfs2 = "http://www.opengis.net/wfs/2.0";
constexpr std::string_view kWfs = "http://www.opengis.net/wfs";
constexpr std::string_view kGml = "http://www.opengis.net/gml";
constexpr std::string_view kGml32 = "http://www.opengis.net/gml/3.2";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// An unsigned decimal: an optional "+", then digits only, without overflow.
std::optional<std::uint64_t> unsigned_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view ns_of(const xmlNode* n) {
    return n->ns && n->ns->href ? std::string_view(reinterpret_cast<const char*>(n->ns->href)) : std::string_view();
}

std::string escape_attribute(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// Where each element directly below the root starts and ends in the body: a second,
// tree-less pass whose parser position is read at each start and end tag.
struct ChildRanges {
    xmlParserCtxt* ctxt = nullptr;
    std::string_view body;
    int depth = 0;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    bool broken = false;
};

void range_start(void* user, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                 const xmlChar**) {
    auto* r = static_cast<ChildRanges*>(user);
    if (r->depth++ != 1) return;
    // The start tag has been read up to its closing ">"; no "<" can occur inside it.
    const long at = xmlByteConsumed(r->ctxt);
    std::size_t pos = at < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(at), r->body.size());
    const std::size_t open = r->body.rfind('<', pos == 0 ? 0 : pos - 1);
    if (open == std::string_view::npos) r->broken = true;
    r->ranges.emplace_back(open, std::string_view::npos);
}

void range_end(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* r = static_cast<ChildRanges*>(user);
    if (--r->depth != 1) return;
    const long at = xmlByteConsumed(r->ctxt);
    if (at <= 0 || static_cast<std::size_t>(at) > r->body.size() || r->body[static_cast<std::size_t>(at) - 1] != '>' ||
        r->ranges.empty())
        r->broken = true;
    else
        r->ranges.back().second = static_cast<std::size_t>(at);
}

std::optional<std::vector<std::pair<std::size_t, std::size_t>>> child_ranges(std::string_view body) {
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &range_start;
    sax.endElementNs = &range_end;
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(
        xmlCreateMemoryParserCtxt(body.data(), static_cast<int>(body.size())), &xmlFreeParserCtxt);
    if (!ctxt) return std::nullopt;
    ChildRanges ranges;
    ranges.ctxt = ctxt.get();
    ranges.body = body;
    xmlSAXHandler* own = ctxt->sax;
    ctxt->sax = &sax;
    ctxt->userData = &ranges;
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const int parsed = xmlParseDocument(ctxt.get());
    ctxt->sax = own;
    if (parsed != 0 || !ctxt->wellFormed || ranges.broken) return std::nullopt;
    for (const auto& [start, end] : ranges.ranges)
        if (end == std::string_view::npos || end <= start) return std::nullopt;
    return ranges.ranges;
}

}  // namespace

Result<std::optional<std::uint64_t>> parse_wfs_hit_count(std::string_view body) {
    auto doc = read_xml(body);
    if (!doc) return std::unexpected(doc.error());
    const xmlNode* root = xmlDocGetRootElement(doc->get());
    if (name_of(root) != "FeatureCollection") return fail("INPUT_FORMAT_UNSUPPORTED", "WFS 计数响应不是要素集合");
    auto matched = attribute(root, "numberMatched");
    if (!matched) matched = attribute(root, "numberOfFeatures");
    return unsigned_text(matched);
}

Result<WfsFeaturePage> parse_wfs_feature_page(std::string_view body) {
    auto doc = read_xml(body);
    if (!doc) return std::unexpected(doc.error());
    const xmlNode* root = xmlDocGetRootElement(doc->get());
    if (name_of(root) != "FeatureCollection") return fail("INPUT_FORMAT_UNSUPPORTED", "WFS 没有返回要素集合");
    const std::string_view root_ns = ns_of(root);
    if (root_ns != kWfs2 && root_ns != kWfs && root_ns != kGml)
        return fail("INPUT_FORMAT_UNSUPPORTED", "WFS 要素集合的命名空间无效");

    WfsFeaturePage page;
    for (const xmlNs* ns = root->nsDef; ns; ns = ns->next)
        page.namespaces.emplace_back(ns->prefix ? std::optional<std::string>(reinterpret_cast<const char*>(ns->prefix))
                                                : std::nullopt,
                                     ns->href ? reinterpret_cast<const char*>(ns->href) : "");
    std::string qualified = "FeatureCollection";
    for (const auto& [prefix, uri] : page.namespaces)
        if (prefix && uri == root_ns) {
            qualified = *prefix + ":FeatureCollection";
            break;
        }
    page.openingText = "<" + qualified;
    for (const auto& [prefix, uri] : page.namespaces)
        page.openingText += " xmlns" + (prefix ? ":" + *prefix : std::string()) + "=\"" + escape_attribute(uri) + "\"";
    for (const xmlAttr* a = root->properties; a; a = a->next) {
        const std::string local = reinterpret_cast<const char*>(a->name);
        if (local == "next" || local == "numberMatched" || local == "numberReturned" || local == "numberOfFeatures")
            continue;
        std::string name = local;
        if (a->ns && a->ns->href) {
            const std::string_view uri = reinterpret_cast<const char*>(a->ns->href);
            if (uri == kXmlNamespace) {
                name = "xml:" + local;
            } else {
                auto declared = std::ranges::find_if(page.namespaces, [&](const auto& n) { return n.first && n.second == uri; });
                if (declared == page.namespaces.end()) return fail("INPUT_FORMAT_UNSUPPORTED", "WFS 属性命名空间无效");
                name = *declared->first + ":" + local;
            }
        }
        xmlChar* value = xmlNodeListGetString(root->doc, a->children, 1);
        const std::string text = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        page.openingText += " " + name + "=\"" + escape_attribute(text) + "\"";
    }
    page.closingTag = "</" + qualified + ">";

    auto ranges = child_ranges(body);
    if (!ranges) return fail("INPUT_FORMAT_UNSUPPORTED", "WFS XML 无效或包含外部实体声明");
    std::size_t index = 0;
    for (const xmlNode* c = root->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        const std::size_t at = index++;
        if (!named(c, "member") && !named(c, "featureMember") && !named(c, "featureMembers")) continue;
        if (at >= ranges->size()) return fail("INPUT_FORMAT_UNSUPPORTED", "WFS XML 无效或包含外部实体声明");
        const auto [start, end] = (*ranges)[at];
        page.members.emplace_back(body.substr(start, end - start));
        for (const xmlNode* f = c->children; f; f = f->next) {
            if (f->type != XML_ELEMENT_NODE) continue;
            ++page.featureCount;
            auto id = attribute(f, "id", kGml32.data());
            if (!id) id = attribute(f, "id", kGml.data());
            if (!id) id = attribute(f, "fid");
            if (id) page.featureIds.push_back(std::move(*id));
        }
    }
    if (index != ranges->size()) return fail("INPUT_FORMAT_UNSUPPORTED", "WFS XML 无效或包含外部实体声明");
    if (auto returned = unsigned_text(attribute(root, "numberReturned")); returned && *returned != page.featureCount)
        return fail("INPUT_PAGED_RESULT", "WFS 页内要素数量与声明不一致");
    page.numberMatched = unsigned_text(attribute(root, "numberMatched"));
    page.next = attribute(root, "next");
    return page;
}

std::string assemble_wfs_gml(const WfsFeaturePage& first, const std::vector<std::string>& members, std::uint64_t total) {
    const std::string count = std::to_string(total);
    std::string out = first.openingText + " numberMatched=\"" + count + "\" numberReturned=\"" + count +
                      "\" numberOfFeatures=\"" + count + "\">";
    std::size_t size = out.size() + first.closingTag.size();
    for (const std::string& m : members) size += m.size();
    out.reserve(size);
    for (const std::string& m : members) out += m;
    return out + first.closingTag;
}

namespace {

// The EPSG code of a URN or http CRS name ("urn:ogc:def:crs:EPSG::4326",
// "urn:x-ogc:def:crs:EPSG:4326", "http://www.opengis.net/def/crs/EPSG/0/4326").
std::optional<std::string> epsg_code_of_long_name(std::string_view name) {
    // Only names that need no escaping in either quote.
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '/' ||
               c == '.' || c == '-' || c == '_';
    };
    if (!std::ranges::all_of(name, plain)) return std::nullopt;
    std::string_view code;
    for (std::string_view prefix : {"urn:ogc:def:crs:EPSG:", "urn:x-ogc:def:crs:EPSG:", "http://www.opengis.net/def/crs/EPSG/",
                                    "https://www.opengis.net/def/crs/EPSG/"}) {
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        // Whatever version stands between the authority and the code.
        const auto last = rest.find_last_of(":/");
        code = last == std::string_view::npos ? rest : rest.substr(last + 1);
        break;
    }
    if (code.empty() || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::string(code);
}

}  // namespace

std::string with_asked_crs_labels(std::string member, std::string_view asked) {
    const auto code = epsg_code_of_long_name(asked);
    if (!code || member.find("EPSG:" + *code) == std::string::npos) return member;
    const std::string short_label = "EPSG:" + *code;
    const std::string_view text = member;
    auto space = [&](std::size_t p) { return p < text.size() && std::string_view(" \t\r\n").find(text[p]) != std::string_view::npos; };
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = text.find("srsName"); at != std::string_view::npos; at = text.find("srsName", at + 1)) {
        std::size_t p = at + 7;
        while (space(p)) ++p;
        if (p >= text.size() || text[p] != '=') continue;
        ++p;
        while (space(p)) ++p;
        if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) continue;
        const std::size_t value = p + 1;
        const std::size_t end = text.find(text[p], value);
        if (end == std::string_view::npos || text.substr(value, end - value) != short_label) continue;
        out.append(text.substr(copied, value - copied));
        out += asked;
        copied = end;
    }
    if (copied == 0) return member;
    out.append(text.substr(copied));
    return out;
}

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
