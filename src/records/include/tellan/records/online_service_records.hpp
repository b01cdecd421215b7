// Small pieces shared by the online-service readers: OpenStreetMap tag selectors, the wire
// evidence of a fetched packet, WFS field descriptions, the paging parameter filter, the
// first usable extent of a query answer and the network failure cause of telemetry.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace tellan::records {

struct OsmTag {
    std::string key;
    std::string value;
    friend bool operator==(const OsmTag&, const OsmTag&) = default;
};
constexpr auto json_record(json::tag<OsmTag>) {
    using namespace json::decl;
    return record<OsmTag>("OsmTag", rejecting, field("key", &OsmTag::key), field("value", &OsmTag::value));
}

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
