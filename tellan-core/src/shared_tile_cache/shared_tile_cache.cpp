// The shared tile cache: blobs by digest under shared/<key>/blobs, rows in index.sqlite.
#include "tellan/core/shared_tile_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>
#include <utility>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/core/imagery/tile_fetch.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

// Stores tile bytes in files named by their SHA-256 digest and finds them again through a table
// keyed by zoom, x and y. A put writes the blob at once but only queues its row; flush takes the
// queue, syncs the written blobs and then inserts the rows in one transaction, so a tile can be
// read back only after a commit. A get goes from row to blob and treats a blob that fails its
// checks as a miss. Reads and commits use separate connections to one database, and the mutex
// guards the queue, not the connections.
constexpr std::string_view kSharedCacheSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS tiles(zoom INTEGER,x INTEGER,"
    "y INTEGER,hash TEXT NOT NULL,bytes INTEGER NOT NULL,saved_at TEXT NOT NULL,PRIMARY KEY(zoom,x,y));";

CoreError shared_cache_sql_error(const sqlite::Error& e) { return io_error(e.message); }

// The stored hash becomes a file name in get, so it must be exactly 64 hex digits; that rules out
// separators and dots.
bool hex64_any_case(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}


}  // namespace

// Order counts: the same overlays listed in another order give another text and so another cache
// key. One overlay "a" at revision "1" gives [{"sourceId":"a","configRevision":"1"}].
std::string overlay_refs_json(const std::vector<OverlaySourceRef>& overlays) {
    std::string out = "[";
    for (size_t i = 0; i < overlays.size(); ++i) {
        if (i) out += ",";
        out += "{\"sourceId\":";
        json::append_string(out, overlays[i].sourceId);
        out += ",\"configRevision\":";
        json::append_string(out, overlays[i].configRevision);
        out += "}";
    }
    return out + "]";
}

// Without overlays the key is the source fingerprint itself; with them it is the digest of a
// two-element JSON array, fingerprint first. Changing this text in any way moves existing caches
// to folders that are no longer found.
std::string shared_cache_key(const HttpSource& source, const std::vector<OverlaySourceRef>& overlays) {
    const auto fingerprint = source_fingerprint(source);
    if (overlays.empty()) return fingerprint;
    return sha256_hex("[\"" + fingerprint + "\"," + overlay_refs_json(overlays) + "]");
}

// Held through a pointer, so moving the cache leaves the mutex and the connections where they are.
struct SharedTileCache::State {
    std::filesystem::path root;
    std::filesystem::path blobs;  // resolved
    sqlite::Database db;
    sqlite::Database writer;  // commits only
    // Owned here and lent to each batch as folder_fd, so a batch has to be committed while this
    // State still lives.
    int blobs_fd = -1;
    // Stores may come from a thread of their own (PlanTileCache::put_behind).
    std::mutex mutex;
    // Guarded by the mutex. Rows waiting here are invisible to get, which reads the table.
    Batch pending;
    Clock clock = [] { return UtcTime::now(); };
    std::mt19937_64 random{std::random_device{}()};

    // Runs after the flush in the cache's destructor, which still needs the descriptor, and also
    // when open fails halfway.
    ~State() {
        if (blobs_fd >= 0) ::close(blobs_fd);
    }

    std::string temp_name() {
        static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string name = ".tmp";
        // The modulus leaves out the terminating zero of kChars: 63 bytes, 62 usable characters. A
        // name already taken is caught by O_EXCL in put.
        for (int i = 0; i < 6; ++i) name.push_back(kChars[random() % (sizeof kChars - 1)]);
        return name;
    }
};

SharedTileCache::SharedTileCache(std::unique_ptr<State> state) : state_(std::move(state)) {}
SharedTileCache::SharedTileCache(SharedTileCache&&) noexcept = default;
SharedTileCache& SharedTileCache::operator=(SharedTileCache&&) noexcept = default;
// A moved-from cache has no state and nothing to flush. An error cannot be reported from here, so
// a caller that needs to know calls flush first.
SharedTileCache::~SharedTileCache() {
    if (state_) (void)flush();
}

const std::filesystem::path& SharedTileCache::root() const { return state_->root; }
// Counts rows, not distinct tiles: the same tile put twice counts as two until the batch is taken.
std::size_t SharedTileCache::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending.rows.size();
}
// Takes no lock, while get and commit read the clock, so set it before other threads use the
// cache.
void SharedTileCache::set_clock(Clock clock) { state_->clock = std::move(clock); }

// The cache sits beside the plan cache, so plans in one parent folder share it: a plan folder
// /c/plan gives /c/shared/<key>.
CoreResult<SharedTileCache> SharedTileCache::open(const std::filesystem::path& plan_cache_folder,
                                                  const HttpSource& source,
                                                  const std::vector<OverlaySourceRef>& overlays) {
    const auto key = shared_cache_key(source, overlays);
    auto parent = plan_cache_folder.parent_path();
    // Refuses an empty path, the root folder and a bare name such as "plan", whose parent path is
    // empty.
    if (plan_cache_folder.relative_path().empty() || parent.empty() || parent == plan_cache_folder)
        return core_fail("INVALID_CACHE", "Cache has no parent");
    auto state = std::make_unique<State>();
    state->root = parent / "shared" / key;
    std::error_code ec;
    std::filesystem::create_directories(state->root / "blobs", ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    // Resolving needs an existing path, so this follows the creation of the folders.
    state->blobs = std::filesystem::canonical(state->root / "blobs", ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    state->blobs_fd = ::open(state->blobs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state->blobs_fd < 0) return std::unexpected(io_error_errno("blobs"));
    // Without SQLite's own mutex a connection must not be used by two threads at once. The timeout
    // waits up to five seconds for a lock held by another connection.
    auto db = sqlite::Database::open(state->root / "index.sqlite", {.no_mutex = true, .busy_timeout_ms = 5000});
    if (!db) return std::unexpected(shared_cache_sql_error(db.error()));
    state->db = std::move(*db);
    if (auto ok = state->db.exec(kSharedCacheSchema); !ok) return std::unexpected(shared_cache_sql_error(ok.error()));
    auto writer = sqlite::Database::open(state->root / "index.sqlite", {.no_mutex = true, .busy_timeout_ms = 5000});
    if (!writer) return std::unexpected(shared_cache_sql_error(writer.error()));
    state->writer = std::move(*writer);
    // WAL mode is stored in the database file, but synchronous belongs to each connection and has
    // to be set again here.
    if (auto ok = state->writer.exec("PRAGMA synchronous=NORMAL"); !ok) return std::unexpected(shared_cache_sql_error(ok.error()));
    return SharedTileCache(std::move(state));
}

// A missing or stale row, or a blob that fails a check, gives an empty result; SQL failures and
// rows with null or negative values give an error.
CoreResult<std::optional<CachedTile>> SharedTileCache::get(std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                                                           std::uint16_t tile_size, bool accept_stale, bool pixels) {
    auto& s = *state_;
    auto stmt = s.db.cached("SELECT hash,bytes,saved_at FROM tiles WHERE zoom=?1 AND x=?2 AND y=?3");
    if (!stmt) return std::unexpected(shared_cache_sql_error(stmt.error()));
    stmt->bind(1, std::int64_t(zoom)).bind(2, std::int64_t(x)).bind(3, std::int64_t(y));
    auto row = stmt->step();
    if (!row) return std::unexpected(shared_cache_sql_error(row.error()));
    if (!*row) return std::optional<CachedTile>();
    if (stmt->is_null(0) || stmt->is_null(2) || stmt->column_int64(1) < 0)
        return std::unexpected(io_error("Shared tile cache row has invalid values"));
    const auto hash = stmt->column_text(0);
    const auto bytes = static_cast<std::uint64_t>(stmt->column_int64(1));
    const auto saved_at = stmt->column_text(2);
    // Ends the statement's read before the slower file and image work.
    stmt->reset();
    if (!hex64_any_case(hash)) return std::optional<CachedTile>();
    if (!accept_stale) {
        auto saved = parse_rfc3339(saved_at);
        if (!saved) return std::optional<CachedTile>();
        // An age of exactly kSharedTileFreshSeconds already counts as stale.
        if (s.clock().seconds - saved->seconds >= kSharedTileFreshSeconds) return std::optional<CachedTile>();
    }
    auto blob = fs::read_file(s.root / "blobs" / hash);
    // An unreadable blob becomes empty content, which fails the size check unless the row also
    // says 0 bytes.
    std::string content = blob ? std::move(*blob) : std::string();
    if (content.size() != bytes || content.size() > kMaxTileBodyBytes) return std::optional<CachedTile>();
    // The comparison is exact, so an upper-case hash passes hex64_any_case but matches only if
    // sha256_hex writes it that way.
    if (sha256_hex(content) != hash) return std::optional<CachedTile>();
    auto image = decode_image(content, pixels);
    if (!image || image->width != tile_size || image->height != tile_size) return std::optional<CachedTile>();
    return std::optional<CachedTile>(CachedTile{std::move(*image), std::move(content)});
}

// A digest passed in is used as it stands, so it must be that of the bytes in the form sha256_hex
// writes; otherwise get will not match it. The lock is held through the file work, which makes
// take_batch wait for a put in progress.
CoreResult<void> SharedTileCache::put(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, std::string_view bytes,
                                      std::string_view sha256) {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    const std::string digest = sha256.empty() ? sha256_hex(bytes) : std::string(sha256);
    const auto path = s.blobs / digest;
    std::error_code ec;
    const auto existing_size = std::filesystem::file_size(path, ec);
    bool same = false;
    // The cheap size test comes first; the full comparison then lets a damaged blob of the right
    // length be replaced.
    if (!ec && existing_size == bytes.size()) {
        auto existing = fs::read_file(path);
        same = existing && *existing == bytes;
    }
    if (!same) {
        std::string name;
        int fd = -1;
        for (int tries = 0; tries < 100 && fd < 0; ++tries) {
            name = s.temp_name();
            fd = ::openat(s.blobs_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            // Only a name clash is worth another try; any other error would just repeat.
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) return std::unexpected(io_error_errno("blob temporary file"));
        const bool written = fs::write_all(fd, bytes);
        // Closing and unlinking may overwrite errno, so the write's own error is kept for the
        // report.
        const int saved_errno = errno;
        if (written) start_writeback(fd);
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            ::unlinkat(s.blobs_fd, name.c_str(), 0);
            errno = written ? errno : saved_errno;
            return std::unexpected(io_error_errno("blob write"));
        }
        // The rename gives the finished file its final name in one step, so a reader does not meet
        // a half-written blob.
        if (::renameat(s.blobs_fd, name.c_str(), s.blobs_fd, digest.c_str()) != 0) {
            const int e = errno;
            ::unlinkat(s.blobs_fd, name.c_str(), 0);
            errno = e;
            return std::unexpected(io_error_errno("blob rename"));
        }
        // Only blobs written here are listed for syncing; one found intact is not.
        s.pending.written.names.push_back(digest);
    }
    // Queued even when the blob was already there, so that the commit renews the tile's saved_at.
    s.pending.rows.push_back({zoom, x, y, digest, bytes.size()});
    return {};
}

// Leaves an empty queue behind. The caller now holds the only record of these rows and must commit
// them or they are lost.
SharedTileCache::Batch SharedTileCache::take_batch() {
    std::lock_guard lock(state_->mutex);
    auto batch = std::exchange(state_->pending, {});
    batch.written.folder_fd = state_->blobs_fd;
    return batch;
}

// The commit runs without the mutex, so puts can go on queueing meanwhile.
CoreResult<void> SharedTileCache::flush() {
    auto batch = take_batch();
    auto done = commit(batch);
    if (!done) {
        // Queued again ahead of anything newer, for a later flush.
        std::lock_guard lock(state_->mutex);
        auto& pending = state_->pending;
        // Order decides which row wins, as later rows replace earlier ones: if A and B fail while
        // C is queued, the new queue is A, B, C.
        batch.rows.insert(batch.rows.end(), std::make_move_iterator(pending.rows.begin()),
                          std::make_move_iterator(pending.rows.end()));
        pending.rows = std::move(batch.rows);
        pending.written.names.insert(pending.written.names.begin(), batch.written.names.begin(),
                                     batch.written.names.end());
    }
    return done;
}

// Blobs are synced before any row is written, so that a durable row does not point to a blob still
// in memory. Pass blobs_synced only when the batch's files have been synced already.
CoreResult<void> SharedTileCache::commit(const Batch& batch, bool blobs_synced) {
    auto& s = *state_;
    if (!blobs_synced)
        if (auto synced = sync_written_files({&batch.written}); !synced) return synced;
    if (batch.rows.empty()) return {};
    // Takes the write lock at the start, so a wait for another writer happens here and not between
    // rows.
    auto tx = sqlite::Transaction::begin_immediate(s.writer);
    if (!tx) return std::unexpected(shared_cache_sql_error(tx.error()));
    // One time for the whole batch: a tile's age counts from its commit, not from its put.
    const auto saved_at = format_rfc3339(s.clock(), UtcOffset::plus_zero);
    for (const auto& row : batch.rows) {
        // The primary key is zoom, x and y, so a newer row replaces the old one; the blob the old
        // row named stays on disk.
        auto stmt = s.writer.cached("INSERT OR REPLACE INTO tiles VALUES(?1,?2,?3,?4,?5,?6)");
        if (!stmt) return std::unexpected(shared_cache_sql_error(stmt.error()));
        stmt->bind(1, std::int64_t(row.zoom))
            .bind(2, std::int64_t(row.x))
            .bind(3, std::int64_t(row.y))
            .bind(4, row.hash)
            .bind(5, static_cast<std::int64_t>(row.bytes))
            .bind(6, saved_at);
        if (auto ok = stmt->run(); !ok) return std::unexpected(shared_cache_sql_error(ok.error()));
    }
    if (auto ok = tx->commit(); !ok) return std::unexpected(shared_cache_sql_error(ok.error()));
    return {};
}

}  // namespace tellan::core
