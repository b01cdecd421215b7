// Verification of every tile the caches claim to hold; reads only.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "tellan/base/process/cores.hpp"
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

// One row of an index and, once checked, what its file's check found.
struct Checked {
    bool readable = false;
    std::uint8_t zoom = 0;
    std::uint32_t x = 0, y = 0;
    std::uint64_t bytes = 0;
    std::string digest;
    std::optional<std::string> failure;
};

// Rows read ahead of the one being counted: the memory a run holds apart from the files
// being checked, one per worker.
constexpr std::size_t kRowsPerWorker = 64;

// Checks the file of every readable row of `rows` on `workers` threads (this one among
// them); a set cancel flag stops them early.
void check_files(std::vector<Checked>& rows, const stdfs::path& root, const Target& target, std::size_t workers,
                 const std::atomic<bool>& cancel) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < rows.size() && !cancel.load(std::memory_order_relaxed);) {
            auto& row = rows[i];
            if (!row.readable) continue;
            const stdfs::path file = target.shared ? target.folder / "blobs" / row.digest
                                                   : target.folder / fmt::format("z{}-x{}-y{}.png", row.zoom, row.x, row.y);
            auto verified = verify_tile_blob(root, file, row.digest, row.bytes, std::nullopt);
            if (!verified) row.failure = std::move(verified.error().message);
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t t = 1; t < std::min(workers, rows.size()); ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than cores: the rest is checked here.
    }
    work();
    for (auto& h : helpers) h.join();
}

}  // namespace

CoreResult<CacheProgress> verify_tile_caches(const stdfs::path& cache_folder, const std::atomic<bool>& cancel,
                                             const CacheProgressPublisher& publish) {
    return verify_tile_caches(cache_folder, cancel, publish, process::usable_cores());
}

CoreResult<CacheProgress> verify_tile_caches(const stdfs::path& cache_folder, const std::atomic<bool>& cancel,
                                             const CacheProgressPublisher& publish, std::size_t workers) {
    workers = std::max<std::size_t>(workers, 1);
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
    const std::size_t window = workers * kRowsPerWorker;
    std::vector<Checked> rows;
    rows.reserve(window);
    for (const auto& t : targets) {
        if (auto r = ensure_not_cancelled(cancel); !r) return std::unexpected(r.error());
        progress.currentJob = t.name;
        auto index = safe_cache_file(*root, t.folder / (t.shared ? "index.sqlite" : "tiles.sqlite"));
        if (!index) return std::unexpected(index.error());
        auto db = open_cache_db_read_only(*index);
        if (!db) return std::unexpected(db.error());
        auto statement = db->prepare(t.shared ? "SELECT zoom,x,y,bytes,hash FROM tiles" : "SELECT zoom,x,y,bytes,sha256 FROM tiles");
        if (!statement) return cache_sqlite_fail(statement.error());
        // Rows are read a window at a time, their files checked in parallel, and then counted
        // in the database's order as one thread would have counted them.
        for (bool more = true; more;) {
            rows.clear();
            std::optional<sqlite::Error> read_failure;
            while (rows.size() < window) {
                auto row = statement->step();
                if (!row) {
                    read_failure = row.error();
                    break;
                }
                if (!*row) break;
                auto& checked = rows.emplace_back();
                checked.readable = read_row(*statement, checked.zoom, checked.x, checked.y, checked.bytes, checked.digest);
                if (!checked.readable) break;
            }
            more = rows.size() == window && rows.back().readable;
            check_files(rows, *root, t, workers, cancel);
            for (auto& row : rows) {
                if (auto r = ensure_not_cancelled(cancel); !r) return std::unexpected(r.error());
                if (!row.readable) return cache_fail("tile row holds a value of the wrong type or out of range");
                ++progress.checked;
                if (!row.failure) {
                    progress.bytes += row.bytes;
                } else {
                    record_invalid(progress, fmt::format("{} {}/{}/{}：{}", t.name, row.zoom, row.x, row.y, *row.failure));
                }
                if (publish) publish(progress);
            }
            if (read_failure) return cache_sqlite_fail(*read_failure);
        }
    }
    progress.phase = "completed";
    progress.currentJob.reset();
    if (publish) publish(progress);
    return progress;
}

}  // namespace tellan::core
