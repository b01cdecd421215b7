// The shared tile cache: the tiles of one source configuration for every job that uses it,
// content-addressed (one blob per distinct tile, named by its SHA-256) with an index
// `index.sqlite` of positions. Entries older than seven days are not answered unless the
// caller accepts stale tiles.
//
// Stores are batched: `put` writes the blob and queues its row; `flush` makes every blob
// written since the last flush durable (those blobs and their folder, nothing else) and
// then writes the queued rows in one transaction, so no row ever names a blob that could
// be lost. The two steps may also be
// taken apart: `take_batch` on the cache's thread, `commit` on another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/utc_time.hpp"
#include "tellan/core/imagery/core_error.hpp"
#include "tellan/core/imagery/fetched_tile.hpp"
#include "tellan/core/imagery/file_sync.hpp"
#include "tellan/core/imagery_request.hpp"

namespace tellan::core {

inline constexpr std::int64_t kSharedTileFreshSeconds = 604800;

// The compact JSON array of overlay references ({sourceId, configRevision} objects).
std::string overlay_refs_json(const std::vector<OverlaySourceRef>& overlays);
// The folder name of a configuration: the source fingerprint, or with overlays the digest
// of [fingerprint, overlays].
std::string shared_cache_key(const HttpSource& source, const std::vector<OverlaySourceRef>& overlays);

class SharedTileCache {
public:
    // `plan_cache_folder` is the job's per-plan folder; the shared folders live beside it
    // under "shared".
    static CoreResult<SharedTileCache> open(const std::filesystem::path& plan_cache_folder, const HttpSource& source,
                                            const std::vector<OverlaySourceRef>& overlays);

    SharedTileCache(SharedTileCache&&) noexcept;
    SharedTileCache& operator=(SharedTileCache&&) noexcept;
    ~SharedTileCache();  // flushes what is queued, as far as it can

    // `pixels` as for PlanTileCache::get.
    CoreResult<std::optional<CachedTile>> get(std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                                              std::uint16_t tile_size, bool accept_stale, bool pixels = true);
    // `sha256` is the bytes' digest in lower-case hex when the caller has it already.
    CoreResult<void> put(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, std::string_view bytes,
                         std::string_view sha256 = {});
    CoreResult<void> flush();

    // The rows queued since the last take, and the blobs written since.
    struct Batch {
        struct Row {
            std::uint8_t zoom;
            std::uint32_t x, y;
            std::string hash;
            std::uint64_t bytes;
        };
        std::vector<Row> rows;
        WrittenFiles written;
    };
    Batch take_batch();
    // Makes the batch's blobs durable (unless the caller has: `blobs_synced`), then writes
    // its rows in one transaction. It writes through a connection of its own, so it may run
    // on another thread while the cache is used, one commit at a time.
    CoreResult<void> commit(const Batch& batch, bool blobs_synced = false);

    const std::filesystem::path& root() const;
    std::size_t queued() const;
    // The source of "now" for ages and `saved_at`.
    void set_clock(Clock clock);

private:
    struct State;
    explicit SharedTileCache(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tellan::core
