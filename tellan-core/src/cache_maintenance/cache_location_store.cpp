// Loading the cache location and the relocation preflight; both only read.
#include "tellan/core/cache_maintenance/cache_location_store.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/core/cache_location.hpp"
#include "tellan/core/cache_maintenance/cache_safety.hpp"

namespace tellan::core {
namespace {

namespace stdfs = std::filesystem;

// 32 × 1,048,576 bytes, the free space asked for on top of the size of the cache.
constexpr std::uint64_t kHeadroomBytes = 33'554'432;

// `stat` follows links, so a link whose target is gone counts as absent.
bool location_exists_following(const stdfs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// Works on the text of the path alone and never touches the disk: "/a/b" passes, while "a/b" and
// "/a/../b" are refused.
bool plain_absolute(const stdfs::path& p) {
    if (!p.is_absolute()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

// "/a/b/" names the folder b, as "/a/b" does.
stdfs::path without_trailing_separator(stdfs::path p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return stdfs::path(s);
}

}  // namespace

// Without a record, the cache is the default folder beside the ledger. A record that exists but
// cannot be read or parsed is an error and does not fall back to the default, which would quietly
// switch to a different cache.
CoreResult<stdfs::path> cache_location_load(const stdfs::path& ledger_path) {
    const stdfs::path data = ledger_path.parent_path();
    if (data.empty()) return cache_fail("数据库目录无效");
    const stdfs::path record = data / kCacheLocationFile;
    if (!location_exists_following(record)) return data / kDefaultCacheFolder;
    auto text = tellan::fs::read_file(record);
    if (!text) return cache_fail(text.error());
    auto location = read_cache_location(*text);
    if (!location) return cache_fail(location.error());
    const stdfs::path directory(location->directory);
    if (!plain_absolute(directory)) return cache_fail("缓存设置路径无效");
    // A recorded folder that does not exist is returned without the folder check, so callers must
    // test for existence themselves. The path returned is the recorded one, not the resolved one.
    if (location_exists_following(directory)) {
        if (auto safe = safe_cache_dir(directory); !safe) return std::unexpected(safe.error());
    }
    return directory;
}

// Conditions the user can act on are gathered as blockers in a successful answer, so several can
// be shown together. Malformed paths and failed system calls return an error at once.
CoreResult<RelocationPreflight> relocation_preflight(const stdfs::path& ledger_path, const stdfs::path& target_given) {
    auto current = cache_location_load(ledger_path);
    if (!current) return std::unexpected(current.error());
    if (!plain_absolute(target_given)) return cache_fail("目标必须是绝对路径");
    // Left as "/a/b/", the path would have an empty file name and "/a/b" as its parent, which
    // would spoil the checks below.
    const stdfs::path target = without_trailing_separator(target_given);
    if (!target.has_filename() || target == target.root_path()) return cache_fail("目标不能是磁盘根目录");
    if (!target.has_parent_path() || target.parent_path() == target) return cache_fail("目标父目录无效");
    // The target is not expected to exist yet, so its parent is resolved and the last name is
    // added to that.
    auto parent = safe_cache_dir(target.parent_path());
    if (!parent) return std::unexpected(parent.error());
    const stdfs::path resolved_target = *parent / target.filename();

    stdfs::path resolved_current = *current;
    const bool current_exists = location_exists_following(*current);
    if (current_exists) {
        auto safe = safe_cache_dir(*current);
        if (!safe) return std::unexpected(safe.error());
        resolved_current = *safe;
    }

    RelocationPreflight out;
    out.sourcePath = resolved_current.string();
    out.targetPath = resolved_target.string();
    // Tested both ways, since neither folder may hold the other.
    if (path_inside(resolved_current, resolved_target) || path_inside(resolved_target, resolved_current))
        out.blockers.push_back("目标不能与当前目录相同或互相包含");
    struct stat st{};
    // `lstat` does not follow links, so even a dangling link occupies the name and blocks the
    // move.
    if (::lstat(resolved_target.c_str(), &st) == 0) out.blockers.push_back("目标目录已经存在，请选择新的目录名称");
    if (current_exists) {
        std::vector<CacheFileEntry> files;
        if (auto r = collect_cache_files(resolved_current, resolved_current, files); !r)
            return std::unexpected(r.error());
        out.fileCount = files.size();
        for (const auto& f : files) out.bytes = f.size > UINT64_MAX - out.bytes ? UINT64_MAX : out.bytes + f.size;
    }
    struct statvfs vfs{};
    if (::statvfs(resolved_target.parent_path().c_str(), &vfs) != 0) return cache_fail(std::strerror(errno));
    // `f_bavail` counts the blocks open to unprivileged users, in units of `f_frsize`.
    out.availableBytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Clamped so that a huge size cannot wrap round to a small need and pass the space check.
    const std::uint64_t needed = out.bytes > UINT64_MAX - kHeadroomBytes ? UINT64_MAX : out.bytes + kHeadroomBytes;
    if (out.availableBytes < needed) out.blockers.push_back("目标磁盘空间不足，需要缓存大小及 32 MB 余量");
    return out;
}

}  // namespace tellan::core
