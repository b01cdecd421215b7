// The per-plan tile cache of one job: one file per tile with the bytes as served, and an
// index `tiles.sqlite` of sizes and digests bound to one plan and source configuration.
// The shared tile cache stands behind it.
//
// Stores are batched like the shared cache's: files first, made durable together by
// `flush`, then their rows in one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/core/imagery/core_error.hpp"
#include "tellan/core/imagery/fetched_tile.hpp"
#include "tellan/core/imagery_request.hpp"
#include "tellan/core/shared_tile_cache.hpp"

namespace tellan::core {

struct TileCacheConfig {
    std::filesystem::path directory;  // the cache folder joined with the job id
    std::string plan_hash;
    std::string job_id;
};

// plan hash ":" source fingerprint [":" SHA-256 of the overlay references].
std::string tile_cache_binding(const std::string& plan_hash, const HttpSource& source,
                               const std::vector<OverlaySourceRef>& overlays);

// "z<zoom>-x<x>-y<y>.png", whatever the tile's encoding.
std::string plan_tile_file_name(std::uint8_t zoom, std::uint32_t x, std::uint32_t y);

class PlanTileCache {
public:
    static CoreResult<PlanTileCache> open(const TileCacheConfig& config, const HttpSource& source,
                                          const std::vector<OverlaySourceRef>& overlays, bool accept_stale);

    PlanTileCache(PlanTileCache&&) noexcept;
    PlanTileCache& operator=(PlanTileCache&&) noexcept;
    ~PlanTileCache();  // flushes what is queued, as far as it can

    // A verified hit here or in the shared cache (copied in), or nothing. Without `pixels`
    // a PNG hit comes without its pixels once it is proven to decode (decode_image).
    CoreResult<std::optional<CachedTile>> get(std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                                              std::uint16_t tile_size, bool pixels = true);
    CoreResult<void> put(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, std::string_view bytes, bool share);
    // `put` with sharing, done behind the caller: the tile's file on a thread of this folder,
    // its blob on one of the shared folder's, while the caller goes on. A tile counts for a
    // flush once its files are written. A failure ends every later store: it is the answer
    // of the next `put_behind` and of `flush`.
    CoreResult<void> put_behind(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, std::string bytes);
    // Waits for the stores behind, then makes the batch durable and indexed, here and in the
    // shared cache.
    CoreResult<void> flush();
    // The same on a thread of its own, so that the caller goes on storing meanwhile. It
    // first waits for the previous one; its failure is reported by the next call or `flush`.
    CoreResult<void> flush_in_background();

    std::filesystem::path tile_path(std::uint8_t zoom, std::uint32_t x, std::uint32_t y) const;
    const std::filesystem::path& directory() const;
    std::size_t queued() const;
    SharedTileCache& shared();

private:
    struct State;
    explicit PlanTileCache(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tellan::core
