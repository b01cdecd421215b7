// The rules every cache maintenance operation follows: never follow a symbolic link (or
// cross into another mounted file system) inside the cache, never touch a file outside it,
// stop when cancelled. Also the progress record the operations fill.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/imagery/core_error.hpp"

namespace tellan::core {

// The progress and result of one maintenance operation.
struct CacheProgress {
    std::string phase;
    std::uint64_t total = 0;
    std::uint64_t checked = 0;
    std::uint64_t migrated = 0;
    std::uint64_t skipped = 0;
    std::uint64_t invalid = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> currentJob;
    std::vector<std::string> warnings;
    friend bool operator==(const CacheProgress&, const CacheProgress&) = default;
};

constexpr auto json_record(json::tag<CacheProgress>) {
    using namespace json::decl;
    using P = CacheProgress;
    return record<P>("CacheProgress", skipping, field("phase", &P::phase), field("total", &P::total),
                     field("checked", &P::checked), field("migrated", &P::migrated), field("skipped", &P::skipped),
                     field("invalid", &P::invalid), field("bytes", &P::bytes), field("currentJob", &P::currentJob),
                     field("warnings", &P::warnings));
}

// Where an operation makes its progress visible (the command layer's operation table).
using CacheProgressPublisher = std::function<void(const CacheProgress&)>;

inline constexpr std::size_t kMaxCacheWarnings = 20;
inline constexpr std::uint64_t kMaxCollectedCacheFiles = 5'000'000;
inline constexpr std::uint64_t kMaxStoredTileBytes = 16'777'216;

inline CoreError cache_error(std::string message) { return CoreError("CACHE_ERROR", std::move(message)); }
inline std::unexpected<CoreError> cache_fail(std::string message) { return std::unexpected(cache_error(std::move(message))); }

// "CANCELLED" "缓存操作已取消" once the flag is set.
CoreResult<void> ensure_not_cancelled(const std::atomic<bool>& cancel);

// An absolute folder with no "..", not a link: its resolved path.
CoreResult<std::filesystem::path> safe_cache_dir(const std::filesystem::path& folder);
// A file (not a folder, not a link) whose resolved path lies inside `root`: that path.
CoreResult<std::filesystem::path> safe_cache_file(const std::filesystem::path& root, const std::filesystem::path& file);

// Whether `path` lies inside `root` (or is it), component by component.
bool path_inside(const std::filesystem::path& root, const std::filesystem::path& path);

struct CacheFileEntry {
    std::filesystem::path relative;
    std::uint64_t size = 0;
};

// Every file below `folder`, depth first, relative to `root`. A link or mount point anywhere
// fails the run; so do more than 5,000,000 files.
CoreResult<void> collect_cache_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                     std::vector<CacheFileEntry>& files);

// The size of the files directly in `folder` plus every `blobs` folder below it.
CoreResult<std::uint64_t> cache_dir_size(const std::filesystem::path& root, const std::filesystem::path& folder);

// Opens a file that lies inside `root` without following any link on the way and without
// leaving root's file system; `relative` is its path below the root.
CoreResult<int> open_inside(const std::filesystem::path& root, const std::filesystem::path& relative);

// Checks a stored tile against its index row (size, SHA-256, an image of the expected
// square size) and answers its bytes.
CoreResult<std::string> verify_tile_blob(const std::filesystem::path& root, const std::filesystem::path& file,
                                         std::string_view sha256, std::uint64_t size,
                                         std::optional<std::uint16_t> side);

CoreResult<sqlite::Database> open_cache_db_read_only(const std::filesystem::path& path);
// The per-plan cache's binding row, or none.
CoreResult<std::optional<std::string>> read_cache_binding(sqlite::Database& db);

// Counts an invalid entry and keeps its message among the first 20.
void record_invalid(CacheProgress& progress, std::string message);

inline std::unexpected<CoreError> cache_sqlite_fail(const sqlite::Error& e) { return cache_fail(e.message); }

}  // namespace tellan::core
