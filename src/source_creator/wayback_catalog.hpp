// The World Imagery Wayback catalogue and capture metadata as the source creator's tools read
// them: the release list (cached for an hour in catalog.json of the Wayback folder) and the
// capture footprints of one release over an area, both through the guarded fetch.
#pragma once

#include <filesystem>
#include <vector>

#include "source_creator/wayback_region.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::source_creator {

inline constexpr std::string_view kWaybackCatalogUrl =
    "https://s3-us-west-2.amazonaws.com/config.maptiles.arcgis.com/waybackconfig.json";
inline constexpr std::int64_t kWaybackCacheSeconds = 3600;
inline constexpr std::size_t kWaybackCatalogCap = 8'388'608;
inline constexpr std::size_t kWaybackMetadataCap = 16'777'216;
inline constexpr std::size_t kMaxFootprints = 2048;

struct WaybackSources {
    std::filesystem::path folder;  // the Wayback folder of the application data
    http::GuardedFetchOptions fetch;
    Clock now = &UtcTime::now;
};

struct LoadedCatalog {
    std::vector<records::Release> releases;  // newest release date first
    UtcTime fetchedAt;
    bool stale = false;  // the cached list, because the catalogue could not be read again
};

// The releases of the catalogue's configuration text ({"<id>": {itemTitle, itemURL,
// metadataLayerUrl, itemID}}), newest first; entries without a dated title or an address are
// left out.
Result<std::vector<records::Release>> read_wayback_configuration(std::string_view text);

// The cached list while it is younger than an hour and `refresh` is false, else the catalogue
// fetched anew and cached; the cached list marked stale when that fetch fails.
Result<LoadedCatalog> load_wayback_catalog(const WaybackSources& sources, bool refresh);

// WAYBACK_RELEASE_UNKNOWN when no release has the id.
Result<records::Release> find_wayback_release(const std::vector<records::Release>& releases, std::string_view id);

// {catalogTileUrl, metadataUrl, releaseDate, releaseId, source}.
json::Value release_view(const records::Release& release);
// {bounds, captureDate, polygonCount, provider, resolutionMeters}.
json::Value footprint_view(const CaptureFootprint& footprint);

// The footprints of the release's metadata layer for the zoom inside the area, clipped to it;
// WAYBACK_REGION_TOO_LARGE beyond 2048.
Result<std::vector<CaptureFootprint>> read_capture_footprints(const records::Release& release, const WaybackArea& area,
                                                              const http::GuardedFetchOptions& fetch);
// Both releases read at the same time; the first error ends it.
Result<std::pair<std::vector<CaptureFootprint>, std::vector<CaptureFootprint>>> read_capture_footprint_pair(
    const records::Release& first, const records::Release& second, const WaybackArea& area,
    const http::GuardedFetchOptions& fetch);

// The footprints of one metadata query answer, clipped to the area.
Result<std::vector<CaptureFootprint>> footprints_from_answer(std::string_view body, const WaybackArea& area);

}  // namespace tellan::source_creator
