// Disk budgets and free space per volume. Volumes are told apart by the device number of
// the nearest existing directory, which is what statvfs measures.
#include "tellan/core/storage_preflight.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace tellan::core {

namespace {

constexpr const char* kOverflow = "Disk budget overflow";
constexpr std::uint64_t kTileOverhead = 32768;
// The bound keeps the overhead product within 64 bits: 2^49 tiles times 32768 (2^15) would be
// exactly 2^64, one past the largest value.
constexpr std::uint64_t kMaxTiles = std::uint64_t{1} << 49;

std::unexpected<CommandError> overflow() { return fail("RESOURCE_LIMIT", kOverflow); }

struct Location {
    DiskLocation record;
    std::uint64_t available = 0;
    std::string volume;
};

Result<Location> examine(const std::string& role, const std::filesystem::path& path, std::uint64_t bytes) {
    if (!path.is_absolute()) return fail("DISK_CHECK_FAILED", "存储目录必须是绝对路径。");
    std::filesystem::path existing = path;
    std::vector<std::filesystem::path> below;  // missing components, innermost first
    // Climbs towards the root until stat succeeds, since a directory still to be created has no
    // volume of its own yet. With only /data present, /data/jobs/7 leaves 7 and jobs in the list
    // and /data as the existing part. A failed stat of whatever cause moves up one level; if the
    // root fails too, the search ends.
    for (;;) {
        struct stat st {};
        if (::stat(existing.c_str(), &st) == 0) break;
        if (!existing.has_relative_path()) return fail("DISK_CHECK_FAILED", "未找到可访问的存储位置。");
        below.push_back(existing.filename());
        existing = existing.parent_path();
        if (below.back().empty()) below.pop_back();  // a trailing separator
    }
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(existing, ec);
    if (ec) return fail("DISK_CHECK_FAILED", "保存位置或缓存目录无法访问，请检查目录和权限。");
    auto free = free_disk_space(canonical);
    if (!free) return std::unexpected(free.error());

    std::filesystem::path display = canonical;
    // Read backwards, the list regains its original order, so the report shows the requested
    // directory under its resolved parent: /data, then jobs, then 7.
    for (auto it = below.rbegin(); it != below.rend(); ++it) display /= *it;

    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) {
        return fail("DISK_CHECK_FAILED", "无法确认保存位置或缓存目录所在的磁盘。");
    }
    Location out;
    out.record = {role, display.string(), bytes};
    out.available = *free;
    out.volume = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    return out;
}

}  // namespace

// Budgets four bytes per pixel for at least two output copies, plus a fixed overhead per tile. 100
// tiles of 256 with output_copies 1 decode to 26,214,400 bytes, so the output is 52,428,800 and
// the overhead 3,276,800. With a cache, cache_bytes is 55,705,600 and the workspace holds the
// output alone; without one, the workspace carries output and overhead.
Result<DiskBudget> disk_budget(std::uint64_t tiles, std::uint16_t tile_size, std::uint64_t output_copies,
                               bool extra_copy, bool cache_used) {
    std::uint64_t pixels = 0;
    // Widening tile_size first matters: two uint16_t operands would multiply as int, which 65535
    // squared exceeds. The 2^62 limit lets the multiplication by 4 below go unchecked.
    if (__builtin_mul_overflow(tiles, std::uint64_t{tile_size} * tile_size, &pixels) ||
        pixels >= (std::uint64_t{1} << 62)) {
        return overflow();
    }
    const std::uint64_t decoded = pixels * 4;
    std::uint64_t copies = output_copies >= 3 ? output_copies : 2;
    if (extra_copy && __builtin_add_overflow(copies, 1, &copies)) return overflow();
    std::uint64_t output = 0;
    if (__builtin_mul_overflow(copies, decoded, &output)) return overflow();
    if (tiles >= kMaxTiles) return overflow();
    const std::uint64_t overhead = tiles * kTileOverhead;
    DiskBudget budget;
    if (cache_used) {
        // Below 2^63 decoded bytes, pixels is under 2^61, so pixels * 8 cannot wrap before the
        // checked addition.
        if (decoded >= (std::uint64_t{1} << 63)) return overflow();
        if (__builtin_add_overflow(pixels * 8, overhead, &budget.cache_bytes)) return overflow();
        budget.workspace_bytes = output;
    } else {
        if (__builtin_add_overflow(output, overhead, &budget.workspace_bytes)) return overflow();
    }
    return budget;
}

// Multiplies the blocks open to unprivileged processes by the fragment size, the unit statvfs
// counts them in. A product past 64 bits is capped instead of failing, so a huge volume simply
// reads as having ample room.
Result<std::uint64_t> free_disk_space(const std::filesystem::path& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) {
        return fail("DISK_CHECK_FAILED", std::string("Cannot check free disk space: ") + std::strerror(errno));
    }
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{vfs.f_bavail}, std::uint64_t{vfs.f_frsize}, &bytes)) {
        bytes = UINT64_MAX;
    }
    return bytes;
}

// Adds up the needs of directories that share a volume, so that they do not both count on the same
// free space. A workspace of 50 GB and a cache of 10 GB on one disk need 60 GB plus one reserve;
// on two disks each carries its own reserve.
Result<DiskPreflight> preflight_storage(const std::filesystem::path& workspace,
                                        const std::optional<std::filesystem::path>& cache,
                                        std::uint64_t workspace_bytes, std::uint64_t cache_bytes) {
    std::vector<Location> locations;
    auto first = examine("workspace", workspace, workspace_bytes);
    if (!first) return std::unexpected(first.error());
    locations.push_back(std::move(*first));
    if (cache) {
        auto second = examine("cache", *cache, cache_bytes);
        if (!second) return std::unexpected(second.error());
        locations.push_back(std::move(*second));
    }

    DiskPreflight preflight;
    // keys[i] names the volume of preflight.volumes[i], so both must grow together.
    std::vector<std::string> keys;
    for (auto& location : locations) {
        std::size_t v = 0;
        while (v < keys.size() && keys[v] != location.volume) ++v;
        const std::uint64_t bytes = location.record.requiredBytes;
        if (v == keys.size()) {
            DiskVolumeCheck volume;
            if (__builtin_add_overflow(bytes, kVolumeReserveBytes, &volume.requiredBytes)) return overflow();
            volume.availableBytes = location.available;
            volume.locations.push_back(std::move(location.record));
            preflight.volumes.push_back(std::move(volume));
            keys.push_back(location.volume);
        } else {
            DiskVolumeCheck& volume = preflight.volumes[v];
            if (__builtin_add_overflow(volume.requiredBytes, bytes, &volume.requiredBytes)) return overflow();
            // The two readings of one disk were taken at different moments; the lower one counts.
            volume.availableBytes = std::min(volume.availableBytes, location.available);
            volume.locations.push_back(std::move(location.record));
        }
    }
    // Waits until the sums are final, because a second location on the same volume still raises
    // requiredBytes inside the loop.
    for (auto& volume : preflight.volumes) volume.sufficient = volume.availableBytes >= volume.requiredBytes;
    return preflight;
}

// Stops at the first volume that falls short and words the message for that one, but hands over
// the whole volume list with the error. Sizes are in decimal GB: 1,500,000,000 bytes print as
// 1.50.
std::expected<void, StorageShortfall> require_sufficient_storage(const DiskPreflight& preflight) {
    for (const auto& volume : preflight.volumes) {
        if (volume.sufficient) continue;
        std::string labels;
        for (const auto& location : volume.locations) {
            if (!labels.empty()) labels += "、";
            labels += location.role == "cache" ? "缓存目录" : "保存及导出临时目录";
        }
        std::string message = fmt::format(
            "{}所在磁盘空间不足：保守预算需 {:.2f} GB，实际可用 {:.2f} GB。请调整对应目录后恢复原任务；已下载瓦片保留。", labels,
            static_cast<double>(volume.requiredBytes) / 1e9, static_cast<double>(volume.availableBytes) / 1e9);
        return std::unexpected(StorageShortfall{CommandError("DISK_INSUFFICIENT", std::move(message)), preflight.volumes});
    }
    return {};
}

}  // namespace tellan::core
