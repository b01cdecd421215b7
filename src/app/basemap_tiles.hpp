// osm_basemap_tile: the background map's tiles from the OpenStreetMap standard tile service,
// fetched through the network settings and kept in the application cache for a week.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_table.hpp"
#include "tellan/base/http/client.hpp"

namespace tellan::app {

inline constexpr std::int64_t kBasemapFreshSeconds = 604'799;
inline constexpr std::size_t kBasemapTileMaxBytes = 1'048'576;

// Managed state of the desktop process: where tiles come from and are kept, and the one
// client shared by every tile request, rebuilt when the proxy changes.
class BasemapTiles {
public:
    std::string service = "https://tile.openstreetmap.org";
    // None: the application cache folder of the desktop shell.
    std::optional<std::filesystem::path> cache_folder;
    // Test seam for the loopback fixture; no user setting reaches it.
    std::string extra_ca_file;
    std::vector<std::string> resolve;

    Result<http::Client> client_for(const std::optional<std::string>& proxy);

private:
    std::mutex lock_;
    std::optional<http::Client> client_;
    std::optional<std::string> client_proxy_;
};

// A PNG signature and 8 to 1,048,576 bytes.
bool basemap_tile_valid(std::string_view bytes);

Result<std::string> osm_basemap_tile(CommandContext& ctx, std::uint8_t z, std::uint32_t x, std::uint32_t y);

void add_basemap_commands(CommandTable& table);

}  // namespace tellan::app
