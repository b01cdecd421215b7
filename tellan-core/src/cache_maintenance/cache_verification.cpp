// Verification of every tile the caches claim to hold; reads only.
#include <fmt/format.h>
#include <sys/stat.h>

#include "tellan/core/cache_maintenance/cache_inventory.hpp"
#include "tellan/core/cache_maintenance/cache_maintenance.hpp"

namespace tellan::core {
namespace {

namespace stdfs = std::filesystem;

struct Target {
    std::string name;
    stdfs::path folder;
    bool shared = false;
};

// Reads a row's position, size and digest; none when a column is NULL, of another type or
// out of range.
bool read_row(sqlite::Statement& st, std::uint8_t& zoom, std::uint32_t& x, std::uint32_t& y, std::uint64_t& bytes,
              std::string& digest) {
    for (int c = 0; c < 4; ++c)
        if (st.is_null(c) || st.column_type(c) != sqlite::ColumnType::integer) return false;
    if (st.is_null(4) || st.column_type(4) != sqlite::ColumnType::text) return false;
    const auto z = st.column_int64(0), cx = st.column_int64(1), cy = st.column_int64(2), b = st.column_int64(3);
    if (z < 0 || z > 255 || cx < 0 || cx > UINT32_MAX || cy < 0 || cy > UINT32_MAX || b < 0) return false;
    zoom = static_cast<std::uint8_t>(z);
    x = static_cast<std::uint32_t>(cx);
    y = static_cast<std::uint32_t>(cy);
    bytes = static_cast<std::uint64_t>(b);
    digest = st.column_text(4);
    return true;
}

}  // namespace

CoreResult<CacheProgress> verify_tile_caches(const stdfs::path& cache_folder, const std::atomic<bool>& cancel,
                                             const CacheProgressPublisher& publish) {
    auto inventory = scan_cache_inventory(cache_folder);
    if (!inventory) return std::unexpected(inventory.error());
    CacheProgress progress;
    progress.phase = "verifying";
    for (const auto& j : inventory->jobCaches) progress.total += j.tileCount;
    for (const auto& s : inventory->sharedCaches) progress.total += s.tileCount;
    progress.invalid = inventory->unreadableEntries;
    struct stat st{};
    if (::stat(cache_folder.c_str(), &st) != 0) {
        progress.phase = "completed";
        return progress;
    }
    auto root = safe_cache_dir(cache_folder);
    if (!root) return std::unexpected(root.error());

    std::vector<Target> targets;
    for (const auto& j : inventory->jobCaches) targets.push_back({j.jobId, *root / j.jobId, false});
    for (const auto& s : inventory->sharedCaches) targets.push_back({s.revision, *root / "shared" / s.revision, true});
    for (const auto& t : targets) {
        if (auto r = ensure_not_cancelled(cancel); !r) return std::unexpected(r.error());
        progress.currentJob = t.name;
        auto index = safe_cache_file(*root, t.folder / (t.shared ? "index.sqlite" : "tiles.sqlite"));
        if (!index) return std::unexpected(index.error());
        auto db = open_cache_db_read_only(*index);
        if (!db) return std::unexpected(db.error());
        auto rows = db->prepare(t.shared ? "SELECT zoom,x,y,bytes,hash FROM tiles" : "SELECT zoom,x,y,bytes,sha256 FROM tiles");
        if (!rows) return cache_sqlite_fail(rows.error());
        for (;;) {
            auto row = rows->step();
            if (!row) return cache_sqlite_fail(row.error());
            if (!*row) break;
            std::uint8_t zoom = 0;
            std::uint32_t x = 0, y = 0;
            std::uint64_t bytes = 0;
            std::string digest;
            const bool readable = read_row(*rows, zoom, x, y, bytes, digest);
            if (auto r = ensure_not_cancelled(cancel); !r) return std::unexpected(r.error());
            if (!readable) return cache_fail("tile row holds a value of the wrong type or out of range");
            ++progress.checked;
            const stdfs::path file = t.shared ? t.folder / "blobs" / digest
                                           : t.folder / fmt::format("z{}-x{}-y{}.png", zoom, x, y);
            auto verified = verify_tile_blob(*root, file, digest, bytes, std::nullopt);
            if (verified) {
                progress.bytes += bytes;
            } else {
                record_invalid(progress, fmt::format("{} {}/{}/{}：{}", t.name, zoom, x, y, verified.error().message));
            }
            if (publish) publish(progress);
        }
    }
    progress.phase = "completed";
    progress.currentJob.reset();
    if (publish) publish(progress);
    return progress;
}

}  // namespace tellan::core
