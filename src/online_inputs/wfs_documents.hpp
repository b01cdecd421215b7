// WFS answers read as XML: the document check every answer passes (no DTD, a node limit, a
// refused service exception report), the capabilities document with its operation endpoints
// and feature types, and the layer structure of DescribeFeatureType.
#pragma once

#include <string_view>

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

// GetCapabilities on the WFS address, the layers' addresses redacted.
Result<json::Value> fetch_wfs_capabilities(OnlineClient& client, const http::Url& address);

}  // namespace tellan::online_inputs
