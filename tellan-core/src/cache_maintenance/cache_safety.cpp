// Path safety and the small shared operations of cache maintenance.
#include "tellan/core/cache_maintenance/cache_safety.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tellan/base/digest.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

namespace stdfs = std::filesystem;

// Keeps cache maintenance inside one root folder and reads what lies there without following
// links. Folders and files are first resolved to real paths and compared with the root, which
// callers pass already resolved; the directory walks then go through one shared entry loop that
// hands each entry's status to a callback. A tile passes its path check, is opened relative to the
// root, and its bytes are read once, hashed and checked as an image before they are returned.
// Failures travel back as error values, and the first one ends a walk.
std::unexpected<CoreError> safety_errno_fail(int err) { return cache_fail(std::strerror(err)); }

// Compares whole components, so "a/../b" is caught while a name such as "a..b" passes.
bool has_parent_component(const stdfs::path& p) {
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

// A mounted file system inside the cache counts as a link, as a mount point does on Windows.
bool is_link(const struct stat& entry, const struct stat& parent) {
    return S_ISLNK(entry.st_mode) || entry.st_dev != parent.st_dev;
}

// With a null buffer realpath allocates the result itself, so it has to be released with free once
// copied.
CoreResult<stdfs::path> resolve(const stdfs::path& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return safety_errno_fail(errno);
    stdfs::path out(real);
    std::free(real);
    return out;
}

// Owns the directory stream. Copying is deleted because two owners would both call closedir on the
// same stream.
class Dir {
public:
    explicit Dir(DIR* d) : d_(d) {}
    ~Dir() {
        if (d_) ::closedir(d_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return d_; }

private:
    DIR* d_;
};

// Calls `each(name, stat)` for every entry but "." and ".."; errors are the system's text.
template <class Each>
CoreResult<void> for_each_entry(const stdfs::path& folder, Each&& each) {
    // O_NOFOLLOW makes the open fail if the last component has become a link since the path was
    // resolved.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return safety_errno_fail(errno);
    Dir dir(::fdopendir(fd));
    if (!dir.get()) {
        // Without a stream the destructor closes nothing, so the descriptor is closed by hand
        // here. errno is saved first because close may overwrite it. Once fdopendir succeeds,
        // closedir closes the descriptor too.
        int err = errno;
        ::close(fd);
        return safety_errno_fail(err);
    }
    // The folder's own status goes to the callback as the parent, whose device number is_link
    // compares with each entry's.
    struct stat self{};
    if (::fstat(fd, &self) != 0) return safety_errno_fail(errno);
    for (;;) {
        // readdir returns null both at the end and on failure. Clearing errno before each call is
        // what tells the two apart.
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return safety_errno_fail(errno);
            return {};
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        // Looks the name up relative to the open folder and describes a link itself, not its
        // target. An entry deleted since readdir returned it fails the walk.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return safety_errno_fail(errno);
        if (auto r = each(std::string(name), st, self); !r) return r;
    }
}

bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    // The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

CoreResult<void> ensure_not_cancelled(const std::atomic<bool>& cancel) {
    if (cancel.load(std::memory_order_relaxed)) return core_fail("CANCELLED", "缓存操作已取消");
    return {};
}

// Compares component by component, so root "/cache" contains "/cache/a" and "/cache" itself but
// not "/cache2". It never touches the disk, so both paths must already be resolved for the answer
// to mean anything.
bool path_inside(const stdfs::path& root, const stdfs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

CoreResult<stdfs::path> safe_cache_dir(const stdfs::path& folder) {
    if (!folder.is_absolute() || has_parent_component(folder)) return cache_fail("缓存目录必须是绝对路径");
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return safety_errno_fail(errno);
    if (!S_ISDIR(st.st_mode)) return cache_fail("缓存目录不能是链接");
    return resolve(folder);
}

// lstat judges the last component, while links higher up are followed by realpath. The root
// comparison therefore has to run on the resolved path, not on the one passed in.
CoreResult<stdfs::path> safe_cache_file(const stdfs::path& root, const stdfs::path& file) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) return safety_errno_fail(errno);
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return cache_fail("缓存文件不能是链接");
    auto real = resolve(file);
    if (!real) return real;
    if (!path_inside(root, *real)) return cache_fail("缓存文件超出目录");
    return real;
}

CoreResult<void> collect_cache_files(const stdfs::path& root, const stdfs::path& folder, std::vector<CacheFileEntry>& files) {
    auto real = safe_cache_dir(folder);
    if (!real) return std::unexpected(real.error());
    if (!path_inside(root, *real)) return cache_fail("缓存路径超出目录");
    return for_each_entry(*real, [&](const std::string& name, const struct stat& st,
                                     const struct stat& parent) -> CoreResult<void> {
        if (is_link(st, parent)) return cache_fail("缓存目录含链接，不能迁移");
        if (S_ISDIR(st.st_mode)) {
            if (auto r = collect_cache_files(root, *real / name, files); !r) return r;
        } else {
            files.push_back({stdfs::path(*real / name).lexically_relative(root), static_cast<std::uint64_t>(st.st_size)});
        }
        // The vector is shared by the whole recursion, so the limit applies to the tree and not to
        // one folder. On failure it keeps the entries gathered so far.
        if (files.size() > kMaxCollectedCacheFiles) return cache_fail("缓存文件超过单次迁移上限");
        return {};
    });
}

CoreResult<std::uint64_t> cache_dir_size(const stdfs::path& root, const stdfs::path& folder) {
    auto real = safe_cache_dir(folder);
    if (!real) return std::unexpected(real.error());
    if (!path_inside(root, *real)) return cache_fail("缓存目录超出根目录");
    std::uint64_t total = 0;
    // Saturates instead of wrapping: with total at UINT64_MAX - 1, adding 5 gives UINT64_MAX.
    auto add = [&](std::uint64_t n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; };
    auto walked = for_each_entry(*real, [&](const std::string& name, const struct stat& st,
                                            const struct stat& parent) -> CoreResult<void> {
        if (is_link(st, parent)) return cache_fail("缓存包含链接");
        if (S_ISDIR(st.st_mode)) {
            // Of the subfolders only "blobs" is counted; others are skipped without an error,
            // though a link among them still fails the call.
            if (name != "blobs") return {};
            auto size = cache_dir_size(root, *real / name);
            if (!size) return std::unexpected(size.error());
            add(*size);
        } else {
            add(static_cast<std::uint64_t>(st.st_size));
        }
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return total;
}

// The caller owns the returned descriptor and must close it.
CoreResult<int> open_inside(const stdfs::path& root, const stdfs::path& relative) {
    int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return safety_errno_fail(errno);
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
    // The kernel applies these rules while it walks the path, so a component swapped for a link
    // after the earlier checks makes the open fail instead of leading outside the root.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    int err = errno;
    ::close(root_fd);
    if (fd < 0) return safety_errno_fail(err);
    return static_cast<int>(fd);
}

CoreResult<std::string> verify_tile_blob(const stdfs::path& root, const stdfs::path& file, std::string_view sha256,
                                         std::uint64_t size, std::optional<std::uint16_t> side) {
    // Bounding the size first also bounds the buffer allocated for the tile below.
    if (!is_hex64(sha256) || size < 1 || size > kMaxStoredTileBytes) return cache_fail("瓦片索引的哈希或大小无效");
    auto real = safe_cache_file(root, file);
    if (!real) return std::unexpected(real.error());
    auto opened = open_inside(root, real->lexically_relative(root));
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return safety_errno_fail(err);
    }
    if (static_cast<std::uint64_t>(st.st_size) != size) {
        ::close(fd);
        return cache_fail("瓦片大小不匹配");
    }
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, bytes.data() + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return safety_errno_fail(err);
        }
        // An early end of file leaves got below size, which is refused after the loop.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // One more byte means the file grew since its length was read.
    char extra;
    const bool longer = got == size && ::read(fd, &extra, 1) == 1;
    ::close(fd);
    if (got != size || longer) return cache_fail("瓦片 SHA-256 不匹配");
    if (sha256_hex(bytes) != sha256) return cache_fail("瓦片 SHA-256 不匹配");
    auto header = read_image_header(bytes);
    if (!header) return cache_fail(header.error());
    // Without a given side the image's own width stands in, so the test becomes "square and at
    // most 4096". A 300x200 image then fails on its height; a 256x256 one fails only if another
    // side was asked for.
    const std::uint32_t need = side ? *side : header->width;
    if (need < 1 || need > 4096 || header->width != need || header->height != need)
        return cache_fail("瓦片像素尺寸不匹配");
    if (auto decodes = check_image(bytes); !decodes) return cache_fail(decodes.error());
    return bytes;
}

CoreResult<sqlite::Database> open_cache_db_read_only(const stdfs::path& path) {
    sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.uri = false;
    options.busy_timeout_ms = 5000;
    auto db = sqlite::Database::open(path, options);
    if (!db) return cache_sqlite_fail(db.error());
    return std::move(*db);
}

// A missing row is a normal result, an empty optional; a row holding NULL is an error.
CoreResult<std::optional<std::string>> read_cache_binding(sqlite::Database& db) {
    auto st = db.cached("SELECT value FROM metadata WHERE key='binding'");
    if (!st) return cache_sqlite_fail(st.error());
    auto row = st->step();
    if (!row) return cache_sqlite_fail(row.error());
    if (!*row) return std::optional<std::string>();
    if (st->is_null(0)) return cache_fail("binding value is NULL");
    return std::optional<std::string>(st->column_text(0));
}

// Every failure is counted, but messages stop at the cap, so invalid can exceed the number of
// warnings.
void record_invalid(CacheProgress& progress, std::string message) {
    ++progress.invalid;
    if (progress.warnings.size() < kMaxCacheWarnings) progress.warnings.push_back(std::move(message));
}

}  // namespace tellan::core
