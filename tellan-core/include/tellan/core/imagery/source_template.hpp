// The address rules of an imagery source: whether its configuration may be saved and
// used, the address of each tile, the origins its requests may go to, and how its secret
// is attached to a tile request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/http/url.hpp"
#include "tellan/core/imagery/core_error.hpp"
#include "tellan/core/imagery_request.hpp"

namespace tellan::core {

// Hosts the rules compare against.
inline constexpr std::string_view kOsmStandardTileHost = "tile.openstreetmap.org";
inline constexpr std::string_view kTiandituHostSuffix = ".tianditu.gov.cn";

bool is_image_server_export_url(std::string_view url_template);
bool is_secret_query_key(std::string_view decoded_name);
bool is_history_template(std::string_view url_template);

// One probe address per subdomain label (the placeholders filled with zeros).
CoreResult<std::vector<http::Url>> expand_source_urls(const HttpSource& source);
// `token` is the secret held in memory, when the owner has read one.
CoreResult<void> validate_source(const HttpSource& source, const std::optional<std::string>& token = std::nullopt);
CoreResult<std::vector<std::string>> source_request_origins(const HttpSource& source);
// The origin a source's authentication is bound to: the first of its request origins.
CoreResult<std::string> source_primary_url(const HttpSource& source);
CoreResult<http::Url> tile_url(const HttpSource& source, std::uint8_t z, std::uint32_t x, std::uint32_t y);
CoreResult<http::Url> viewport_tile_url(const HttpSource& source, std::uint8_t z, std::uint32_t x, std::uint32_t y);
CoreResult<void> ensure_bulk_download_allowed(const HttpSource& source);

// A GET ready to send. Its address may hold the secret (a query token) and its headers do
// in the header modes: neither is ever printed.
struct TileHttpRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
};
CoreResult<TileHttpRequest> authenticate_tile_request(const http::Url& address, const HttpSource& source,
                                                      const std::optional<std::string>& token);

// The coded error of a historical-imagery failure text, by its prefix alone.
CoreError history_error_to_core_error(std::string_view text);

// SHA-256 of the source's connection settings and credential binding.
std::string source_fingerprint(const HttpSource& source);

}  // namespace tellan::core
