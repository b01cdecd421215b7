// Small pieces shared by the online-service readers: the boundary library's region index, the
// Wayback release list and its cached catalogue, OpenStreetMap tag selectors, the wire
// evidence of a fetched packet, WFS field descriptions, the paging parameter filter, the
// first usable extent of a query answer and the network failure cause of telemetry.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/vector_request.hpp"

namespace tellan::records {

// One entry of the offline boundary library's region index.
struct Region {
    std::string id;
    std::string parent;  // "0" at province level
    std::uint8_t level = 0;
    std::string name;
    std::string path;
    std::uint64_t offset = 0;  // of the region's gzip member in the geometry blob
    std::uint64_t length = 0;
    friend bool operator==(const Region&, const Region&) = default;
};
constexpr auto json_record(json::tag<Region>) {
    using namespace json::decl;
    return record<Region>("Region", skipping, field("id", &Region::id), field("parent", &Region::parent),
                          field("level", &Region::level), field("name", &Region::name), field("path", &Region::path),
                          field("offset", &Region::offset), field("length", &Region::length));
}

// One World Imagery Wayback release.
struct Release {
    std::string releaseId;
    std::string releaseDate;  // YYYY-MM-DD
    std::string title;
    std::string metadataUrl;
    std::string tileUrl;  // with {z}, {y} and {x}
    std::optional<std::string> catalogUrl;
    friend bool operator==(const Release&, const Release&) = default;
};
constexpr auto json_record(json::tag<Release>) {
    using namespace json::decl;
    using R = Release;
    return record<R>("Release", skipping, field("releaseId", &R::releaseId), field("releaseDate", &R::releaseDate),
                     field("title", &R::title), field("metadataUrl", &R::metadataUrl), field("tileUrl", &R::tileUrl),
                     field("catalogUrl", &R::catalogUrl));
}

// The cached Wayback catalogue (catalog.json, record name "Catalog"), written with the fetch
// time first.
struct WaybackCatalog {
    UtcTime fetchedAt;
    std::vector<Release> releases;
    friend bool operator==(const WaybackCatalog&, const WaybackCatalog&) = default;
};
constexpr auto json_record(json::tag<WaybackCatalog>) {
    using namespace json::decl;
    using C = WaybackCatalog;
    return record<C>("Catalog", skipping, field("fetchedAt", &C::fetchedAt), field("releases", &C::releases));
}

// The region index and the release list, read from their text.
std::expected<std::vector<Region>, std::string> read_region_index(std::string_view text);
std::expected<std::vector<Release>, std::string> read_release_list(std::string_view text);

// The `tags` list of an OpenStreetMap source, from the source's value.
std::expected<std::vector<OsmTag>, std::string> read_osm_tags(const json::Value& tags);

struct Evidence {
    std::string url;
    std::string wireSha256;
    std::uint64_t bytes = 0;
    std::int64_t checkedAt = 0;
    friend bool operator==(const Evidence&, const Evidence&) = default;
};
constexpr auto json_record(json::tag<Evidence>) {
    using namespace json::decl;
    return record<Evidence>("Evidence", skipping, field("url", &Evidence::url),
                            field("wireSha256", &Evidence::wireSha256), field("bytes", &Evidence::bytes),
                            field("checkedAt", &Evidence::checkedAt));
}

// A WFS field from one element declaration, by its attributes; none without a `name`.
std::optional<json::Value> wfs_field_description(
    const std::function<std::optional<std::string>(std::string_view attribute)>& attribute);

// False exactly for the paging parameter "startIndex" (ASCII case ignored).
bool keeps_query_parameter(std::string_view name);

// The first extent that `extent_of` finds in the features' `geometry` members (null for a
// feature without one), in order.
std::optional<std::array<double, 4>> first_feature_extent(
    const std::vector<json::Value>& features,
    const std::function<std::optional<std::array<double, 4>>(const json::Value& geometry)>& extent_of);

enum class NetworkCause { timeout, tls, dns, proxy, connect, response_body, request };
constexpr auto json_enum(json::tag<NetworkCause>) {
    using C = NetworkCause;
    return json::enumeration<C>("NetworkCause", {{C::timeout, "timeout"},
                                                 {C::tls, "tls"},
                                                 {C::dns, "dns"},
                                                 {C::proxy, "proxy"},
                                                 {C::connect, "connect"},
                                                 {C::response_body, "response_body"},
                                                 {C::request, "request"}});
}

}  // namespace tellan::records
