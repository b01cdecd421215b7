// Relocation of the cache folder. Until the staging copy is renamed into place nothing the
// system reads has changed, and until `cache-location.json` is replaced the old folder stays
// the cache; every copied file and folder is on disk before the rename, so a process killed
// at any point leaves a whole cache behind.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/core/cache_location.hpp"
#include "tellan/core/cache_maintenance/cache_inventory.hpp"
#include "tellan/core/cache_maintenance/cache_location_store.hpp"
#include "tellan/core/cache_maintenance/cache_maintenance.hpp"

namespace tellan::core {
namespace {

namespace stdfs = std::filesystem;

// One buffer of this size is reused for all files. Cancellation is tested once per read, so it
// also sets how much work may pass before a cancel is noticed.
constexpr std::size_t kCopyChunk = 1'048'576;
constexpr std::string_view kMoveStagingPrefix = ".tellan-cache-move-";

std::unexpected<CoreError> relocation_errno_fail(int err) { return cache_fail(std::strerror(err)); }

// Owns one descriptor and closes it on every way out, including early error returns. Copying is
// disabled because two owners would close the same number twice, possibly hitting a file opened in
// between.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // The old descriptor is closed before the new one is taken over. Called without an argument,
    // it closes early and leaves the object empty.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Flushing a file does not by itself secure its name in the folder, so the folder needs a flush of
// its own.
CoreResult<void> sync_folder(const stdfs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return relocation_errno_fail(errno);
    if (::fsync(dir.get()) != 0) return relocation_errno_fail(errno);
    return {};
}

// Creates the missing folders of `folder` below `staging`, remembering them so they can be
// flushed before the switch.
CoreResult<void> make_folders(const stdfs::path& staging, const stdfs::path& folder, std::set<stdfs::path>& made) {
    stdfs::path at = staging;
    // For staging/shared/r/blobs this visits shared, shared/r and shared/r/blobs in turn, so a
    // parent always exists before its child. The set skips folders already made for earlier files,
    // and EEXIST is accepted as done.
    for (const auto& part : folder.lexically_relative(staging)) {
        at /= part;
        if (made.contains(at)) continue;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return relocation_errno_fail(errno);
        made.insert(at);
    }
    return {};
}

// Reads from the current offset to the end, so the descriptor must be freshly opened. The buffer
// is the caller's, and its contents are overwritten.
CoreResult<std::string> digest_of(int fd, std::string& buffer, const std::atomic<bool>& cancel) {
    Sha256 sha;
    for (;;) {
        if (auto r = ensure_not_cancelled(cancel); !r) return std::unexpected(r.error());
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return relocation_errno_fail(errno);
        }
        if (n == 0) break;
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return sha.hex();
}

// State of one move, set up by aggregate initialization in `relocate_tile_cache`, so the member
// order must match the list there. The three references must outlive it, and `source` and `target`
// are the resolved paths from the preflight.
struct Relocation {
    const stdfs::path& ledger_path;
    const std::atomic<bool>& cancel;
    const CacheProgressPublisher& publish;
    RelocationPreflight preflight;
    stdfs::path source;
    stdfs::path target;
    stdfs::path staging;
    CacheProgress progress;

    void announce() {
        if (publish) publish(progress);
    }

    CoreResult<void> copy_file(const CacheFileEntry& entry, std::string& buffer, std::set<stdfs::path>& folders) {
        if (auto r = ensure_not_cancelled(cancel); !r) return r;
        auto resolved = safe_cache_file(source, source / entry.relative);
        if (!resolved) return std::unexpected(resolved.error());
        Fd in;
        auto opened = open_inside(source, resolved->lexically_relative(source));
        if (!opened) return std::unexpected(opened.error());
        in.reset(*opened);
        // Taken before the first read, to be compared with the state after the last one.
        struct stat before{};
        if (::fstat(in.get(), &before) != 0) return relocation_errno_fail(errno);
        const stdfs::path destination = staging / entry.relative;
        if (!destination.has_parent_path()) return cache_fail("输出目录无效");
        if (auto r = make_folders(staging, destination.parent_path(), folders); !r) return r;
        // The staging folder is new, so a file already at this path is an error, not something to
        // overwrite.
        Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0) return relocation_errno_fail(errno);

        Sha256 sha;
        std::uint64_t copied = 0;
        for (;;) {
            if (auto r = ensure_not_cancelled(cancel); !r) return r;
            ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return relocation_errno_fail(errno);
            }
            if (n == 0) break;
            const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
            if (!tellan::fs::write_all(out.get(), chunk)) return relocation_errno_fail(errno);
            sha.update(chunk);
            progress.bytes += chunk.size();
            copied += chunk.size();
            announce();
        }
        // Must succeed before the file counts as copied, since the later folder flushes cover
        // names and not contents.
        if (::fsync(out.get()) != 0) return relocation_errno_fail(errno);
        // The modification time is carried over because migration reads it as the time a tile was
        // saved. It is set after the last write, which would otherwise move it again; `UTIME_OMIT`
        // leaves the access time alone.
        const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        if (::futimens(out.get(), times) != 0) return relocation_errno_fail(errno);
        out.reset();

        struct stat after{};
        if (::fstat(in.get(), &after) != 0) return relocation_errno_fail(errno);
        // The byte count must equal the size seen when the files were listed, and the source's
        // modification time must be unchanged to the nanosecond. Together they catch a file that
        // grew, shrank or was rewritten during the copy.
        if (copied != entry.size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
            return cache_fail("复制过程中源缓存变化，未切换目录");
        const std::string source_digest = sha.hex();
        // The copy is opened again and hashed from its start, then compared with the hash of the
        // bytes read from the source. This finds a copy that differs from what was read.
        Fd check(::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (check.get() < 0) return relocation_errno_fail(errno);
        auto copy_digest = digest_of(check.get(), buffer, cancel);
        if (!copy_digest) return std::unexpected(copy_digest.error());
        if (*copy_digest != source_digest) return cache_fail("复制文件哈希校验失败");
        ++progress.checked;
        announce();
        return {};
    }

    // Runs on the staging copy before the switch, so a refusal leaves the current cache in use.
    // The inventory scan proves that each recognized database opens and can be counted, and the
    // quick check then examines its structure.
    CoreResult<void> check_databases() {
        auto inventory = scan_cache_inventory(staging);
        if (!inventory) return std::unexpected(inventory.error());
        auto quick_check = [](const stdfs::path& db_path, const char* refused) -> CoreResult<void> {
            auto db = open_cache_db_read_only(db_path);
            if (!db) return std::unexpected(db.error());
            auto st = db->prepare("PRAGMA quick_check");
            if (!st) return cache_sqlite_fail(st.error());
            auto row = st->step();
            if (!row) return cache_sqlite_fail(row.error());
            if (!*row) return cache_fail("PRAGMA quick_check answered no row");
            if (st->column_text(0) != "ok") return cache_fail(refused);
            return {};
        };
        for (const auto& job : inventory->jobCaches)
            if (auto r = quick_check(staging / job.jobId / "tiles.sqlite", "目标缓存数据库校验失败"); !r) return r;
        // Files are copied as they are, so a recognized cache whose database was already
        // unreadable in the source stops the move here too.
        if (inventory->unreadableEntries > 0) return cache_fail("目标存在不可读缓存数据库，未切换目录");
        for (const auto& shared : inventory->sharedCaches)
            if (auto r = quick_check(staging / "shared" / shared.revision / "index.sqlite", "目标共享缓存数据库校验失败");
                !r)
                return r;
        return {};
    }

    // The record is written to a temporary file, flushed, renamed over the old one, and the
    // folder's entry flushed.
    CoreResult<void> write_record() {
        const stdfs::path data = ledger_path.parent_path();
        if (data.empty()) return cache_fail("数据库目录无效");
        std::string temp;
        Fd file;
        // The temporary file lies in the same folder as the record, which keeps the later rename
        // within one file system. A taken name leads to another try, up to 100.
        for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
            temp = (data / (".tmp" + random_uuid_v4().substr(0, 8).substr(2))).string();
            file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (file.get() < 0 && errno != EEXIST) return relocation_errno_fail(errno);
        }
        if (file.get() < 0) return relocation_errno_fail(EEXIST);
        // Holds the new folder together with the one the cache came from.
        const std::string text = write_cache_location({preflight.targetPath, preflight.sourcePath});
        // errno is passed by value, so it is read before `unlink` can change it.
        auto fail_removing = [&](int err) {
            ::unlink(temp.c_str());
            return relocation_errno_fail(err);
        };
        if (!tellan::fs::write_all(file.get(), text)) return fail_removing(errno);
        if (::fsync(file.get()) != 0) return fail_removing(errno);
        file.reset();
        // Unlike the folder switch, this rename is meant to replace. A reader sees either the
        // whole old record or the whole new one.
        if (::rename(temp.c_str(), (data / kCacheLocationFile).c_str()) != 0) return fail_removing(errno);
        return sync_folder(data);
    }

    // The steps build on each other: compare with the preflight, copy, check, flush, rename the
    // folder, then write the record. The record comes last because it may only name a folder that
    // is already complete and in place.
    CoreResult<void> run_after_staging() {
        progress.phase = "relocating";
        progress.total = preflight.fileCount;
        std::vector<CacheFileEntry> files;
        struct stat st{};
        // A source that does not exist gives an empty list, which matches a preflight of 0 files
        // and 0 bytes. The move then just puts an empty folder in place.
        if (::stat(source.c_str(), &st) == 0) {
            if (auto r = collect_cache_files(source, source, files); !r) return r;
        }
        std::uint64_t sum = 0;
        for (const auto& f : files) sum += f.size;
        // The space check and blockers were based on the preflight's figures, so a different file
        // count or byte sum asks for a new preflight.
        if (files.size() != preflight.fileCount || sum != preflight.bytes)
            return cache_fail("缓存内容已变化，请重新预检");
        std::string buffer(kCopyChunk, '\0');
        std::set<stdfs::path> folders;
        for (const auto& f : files)
            if (auto r = copy_file(f, buffer, folders); !r) return r;
        if (auto r = ensure_not_cancelled(cancel); !r) return r;
        if (auto r = check_databases(); !r) return r;
        // The copied folders' entries, deepest first, then the staging folder itself.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            if (auto r = sync_folder(*it); !r) return r;
        if (auto r = sync_folder(staging); !r) return r;
        // The last point at which a cancel is heeded. From here on the switch runs to its end or
        // to an error, so a cancel cannot fall between the rename and the record.
        if (auto r = ensure_not_cancelled(cancel); !r) return r;

        progress.phase = "switching";
        announce();
        // A folder that appeared at the target since the preflight is never replaced.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
            return relocation_errno_fail(errno);
        // The new folder's name is made durable before the record points to it.
        if (auto r = sync_folder(target.parent_path()); !r) return r;
        if (auto r = write_record(); !r) return r;
        progress.phase = "completed";
        announce();
        return {};
    }

    void clean_up() {
        struct stat st{};
        // Once the rename has succeeded, the staging name is gone and nothing is removed here.
        if (::stat(staging.c_str(), &st) != 0) return;
        char* real = ::realpath(staging.c_str(), nullptr);
        if (!real) return;
        const stdfs::path resolved(real);
        std::free(real);
        // Deletion goes ahead only if the resolved path still lies directly beside the target. A
        // staging name that leads elsewhere is left untouched.
        if (resolved.parent_path() != target.parent_path()) return;
        std::error_code ec;
        // A failed removal is ignored, so the caller reports the error that stopped the move and
        // not one from the cleanup.
        stdfs::remove_all(resolved, ec);
    }
};

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

}  // namespace

CoreResult<CacheProgress> relocate_tile_cache(const stdfs::path& ledger_path, const stdfs::path& target,
                                              const std::atomic<bool>& cancel, const CacheProgressPublisher& publish) {
    auto preflight = relocation_preflight(ledger_path, target);
    if (!preflight) return std::unexpected(preflight.error());
    // All blockers go into one message, and nothing has been created on disk at this point.
    if (!preflight->blockers.empty()) return cache_fail(joined(preflight->blockers, "；"));
    Relocation job{ledger_path, cancel, publish, *preflight, preflight->sourcePath, preflight->targetPath, {}, {}};
    if (!job.target.has_parent_path()) return cache_fail("目标父目录无效");
    // Placed beside the target because a rename cannot cross file systems. The random part keeps
    // it apart from leftovers of other moves.
    job.staging = job.target.parent_path() / (std::string(kMoveStagingPrefix) + random_uuid_v4());
    if (::mkdir(job.staging.c_str(), 0700) != 0) return relocation_errno_fail(errno);
    // Every failure after the staging folder exists passes through the cleanup. On success the old
    // folder is left where it is, with its files untouched.
    if (auto r = job.run_after_staging(); !r) {
        job.clean_up();
        return std::unexpected(r.error());
    }
    return job.progress;
}

// Turns each ending into a value: progress on success, otherwise no progress and a message. The
// catch-all keeps exceptions, such as a failed allocation or one thrown by the publisher, from
// leaving this function.
RelocationOutcome relocation_task(const stdfs::path& ledger_path, const stdfs::path& target, const std::atomic<bool>& cancel,
                                  const CacheProgressPublisher& publish) {
    try {
        auto result = relocate_tile_cache(ledger_path, target, cancel, publish);
        if (result) return {std::move(*result), {}};
        return {std::nullopt, result.error().message};
    } catch (...) {
        return {std::nullopt, "缓存迁移异常退出，原目录保留"};
    }
}

}  // namespace tellan::core
