// Reading a WMTS capabilities document into the inspection record.
#include "wmts_inspect/wmts_inspect.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "tellan/base/text.hpp"

namespace tellan::wmts_inspect {
namespace {

// Goes out unchanged as the "next" field of each successful record, so whoever reads the layer
// list also reads these limits on how to use it.
constexpr std::string_view kAdvice =
    "Use the exact returned ResourceURL, matrix set, format and time domain. Do not invent extensions or matrix "
    "identifiers after a 404. Dates describe the provider domain, not confirmed cloud-free acquisition at the requested "
    "location. Numeric/LERC data requires a verified raw decoder; rendered GeoTIFF is not a substitute.";
// Page size when the "limit" argument is missing or is not an unsigned integer. A limit that is
// given is clamped to 1..kMaxLimit, so 0 becomes 1 and 100 becomes 32.
constexpr std::size_t kDefaultLimit = 12;
constexpr std::size_t kMaxLimit = 32;
constexpr std::size_t kMaxTimeBytes = 40;
// A dimension with more values than this is shown as its first four and last four. The two loops
// in wmts_dimension_summary rely on this being at least 7, or the two halves would overlap.
constexpr std::size_t kMaxValuesShown = 8;
// Highest level accepted as a zoom. It also keeps the shift that computes the matrix side well
// inside 64 bits and lets the levels fit the uint8_t zoom fields.
constexpr std::uint64_t kMaxXyzLevel = 22;
// Length of the equator in Web Mercator metres; kOrigin is half of it, the distance from the
// centre of the projected square to its edges.
constexpr double kEquator = 40075016.68557849;
// WMTS defines scale denominators against a standard pixel of 0.28 mm, given here in metres.
constexpr double kPixelSize = 0.00028;
// Relative tolerance, multiplied by the expected scale, whereas kCornerTolerance is an absolute
// distance in metres.
constexpr double kScaleTolerance = 0.00001;
constexpr double kOrigin = 20037508.342789244;
constexpr double kCornerTolerance = 0.1;

// Lets Doc own the whole parsed tree. The xmlNode pointers used throughout are borrowed from it,
// so none may outlive the Doc in inspect_wmts_capabilities.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// libxml2 keeps the namespace prefix apart from the node name, so "ows:Identifier" and
// "Identifier" both match "Identifier". The type test comes first because text nodes carry a name
// as well.
bool is_named(const xmlNode* n, std::string_view name) {
    return n->type == XML_ELEMENT_NODE && std::string_view(reinterpret_cast<const char*>(n->name)) == name;
}

// Accepts a null element and answers null, so lookups can be chained without a test between them.
// With several children of that name, the first in document order wins.
const xmlNode* child(const xmlNode* n, std::string_view name) {
    for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (is_named(c, name)) return c;
    return nullptr;
}

template <class Visit>
void each_child(const xmlNode* n, std::string_view name, Visit&& visit) {
    // Unlike child(), this reads n at once, so the caller must pass a real node. Direct children
    // alone are visited, in document order.
    for (const xmlNode* c = n->children; c; c = c->next)
        if (is_named(c, name)) visit(c);
}

std::string attribute(const xmlNode* n, const char* name) {
    // libxml2 hands back an allocated copy that must be released with xmlFree, hence the copy into
    // a std::string first. A missing attribute and an empty one both come out as "".
    xmlChar* v = xmlGetNoNsProp(n, BAD_CAST name);
    if (!v) return {};
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

// The first node's character data, untouched; none when the first node is no text.
std::optional<std::string> raw_text(const xmlNode* n) {
    // Nothing after the first child node is looked at: "a<!--x-->b" yields "a", and an element
    // that opens with a comment or another element yields nothing.
    const xmlNode* first = n ? n->children : nullptr;
    if (!first || (first->type != XML_TEXT_NODE && first->type != XML_CDATA_SECTION_NODE) || !first->content)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(first->content));
}

// Maps case for all of Unicode rather than ASCII alone. Query terms and layer texts both pass
// through here, which is what makes their later byte comparison ignore case.
std::string unicode_lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
    return out;
}

std::string unicode_upper(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUpper().toUTF8String(out);
    return out;
}

std::vector<std::string> split_white(std::string_view s) {
    std::vector<std::string> out;
    std::string piece;
    for (int32_t at = 0; at < static_cast<int32_t>(s.size());) {
        const int32_t start = at;
        UChar32 c = 0;
        // U8_NEXT moves `at` past one whole code point and sets c negative for malformed bytes.
        // Those bytes count as ordinary text and are copied unchanged, so bad UTF-8 neither splits
        // a piece nor stops the loop.
        U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (!piece.empty()) out.push_back(std::move(piece));
            // A moved-from string has an unspecified value, so it is cleared before the next piece
            // is collected.
            piece.clear();
        } else {
            piece.append(s.substr(start, at - start));
        }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

// "+" optional, then digits only, at most `max`.
std::optional<std::uint64_t> unsigned_number(std::string_view s, std::uint64_t max) {
    if (s.starts_with('+')) s.remove_prefix(1);
    // all_of is true for an empty range, so emptiness needs its own test. The digit test refuses a
    // minus sign and also a second plus, as in "++5".
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports a value beyond 64 bits as an error, so an overflowing number is refused
    // rather than wrapped.
    if (ec != std::errc{} || ptr != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

// The whole text must be consumed, so "12m" and " 12" are refused, and so is a leading plus. "nan"
// and "inf" do parse, which is why callers test for finiteness or write comparisons that NaN
// fails.
std::optional<double> float_number(std::string_view s) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::size_t count_arg(const json::Value& arguments, std::string_view name, std::size_t missing) {
    const json::Value* v = arguments.is_object() ? arguments.find(name) : nullptr;
    // A negative number, a fraction or a numeric string is not an error here; it silently gives
    // the fallback.
    if (!v || v->kind() != json::Kind::unsigned_integer) return missing;
    return static_cast<std::size_t>(v->as_u64());
}

// The accepted time is later written into a URL template. Slashes, braces, percent signs and
// question marks are outside this set, so the value cannot add a path separator or a new
// placeholder there.
bool valid_time(std::string_view t) {
    return t.size() <= kMaxTimeBytes && std::ranges::all_of(t, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.' || c == ':' || c == '_';
           });
}

bool calendar_date(std::string_view t) {
    // Each call takes the digits before `stop` and removes them and the separator from t, so year,
    // month and day must be read in that order. A stop of 0 means "up to the end", which makes
    // trailing text after the day fail.
    auto part = [&t](char stop) -> std::optional<int> {
        const std::size_t end = stop ? t.find(stop) : t.size();
        if (end == std::string_view::npos || end == 0) return std::nullopt;
        const std::string_view digits = t.substr(0, end);
        int v = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // from_chars accepts a minus sign for int, so the sign is refused separately.
        if (ec != std::errc{} || ptr != digits.data() + digits.size() || digits.front() == '-' || digits.front() == '+')
            return std::nullopt;
        t.remove_prefix(stop ? end + 1 : end);
        return v;
    };
    auto year = part('-');
    auto month = year ? part('-') : std::nullopt;
    auto day = month ? part(0) : std::nullopt;
    if (!day || *month < 1 || *month > 12 || *day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // Only February of a leap year gets the extra day. 2024-02-29 passes, since 28 + 1 = 29;
    // 1900-02-29 fails, because 1900 divides by 100 but not by 400.
    return *day <= kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
}

// Tells whether the first ten bytes can be cut off without splitting a UTF-8 character: the byte
// after them must not be a continuation byte. "2024-01-01T00:00:00Z" qualifies and contributes
// "2024-01-01".
bool ten_byte_prefix(std::string_view s) {
    return s.size() >= 10 && (s.size() == 10 || (static_cast<unsigned char>(s[10]) & 0xC0) != 0x80);
}

// A daily range value "start/end/P1D" holding the date.
bool daily_range_holds(std::string_view value, std::string_view time) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t slash = value.find('/', at);
        // Empty pieces are kept, so "2024-01-01//P1D" still counts three pieces and is then
        // refused because its end is shorter than ten bytes.
        pieces.push_back(value.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (pieces.size() != 3 || pieces[2] != "P1D" || !calendar_date(time)) return false;
    if (!ten_byte_prefix(pieces[0]) || !ten_byte_prefix(pieces[1])) return false;
    // Zero-padded year-month-day text sorts in date order, so string comparison is enough, with
    // both ends included. "2024-03-05" lies in "2024-01-01/2024-12-31/P1D", and so does
    // "2024-12-31".
    return pieces[0].substr(0, 10) <= time && time <= pieces[1].substr(0, 10);
}

// Ends in one of three states: no time, when the argument is absent or refused; a time the layer
// does not advertise; or a time found in a time dimension's Default or Value. matrix_set_link
// treats the first two alike when a template needs a time.
WmtsTimeSelection time_selection(const xmlNode* layer, const json::Value& arguments) {
    WmtsTimeSelection selection;
    const json::Value* t = arguments.is_object() ? arguments.find("time") : nullptr;
    if (!t || !t->is_string() || !valid_time(t->as_string())) return selection;
    selection.time = t->as_string();
    const std::string& time = *selection.time;
    for (const xmlNode* d = layer->children; d && !selection.advertised; d = d->next) {
        if (!is_named(d, "Dimension")) continue;
        const std::string id = wmts_child_text(d, "Identifier");
        // The length is tested first because this form of std::equal takes no end for "time" and
        // would read past it for a longer identifier.
        const bool is_time = id.size() == 4 && std::equal(id.begin(), id.end(), "time", [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
        if (!is_time) continue;
        if (wmts_child_text(d, "Default") == time) selection.advertised = true;
        for (const xmlNode* v = d->children; v && !selection.advertised; v = v->next) {
            if (!is_named(v, "Value")) continue;
            auto raw = raw_text(v);
            if (raw && (*raw == time || daily_range_holds(*raw, time))) selection.advertised = true;
        }
    }
    return selection;
}

// "{time}" in any ASCII letter case: MapCache writes its TIME dimension as "{TIME}".
std::size_t find_time_placeholder(std::string_view templ, std::size_t from) {
    constexpr std::string_view kTime = "{time}";
    for (std::size_t at = templ.find('{', from); at != std::string_view::npos; at = templ.find('{', at + 1))
        if (templ.size() - at >= kTime.size() &&
            std::equal(kTime.begin(), kTime.end(), templ.begin() + static_cast<std::ptrdiff_t>(at), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            }))
            return at;
    return std::string_view::npos;
}

// An XYZ client fills {z}, {x} and {y} only; any other placeholder left makes every tile address wrong.
bool only_xyz_placeholders(std::string_view templ) {
    for (std::size_t at = templ.find('{'); at != std::string_view::npos; at = templ.find('{', at + 1)) {
        const std::string_view rest = templ.substr(at);
        if (!rest.starts_with("{z}") && !rest.starts_with("{x}") && !rest.starts_with("{y}")) return false;
    }
    return true;
}

// Returns the matrixSets entry for one link and, as a side effect, appends to `resources`, which
// all links of the layer share. Two links to native grids on a layer with three tile templates
// therefore give six resource records.
json::Value matrix_set_link(const xmlNode* contents, const xmlNode* layer, const xmlNode* link,
                            const std::string& layer_id, const std::string& style, const WmtsTimeSelection& selection,
                            json::Array& resources) {
    const std::string set_id = wmts_child_text(link, "TileMatrixSet");
    const xmlNode* set = nullptr;
    for (const xmlNode* c = contents->children; c && !set; c = c->next)
        if (is_named(c, "TileMatrixSet") && wmts_child_text(c, "Identifier") == set_id) set = c;
    // The link names a set that Contents does not hold. The crs is left without a value, which
    // sets this case apart from a known set that is no XYZ grid and still reports its CRS.
    if (!set) return json::object({{"crs", json::Value()}, {"id", set_id}, {"nativeXyzCompatible", false}});
    auto grid = wmts_native_xyz_grid(set);
    json::Value entry = json::object(
        {{"crs", wmts_child_text(set, "SupportedCRS")}, {"id", set_id}, {"nativeXyzCompatible", grid.has_value()}});
    if (!grid) return entry;
    each_child(layer, "ResourceURL", [&](const xmlNode* r) {
        if (attribute(r, "resourceType") != "tile") return;
        const std::string format = attribute(r, "format");
        const std::string templ = attribute(r, "template");
        // A time that was supplied but not advertised still counts as missing. The template then
        // gets no candidate, even though wmts_xyz_template has filled that time in.
        const bool requires_time = find_time_placeholder(templ, 0) != std::string::npos && !selection.advertised;
        const bool rendered = format == "image/png" || format == "image/jpeg" || format == "image/jpg";
        const std::string xyz = wmts_xyz_template(templ, layer_id, style, set_id, *grid, selection.time);
        json::Value candidate;
        // All three conditions must hold, or the candidate keeps its default value while the rest
        // of the record is still reported. The last one catches provider placeholders that the
        // substitution does not know.
        if (rendered && !requires_time && only_xyz_placeholders(xyz))
            candidate = json::object({{"maxZoom", static_cast<std::uint64_t>(grid->maxZoom)},
                                      {"minIntervalMs", std::uint64_t{0}},
                                      {"minZoom", static_cast<std::uint64_t>(grid->minZoom)},
                                      {"scheme", "XYZ"},
                                      {"tileSize", static_cast<std::uint64_t>(grid->tileSize)},
                                      {"urlTemplate", xyz}});
        resources.push_back(json::object(
            {{"candidate", std::move(candidate)},
             {"format", format},
             {"pixelMeaning", rendered ? "rendered colors, not original scientific radiance"
                                       : "unverified binary encoding; an image extension or layer name does not prove a "
                                         "numeric decoder is available"},
             {"renderedImageSupported", rendered},
             {"requiresTimeSelection", requires_time},
             {"resourceTemplate", templ},
             {"selectedTime", selection.time ? json::Value(*selection.time) : json::Value()},
             {"timeSelectionAdvertised", selection.advertised}}));
    });
    return entry;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` itself
    // cannot loop forever.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

std::string wmts_child_text(const xmlNode* element, std::string_view local_name) {
    auto raw = raw_text(child(element, local_name));
    if (!raw) return {};
    // Trimming comes before the cut, so surrounding white space does not use up the character
    // allowance.
    return std::string(text::first_chars(text::trim(*raw), kMaxElementChars));
}

json::Value wmts_dimension_summary(const xmlNode* layer) {
    json::Array out;
    each_child(layer, "Dimension", [&](const xmlNode* d) {
        std::vector<std::string> values;
        each_child(d, "Value", [&](const xmlNode* v) {
            // Value elements without text are left out here and so are not part of valueCount,
            // which counts the whole list and not the shortened one.
            if (auto raw = raw_text(v)) values.push_back(std::move(*raw));
        });
        json::Array shown;
        if (values.size() <= kMaxValuesShown) {
            for (auto& v : values) shown.emplace_back(v);
        } else {
            for (std::size_t i = 0; i < 4; ++i) shown.emplace_back(values[i]);
            // The tail is listed from the last value backwards. Ten values v0 to v9 are shown as
            // v0 v1 v2 v3 v9 v8 v7 v6.
            for (std::size_t i = 0; i < 4; ++i) shown.emplace_back(values[values.size() - 1 - i]);
        }
        out.push_back(json::object({{"default", wmts_child_text(d, "Default")},
                                    {"id", wmts_child_text(d, "Identifier")},
                                    {"valueCount", static_cast<std::uint64_t>(values.size())},
                                    {"values", std::move(shown)}}));
    });
    return json::Value(std::move(out));
}

// Checks each TileMatrix against the standard quadtree, and a single mismatch refuses the whole
// set. The grid is described by one tile size, one prefix and one zoom range, so there is no way
// to express a set that fits in part.
std::optional<WmtsMatrixGrid> wmts_native_xyz_grid(const xmlNode* set) {
    const std::string crs = wmts_child_text(set, "SupportedCRS");
    if (unicode_upper(crs).find("EPSG") == std::string::npos) return std::nullopt;
    std::string_view last;
    for (std::size_t at = 0;;) {
        const std::size_t colon = crs.find(':', at);
        std::string_view piece = std::string_view(crs).substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        // Keeps the last non-empty piece between colons, so both "EPSG:3857" and
        // "urn:ogc:def:crs:EPSG::3857" end in "3857".
        if (!piece.empty()) last = piece;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (last != "3857") return std::nullopt;

    WmtsMatrixGrid grid;
    std::vector<std::uint64_t> levels;
    for (const xmlNode* m = set->children; m; m = m->next) {
        if (!is_named(m, "TileMatrix")) continue;
        const std::string id = wmts_child_text(m, "Identifier");
        std::string prefix;
        // The identifier may be a bare level or a prefixed one. "5" gives level 5 with no prefix;
        // "EPSG:3857:5" gives level 5 with the prefix "EPSG:3857:". The colon stays in the prefix
        // so that the prefix followed by {z} spells the identifier again.
        auto level = unsigned_number(id, 255);
        if (!level) {
            const std::size_t colon = id.rfind(':');
            if (id.empty() || colon == std::string::npos) return std::nullopt;
            level = unsigned_number(std::string_view(id).substr(colon + 1), 255);
            if (!level) return std::nullopt;
            prefix = id.substr(0, colon + 1);
        }
        if (*level > kMaxXyzLevel) return std::nullopt;
        auto width = unsigned_number(wmts_child_text(m, "TileWidth"), 65535);
        auto height = unsigned_number(wmts_child_text(m, "TileHeight"), 65535);
        if (!width || !height || *width != *height || (*width != 256 && *width != 512)) return std::nullopt;
        // An empty `levels` marks the first matrix, which sets the tile size and prefix; the later
        // ones must repeat them.
        if (!levels.empty() && (grid.tileSize != *width || grid.identifierPrefix != prefix)) return std::nullopt;
        grid.tileSize = static_cast<std::uint16_t>(*width);
        grid.identifierPrefix = prefix;
        // A quadtree level has 2^level tiles along each side, so level 3 must declare 8 columns
        // and 8 rows.
        const std::uint64_t side = std::uint64_t{1} << *level;
        auto columns = unsigned_number(wmts_child_text(m, "MatrixWidth"), UINT64_MAX);
        auto rows = unsigned_number(wmts_child_text(m, "MatrixHeight"), UINT64_MAX);
        if (!columns || !rows || *columns != side || *rows != side) return std::nullopt;
        auto scale = float_number(wmts_child_text(m, "ScaleDenominator"));
        // At level 0 with 256-pixel tiles this is 40075016.69 / (1 * 256 * 0.00028), about
        // 559082264. It halves with each level, and 512-pixel tiles halve it once more.
        const double expected = kEquator / (static_cast<double>(*rows) * grid.tileSize * kPixelSize);
        if (!scale || !std::isfinite(*scale) || !(std::fabs(*scale - expected) <= expected * kScaleTolerance))
            return std::nullopt;
        std::vector<double> corner;
        for (const std::string& piece : split_white(wmts_child_text(m, "TopLeftCorner")))
            if (auto v = float_number(piece)) corner.push_back(*v);
        // The corner must read x first, then y: about -20037508.34 and +20037508.34. The
        // comparisons are negated so that a NaN, which fails any <=, is refused too.
        if (corner.size() != 2 || !(std::fabs(corner[0] + kOrigin) <= kCornerTolerance) ||
            !(std::fabs(corner[1] - kOrigin) <= kCornerTolerance))
            return std::nullopt;
        levels.push_back(*level);
    }
    // Matrices may come in any document order. After sorting, each level must be one above the
    // last, so a gap such as 0, 1, 3 and a duplicate such as 3, 4, 4 are both refused.
    std::ranges::sort(levels);
    if (levels.empty()) return std::nullopt;
    for (std::size_t i = 1; i < levels.size(); ++i)
        if (levels[i] != levels[i - 1] + 1) return std::nullopt;
    grid.minZoom = static_cast<std::uint8_t>(levels.front());
    grid.maxZoom = static_cast<std::uint8_t>(levels.back());
    return grid;
}

std::string wmts_xyz_template(std::string templ, std::string_view layer, std::string_view style,
                              std::string_view matrix_set, const WmtsMatrixGrid& grid,
                              const std::optional<std::string>& time) {
    replace_all(templ, "{Layer}", layer);
    replace_all(templ, "{Style}", style);
    replace_all(templ, "{TileMatrixSet}", matrix_set);
    // The closing brace keeps this from matching "{TileMatrixSet}". With layer "a", set "g" and
    // prefix "g:", "{Layer}/{TileMatrixSet}/{TileMatrix}/{TileRow}/{TileCol}.png" becomes
    // "a/g/g:{z}/{y}/{x}.png".
    replace_all(templ, "{TileMatrix}", grid.identifierPrefix + "{z}");
    replace_all(templ, "{TileRow}", "{y}");
    replace_all(templ, "{TileCol}", "{x}");
    // Without a time the placeholder stays in the text, and only_xyz_placeholders then rejects the
    // result.
    if (time)
        for (std::size_t at = find_time_placeholder(templ, 0); at != std::string::npos;
             at = find_time_placeholder(templ, at + time->size()))
            templ.replace(at, std::string_view("{time}").size(), *time);
    return templ;
}

// Parses the document, gathers the layers matching the query, and builds full records for the
// requested page alone. Each record joins the layer's default style, its time selection and its
// linked matrix sets. A document that does not parse and one without Contents give different
// errors.
Result<json::Value> inspect_wmts_capabilities(std::string_view document, const json::Value& arguments) {
    const CommandError invalid{"SOURCE_XML_INVALID", "服务未返回有效的 WMTS XML 元数据"};
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), &xmlFreeParserCtxt);
    if (!ctxt) return std::unexpected(invalid);
    // A document type declaration ends the parse before any of it is used.
    ctxt->sax->internalSubset = [](void* c, const xmlChar*, const xmlChar*, const xmlChar*) {
        auto* parser = static_cast<xmlParserCtxt*>(c);
        // Leaves a mark on the context that is read after the parse, so a document stopped here is
        // recognised whatever tree the parser returns.
        parser->_private = parser;
        xmlStopParser(parser);
    };
    // The encoding argument takes precedence over the one the document declares. NOCDATA turns
    // CDATA sections into plain text nodes, and NONET forbids network access while parsing.
    Doc doc(xmlCtxtReadMemory(ctxt.get(), document.data(), static_cast<int>(document.size()), nullptr, "UTF-8",
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
    if (!doc || ctxt->_private || !ctxt->wellFormed || !xmlDocGetRootElement(doc.get())) return std::unexpected(invalid);
    const xmlNode* contents = child(xmlDocGetRootElement(doc.get()), "Contents");
    if (!contents)
        return fail("WMTS_CAPABILITIES_REQUIRED", "该 XML 不是 WMTS GetCapabilities，无法据此配置瓦片来源");

    const json::Value* query = arguments.is_object() ? arguments.find("query") : nullptr;
    // A query without words leaves no terms, and all_of over nothing is true, so every layer
    // matches. Otherwise each term must occur somewhere in identifier, title or abstract, in any
    // order and also inside a longer word.
    const std::vector<std::string> terms = split_white(unicode_lower(query && query->is_string() ? query->as_string() : ""));
    const std::size_t offset = count_arg(arguments, "offset", 0);
    const std::size_t limit = std::clamp<std::size_t>(count_arg(arguments, "limit", kDefaultLimit), 1, kMaxLimit);

    std::vector<const xmlNode*> matches;
    each_child(contents, "Layer", [&](const xmlNode* layer) {
        const std::string text = unicode_lower(wmts_child_text(layer, "Identifier") + " " + wmts_child_text(layer, "Title") +
                                               " " + wmts_child_text(layer, "Abstract"));
        if (std::ranges::all_of(terms, [&](const std::string& t) { return text.find(t) != std::string::npos; }))
            matches.push_back(layer);
    });

    json::Array layers;
    // Comparing i - offset with the limit avoids computing offset + limit, which could overflow.
    // An offset past the end simply gives an empty page.
    for (std::size_t i = offset; i < matches.size() && i - offset < limit; ++i) {
        const xmlNode* layer = matches[i];
        const std::string id = wmts_child_text(layer, "Identifier");
        const xmlNode* style = nullptr;
        // The first style marked as default wins; failing that, the first Style is used. A layer
        // without styles fills {Style} with an empty string.
        each_child(layer, "Style", [&](const xmlNode* s) {
            if (!style && attribute(s, "isDefault") == "true") style = s;
        });
        if (!style) style = child(layer, "Style");
        const std::string style_id = style ? wmts_child_text(style, "Identifier") : std::string();
        const WmtsTimeSelection selection = time_selection(layer, arguments);
        json::Array sets;
        json::Array resources;
        each_child(layer, "TileMatrixSetLink", [&](const xmlNode* link) {
            sets.push_back(matrix_set_link(contents, layer, link, id, style_id, selection, resources));
        });
        layers.push_back(json::object({{"dimensions", wmts_dimension_summary(layer)},
                                       {"id", id},
                                       {"matrixSets", std::move(sets)},
                                       {"resources", std::move(resources)},
                                       {"style", style_id},
                                       {"title", wmts_child_text(layer, "Title")}}));
    }
    std::size_t end = 0;
    // With 40 matches and a limit of 12, offset 12 gives a nextOffset of 24, while offset 36
    // reaches 48 and gives none. A sum that overflows also means there is no further page.
    const bool more = !__builtin_add_overflow(offset, limit, &end) && end < matches.size();
    return json::object({{"kind", "WMTS capabilities"},
                         {"layers", std::move(layers)},
                         {"metadataVerified", true},
                         {"next", std::string(kAdvice)},
                         {"nextOffset", more ? json::Value(static_cast<std::uint64_t>(end)) : json::Value()},
                         {"offset", static_cast<std::uint64_t>(offset)},
                         {"sampleImageVerified", false},
                         {"totalMatches", static_cast<std::uint64_t>(matches.size())}});
}

}  // namespace tellan::wmts_inspect
