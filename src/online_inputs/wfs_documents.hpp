// WFS answers read as XML: the document check every answer passes (no DTD, a node limit, a
// refused service exception report), the capabilities document with its operation endpoints
// and feature types, and the layer structure of DescribeFeatureType.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "online_inputs/online_client.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::online_inputs {

inline constexpr std::size_t kMaxWfsNodes = 200'000;

// Succeeds when the body is a well-formed UTF-8 XML document within the limits that is not an
// exception report.
Result<void> check_wfs_xml(std::string_view body);

// {kind "wfs", version, outputFormats, layers, supportsStandardPaging}.
Result<json::Value> parse_wfs_capabilities(std::string_view body, const http::Url& address);
// [{name, type, nullable}] of every feature type in the schema.
Result<json::Value> parse_wfs_schema(std::string_view body);

// The count of a resultType=hits answer: numberMatched, else numberOfFeatures when that is
// absent; none when the service gives no number.
Result<std::optional<std::uint64_t>> parse_wfs_hit_count(std::string_view body);

// One GetFeature answer in GML: its member elements as written in the body, and what the
// paging needs to check and merge pages.
struct WfsFeaturePage {
    std::optional<std::uint64_t> numberMatched;
    std::vector<std::string> members;
    std::vector<std::string> featureIds;
    std::vector<std::pair<std::optional<std::string>, std::string>> namespaces;  // prefix, URI
    std::string openingText;  // the root's start tag without counts, next and the closing ">"
    std::string closingTag;
    std::optional<std::string> next;
    std::uint64_t featureCount = 0;
};
Result<WfsFeaturePage> parse_wfs_feature_page(std::string_view body);

// The pages merged into one document counting `total` features.
std::string assemble_wfs_gml(const WfsFeaturePage& first, const std::vector<std::string>& members, std::uint64_t total);

// The member text with every srsName="EPSG:N" label written as `asked`, when `asked` is the
// URN or http form of the same EPSG code. Such a service (MapServer's WFS 1.1.0) has written
// the asked CRS's own axis order, latitude first for EPSG:4326, under the short label, which
// GML readers take for longitude first. Other texts come back unchanged.
std::string with_asked_crs_labels(std::string member, std::string_view asked);

// GetCapabilities on the WFS address, the layers' addresses redacted.
Result<json::Value> fetch_wfs_capabilities(OnlineClient& client, const http::Url& address);

}  // namespace tellan::online_inputs
