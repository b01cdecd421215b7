// The source creator's `search_sources`: a few words about the wanted imagery answered with a
// pointer to the history tools, the Tianditu WMTS layers, or the public image and map services
// of the ArcGIS Online catalogue.
#pragma once

#include <optional>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::source_creator {

inline constexpr std::string_view kArcgisPortal = "https://www.arcgis.com";
inline constexpr std::size_t kSearchCap = 1'048'576;
inline constexpr std::size_t kCandidateDescriptionLimit = 700;

// The catalogue request: the portal's /sharing/rest/search with f, num 8 and q.
std::string source_search_address(std::string_view trimmed_query);

// {catalogUrl, description, itemId, name, owner, type, url} of one `results` item, or nothing
// when its `url` is absent, no text or refused by the source address check.
std::optional<json::Value> search_candidate_from_item(const json::Value& item);
json::Array collect_search_candidates(const json::Array& results);

Result<json::Value> source_search(std::string_view query, const http::GuardedFetchOptions& fetch);

}  // namespace tellan::source_creator
