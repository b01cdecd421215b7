// The cache inventory: one aggregate statement per database and sizes from file metadata,
// the entries examined on the usable cores.
#include "tellan/core/cache_maintenance/cache_inventory.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <dirent.h>
#include <sys/stat.h>

#include "tellan/base/process/cores.hpp"
#include "tellan/core/cache_maintenance/cache_safety.hpp"

namespace tellan::core {
namespace {

namespace stdfs = std::filesystem;

// Empty text passes, so callers test the length as well. The cast is needed because `isxdigit` is
// undefined for a negative `char`.
bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Accepts the 8-4-4-4-12 grouping: dashes at offsets 8, 13, 18 and 23, and hex digits in either
// case everywhere else.
bool hyphenated(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Names directly in a folder, in the order the file system gives them.
CoreResult<std::vector<std::string>> folder_names(const stdfs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return cache_fail(std::strerror(errno));
    std::vector<std::string> names;
    for (;;) {
        // `readdir` returns null both at the end and on an error. Clearing errno before each call
        // lets the check after the loop tell the two apart.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) break;
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    // Saved first because `closedir` may change errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return cache_fail(std::strerror(err));
    return names;
}

// Steps once and reads column 0, plus column 1 when `second` is given, so the SQL must then select
// two columns. Negative values are refused before the cast, which would turn them into huge
// counts.
CoreResult<std::uint64_t> single_count(sqlite::Database& db, std::string_view sql, std::uint64_t* second = nullptr) {
    auto st = db.prepare(sql);
    if (!st) return cache_sqlite_fail(st.error());
    auto row = st->step();
    if (!row) return cache_sqlite_fail(row.error());
    if (!*row) return cache_fail("no row");
    const auto a = st->column_int64(0);
    if (a < 0) return cache_fail("negative count");
    if (second) {
        const auto b = st->column_int64(1);
        if (b < 0) return cache_fail("negative count");
        *second = static_cast<std::uint64_t>(b);
    }
    return static_cast<std::uint64_t>(a);
}

// Any failure here is returned as an error for this one entry. The scan counts it as unreadable
// and carries on with the others.
CoreResult<JobCacheEntry> examine_job(const stdfs::path& root, const std::string& name) {
    auto folder = safe_cache_dir(root / name);
    if (!folder) return std::unexpected(folder.error());
    // The resolved folder is tested, not the name, so an entry that leads out of the root is
    // refused.
    if (!path_inside(root, *folder)) return cache_fail("outside");
    auto file = safe_cache_file(root, *folder / "tiles.sqlite");
    if (!file) return std::unexpected(file.error());
    auto db = open_cache_db_read_only(*file);
    if (!db) return std::unexpected(db.error());
    JobCacheEntry entry{name};
    auto count = single_count(*db, "SELECT count(*) FROM tiles");
    if (!count) return std::unexpected(count.error());
    entry.tileCount = *count;
    auto binding = read_cache_binding(*db);
    if (!binding) return std::unexpected(binding.error());
    entry.bindingPresent = binding->has_value();
    // A present binding gives its second colon-separated field as the revision. For "a:<64 hex
    // digits>:b" that is the middle part, and without a second colon the field runs to the end of
    // the text. A field of another length or with other characters is not stored, yet the entry
    // still counts as readable with its binding present.
    if (*binding) {
        const std::string& b = **binding;
        const auto first = b.find(':');
        if (first != std::string::npos) {
            const auto second = b.find(':', first + 1);
            const std::string_view field = std::string_view(b).substr(
                first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
            if (field.size() == 64 && all_hex(field)) entry.sourceRevision = std::string(field);
        }
    }
    auto size = cache_dir_size(root, *folder);
    if (!size) return std::unexpected(size.error());
    entry.bytes = *size;
    return entry;
}

CoreResult<SharedCacheEntry> examine_shared(const stdfs::path& root, const stdfs::path& shared, const std::string& name) {
    auto folder = safe_cache_dir(shared / name);
    if (!folder) return std::unexpected(folder.error());
    auto file = safe_cache_file(root, *folder / "index.sqlite");
    if (!file) return std::unexpected(file.error());
    auto db = open_cache_db_read_only(*file);
    if (!db) return std::unexpected(db.error());
    SharedCacheEntry entry{name};
    // A tile counts as expired when its `saved_at` is seven or more days old or cannot be read as
    // a date, since `julianday` then gives NULL. The `coalesce` covers an empty table, where `sum`
    // is NULL rather than 0.
    auto count = single_count(*db,
                              "SELECT count(*), coalesce(sum(CASE WHEN julianday(saved_at) IS NULL OR "
                              "julianday(saved_at) <= julianday('now', '-7 days') THEN 1 ELSE 0 END),0) FROM tiles",
                              &entry.expiredTiles);
    if (!count) return std::unexpected(count.error());
    entry.tileCount = *count;
    auto size = cache_dir_size(root, *folder);
    if (!size) return std::unexpected(size.error());
    entry.bytes = *size;
    return entry;
}

// Each entry examined on the usable cores; the answers in the order of the names.
template <class Examine>
auto examine_all(const std::vector<std::string>& names, Examine&& examine) {
    using Answer = decltype(examine(names.front()));
    std::vector<std::optional<Answer>> answers(names.size());
    // Each task writes only the slot of its own index, so the answers need no lock and keep the
    // order of the names whichever core finishes first. The dereference below relies on every
    // index having run by the time this call returns.
    process::run_on_cores(names.size(), names.size(), [&](std::size_t i) { answers[i] = examine(names[i]); });
    std::vector<Answer> out;
    out.reserve(names.size());
    for (auto& answer : answers) out.push_back(std::move(*answer));
    return out;
}

// Comparing with the room left avoids the overflow itself: with `total` 3 below the maximum,
// adding 5 gives the maximum instead of wrapping round to 1.
void add_saturating(std::uint64_t& total, std::uint64_t n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; }

}  // namespace

// Takes four spellings, told apart by length: 32 bare hex digits, 36 with dashes, 38 with braces
// round the dashed form, and 45 with the nine characters of "urn:uuid:" before it. Migration uses
// the same test on job IDs, so both agree on which folder names can be job caches.
bool is_uuid_text(std::string_view s) {
    if (s.size() == 32) return all_hex(s);
    if (s.size() == 36) return hyphenated(s);
    if (s.size() == 38) return s.front() == '{' && s.back() == '}' && hyphenated(s.substr(1, 36));
    if (s.size() == 45) return s.starts_with("urn:uuid:") && hyphenated(s.substr(9));
    return false;
}

CoreResult<CacheInventory> scan_cache_inventory(const stdfs::path& cache_folder) {
    CacheInventory inventory;
    struct stat st{};
    // A folder that cannot be examined, such as one not created yet, gives an empty inventory
    // rather than an error.
    if (::stat(cache_folder.c_str(), &st) != 0) return inventory;
    auto root = safe_cache_dir(cache_folder);
    if (!root) return std::unexpected(root.error());
    auto names = folder_names(*root);
    if (!names) return std::unexpected(names.error());
    std::vector<std::string> jobs;
    for (auto& name : *names)
        if (is_uuid_text(name)) jobs.push_back(std::move(name));
    for (auto& entry : examine_all(jobs, [&](const std::string& name) { return examine_job(*root, name); })) {
        // One bad entry only raises the counter and adds nothing to the byte total. Relocation
        // relies on this counter to refuse a copy that holds an unreadable database.
        if (!entry) {
            ++inventory.unreadableEntries;
            continue;
        }
        add_saturating(inventory.totalBytes, entry->bytes);
        inventory.jobCaches.push_back(std::move(*entry));
    }
    const stdfs::path shared_path = *root / "shared";
    // The shared folder is optional, but once it exists a failure to resolve or list it fails the
    // whole scan, unlike a failure inside a single entry.
    if (::stat(shared_path.c_str(), &st) == 0) {
        auto shared = safe_cache_dir(shared_path);
        if (!shared) return std::unexpected(shared.error());
        if (!path_inside(*root, *shared)) return cache_fail("共享缓存路径无效");
        auto shared_names = folder_names(*shared);
        if (!shared_names) return std::unexpected(shared_names.error());
        std::vector<std::string> revisions;
        for (auto& name : *shared_names)
            if (name.size() == 64 && all_hex(name)) revisions.push_back(std::move(name));
        for (auto& entry : examine_all(revisions, [&](const std::string& name) {
                 return examine_shared(*root, *shared, name);
             })) {
            if (!entry) {
                ++inventory.unreadableEntries;
                continue;
            }
            add_saturating(inventory.totalBytes, entry->bytes);
            inventory.sharedCaches.push_back(std::move(*entry));
        }
    }
    // Folder order depends on the file system, so sorting gives the same answer for the same
    // content.
    std::stable_sort(inventory.jobCaches.begin(), inventory.jobCaches.end(),
                     [](const auto& a, const auto& b) { return a.jobId < b.jobId; });
    std::stable_sort(inventory.sharedCaches.begin(), inventory.sharedCaches.end(),
                     [](const auto& a, const auto& b) { return a.revision < b.revision; });
    return inventory;
}

}  // namespace tellan::core
