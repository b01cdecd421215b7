// A compact absolute-URL splitter after the WHATWG rules for scheme, authority, host, the
// dot segments of paths and the percent-encoding of each part.
#include "tellan/base/http/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>

#include <unicode/normalizer2.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

namespace tellan::http {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 6> kSpecialSchemes{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", 0},
}};

char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// Leading and trailing C0 controls and spaces are dropped, tabs and newlines removed.
std::string clean(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal; an empty hex part is 0.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        // Anything past 2^32 is refused later; stop growing once there.
        value = std::min<std::uint64_t>(value * radix + d, std::uint64_t(1) << 40);
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), digit)) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    size_t piece = 0, i = 0;
    std::optional<size_t> compress;
    auto at = [&](size_t k) { return k < in.size() ? in[k] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':') return std::nullopt;
        i = 2;
        compress = ++piece;
    }
    while (i < in.size()) {
        if (piece == 8) return std::nullopt;
        if (in[i] == ':') {
            if (compress) return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && hex_value(at(i)) >= 0) {
            value = value * 16 + hex_value(at(i));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            if (length == 0) return std::nullopt;
            i -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (i < in.size()) {
                int ipv4_piece = -1;
                if (seen > 0) {
                    if (in[i] == '.' && seen < 4) ++i;
                    else return std::nullopt;
                }
                if (!digit(at(i))) return std::nullopt;
                while (digit(at(i))) {
                    int n = at(i) - '0';
                    if (ipv4_piece == -1) ipv4_piece = n;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + n;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++i;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(i) == ':') {
            ++i;
            if (i >= in.size()) return std::nullopt;
        } else if (i < in.size()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    size_t best = 8, best_len = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        for (std::uint16_t v = address[i]; v || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 15]);
        out += piece;
        if (i != 7) out += ":";
    }
    return out + "]";
}

// UTS #46 as the URL rules' "domain to ASCII" asks: non-transitional, CheckBidi and
// CheckJoiners on, UseSTD3ASCIIRules off. ICU always checks hyphens and DNS lengths; with
// CheckHyphens and VerifyDnsLength off those errors are not the rules', so they are let pass.
const UIDNA* uts46() {
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                        &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

// The mapping UTS #46 starts with (ICU's own); every label separator comes out of it as ".".
const icu::Normalizer2* uts46_mapping() {
    static const icu::Normalizer2* const mapping = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* found = icu::Normalizer2::getInstance(nullptr, "uts46", UNORM2_COMPOSE, status);
        return U_SUCCESS(status) ? found : nullptr;
    }();
    return mapping;
}

constexpr std::uint32_t kUncheckedErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU rewrites each label where it stands, moving all that follows it, so a name is converted
// in groups of whole labels of about this many code units, each in a call of its own.
constexpr std::size_t kGroupUnits = 128;

using Uts46Call = std::int32_t (*)(const UIDNA*, const UChar*, std::int32_t, UChar*, std::int32_t, UIDNAInfo*, UErrorCode*);

// `name` through one of ICU's conversions into `out`, with the errors it found in `errors`.
bool uts46_convert(Uts46Call convert, std::u16string_view name, std::u16string& out, std::uint32_t& errors) {
    const UIDNA* idna = uts46();
    if (!idna) return false;
    // Room for a group of one-letter labels, each written "xn--" and its digits; an answer that
    // needs more is asked for again.
    out.resize(name.size() * 5 + 64);
    for (int pass = 0; pass < 2; ++pass) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = convert(idna, name.data(), static_cast<std::int32_t>(name.size()), out.data(),
                                            static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && pass == 0) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) return false;
        out.resize(static_cast<std::size_t>(length));
        errors = info.errors;
        return true;
    }
    return false;
}

// Calls `each` with the groups of whole labels `name` splits into at its dots, in order; two
// groups are parted by one dot. False as soon as `each` answers false.
template <typename Each>
bool for_each_group(std::u16string_view name, Each each) {
    const auto label_end = [&](std::size_t at) { return std::min(name.find(u'.', at), name.size()); };
    for (std::size_t start = 0;;) {
        std::size_t end = label_end(start);
        while (end < name.size()) {
            const std::size_t next = label_end(end + 1);
            if (next - start > kGroupUnits) break;
            end = next;
        }
        if (!each(name.substr(start, end - start))) return false;
        if (end == name.size()) return true;
        start = end + 1;
    }
}

// With CheckHyphens off a label still may not start with "xn--" once decoded, a check ICU
// makes only among the hyphen checks: whether a label of `ascii` does.
bool decodes_to_ace(std::u16string_view ascii) {
    std::u16string unicode;
    std::uint32_t errors = 0;
    if (!uts46_convert(uidna_nameToUnicode, ascii, unicode, errors)) return true;
    for (std::u16string_view rest = unicode;;) {
        const auto dot = rest.find(u'.');
        if (rest.substr(0, dot).starts_with(u"xn--")) return true;
        if (dot == std::u16string_view::npos) return false;
        rest.remove_prefix(dot + 1);
    }
}

// Domain to ASCII: ASCII with no "xn--" label is only lower-cased, as the rules say; anything
// else goes through UTS #46, group by group of the mapped name (whose labels are parted by "."
// alone). The Bidi rule holds across the name: once a label is right-to-left, every label must
// pass it, and ICU reports a failure only in a name that has such a label. Behind "1", a label
// that fails the rule, a group's Bidi error says whether the group has one; in a name that has,
// each group goes again behind the right-to-left "\u05d0", which passes it.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lowered;
        for (char c : domain) lowered.push_back(lower_char(c));
        bool punycode = false;
        for (auto label : split_dots(lowered)) punycode = punycode || label.starts_with("xn--");
        if (!punycode) return lowered;
    }
    const icu::Normalizer2* mapping = uts46_mapping();
    if (!mapping || domain.size() > std::numeric_limits<std::int32_t>::max() / 4) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString mapped = mapping->normalize(icu::UnicodeString::fromUTF8(domain), status);
    if (U_FAILURE(status)) return std::nullopt;
    const std::u16string_view name(mapped.getBuffer(), static_cast<std::size_t>(mapped.length()));
    std::u16string input, output;
    std::string ascii;
    bool right_to_left = false;
    const bool converted = for_each_group(name, [&](std::u16string_view group) {
        input.assign(u"1.").append(group);
        std::uint32_t errors = 0;
        if (!uts46_convert(uidna_nameToASCII, input, output, errors) || !output.starts_with(u"1.") ||
            (errors & ~(kUncheckedErrors | UIDNA_ERROR_BIDI)) != 0)
            return false;
        right_to_left = right_to_left || (errors & UIDNA_ERROR_BIDI) != 0;
        const auto part = std::u16string_view(output).substr(2);
        if ((errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && decodes_to_ace(part)) return false;
        if (group.data() != name.data()) ascii.push_back('.');
        icu::UnicodeString(false, part.data(), static_cast<std::int32_t>(part.size())).toUTF8String(ascii);
        return true;
    });
    if (!converted) return std::nullopt;
    if (right_to_left && !for_each_group(name, [&](std::u16string_view group) {
            input.assign(u"\u05d0.").append(group);
            std::uint32_t errors = 0;
            return uts46_convert(uidna_nameToASCII, input, output, errors) && (errors & UIDNA_ERROR_BIDI) == 0;
        }))
        return std::nullopt;
    return ascii;
}

// `text` with every byte `encoded` names written as "%XX".
std::string percent_encode(std::string_view text, bool (*encoded)(unsigned char)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (encoded(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// The percent-encode sets of the URL rules, each the one before it and more.
bool c0_control_set(unsigned char c) { return c <= 0x1f || c > 0x7e; }
bool fragment_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
    return path_set(c) || std::string_view("/:;=@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// An opaque host keeps its text, with controls and bytes past ASCII percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return forbidden_host_char(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    return percent_encode(text, c0_control_set);
}

bool has_forbidden_domain_char(std::string_view domain) {
    return std::any_of(domain.begin(), domain.end(), [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); });
}

bool parse_host(std::string_view text, bool special, Url& url) {
    if (text.starts_with('[')) {
        if (!text.ends_with(']')) return false;
        auto address = parse_ipv6(text.substr(1, text.size() - 2));
        if (!address) return false;
        url.host = serialize_ipv6(*address);
        return true;
    }
    if (!special) {
        auto opaque = parse_opaque_host(text);
        if (!opaque) return false;
        url.host = std::move(*opaque);
        return true;
    }
    // A forbidden code point decoded from the text fails the host as it would after the
    // mapping (which keeps ASCII); checked before and after it.
    const std::string domain = percent_decode(text);
    if (has_forbidden_domain_char(domain)) return false;
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty() || has_forbidden_domain_char(*ascii)) return false;
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return false;
        url.host = std::move(*v4);
        return true;
    }
    url.host = std::move(*ascii);
    return true;
}

// Single- and double-dot segments of a path that starts with "/", written plainly or as "%2e".
std::string normalize_path(std::string_view path) {
    auto dot_is = [](std::string_view seg, int dots) {
        std::string lowered;
        for (char c : seg) lowered.push_back(lower_char(c));
        if (dots == 1) return lowered == "." || lowered == "%2e";
        return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
    };
    std::vector<std::string_view> segments;
    size_t start = 1;  // the path starts with "/"
    while (true) {
        auto slash = path.find('/', start);
        auto seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        const bool last = slash == std::string_view::npos;
        if (dot_is(seg, 2)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (dot_is(seg, 1)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(seg);
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out;
    for (auto seg : segments) {
        out += "/";
        out += seg;
    }
    return out.empty() ? "/" : out;
}

// The length of the scheme `text` starts with, its ':' left out; 0 when it has none.
size_t scheme_length(std::string_view text) {
    if (text.empty() || !alpha(text.front())) return 0;
    size_t i = 1;
    while (i < text.size() && (alpha(text[i]) || digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) ++i;
    return i < text.size() && text[i] == ':' ? i : 0;
}

// Userinfo keeps its text with what could end or split an authority percent-encoded, so the
// serialisation splits at the same "@" and ":" in every reader.
bool parse_authority(std::string_view auth, bool special, Url& url) {
    url.authority = true;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
        auto userinfo = auth.substr(0, at);
        auth.remove_prefix(at + 1);
        if (auth.empty()) return false;
        if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            url.username = percent_encode(userinfo.substr(0, colon), userinfo_set);
            // The rules keep no empty password: "u:@h" is "u@h", and ":@h" has no userinfo.
            if (colon + 1 < userinfo.size()) url.password = percent_encode(userinfo.substr(colon + 1), userinfo_set);
        } else {
            url.username = percent_encode(userinfo, userinfo_set);
        }
    }
    std::string_view host = auth;
    size_t bracket = auth.rfind(']');
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = auth.substr(0, colon);
        if (host.empty()) return false;
        auto port = auth.substr(colon + 1);
        if (!port.empty()) {
            if (!std::all_of(port.begin(), port.end(), digit)) return false;
            unsigned value = 0;
            auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            if (ec != std::errc() || value > 65535) return false;
            url.port = static_cast<std::uint16_t>(value);
        }
    }
    if (host.empty()) return !special || url.scheme == "file";
    return parse_host(host, special, url);
}

}  // namespace

bool Url::special() const {
    return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(),
                       [&](const auto& s) { return s.first == scheme; });
}

std::optional<std::uint16_t> Url::port_or_default() const {
    if (port) return port;
    for (const auto& [name, number] : kSpecialSchemes)
        if (name == scheme && number != 0) return number;
    return std::nullopt;
}

std::optional<Url> parse_url(std::string_view input) {
    std::string text = clean(input);
    std::string_view rest = text;
    const size_t length = scheme_length(rest);
    if (!length) return std::nullopt;

    Url url;
    for (char c : rest.substr(0, length)) url.scheme.push_back(lower_char(c));
    rest.remove_prefix(length + 1);
    const bool special = url.special();

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), fragment_set);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = percent_encode(rest.substr(q + 1), special ? special_query_set : query_set);
        rest = rest.substr(0, q);
    }

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        if (!parse_authority(rest.substr(0, end), special, url)) return std::nullopt;
        rest.remove_prefix(end);
    }
    url.path = std::string(rest);
    if (special) {
        std::replace(url.path.begin(), url.path.end(), '\\', '/');
        url.path = percent_encode(url.path.empty() ? "/" : normalize_path(url.path), path_set);
    } else if (url.path.starts_with('/')) {
        url.path = percent_encode(normalize_path(url.path), path_set);
    } else {
        // An opaque path ("mailto:a@b"), or none after an authority.
        url.path = percent_encode(url.path, c0_control_set);
    }
    return url;
}

std::string url_origin(const Url& url) {
    static constexpr std::array<std::string_view, 5> kTupleSchemes{"http", "https", "ws", "wss", "ftp"};
    if (std::find(kTupleSchemes.begin(), kTupleSchemes.end(), url.scheme) == kTupleSchemes.end()) return "null";
    std::string out = url.scheme + "://" + url.host;
    Url bare = url;
    bare.port.reset();
    if (url.port && url.port != bare.port_or_default()) out += ":" + std::to_string(*url.port);
    return out;
}

std::string url_serialize(const Url& url) {
    std::string out = url.scheme + ":";
    const bool host = url.authority || !url.host.empty() || url.special();
    if (host) {
        out += "//";
        if (!url.username.empty() || url.password) {
            out += url.username;
            if (url.password) out += ":" + *url.password;
            out += "@";
        }
        out += url.host;
        Url bare = url;
        bare.port.reset();
        if (url.port && url.port != bare.port_or_default()) out += ":" + std::to_string(*url.port);
    } else if (url.path.starts_with("//")) {
        out += "/.";  // so that the path is not read back as an authority
    }
    out += url.path;
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

namespace {

bool plain_char(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Whether `text` is a decimal number up to `most`, written without leading zeros.
bool short_number(std::string_view text, unsigned most) {
    unsigned value = 0;
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value <= most;
}

// Segments of plain characters, none empty, "." or "..", between slashes.
bool plain_segments(std::string_view path) {
    for (std::size_t at = 0;;) {
        const auto slash = path.find('/', at);
        const auto part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (part.empty() || part == "." || part == ".." || !std::all_of(part.begin(), part.end(), plain_char))
            return false;
        if (slash == std::string_view::npos) return true;
        at = slash + 1;
    }
}

// A host libcurl leaves as it is: a dotted quad in its shortest form, or lowercase labels
// the last of which starts with a letter (so it is no number in any IPv4 form).
bool plain_host(std::string_view host) {
    std::size_t labels = 0;
    bool numeric = true;
    std::string_view last;
    for (std::size_t at = 0;;) {
        const auto dot = host.find('.', at);
        const auto label = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (label.empty() || label.size() > 63) return false;
        for (const char c : label)
            if (!((c >= 'a' && c <= 'z') || digit(c) || c == '-')) return false;
        if (!std::all_of(label.begin(), label.end(), digit) || !short_number(label, 255)) numeric = false;
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (numeric) return labels == 4;
    return last[0] >= 'a' && last[0] <= 'z';
}

// The reference joined to its base without reading either when both are plain: an http(s)
// base with a plain host, perhaps a port, a path of plain segments and perhaps a query (which
// the join drops); a relative path of plain segments. The full join answers the same for these.
std::optional<std::string> join_plain(std::string_view base, std::string_view reference) {
    if (reference.empty() || reference.front() == '/' || !plain_segments(reference)) return std::nullopt;
    std::size_t scheme = 0;
    if (base.starts_with("http://")) scheme = 7;
    else if (base.starts_with("https://")) scheme = 8;
    else return std::nullopt;
    const auto path_at = base.find('/', scheme);
    if (path_at == std::string_view::npos) return std::nullopt;
    std::string_view host = base.substr(scheme, path_at - scheme);
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        const auto port = host.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), digit) || !short_number(port, 65535) || port == "0")
            return std::nullopt;
        host = host.substr(0, colon);
    }
    if (!plain_host(host)) return std::nullopt;
    std::string_view path = base.substr(path_at);
    if (const auto query = path.find('?'); query != std::string_view::npos) {
        const auto rest = path.substr(query + 1);
        if (!std::all_of(rest.begin(), rest.end(), [](char c) {
                return plain_char(c) || std::string_view("=&%+,:@/!$'()*;?").find(c) != std::string_view::npos;
            }))
            return std::nullopt;
        path = path.substr(0, query);
    }
    const auto folder = path.rfind('/');
    if (folder > 0 && !plain_segments(path.substr(1, folder - 1))) return std::nullopt;
    if (!std::all_of(path.begin() + folder + 1, path.end(), plain_char)) return std::nullopt;
    if (path.substr(folder + 1) == "." || path.substr(folder + 1) == "..") return std::nullopt;
    std::string out;
    out.reserve(path_at + folder + 1 + reference.size());
    out.append(base.substr(0, path_at + folder + 1));
    out.append(reference);
    return out;
}

}  // namespace

bool plain_http_url(std::string_view text) {
    std::string_view default_port;
    if (text.starts_with("http://")) {
        text.remove_prefix(7);
        default_port = "80";
    } else if (text.starts_with("https://")) {
        text.remove_prefix(8);
        default_port = "443";
    } else {
        return false;
    }
    const auto path_at = text.find('/');
    if (path_at == std::string_view::npos) return false;
    std::string_view host = text.substr(0, path_at);
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        const auto port = host.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), digit) || !short_number(port, 65535) || port == "0" ||
            port == default_port)
            return false;
        host = host.substr(0, colon);
    }
    return plain_host(host) && plain_segments(text.substr(path_at + 1));
}

namespace {

std::optional<std::string> serialized(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    return url_serialize(*url);
}

}  // namespace

std::optional<std::string> resolve_reference(std::string_view base_text, std::string_view reference) {
    if (auto joined = join_plain(base_text, reference)) return joined;
    auto base = parse_url(base_text);
    if (!base) return std::nullopt;
    const bool special = base->special();
    std::string ref = clean(reference);
    std::string_view rest = ref;
    if (const size_t length = scheme_length(rest)) {
        std::string scheme;
        for (char c : rest.substr(0, length)) scheme.push_back(lower_char(c));
        // After the scheme of a special base, only "//" starts an authority; anything else,
        // a lone slash or backslash included, reads against the base. Any other scheme starts anew.
        if (scheme != base->scheme || !special || rest.substr(length + 1).starts_with("//")) return serialized(ref);
        rest.remove_prefix(length + 1);
    }
    // An opaque path ("mailto:a@b") takes a fragment only.
    if (!special && !base->authority && !base->path.starts_with('/') && !rest.starts_with('#')) return std::nullopt;
    auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) return serialized(base->scheme + ":" + std::string(rest));
    Url joined = *base;
    joined.fragment.reset();
    if (rest.empty() || rest.front() == '#') return serialized(url_serialize(joined) + std::string(rest));
    joined.query.reset();
    if (rest.front() == '?') return serialized(url_serialize(joined) + std::string(rest));
    if (slash(rest.front())) joined.path.clear();
    else if (const auto folder = joined.path.rfind('/'); folder != std::string::npos) joined.path.resize(folder + 1);
    else joined.path = "/";
    return serialized(url_serialize(joined) + std::string(rest));
}

std::optional<std::string> request_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;
    url->fragment.reset();
    return url_serialize(*url);
}

bool is_direct_local_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

namespace {

std::string form_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void form_escape(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (alpha(static_cast<char>(c)) || digit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

}  // namespace

FormPairs form_decode(std::string_view query) {
    FormPairs pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            pairs.emplace_back(form_unescape(piece), std::string());
        else
            pairs.emplace_back(form_unescape(piece.substr(0, eq)), form_unescape(piece.substr(eq + 1)));
    }
    return pairs;
}

std::string form_encode(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        form_escape(name, out);
        out.push_back('=');
        form_escape(value, out);
    }
    return out;
}

}  // namespace tellan::http
