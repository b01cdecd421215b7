// Reading and writing the bundle manifest and the cache location record.
#include <set>

#include "tellan/core/bundle_manifest.hpp"
#include "tellan/core/cache_location.hpp"

namespace tellan::core {

std::expected<Manifest, std::string> read_manifest(std::string_view text) { return json::from_text<Manifest>(text); }

std::string write_manifest(const Manifest& manifest) { return json::to_pretty(manifest); }

// A "complete" record may list nothing missing, and a "partial" one must list exactly as many
// tiles as it counts, so any other status text fails.
bool manifest_quality_consistent(const Quality& quality) {
    if (quality.status == "complete") return quality.missingTiles == 0 && quality.missing.empty();
    if (quality.status != "partial" || quality.missingTiles == 0 || quality.missing.size() != quality.missingTiles) {
        return false;
    }
    std::set<MissingTile> seen;
    for (const auto& tile : quality.missing) {
        // The cap comes before the shift, which keeps the shift defined.
        if (tile.zoom > 22) return false;
        const std::uint64_t n = std::uint64_t{1} << tile.zoom;
        // At zoom 2, n is 4, so x and y may run from 0 to 3. A tile listed twice fails on insert,
        // because it would let the list length match a count of distinct tiles it does not hold.
        if (tile.x >= n || tile.y >= n || !seen.insert(tile).second) return false;
    }
    return true;
}

std::expected<CacheLocation, std::string> read_cache_location(std::string_view text) {
    return json::from_text<CacheLocation>(text);
}

std::string write_cache_location(const CacheLocation& location) { return json::to_text(location); }

}  // namespace tellan::core
