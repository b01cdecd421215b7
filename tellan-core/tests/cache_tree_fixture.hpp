// Tile caches as the job runs leave them, for the tests of cache maintenance and of the
// cache commands: per-plan caches and shared caches with real tile files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellan::core::testing {

struct Tile {
    int zoom;
    std::uint32_t x, y;
    std::string bytes;
};

// A PNG of one shade.
std::string tile_png(std::uint32_t width, std::uint32_t height, std::uint8_t shade);
// Three distinct 256-pixel tiles at zoom 3 and 4.
std::vector<Tile> three_tiles();

// A per-plan cache: tiles.sqlite with its binding row (when given) and one file per tile.
void make_plan_cache(const std::filesystem::path& folder, const std::vector<Tile>& tiles,
                     std::optional<std::string> binding);
// A shared cache: index.sqlite and one blob per distinct content, each row saved at
// `saved_at` (far in the future when not given).
void make_shared_cache(const std::filesystem::path& folder, const std::vector<Tile>& tiles,
                       const std::vector<std::string>& saved_at = {});

}  // namespace tellan::core::testing
