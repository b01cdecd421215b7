// The per-plan tile cache: tile files in the job's cache folder, rows in tiles.sqlite.
#include "tellan/core/imagery/plan_tile_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/imagery/file_sync.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/core/imagery/tile_fetch.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

// Keeps the encoded tiles of one plan on disk and serves them back after checking size, digest and
// decoded dimensions. A store writes a temporary file, renames it and queues a row in `pending`; a
// flush then syncs the queued files and commits their rows, which is when lookups here can find
// them. A lookup without a good copy here asks the shared cache and copies a hit into this folder.
// Stores run on the caller's thread or on two chained background threads. Commits have their own
// connection, so one flush must end before the next begins.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS tiles (zoom INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL,\n"
    "            bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY(zoom,x,y));";

CoreError sql_error(const sqlite::Error& e) { return io_error(e.message); }

// The cast is needed because isxdigit is undefined for negative values, which a signed char gives
// for bytes above 127.
bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Accepts 32 hex digits in a row, or 36 characters with dashes at 8, 13, 18 and 23. A `urn:uuid:`
// prefix may precede either form; braces are taken off only at a total length of 38, so they fit
// just the dashed form.
bool uuid_text(std::string_view s) {
    if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
    else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() == 32) return std::all_of(s.begin(), s.end(), hex_digit);
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !hex_digit(s[i])) return false;
    }
    return true;
}

// Stores queued behind the caller at most; a full queue holds the caller back.
constexpr std::size_t kStoresBehind = 64;

// One thread that runs file stores in the order given, behind the caller. After the first
// failure the rest are dropped; the failure stays the answer.
class WriteBehind {
public:
    using Store = std::function<CoreResult<void>()>;

    // Queued stores still run before the thread ends, because run() returns on an empty queue and
    // not on `stopping_` alone. The lock must be released before the join, since run() needs the
    // mutex to finish.
    ~WriteBehind() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Runs `store` on the thread (started on first use), or here when no thread can be had.
    CoreResult<void> add(Store store) {
        std::unique_lock lock(mutex_);
        if (failure_) return std::unexpected(*failure_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                // Without a thread nothing is queued, so running the store here keeps the order.
                // The lock is released first because a store can be slow; its failure goes
                // straight to the caller and is not kept in `failure_`.
                lock.unlock();
                return store();
            }
        }
        // With 64 stores waiting, the caller blocks until one is taken off, which bounds the
        // memory they hold. A failure also ends the wait, so it is tested again below before
        // anything is queued.
        room_.wait(lock, [&] { return queue_.size() < kStoresBehind || failure_; });
        if (failure_) return std::unexpected(*failure_);
        queue_.push_back(std::move(store));
        wake_.notify_one();
        return {};
    }
    // Waits until every store given so far has run.
    CoreResult<void> drain() {
        std::unique_lock lock(mutex_);
        // An empty queue is not enough: a store is popped before it runs, and `busy_` covers the
        // time it is still working. If no thread was started, both conditions hold and this
        // returns at once.
        idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Store store = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            auto done = store();
            lock.lock();
            busy_ = false;
            // Once set, `failure_` is not cleared, so each later add() and drain() returns this
            // error. The notifications below follow a failure too, because a blocked add() must
            // wake to see it.
            if (!done && !failure_) {
                failure_ = std::move(done.error());
                queue_.clear();
            }
            room_.notify_all();
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, room_, idle_;
    std::deque<Store> queue_;
    std::optional<CoreError> failure_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

// The text that ties a cache folder to its plan and sources. Without overlays it has two parts,
// `plan_hash:fingerprint`; overlays append the digest of their JSON as a third, so adding,
// changing or dropping them gives a different binding.
std::string tile_cache_binding(const std::string& plan_hash, const HttpSource& source,
                               const std::vector<OverlaySourceRef>& overlays) {
    std::string binding = plan_hash + ":" + source_fingerprint(source);
    if (!overlays.empty()) binding += ":" + sha256_hex(overlay_refs_json(overlays));
    return binding;
}

// Zoom 14, x 8800, y 5370 gives `z14-x8800-y5370.png`. The name depends on the coordinates alone,
// so storing a tile again replaces its file.
std::string plan_tile_file_name(std::uint8_t zoom, std::uint32_t x, std::uint32_t y) {
    return "z" + std::to_string(zoom) + "-x" + std::to_string(x) + "-y" + std::to_string(y) + ".png";
}

struct PlanTileCache::State {
    struct Row {
        std::uint8_t zoom;
        std::uint32_t x, y;
        std::uint64_t bytes;
        std::string sha256;
    };
    // What a flush makes durable and indexed.
    struct Batch {
        std::vector<Row> rows;
        WrittenFiles written;
        SharedTileCache::Batch shared;
    };
    std::filesystem::path directory;
    sqlite::Database db;
    sqlite::Database writer;  // commits only, on whichever thread flushes
    std::optional<SharedTileCache> shared;
    bool accept_stale = false;
    int dir_fd = -1;
    std::mutex pending_mutex;  // `pending`, also filled by the thread of the stores behind
    Batch pending;
    std::future<CoreResult<void>> flushing;
    // The stores behind the caller: this folder's files, then the shared blobs.
    std::unique_ptr<WriteBehind> behind = std::make_unique<WriteBehind>();
    std::unique_ptr<WriteBehind> shared_behind = std::make_unique<WriteBehind>();

    ~State() {
        // The order matters: stores in `behind` add to `shared_behind`, so the first must finish
        // while the second still exists. The folder descriptor is closed last because stores and a
        // running flush use it.
        behind.reset();
        shared_behind.reset();
        if (flushing.valid()) flushing.wait();
        if (dir_fd >= 0) ::close(dir_fd);
    }

    CoreResult<void> drain() {
        // `behind` is drained first because its stores queue the shared ones; the other way round,
        // new shared stores could arrive after the second drain. Both are drained even if the
        // first failed, and the first error is the one reported.
        auto here = behind->drain();
        auto there = shared_behind->drain();
        if (!here) return here;
        return there;
    }

    // The tile's file in this folder, queued for the next flush; the bytes' digest.
    CoreResult<std::string> store_file(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, std::string_view bytes);

    // Moves out what has been stored so far and leaves `pending` empty, so stores made during the
    // commit go to the next batch. File names are relative, hence the folder descriptor that
    // travels with them.
    Batch take() {
        std::lock_guard lock(pending_mutex);
        Batch batch = std::exchange(pending, {});
        batch.written.folder_fd = dir_fd;
        batch.shared = shared->take_batch();
        return batch;
    }
    // Waits for the background commit, if there is one. get() leaves the future invalid, so its
    // error is reported once and a second call returns success.
    CoreResult<void> finish_flushing() {
        if (!flushing.valid()) return {};
        return flushing.get();
    }
    // Files first (this folder's and the shared blobs, flushed together), then their rows:
    // here, then in the shared cache.
    CoreResult<void> commit(const Batch& batch) {
        // If rows were committed first, a power loss could leave rows naming files whose bytes
        // never reached the disk. This way round, an interruption leaves at worst a file without a
        // row.
        if (auto synced = sync_written_files({&batch.written, &batch.shared.written}); !synced) return synced;
        if (!batch.rows.empty()) {
            auto tx = sqlite::Transaction::begin_immediate(writer);
            if (!tx) return std::unexpected(sql_error(tx.error()));
            for (const auto& row : batch.rows) {
                // A batch can hold the same tile twice; rows are written in stored order, so the
                // last one replaces the earlier.
                auto stmt = writer.cached("INSERT OR REPLACE INTO tiles(zoom,x,y,bytes,sha256) VALUES (?1,?2,?3,?4,?5)");
                if (!stmt) return std::unexpected(sql_error(stmt.error()));
                stmt->bind(1, std::int64_t(row.zoom))
                    .bind(2, std::int64_t(row.x))
                    .bind(3, std::int64_t(row.y))
                    .bind(4, static_cast<std::int64_t>(row.bytes))
                    .bind(5, row.sha256);
                if (auto ok = stmt->run(); !ok) return std::unexpected(sql_error(ok.error()));
            }
            if (auto ok = tx->commit(); !ok) return std::unexpected(sql_error(ok.error()));
        }
        // Reached even when `rows` is empty, since the shared batch may have entries of its own.
        return shared->commit(batch.shared, true);
    }
};

PlanTileCache::PlanTileCache(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlanTileCache::PlanTileCache(PlanTileCache&&) noexcept = default;
PlanTileCache& PlanTileCache::operator=(PlanTileCache&&) noexcept = default;
PlanTileCache::~PlanTileCache() {
    // A moved-from cache has no state and nothing to flush. The result is dropped here because a
    // destructor cannot return it, so a caller that needs to know about failures must call flush()
    // first.
    if (state_) (void)flush();
}

const std::filesystem::path& PlanTileCache::directory() const { return state_->directory; }
// Counts tiles whose file is in place but which no flush has taken yet. Tiles still waiting in
// `behind` are not included.
std::size_t PlanTileCache::queued() const {
    std::lock_guard lock(state_->pending_mutex);
    return state_->pending.rows.size();
}
SharedTileCache& PlanTileCache::shared() { return *state_->shared; }

std::filesystem::path PlanTileCache::tile_path(std::uint8_t zoom, std::uint32_t x, std::uint32_t y) const {
    return state_->directory / plan_tile_file_name(zoom, x, y);
}

CoreResult<PlanTileCache> PlanTileCache::open(const TileCacheConfig& config, const HttpSource& source,
                                              const std::vector<OverlaySourceRef>& overlays, bool accept_stale) {
    const auto& dir = config.directory;
    const bool dotdot = std::any_of(dir.begin(), dir.end(), [](const auto& part) { return part == ".."; });
    // Refuses a relative path, a `..` component, a plan hash that is not 64 hex digits or a job id
    // that is not a UUID, before anything is created on disk.
    if (!dir.is_absolute() || dotdot || config.plan_hash.size() != 64 ||
        !std::all_of(config.plan_hash.begin(), config.plan_hash.end(), hex_digit) || !uuid_text(config.job_id))
        return core_fail("INVALID_CACHE", "Cache path or plan hash is invalid");
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A folder that does not exist yet
    // fails the call and is created below.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return core_fail("INVALID_CACHE", "Cache root must not be a symlink");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(io_error(ec.message()));

    auto state = std::make_unique<State>();
    state->directory = dir;
    state->accept_stale = accept_stale;
    auto db = sqlite::Database::open(dir / "tiles.sqlite", {.no_mutex = true, .busy_timeout_ms = 5000});
    if (!db) return std::unexpected(sql_error(db.error()));
    state->db = std::move(*db);
    if (auto ok = state->db.exec("PRAGMA journal_mode=WAL"); !ok) return std::unexpected(sql_error(ok.error()));
    if (auto ok = state->db.exec(kSchema); !ok) return std::unexpected(sql_error(ok.error()));

    const auto binding = tile_cache_binding(config.plan_hash, source, overlays);
    auto select = state->db.prepare("SELECT value FROM metadata WHERE key='binding'");
    if (!select) return std::unexpected(sql_error(select.error()));
    auto row = select->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    // A folder without a binding is taken as new only if it has no tiles, and is then bound to
    // this plan. Even one row without a binding means its origin is unknown, so the cache is
    // refused.
    if (!*row) {
        auto count = state->db.prepare("SELECT count(*) FROM tiles");
        if (!count) return std::unexpected(sql_error(count.error()));
        auto counted = count->step();
        if (!counted) return std::unexpected(sql_error(counted.error()));
        if (count->column_int64(0) != 0) return core_fail("INVALID_CACHE", "Tile cache metadata is missing");
        auto insert = state->db.prepare("INSERT INTO metadata(key,value) VALUES ('binding',?1)");
        if (!insert) return std::unexpected(sql_error(insert.error()));
        if (auto ok = insert->bind(1, binding).run(); !ok) return std::unexpected(sql_error(ok.error()));
    } else if (select->column_text(0) != binding) {
        return core_fail("PLAN_STALE", "Tile cache belongs to another plan or source");
    }
    // A second connection to the same database, because one opened without a mutex must not be
    // used by two threads at once: a background commit uses this one while get() uses `db`. WAL
    // lets the lookups read during that commit.
    auto writer = sqlite::Database::open(dir / "tiles.sqlite", {.no_mutex = true, .busy_timeout_ms = 5000});
    if (!writer) return std::unexpected(sql_error(writer.error()));
    state->writer = std::move(*writer);
    state->dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state->dir_fd < 0) return std::unexpected(io_error_errno("cache folder"));
    auto shared = SharedTileCache::open(dir, source, overlays);
    if (!shared) return std::unexpected(shared.error());
    state->shared.emplace(std::move(*shared));
    return PlanTileCache(std::move(state));
}

CoreResult<std::optional<CachedTile>> PlanTileCache::get(std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                                                         std::uint16_t tile_size, bool pixels) {
    auto& s = *state_;
    auto stmt = s.db.cached("SELECT bytes,sha256 FROM tiles WHERE zoom=?1 AND x=?2 AND y=?3");
    if (!stmt) return std::unexpected(sql_error(stmt.error()));
    stmt->bind(1, std::int64_t(zoom)).bind(2, std::int64_t(x)).bind(3, std::int64_t(y));
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (*row) {
        if (stmt->column_int64(0) < 0 || stmt->is_null(1))
            return std::unexpected(io_error("Tile cache row has invalid values"));
        const auto bytes = static_cast<std::uint64_t>(stmt->column_int64(0));
        const auto sha = stmt->column_text(1);
        // Ends the read before the file work and the possible delete below; an open read would
        // hold an old snapshot, from which SQLite refuses to write once another connection has
        // committed.
        stmt->reset();
        const auto path = tile_path(zoom, x, y);
        auto file = fs::read_file(path);
        std::string content = file ? std::move(*file) : std::string();
        // A missing or unreadable file counts as empty content and fails these checks or the
        // decoding. The cheap size tests come first, so the digest is computed only for content of
        // the recorded length.
        bool good = content.size() == bytes && content.size() <= kMaxTileBodyBytes && sha256_hex(content) == sha;
        std::optional<RgbaImage> image;
        if (good) {
            auto decoded = decode_image(content, pixels);
            good = decoded && decoded->width == tile_size && decoded->height == tile_size;
            if (good) image = std::move(*decoded);
        }
        if (good) return std::optional<CachedTile>(CachedTile{std::move(*image), std::move(content)});
        // A row whose file is missing, damaged or of another tile size is removed along with the
        // file, and the lookup goes on as a miss. Failing to remove the file is ignored, since
        // without a row it is not served.
        auto del = s.db.cached("DELETE FROM tiles WHERE zoom=?1 AND x=?2 AND y=?3");
        if (!del) return std::unexpected(sql_error(del.error()));
        if (auto ok = del->bind(1, std::int64_t(zoom)).bind(2, std::int64_t(x)).bind(3, std::int64_t(y)).run(); !ok)
            return std::unexpected(sql_error(ok.error()));
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    } else {
        stmt->reset();
    }
    auto hit = s.shared->get(zoom, x, y, tile_size, s.accept_stale, pixels);
    if (!hit || !*hit) return hit;
    // Copies the hit into this folder so that later lookups can find it here after a flush.
    // `share` is false because the bytes just came from the shared cache.
    if (auto stored = put(zoom, x, y, (*hit)->bytes, false); !stored) return std::unexpected(stored.error());
    return hit;
}

CoreResult<void> PlanTileCache::put(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, std::string_view bytes,
                                    bool share) {
    if (bytes.size() > kMaxTileBodyBytes) return core_fail("INVALID_TILE", "Encoded tile exceeds 16 MiB");
    auto sha256 = state_->store_file(zoom, x, y, bytes);
    if (!sha256) return std::unexpected(sha256.error());
    if (share) return state_->shared->put(zoom, x, y, bytes, *sha256);
    return {};
}

CoreResult<void> PlanTileCache::put_behind(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, std::string bytes) {
    if (bytes.size() > kMaxTileBodyBytes) return core_fail("INVALID_TILE", "Encoded tile exceeds 16 MiB");
    auto& s = *state_;
    // Both queued stores hold the same string, so the bytes are not copied for the second one, and
    // they live until the last store is done.
    auto tile = std::make_shared<const std::string>(std::move(bytes));
    return s.behind->add([&s, zoom, x, y, tile]() -> CoreResult<void> {
        auto sha256 = s.store_file(zoom, x, y, *tile);
        if (!sha256) return std::unexpected(sha256.error());
        // The shared store is queued after this folder's file is in place and reuses its digest.
        // Capturing `s` by reference works across moves of the cache, because the state stays at
        // one heap address and its destructor ends both threads.
        return s.shared_behind->add([&s, zoom, x, y, tile, digest = std::move(*sha256)] {
            return s.shared->put(zoom, x, y, *tile, digest);
        });
    });
}

CoreResult<std::string> PlanTileCache::State::store_file(std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                                                         std::string_view bytes) {
    auto& s = *this;
    // The random part keeps stores of the same tile on different threads from writing into one
    // temporary file.
    const std::string temp = ".tile-" + random_uuid_v4() + ".tmp";
    const std::string final_name = plan_tile_file_name(zoom, x, y);
    // A failed store takes its temporary file with it.
    auto fail_removing_temp = [&](std::string_view what) {
        // unlinkat may overwrite errno, so the original cause is kept and put back for the error
        // message.
        const int e = errno;
        ::unlinkat(s.dir_fd, temp.c_str(), 0);
        errno = e;
        return std::unexpected(io_error_errno(what));
    };
    int fd = ::openat(s.dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io_error_errno("tile temporary file"));
    const bool written = fs::write_all(fd, bytes);
    if (written) start_writeback(fd);
    // close comes first in the condition so that the descriptor is released even when the write
    // failed.
    if (::close(fd) != 0 || !written) return fail_removing_temp("tile write");
    // The rename replaces a file or link of that name at once; only a folder there is
    // removed first (an empty one: anything else fails the store).
    if (::renameat(s.dir_fd, temp.c_str(), s.dir_fd, final_name.c_str()) != 0) {
        if (errno != EISDIR) return fail_removing_temp("tile rename");
        if (::unlinkat(s.dir_fd, final_name.c_str(), AT_REMOVEDIR) != 0) return fail_removing_temp("tile replace");
        if (::renameat(s.dir_fd, temp.c_str(), s.dir_fd, final_name.c_str()) != 0)
            return fail_removing_temp("tile rename");
    }
    std::string digest = sha256_hex(bytes);
    // Queued only after the rename, so a batch names no file that is still temporary. The lock is
    // needed because put() and the thread of `behind` can both get here.
    std::lock_guard lock(s.pending_mutex);
    s.pending.written.names.push_back(final_name);
    s.pending.rows.push_back({zoom, x, y, bytes.size(), digest});
    return digest;
}

CoreResult<void> PlanTileCache::flush() {
    auto& s = *state_;
    // What was stored before a store failed behind is still indexed.
    auto stored = s.drain();
    // Must precede the commit below, since both use `writer`. Its error does not stop this flush;
    // it is returned at the end if nothing else failed.
    auto earlier = s.finish_flushing();
    auto batch = s.take();
    auto done = s.commit(batch);
    if (!done) {
        // Queued again ahead of anything newer, for a later flush.
        std::lock_guard lock(s.pending_mutex);
        // Older rows go first so that the newer row wins on the next commit. If a tile was in the
        // failed batch and was stored again meanwhile, its second digest is the one that stays.
        batch.rows.insert(batch.rows.end(), s.pending.rows.begin(), s.pending.rows.end());
        s.pending.rows = std::move(batch.rows);
        auto& names = s.pending.written.names;
        names.insert(names.begin(), batch.written.names.begin(), batch.written.names.end());
        return stored ? done : stored;
    }
    return stored ? earlier : stored;
}

CoreResult<void> PlanTileCache::flush_in_background() {
    auto& s = *state_;
    // At most one commit runs at a time, so this blocks while an earlier one is unfinished. If
    // that one failed, its error is returned before take(), and what is pending stays queued.
    if (auto earlier = s.finish_flushing(); !earlier) return earlier;
    // Stores still waiting in `behind` are not drained here and fall to a later flush. The batch
    // is shared so that it outlives this call and is still at hand if no thread can be started.
    auto batch = std::make_shared<const State::Batch>(s.take());
    try {
        s.flushing = std::async(std::launch::async, [&s, batch] { return s.commit(*batch); });
    } catch (const std::system_error&) {
        return s.commit(*batch);  // no thread to be had: here and now
    }
    return {};
}

}  // namespace tellan::core
