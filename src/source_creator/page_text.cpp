/*
 * Reduces HTML from outside to short plain text and picks the links out of a page, scanning the
 * text directly without building a document tree. html_to_text strips tags with a small state
 * machine, decodes three entities, then collapses white space and cuts to length.
 * extract_page_links looks for href, resolves and checks each value, and ranks what passed. No
 * state outlives a call.
 */
#include "source_creator/page_text.hpp"

#include <algorithm>
#include <cstdint>

#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/text.hpp"

namespace tellan::source_creator {
namespace {

// Gathering stops well above the number returned, so a service link far down a page can still be
// moved to the front before the cut.
constexpr std::size_t kMaxGathered = 128;
constexpr std::size_t kMaxLinks = 16;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `at` and its length in bytes; a byte that starts no sequence stands alone.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    // The lead byte's high bits give the length: 110 for two bytes, 1110 for three, 11110 for
    // four. C2 A0 gives n = 2, keeps 2 from the lead byte through the mask 0x1F, then (2 << 6) |
    // 0x20 = 0xA0, the no-break space.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text counts as one stray byte, so nothing past the end
    // is read and the caller still advances.
    if (n == 0 || at + n > s.size()) return {0xFFFD, 1};
    char32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[at + i]);
        if ((c >> 6) != 2) return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, n};
}

std::string collapse_space(std::string_view s) {
    std::string out;
    bool pending = false;
    for (std::size_t at = 0; at < s.size();) {
        const auto [cp, n] = decode_at(s, at);
        if (unicode_space(cp)) {
            // A space is only owed here and written before the next visible character. Nothing is
            // owed while out is empty, and a debt left at the end is never paid, which trims both
            // ends.
            pending = !out.empty();
        } else {
            if (pending) out.push_back(' ');
            pending = false;
            out.append(s.substr(at, n));
        }
        at += n;
    }
    return out;
}

// The first white-space separated word of a tag, lower-cased. Full Unicode lower-casing can
// only compare equal to the ASCII names tested here when the ASCII lower-casing does.
std::string tag_name(std::string_view tag) {
    std::size_t at = 0;
    while (at < tag.size() && unicode_space(decode_at(tag, at).first)) at += decode_at(tag, at).second;
    std::string name;
    while (at < tag.size()) {
        const auto [cp, n] = decode_at(tag, at);
        if (unicode_space(cp)) break;
        for (std::size_t i = 0; i < n; ++i) name.push_back(lower(tag[at + i]));
        at += n;
    }
    return name;
}

}  // namespace

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty match is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string html_to_text(std::string_view html, std::size_t max_chars) {
    std::string out, tag, skipped;
    bool in_tag = false;
    for (char c : html) {
        if (c == '<') {
            in_tag = true;
            tag.clear();
        } else if (in_tag) {
            if (c != '>') {
                tag.push_back(c);
                continue;
            }
            const std::string name = tag_name(tag);
            if (name == "style" || name == "script") {
                // Text is discarded from here until a closing tag of the same name: the tag text
                // `SCRIPT src=x` sets script, and `/script` clears it.
                skipped = name;
            } else {
                if (!skipped.empty() && name == "/" + skipped) skipped.clear();
                // Keeps words apart that only a tag separated; surplus spaces go in
                // collapse_space.
                if (skipped.empty()) out.push_back(' ');
            }
            in_tag = false;
        } else if (skipped.empty()) {
            out.push_back(c);
        }
    }
    out = replace_all(std::move(out), "&nbsp;", " ");
    out = replace_all(std::move(out), "&amp;", "&");
    out = replace_all(std::move(out), "&quot;", "\"");
    // Collapsing follows decoding so that spaces from &nbsp; merge too, and precedes the cut so
    // that the limit counts only characters that are kept.
    return std::string(text::first_chars(collapse_space(out), max_chars));
}

std::vector<std::string> extract_page_links(std::string_view page, std::string_view base_url) {
    // ASCII lower-casing keeps the length, so offsets found in lowered are valid in page, from
    // which the value is taken with its case intact.
    std::string lowered(page);
    std::ranges::transform(lowered, lowered.begin(), lower);
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    std::vector<std::string> links;
    std::size_t search = 0;
    while (links.size() < kMaxGathered) {
        const std::size_t found = lowered.find("href", search);
        if (found == std::string::npos) break;
        search = found + 4;
        std::size_t at = search;
        while (at < page.size() && is_space(page[at])) ++at;
        if (at >= page.size() || page[at] != '=') continue;
        ++at;
        while (at < page.size() && is_space(page[at])) ++at;
        if (at >= page.size() || (page[at] != '"' && page[at] != '\'')) continue;
        const std::size_t close = page.find(page[at], at + 1);
        if (close == std::string_view::npos) continue;
        const std::string value = replace_all(std::string(page.substr(at + 1, close - at - 1)), "&amp;", "&");
        if (value.starts_with('#')) continue;
        const auto resolved = http::resolve_reference(base_url, value);
        if (!resolved) continue;
        const auto checked = http::validate_source_url(*resolved);
        if (!checked) continue;
        std::string address = http::url_serialize(*checked);
        // Compared after resolving and serializing, so a relative and an absolute spelling of one
        // address count once.
        if (std::ranges::find(links, address) == links.end()) links.push_back(std::move(address));
    }
    // Stable, so both groups keep page order. With 20 links of which only the 19th names a
    // MapServer, that one comes first and the first 15 others follow.
    std::ranges::stable_partition(links, [](const std::string& link) {
        return link.find("ImageServer") != std::string::npos || link.find("MapServer") != std::string::npos;
    });
    if (links.size() > kMaxLinks) links.resize(kMaxLinks);
    return links;
}

}  // namespace tellan::source_creator
