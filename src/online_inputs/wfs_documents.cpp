/*
 * Reads the XML answers of a WFS server into JSON, counts and pages of features. Small answers
 * (capabilities, schema, hit counts, plain checks) go through read_xml, which builds a tree that
 * the helpers below walk. A feature page instead goes through scan_feature_page, where SAX
 * callbacks fill one PageScan with byte offsets, so members can be copied out of the body
 * unchanged. parse_wfs_feature_page turns that scan into a page, and assemble_wfs_gml puts members
 * back between the opening and closing text of the first page. Both readers refuse document type
 * declarations, oversized node counts and exception reports at the root.
 */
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

// Owns the whole tree. The raw node pointers handed around below borrow from it, so the Doc must
// stay alive while any of them is in use.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// libxml2 keeps the prefix apart from the name, so this is the local name: wfs:Operation and
// Operation both match "Operation", whatever their namespace.
std::string_view name_of(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }
bool named(const xmlNode* n, std::string_view name) { return n->type == XML_ELEMENT_NODE && name_of(n) == name; }

// Without ns only an attribute that has no namespace is found. A missing attribute gives nullopt
// while an empty one gives an empty string. libxml2 allocates the value, hence the copy and
// xmlFree.
std::optional<std::string> attribute(const xmlNode* n, const char* name, const char* ns = nullptr) {
    xmlChar* v = ns ? xmlGetNsProp(n, BAD_CAST name, BAD_CAST ns) : xmlGetNoNsProp(n, BAD_CAST name);
    if (!v) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

// The element's first text, trimmed; none when it has no text.
std::optional<std::string> text_of(const xmlNode* n) {
    // Only direct children are looked at, and the first text or CDATA child decides the result;
    // text inside nested elements does not count.
    for (const xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            std::string t(text::trim(reinterpret_cast<const char*>(c->content)));
            return t.empty() ? std::nullopt : std::optional(t);
        }
    return std::nullopt;
}

// Visits in document order: n, its descendants, then the siblings after n. Passing an element
// therefore also covers its later siblings; pass its children pointer to stay inside it. The
// visitor goes down as an lvalue, so one stateful lambda serves the whole walk.
template <class Visit>
void each_element(const xmlNode* n, Visit&& visit) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        visit(n);
        each_element(n->children, visit);
    }
}

// The walk cannot be cut short, so the check on found keeps the first match in document order and
// spares pred any further calls.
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

// Counts n, its later siblings and everything below them, text and comments included but not
// attributes. For <a>x<b/></a> that is 3: a, the text and b.
std::size_t count_nodes(const xmlNode* n) {
    std::size_t count = 0;
    for (; n; n = n->next) count += 1 + count_nodes(n->children);
    return count;
}

Result<Doc> read_xml(std::string_view body) {
    body = without_byte_order_mark(body);
    if (!text::valid_utf8(body)) return fail("INPUT_FORMAT_UNSUPPORTED", "WFS XML 不是有效 UTF-8");
    const CommandError invalid("INPUT_FORMAT_UNSUPPORTED", "WFS XML 无效或包含外部实体声明");
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), &xmlFreeParserCtxt);
    if (!ctxt) return std::unexpected(invalid);
    // A document type declaration stops the parse before any of it is read.
    ctxt->sax->internalSubset = [](void* c, const xmlChar*, const xmlChar*, const xmlChar*) {
        // libxml2 passes the parser context itself to this callback. Its _private field serves as
        // the flag that tells read_xml a declaration was met, since the callback cannot return an
        // error.
        auto* parser = static_cast<xmlParserCtxt*>(c);
        parser->_private = parser;
        xmlStopParser(parser);
    };
    Doc doc(xmlCtxtReadMemory(ctxt.get(), body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT));
    // The flag is checked separately from the parser's own verdict. The root test must come before
    // name_of below, which reads the root without a null check. Counting starts at doc->children,
    // so comments beside the root count too.
    if (!doc || ctxt->_private || !ctxt->wellFormed || !xmlDocGetRootElement(doc.get()) ||
        count_nodes(doc->children) > kMaxWfsNodes)
        return std::unexpected(invalid);
    // Only a report at the root refuses: a feature property may well be named Exception.
    std::string_view root = name_of(xmlDocGetRootElement(doc.get()));
    if (root == "ExceptionReport" || root == "ServiceExceptionReport")
        return fail("INPUT_NETWORK_FAILED", "WFS 服务拒绝查询，请检查图层、条件或认证");
    return doc;
}

// The whole text must be one number: "12.5" passes, while "12.5 " or "+1" gives none because
// from_chars accepts neither spaces nor a plus sign. It does accept "inf" and "nan", which
// layer_bounds filters out itself.
std::optional<double> number(std::string_view s) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Gives four numbers in the order the document states them, lower corner first, without swapping
// axes. The first box among the direct children is used, and a missing or unreadable part drops
// the whole result rather than returning a partial box.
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
            // Splits a corner on whitespace. "-180 -90" adds -180 and -90; an upper corner of "180
            // 90" then completes the four values.
            while (!rest.empty()) {
                auto start = rest.find_first_not_of(" \t\r\n");
                if (start == std::string_view::npos) break;
                rest.remove_prefix(start);
                // The last token has no separator after it, so npos is clamped to the remaining
                // length; otherwise remove_prefix below would run past the end.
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
    // Corners with three coordinates give six values and end here, as do infinite or NaN values.
    if (values.size() != 4 || !std::ranges::all_of(values, [](double v) { return std::isfinite(v); })) return {};
    return json::array({values[0], values[1], values[2], values[3]});
}

// Finds where an operation is to be sent. Two document shapes are tried: an Operation element with
// a matching name attribute, then an element named after the operation directly under Request.
Result<http::Url> operation_endpoint(const xmlNode* root, const http::Url& address, const char* operation) {
    const xmlNode* op = first_element(root, [&](const xmlNode* n) {
        return named(n, "Operation") && attribute(n, "name") == operation;
    });
    if (!op)
        op = first_element(root, [&](const xmlNode* n) { return named(n, operation) && n->parent && named(n->parent, "Request"); });
    // Stays in force when the document names no operation or Get element, gives no link, or gives
    // one that cannot be resolved or parsed.
    http::Url endpoint = address;
    if (op) {
        // The search starts at the children of op, because starting at op would also walk its
        // later siblings and could pick up the Get of another operation.
        const xmlNode* get = first_element(op->children, [](const xmlNode* n) { return named(n, "Get"); });
        auto href = get ? attribute(get, "href", kXlink) : std::nullopt;
        if (get && !href) href = attribute(get, "onlineResource");
        // A relative link is resolved against the address the document was asked from.
        if (href)
            if (auto resolved = http::resolve_reference(http::url_serialize(address), *href))
                if (auto parsed = http::parse_url(*resolved)) endpoint = *parsed;
    }
    // A returned endpoint shares the origin of address; a link to another origin fails the call
    // instead of falling back to address.
    if (http::url_origin(endpoint) != http::url_origin(address))
        return fail("INPUT_REDIRECT", "WFS 操作指向其他地址，请为该地址另建连接");
    return endpoint;
}

// The set has already removed duplicates and put the texts in byte order, so the resulting array
// is stable whatever order the server used.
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
    // Turns words such as "unknown" into none, and also a second sign as in "+-5". The plus sign
    // is removed first because from_chars does not accept it.
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits alone may still not fit: 18446744073709551616 is one past the 64-bit maximum, sets ec
    // and gives none.
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view ns_of(const xmlNode* n) {
    return n->ns && n->ns->href ? std::string_view(reinterpret_cast<const char*>(n->ns->href)) : std::string_view();
}

// Meant for values placed between double quotes, so a single quote and ">" can stay as they are.
// Each input character is looked at once, which keeps the inserted entities from being escaped
// again.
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

// One tree-less pass over a GetFeature answer: the root with its namespaces and attributes,
// where each element directly below it starts and ends in the body (the parser position read
// at its start and end tags), and the features of the member elements; nodes are counted as
// the tree would hold them.
struct PageScan {
    struct Attribute {
        std::string local;
        std::string uri;
        std::string value;
    };
    // A half-open byte range in the body, from the "<" of the start tag to just past the ">" of
    // the end tag. An end of npos means the end tag has not been seen.
    struct Child {
        std::size_t start = 0;
        std::size_t end = std::string_view::npos;
        bool member = false;
    };
    // Borrowed, and valid only while scan_feature_page is parsing; the callbacks use it to read
    // the position and to stop the parser.
    xmlParserCtxt* ctxt = nullptr;
    // A view of the caller's buffer. The offsets in children refer to exactly these bytes.
    std::string_view body;
    // Number of open elements. scan_start reads it before raising it, so the root sees 0, a member
    // wrapper 1 and a feature 2.
    int depth = 0;
    std::size_t nodes = 0;
    bool in_text = false;  // the last node counted is text that further characters extend
    bool doctype = false;
    // Set by callbacks that meet a limit or an impossible position, as they have no way to return
    // an error; scan_feature_page checks it after the parse.
    bool broken = false;
    std::string root_local;
    std::string root_uri;
    // Prefix and URI pairs declared on the root, in order. A missing prefix stands for the default
    // namespace.
    std::vector<std::pair<std::optional<std::string>, std::string>> namespaces;
    std::vector<Attribute> attributes;
    std::vector<Child> children;
    // May exceed the size of ids, because a feature without an identifier is counted but adds no
    // entry there.
    std::uint64_t features = 0;
    std::vector<std::string> ids;

    // Enforces the limit during the parse, so an oversized answer stops early instead of being
    // read to its end.
    void count() {
        if (++nodes > kMaxWfsNodes) {
            broken = true;
            xmlStopParser(ctxt);
        }
    }
};

std::string xml_text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// An attribute value as SAX2 hands it over: the parser keeps every "&" as "&#38;".
std::string sax_attribute_value(const xmlChar* begin, const xmlChar* end) {
    std::string_view raw(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    std::string out;
    out.reserve(raw.size());
    // A single pass that does not look at its own output again: "&#38;lt;" becomes "&lt;" and
    // stays that way.
    for (std::size_t at = 0; at < raw.size();) {
        if (raw.compare(at, 5, "&#38;") == 0) {
            out += '&';
            at += 5;
        } else {
            out += raw[at++];
        }
    }
    return out;
}

// Acts by depth: the root supplies names, namespaces and attributes, its children supply byte
// ranges, and elements directly inside a member wrapper supply the feature count and identifiers.
// Deeper elements are only counted as nodes.
void scan_start(void* user, const xmlChar* local, const xmlChar*, const xmlChar* uri, int namespace_count,
                const xmlChar** namespaces, int attribute_count, int, const xmlChar** attributes) {
    auto* s = static_cast<PageScan*>(user);
    s->count();
    s->in_text = false;
    const int depth = s->depth++;
    if (depth == 0) {
        s->root_local = xml_text(local);
        s->root_uri = xml_text(uri);
        // SAX2 passes namespaces as pairs of prefix and URI, with a null prefix for the default
        // one.
        for (int i = 0; i < namespace_count; ++i)
            s->namespaces.emplace_back(namespaces[2 * i] ? std::optional(xml_text(namespaces[2 * i])) : std::nullopt,
                                       xml_text(namespaces[2 * i + 1]));
        for (int i = 0; i < attribute_count; ++i) {
            // Each attribute takes five pointers: local name, prefix, URI, and the start and end
            // of the value. The value is not null-terminated, so both ends are needed.
            const xmlChar** a = attributes + 5 * i;
            s->attributes.push_back({xml_text(a[0]), xml_text(a[2]), sax_attribute_value(a[3], a[4])});
        }
    } else if (depth == 1) {
        // The start tag has been read up to its closing ">"; no "<" can occur inside it.
        const long at = xmlByteConsumed(s->ctxt);
        const std::size_t pos = at < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(at), s->body.size());
        // Searches backwards from just before the position. In "<r><m>" the start of m is reported
        // with the position at 5, and the search from 4 finds the "<" at 3.
        const std::size_t open = s->body.rfind('<', pos == 0 ? 0 : pos - 1);
        if (open == std::string_view::npos) s->broken = true;
        const std::string_view name = reinterpret_cast<const char*>(local);
        // Children that are not members are recorded too. Elements at this depth cannot overlap,
        // so back() is the one currently open, which both the branch below and scan_end rely on.
        s->children.push_back({open, std::string_view::npos,
                               name == "member" || name == "featureMember" || name == "featureMembers"});
    } else if (depth == 2 && s->children.back().member) {
        ++s->features;
        std::optional<std::string> gml32, gml, fid;
        for (int i = 0; i < attribute_count; ++i) {
            const xmlChar** a = attributes + 5 * i;
            const std::string_view name = reinterpret_cast<const char*>(a[0]);
            const std::string_view ns = a[2] ? std::string_view(reinterpret_cast<const char*>(a[2])) : std::string_view();
            if (name == "id" && ns == kGml32) gml32 = sax_attribute_value(a[3], a[4]);
            else if (name == "id" && ns == kGml) gml = sax_attribute_value(a[3], a[4]);
            else if (name == "fid" && ns.empty()) fid = sax_attribute_value(a[3], a[4]);
        }
        // At most one identifier is kept per feature: the GML 3.2 id first, then the older GML id,
        // then a plain fid.
        if (auto id = gml32 ? gml32 : gml ? gml : fid) s->ids.push_back(std::move(*id));
    }
}

void scan_end(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* s = static_cast<PageScan*>(user);
    s->in_text = false;
    // A depth of 1 after the decrement means a direct child of the root has just closed; other end
    // tags carry no range to record.
    if (--s->depth != 1) return;
    const long at = xmlByteConsumed(s->ctxt);
    // The parser has already consumed the end tag, so the byte before the position must be ">".
    // This also holds for an empty element such as <m/>. Anything else means the offset cannot be
    // used for cutting.
    if (at <= 0 || static_cast<std::size_t>(at) > s->body.size() || s->body[static_cast<std::size_t>(at) - 1] != '>' ||
        s->children.empty())
        s->broken = true;
    else
        s->children.back().end = static_cast<std::size_t>(at);
}

// The parser may deliver one run of text in several calls. Only the first is counted, matching a
// tree that would hold the run as a single node.
void scan_text(void* user, const xmlChar*, int) {
    auto* s = static_cast<PageScan*>(user);
    if (s->in_text) return;
    s->in_text = true;
    s->count();
}

// Shared by CDATA, comments and processing instructions. Each is a node of its own and ends the
// current text run, so text after it counts anew.
void scan_other(void* user, const xmlChar*) {
    auto* s = static_cast<PageScan*>(user);
    s->in_text = false;
    s->count();
}

// Expects the byte order mark to be gone already, since the recorded offsets are later applied to
// this same view.
Result<PageScan> scan_feature_page(std::string_view body) {
    const CommandError invalid("INPUT_FORMAT_UNSUPPORTED", "WFS XML 无效或包含外部实体声明");
    if (!text::valid_utf8(body)) return fail("INPUT_FORMAT_UNSUPPORTED", "WFS XML 不是有效 UTF-8");
    // Callbacks left null do nothing, so no tree is built. The magic value is required for libxml2
    // to call the namespace-aware start and end handlers.
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &scan_start;
    sax.endElementNs = &scan_end;
    sax.characters = &scan_text;
    sax.ignorableWhitespace = &scan_text;
    sax.cdataBlock = [](void* user, const xmlChar*, int) { scan_other(user, nullptr); };
    sax.comment = &scan_other;
    sax.processingInstruction = [](void* user, const xmlChar*, const xmlChar*) { scan_other(user, nullptr); };
    // A document type declaration stops the parse before any of it is read.
    sax.internalSubset = [](void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
        auto* s = static_cast<PageScan*>(user);
        s->doctype = true;
        xmlStopParser(s->ctxt);
    };
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(
        xmlCreateMemoryParserCtxt(body.data(), static_cast<int>(body.size())), &xmlFreeParserCtxt);
    if (!ctxt) return std::unexpected(invalid);
    PageScan scan;
    scan.ctxt = ctxt.get();
    scan.body = body;
    xmlSAXHandler* own = ctxt->sax;
    // The context normally owns its handler and frees it, but this one lives on the stack. The
    // original is kept in own and must be put back before the context is destroyed.
    ctxt->sax = &sax;
    ctxt->userData = &scan;
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const int parsed = xmlParseDocument(ctxt.get());
    ctxt->sax = own;
    if (parsed != 0 || !ctxt->wellFormed || scan.doctype || scan.broken || scan.root_local.empty())
        return std::unexpected(invalid);
    // Each range must be closed and non-empty, because parse_wfs_feature_page subtracts start from
    // end without checking again.
    for (const auto& child : scan.children)
        if (child.end == std::string_view::npos || child.end <= child.start) return std::unexpected(invalid);
    // Only a report at the root refuses: a feature property may well be named Exception.
    if (scan.root_local == "ExceptionReport" || scan.root_local == "ServiceExceptionReport")
        return fail("INPUT_NETWORK_FAILED", "WFS 服务拒绝查询，请检查图层、条件或认证");
    return scan;
}

}  // namespace

// Success with an empty optional means a valid collection that states no readable count, which
// differs from an error.
Result<std::optional<std::uint64_t>> parse_wfs_hit_count(std::string_view body) {
    auto doc = read_xml(body);
    if (!doc) return std::unexpected(doc.error());
    const xmlNode* root = xmlDocGetRootElement(doc->get());
    if (name_of(root) != "FeatureCollection") return fail("INPUT_FORMAT_UNSUPPORTED", "WFS 计数响应不是要素集合");
    auto matched = attribute(root, "numberMatched");
    // Used only when numberMatched is absent. A numberMatched that is present but reads "unknown"
    // gives no count and does not fall back.
    if (!matched) matched = attribute(root, "numberOfFeatures");
    return unsigned_text(matched);
}

Result<WfsFeaturePage> parse_wfs_feature_page(std::string_view body) {
    // The members are cut out of the body by their byte ranges, counted after any mark.
    body = without_byte_order_mark(body);
    auto scanned = scan_feature_page(body);
    if (!scanned) return std::unexpected(scanned.error());
    PageScan& scan = *scanned;
    if (scan.root_local != "FeatureCollection") return fail("INPUT_FORMAT_UNSUPPORTED", "WFS 没有返回要素集合");
    const std::string_view root_ns = scan.root_uri;
    if (root_ns != kWfs2 && root_ns != kWfs && root_ns != kGml)
        return fail("INPUT_FORMAT_UNSUPPORTED", "WFS 要素集合的命名空间无效");

    WfsFeaturePage page;
    page.namespaces = std::move(scan.namespaces);
    std::string qualified = "FeatureCollection";
    // The root is written again with the first prefix bound to its namespace; with xmlns:wfs bound
    // to it the name becomes wfs:FeatureCollection. If only the default namespace matches, the
    // name stays bare, which is equally valid.
    for (const auto& [prefix, uri] : page.namespaces)
        if (prefix && uri == root_ns) {
            qualified = *prefix + ":FeatureCollection";
            break;
        }
    // Left without the closing ">", so that assemble_wfs_gml can add its own counts to the tag.
    page.openingText = "<" + qualified;
    for (const auto& [prefix, uri] : page.namespaces)
        page.openingText += " xmlns" + (prefix ? ":" + *prefix : std::string()) + "=\"" + escape_attribute(uri) + "\"";
    std::optional<std::string> matched, returned;
    for (const auto& a : scan.attributes) {
        if (a.uri.empty()) {
            if (a.local == "next") page.next = a.value;
            if (a.local == "numberMatched") matched = a.value;
            if (a.local == "numberReturned") returned = a.value;
        }
        // These describe a single page. Left in, the counts would appear twice once
        // assemble_wfs_gml writes its own, and a repeated attribute makes XML ill-formed.
        if (a.local == "next" || a.local == "numberMatched" || a.local == "numberReturned" || a.local == "numberOfFeatures")
            continue;
        std::string name = a.local;
        if (!a.uri.empty()) {
            // The xml prefix is built into XML and need not be declared, so it may be missing from
            // the declarations searched below.
            if (a.uri == kXmlNamespace) {
                name = "xml:" + a.local;
            } else {
                // Only a declaration with a prefix will do, because the default namespace does not
                // apply to attributes.
                auto declared = std::ranges::find_if(page.namespaces, [&](const auto& n) { return n.first && n.second == a.uri; });
                if (declared == page.namespaces.end()) return fail("INPUT_FORMAT_UNSUPPORTED", "WFS 属性命名空间无效");
                name = *declared->first + ":" + a.local;
            }
        }
        page.openingText += " " + name + "=\"" + escape_attribute(a.value) + "\"";
    }
    page.closingTag = "</" + qualified + ">";

    // Copies the bytes of the whole wrapper, tags included, so prefixes declared only on the root
    // still need the opening text around them.
    for (const auto& child : scan.children)
        if (child.member) page.members.emplace_back(body.substr(child.start, child.end - child.start));
    page.featureCount = scan.features;
    page.featureIds = std::move(scan.ids);
    // A declared numberReturned must equal the features counted. If it is absent or not a number,
    // there is nothing to compare and the page passes.
    if (auto count = unsigned_text(returned); count && *count != page.featureCount)
        return fail("INPUT_PAGED_RESULT", "WFS 页内要素数量与声明不一致");
    page.numberMatched = unsigned_text(matched);
    return page;
}

// With a total of 3, all three count attributes read "3". The total is written as given and not
// compared with the members. Members rely on the namespace prefixes of the first page's root, so
// members from other pages must use the same bindings.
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
        // "urn:ogc:def:crs:EPSG::4326" leaves ":4326" after the prefix and the http form leaves
        // "0/4326"; both give "4326". With no separator left, the rest itself is the code.
        code = last == std::string_view::npos ? rest : rest.substr(last + 1);
        break;
    }
    // Also the way out when no prefix matched, as with the short "EPSG:4326", since code is then
    // still empty.
    if (code.empty() || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::string(code);
}

}  // namespace

// Replaces short srsName labels with the long CRS name that was asked for, where both carry the
// same EPSG code. It works on the text, not on a tree, and leaves coordinates and other labels
// untouched.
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
        // 7 is the length of "srsName". Whitespace is allowed on both sides of the equals sign, as
        // in XML.
        std::size_t p = at + 7;
        while (space(p)) ++p;
        if (p >= text.size() || text[p] != '=') continue;
        ++p;
        while (space(p)) ++p;
        if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) continue;
        const std::size_t value = p + 1;
        // The value ends at the same kind of quote that opened it. It must then equal the short
        // label exactly, so EPSG:43260 is not taken for EPSG:4326.
        const std::size_t end = text.find(text[p], value);
        if (end == std::string_view::npos || text.substr(value, end - value) != short_label) continue;
        // copied marks the first input byte not yet written. For srsName="EPSG:4326" at the start,
        // value is 9 and end is 18: bytes 0 to 8 are copied, the asked name follows, and copying
        // resumes at the closing quote.
        out.append(text.substr(copied, value - copied));
        out += asked;
        copied = end;
    }
    // A replacement moves copied past at least the attribute name, so zero means there was none.
    if (copied == 0) return member;
    out.append(text.substr(copied));
    return out;
}

// Applies the checks of read_xml, including the refusal of exception reports, and discards the
// tree. The root may otherwise have any name.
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
    // A document without a version is treated as 1.0.0.
    std::string version = attribute(root, "version").value_or("1.0.0");
    if (version != "1.0.0" && version != "1.1.0" && version != "2.0.0")
        return fail("INPUT_FORMAT_UNSUPPORTED", "此 WFS 协议版本尚不支持");
    // Both endpoints are settled before any layer is read, so one that points to another origin
    // fails the whole catalogue.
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
        // The other shape lists formats as child element names:
        // <ResultFormat><GML2/></ResultFormat> adds "GML2".
        if (named(n, "ResultFormat"))
            for (const xmlNode* c = n->children; c; c = c->next)
                if (c->type == XML_ELEMENT_NODE) formats.emplace(name_of(c));
    });

    json::Array layers;
    each_element(root, [&](const xmlNode* n) {
        if (!named(n, "FeatureType")) return;
        const xmlNode* name_el = first_child(n, "Name");
        auto name = name_el ? text_of(name_el) : std::nullopt;
        // A layer without a name is left out, while a missing title falls back to the name below.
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
            // The first default element wins even when it is empty; later ones still add their
            // text to the crs set.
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
        // Looks for a sequence among the ancestors below the schema root. A top-level element
        // declaration, such as the one for the feature type itself, has none and is skipped.
        for (const xmlNode* p = n->parent; p && p != root; p = p->parent) in_sequence |= named(p, "sequence");
        if (!in_sequence) return;
        auto type = attribute(n, "type");
        // A field is nullable when either attribute says so; a field without a type attribute gets
        // an empty type value.
        fields.push_back(json::object({{"name", *name},
                                       {"type", type ? json::Value(*type) : json::Value()},
                                       {"nullable", attribute(n, "nillable") == "true" || attribute(n, "minOccurs") == "0"}}));
    });
    return json::Value(std::move(fields));
}

Result<json::Value> fetch_wfs_capabilities(OnlineClient& client, const http::Url& address) {
    // Works on a copy, so the caller's address keeps its parameters. Those that belong to feature
    // queries are removed before the request is turned into GetCapabilities; other parameters
    // stay.
    http::Url asked = address;
    for (const char* name : {"f", "outputFormat", "count", "maxFeatures", "startIndex", "typeNames", "typeName", "bbox",
                             "srsName", "filter", "cql_filter", "propertyName", "sortBy", "resultType"})
        remove_query_param(asked, name);
    set_query_param(asked, "service", "WFS");
    set_query_param(asked, "request", "GetCapabilities");
    auto response = client.fetch(asked);
    if (!response) return std::unexpected(response.error());
    // The address that was asked serves as the base for relative links and as the origin that
    // endpoints must share.
    auto document = parse_wfs_capabilities(response->body, asked);
    if (!document) return std::unexpected(document.error());
    // The endpoints are replaced by their redacted text before the document leaves this function,
    // so callers do not receive the full addresses from parse_wfs_capabilities. One that cannot be
    // parsed fails the whole fetch.
    for (json::Value& layer : (*document)["layers"].as_array())
        for (const char* key : {"queryUrl", "describeUrl"}) {
            auto parsed = parse_http_url(layer[key].as_string());
            if (!parsed) return std::unexpected(parsed.error());
            layer[key] = redacted_address_text(*parsed);
        }
    return document;
}

}  // namespace tellan::online_inputs
