// Migration: every tile is verified before it is copied, its blob is on disk before the
// index row naming it is written, and a good shared entry is never replaced by an older one.
#include "tellan/core/cache_maintenance/cache_migration.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/core/cache_maintenance/cache_inventory.hpp"
#include "tellan/core/imagery/plan_tile_cache.hpp"
#include "tellan/core/shared_tile_cache.hpp"

namespace tellan::core {
namespace {

namespace stdfs = std::filesystem;

// Run each time an index is opened; `IF NOT EXISTS` keeps the rows already there. The primary key
// on zoom, x and y is what makes the later `INSERT OR REPLACE` hold one row per tile.
constexpr std::string_view kSharedSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS tiles(zoom INTEGER,x INTEGER,"
    "y INTEGER,hash TEXT NOT NULL,bytes INTEGER NOT NULL,saved_at TEXT NOT NULL,PRIMARY KEY(zoom,x,y));";

std::unexpected<CoreError> errno_fail(int err) { return cache_fail(std::strerror(err)); }

bool exists_following(const stdfs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// Plan hashes must pass this before a job is touched; both letter cases are accepted.
bool hex64(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Creates a folder with its parents, resolves it and requires it inside the root.
CoreResult<stdfs::path> inside_folder(const stdfs::path& root, const stdfs::path& folder, const char* outside) {
    std::error_code ec;
    // A folder that already exists is not an error here. The containment test has to follow
    // creation, because only an existing folder can be resolved to its real place.
    stdfs::create_directories(folder, ec);
    if (ec) return cache_fail(ec.message());
    auto real = safe_cache_dir(folder);
    if (!real) return real;
    if (!path_inside(root, *real)) return cache_fail(outside);
    return real;
}

// Writes the blob through an exclusive temporary file moved into place without replacing.
// A blob another writer put there first is success when its bytes are these.
CoreResult<void> write_blob(const stdfs::path& root, const stdfs::path& blobs, const stdfs::path& blob, std::string_view bytes,
                            std::string_view sha256, std::uint64_t size, std::uint16_t side) {
    std::string temp;
    int fd = -1;
    // `O_EXCL` makes the open fail when the name is taken, and only that failure is worth another
    // random name. Any other error returns at once, and 100 collisions in a row end as EEXIST.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = (blobs / (".tmp" + random_uuid_v4().substr(0, 6))).string();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return errno_fail(errno);
    }
    if (fd < 0) return errno_fail(EEXIST);
    auto fail_removing = [&](std::string message) {
        ::unlink(temp.c_str());
        return cache_fail(std::move(message));
    };
    if (!tellan::fs::write_all(fd, bytes)) {
        // The text is built before `close`, which may overwrite errno.
        const std::string text = fmt::format("{}: {}", temp, std::strerror(errno));
        ::close(fd);
        return fail_removing(text);
    }
    // The contents are flushed before the rename, so the final name cannot appear after a crash
    // with its data still unwritten.
    if (::fsync(fd) != 0) {
        const std::string text = fmt::format("{}: {}", temp, std::strerror(errno));
        ::close(fd);
        return fail_removing(text);
    }
    ::close(fd);
    // The rename fails with EEXIST instead of overwriting a blob already there. That blob is then
    // verified against the same hash and size: a match counts as success, a mismatch returns the
    // EEXIST error.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, blob.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        if (err != EEXIST) return errno_fail(err);
        if (auto same = verify_tile_blob(root, blob, sha256, size, side); !same) return errno_fail(err);
    }
    // The blob's folder entry is durable before any row names it.
    int dir = ::open(blobs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// One row of a job's own tile table, filled only after its column types and integer ranges have
// been checked. The zoom may still be as high as 255, as the limits of the tile grid are applied
// in `migrate_tile`.
struct PlanRow {
    std::uint8_t zoom = 0;
    std::uint32_t x = 0, y = 0;
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Types are tested before values because SQLite would otherwise convert, reading text such as
// "abc" as the integer 0. The range tests make the narrowing casts below lossless.
bool read_plan_row(sqlite::Statement& st, PlanRow& row) {
    using sqlite::ColumnType;
    for (int c = 0; c < 4; ++c)
        if (st.column_type(c) != ColumnType::integer) return false;
    if (st.column_type(4) != ColumnType::text) return false;
    const auto z = st.column_int64(0), x = st.column_int64(1), y = st.column_int64(2), b = st.column_int64(3);
    if (z < 0 || z > 255 || x < 0 || x > UINT32_MAX || y < 0 || y > UINT32_MAX || b < 0) return false;
    row = {static_cast<std::uint8_t>(z), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
           static_cast<std::uint64_t>(b), st.column_text(4)};
    return true;
}

// Carries one progress record through all jobs of a run, so its counters add up across jobs. It
// works in two ways on bad input: a stale binding or a bad tile is recorded as invalid and passed
// over, while a returned error ends the whole run.
class Migration {
public:
    Migration(const std::atomic<bool>& cancel, const CacheProgressPublisher& publish) : cancel_(cancel), publish_(publish) {}

    CacheProgress progress;

    void announce() {
        if (publish_) publish_(progress);
    }

    CoreResult<void> migrate_job(const stdfs::path& root, const MigrationJob& job) {
        if (auto r = ensure_not_cancelled(cancel_); !r) return r;
        // The job ID becomes part of a path on the next line, so it has to have the form of a UUID
        // first. That rules out separators and "..".
        if (!is_uuid_text(job.jobId) || !hex64(job.planHash)) return cache_fail("任务绑定无效");
        // A job with no cache folder has nothing to migrate and counts as success.
        if (!exists_following(root / job.jobId)) return {};
        auto folder = safe_cache_dir(root / job.jobId);
        if (!folder) return std::unexpected(folder.error());
        if (!path_inside(root, *folder)) return cache_fail("任务缓存超出目录");
        auto db_path = safe_cache_file(root, *folder / "tiles.sqlite");
        if (!db_path) return std::unexpected(db_path.error());
        auto plan = open_cache_db_read_only(*db_path);
        if (!plan) return std::unexpected(plan.error());
        auto binding = read_cache_binding(*plan);
        if (!binding) return std::unexpected(binding.error());
        // The stored binding must equal the one computed from the job's plan hash, source and
        // overlays. Otherwise the tiles may belong to another plan or imagery version, so the job
        // is recorded as invalid and left alone while later jobs go on.
        if (!*binding || **binding != tile_cache_binding(job.planHash, job.source, job.overlays)) {
            record_invalid(progress, job.jobId + "：计划或图源版本已改变，未迁移");
            announce();
            return {};
        }
        {
            auto count = plan->prepare("SELECT count(*) FROM tiles");
            if (!count) return cache_sqlite_fail(count.error());
            auto row = count->step();
            if (!row) return cache_sqlite_fail(row.error());
            // Added before the first tile is handled, so `total` grows job by job and does not
            // cover jobs still to come.
            progress.total += static_cast<std::uint64_t>(std::max<std::int64_t>(0, count->column_int64(0)));
        }
        progress.currentJob = job.jobId;
        auto shared = inside_folder(root, root / "shared", "共享缓存超出目录");
        if (!shared) return std::unexpected(shared.error());
        // The folder name is derived from the source and overlays without the plan hash, so jobs
        // with the same imagery settings fill one shared cache.
        auto config = inside_folder(root, *shared / shared_cache_key(job.source, job.overlays), "共享缓存超出目录");
        if (!config) return std::unexpected(config.error());
        auto blobs = inside_folder(root, *config / "blobs", "共享缓存文件超出目录");
        if (!blobs) return std::unexpected(blobs.error());
        const stdfs::path index_path = *config / "index.sqlite";
        // Only an index that already exists can be vetted as a file; a missing one is left for the
        // database open to deal with.
        if (exists_following(index_path)) {
            if (auto r = safe_cache_file(root, index_path); !r) return std::unexpected(r.error());
        }
        sqlite::OpenOptions options;
        // With URI handling off, the path is taken as a plain file name, whatever characters it
        // holds.
        options.uri = false;
        auto index = sqlite::Database::open(index_path, options);
        if (!index) return cache_sqlite_fail(index.error());
        if (auto r = index->exec(kSharedSchema); !r) return cache_sqlite_fail(r.error());

        auto rows = plan->prepare("SELECT zoom,x,y,bytes,sha256 FROM tiles ORDER BY zoom,x,y");
        if (!rows) return cache_sqlite_fail(rows.error());
        for (;;) {
            auto step = rows->step();
            if (!step) return cache_sqlite_fail(step.error());
            if (!*step) break;
            PlanRow row;
            const bool readable = read_plan_row(*rows, row);
            // Checked once per tile and ahead of the result of the row read, so a cancelled run
            // reports the cancellation even when the row is also bad. Tiles migrated up to then
            // stay in the shared cache.
            if (auto r = ensure_not_cancelled(cancel_); !r) return r;
            // A row with broken types ends the run, unlike a readable row with bad coordinates or
            // a bad file, which is only recorded as invalid.
            if (!readable) return cache_fail("tile row holds a value of the wrong type or out of range");
            if (auto r = migrate_tile(root, job, *folder, *blobs, *index, row); !r) return r;
        }
        return {};
    }

private:
    CoreResult<void> migrate_tile(const stdfs::path& root, const MigrationJob& job, const stdfs::path& folder,
                                  const stdfs::path& blobs, sqlite::Database& index, const PlanRow& row) {
        // Each tile handled without an error ends in just one of three ways: invalid, skipped or
        // migrated. `checked` counts it up front whichever it is.
        ++progress.checked;
        const std::uint16_t side = job.source.tileSize;
        // At zoom 3 the grid is 8 by 8, so x and y may run from 0 to 7. The zoom limit is tested
        // first because shifting a 64-bit value by 64 or more is undefined, and a row may carry a
        // zoom of up to 255.
        if (row.zoom > 30 || row.x >= (std::uint64_t{1} << row.zoom) || row.y >= (std::uint64_t{1} << row.zoom)) {
            record_invalid(progress, fmt::format("{}：无效瓦片坐标 {}/{}/{}", job.jobId, row.zoom, row.x, row.y));
            announce();
            return {};
        }
        const stdfs::path file = folder / plan_tile_file_name(row.zoom, row.x, row.y);
        // The verified bytes are kept and are the ones written to the blob later, so the file is
        // not read a second time after the check.
        auto bytes = verify_tile_blob(root, file, row.sha256, row.bytes, side);
        if (!bytes) {
            record_invalid(progress, fmt::format("{} {}/{}/{}：{}", job.jobId, row.zoom, row.x, row.y,
                                                 bytes.error().message));
            announce();
            return {};
        }
        struct stat st{};
        if (::stat(file.c_str(), &st) != 0) return errno_fail(errno);
        // The file's modification time serves as the moment the tile was saved. It is compared
        // with the shared row below and then stored with the new one.
        const UtcTime modified = UtcTime::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));

        auto lookup = index.cached("SELECT hash,bytes,saved_at FROM tiles WHERE zoom=?1 AND x=?2 AND y=?3");
        if (!lookup) return cache_sqlite_fail(lookup.error());
        lookup->bind(1, static_cast<std::int64_t>(row.zoom))
            .bind(2, static_cast<std::int64_t>(row.x))
            .bind(3, static_cast<std::int64_t>(row.y));
        auto found = lookup->step();
        if (!found) return cache_sqlite_fail(found.error());
        if (*found) {
            using sqlite::ColumnType;
            if (lookup->column_type(0) != ColumnType::text || lookup->column_type(1) != ColumnType::integer ||
                lookup->column_type(2) != ColumnType::text || lookup->column_int64(1) < 0)
                return cache_fail("shared tile row holds a value of the wrong type");
            const std::string hash = lookup->column_text(0);
            const auto size = static_cast<std::uint64_t>(lookup->column_int64(1));
            const auto saved = parse_rfc3339(lookup->column_text(2));
            // The shared tile wins when it has the same hash or is at least as recent. If the file
            // dates from 10:00, a different shared tile saved at 10:00 or later is kept, and one
            // saved at 09:59 is replaced. A shared date that cannot be parsed counts only if the
            // hashes agree.
            const bool keep = hash == row.sha256 || (saved && *saved >= modified);
            // A row is not enough to skip the copy, as its blob must also verify. If the blob is
            // missing or damaged, control falls through and the tile is written anew.
            if (keep && verify_tile_blob(root, blobs / hash, hash, size, side)) {
                ++progress.skipped;
                announce();
                return {};
            }
        }
        // The lookup is dropped before the insert works on the same table; the values needed from
        // it were copied out above.
        lookup = {};

        const stdfs::path blob = blobs / row.sha256;
        // A damaged blob has to be removed first, because `write_blob` never replaces a file and
        // would fail on finding the bad one.
        if (exists_following(blob) && !verify_tile_blob(root, blob, row.sha256, row.bytes, side)) {
            auto damaged = safe_cache_file(root, blob);
            if (!damaged) return std::unexpected(damaged.error());
            if (::unlink(damaged->c_str()) != 0) return errno_fail(errno);
        }
        // Blobs are named by content hash, so a good one already there is reused. Two coordinates
        // with identical images share one file and differ only in their rows.
        if (!exists_following(blob)) {
            if (auto r = write_blob(root, blobs, blob, *bytes, row.sha256, row.bytes, side); !r) return r;
        }
        // A stop before this point leaves at most a blob without a row, which a later run can
        // reuse. Replacing the row of an older tile does not remove that tile's blob.
        auto insert = index.cached("INSERT OR REPLACE INTO tiles VALUES(?1,?2,?3,?4,?5,?6)");
        if (!insert) return cache_sqlite_fail(insert.error());
        // `saved_at` takes the file's own time, not the current one, so migration does not make an
        // old tile look fresh. The inventory's seven-day count then starts from the real age.
        insert->bind(1, static_cast<std::int64_t>(row.zoom))
            .bind(2, static_cast<std::int64_t>(row.x))
            .bind(3, static_cast<std::int64_t>(row.y))
            .bind(4, row.sha256)
            .bind(5, static_cast<std::int64_t>(row.bytes))
            .bind(6, format_rfc3339(modified, UtcOffset::plus_zero, UtcFraction::shortest));
        if (auto r = insert->run(); !r) return cache_sqlite_fail(r.error());
        ++progress.migrated;
        // Counts only bytes of migrated tiles; skipped and invalid ones add nothing.
        progress.bytes += row.bytes;
        announce();
        return {};
    }

    // Both members are references, so the flag and the publisher must outlive this object.
    const std::atomic<bool>& cancel_;
    const CacheProgressPublisher& publish_;
};

}  // namespace

CoreResult<CacheProgress> migrate_plan_caches(const stdfs::path& cache_folder, const std::vector<MigrationJob>& jobs,
                                              const std::atomic<bool>& cancel, const CacheProgressPublisher& publish) {
    Migration run(cancel, publish);
    // With no cache folder the run is complete at once, and nothing is published.
    if (!exists_following(cache_folder)) {
        run.progress.phase = "completed";
        return run.progress;
    }
    auto root = safe_cache_dir(cache_folder);
    if (!root) return std::unexpected(root.error());
    run.progress.phase = "migrating";
    // The first error ends the run and the remaining jobs are not tried. Since every tile is
    // finished on its own, a repeated run finds the ones already moved and skips them.
    for (const auto& job : jobs)
        if (auto r = run.migrate_job(*root, job); !r) return std::unexpected(r.error());
    run.progress.phase = "completed";
    // Cleared so that the final announcement no longer names the last job as being in work.
    run.progress.currentJob.reset();
    run.announce();
    return run.progress;
}

}  // namespace tellan::core
