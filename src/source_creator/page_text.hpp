// Plain text and service links of outside HTML: service descriptions, item snippets and
// documentation pages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tellan::source_creator {

// `text` with every `from` replaced by `to`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The text of an HTML fragment: tags become spaces, style and script elements vanish,
// &nbsp; &amp; &quot; are decoded, white space is collapsed; at most `max_chars` characters.
std::string html_to_text(std::string_view html, std::size_t max_chars);

// The quoted href values of a page, resolved against `base_url` and passing the source
// address check, each once; ArcGIS MapServer/ImageServer links first, at most 16.
std::vector<std::string> extract_page_links(std::string_view page, std::string_view base_url);

}  // namespace tellan::source_creator
