// What the cache folder holds: per-job caches, shared caches, sizes and stale tiles. Read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/core/imagery/core_error.hpp"

namespace tellan::core {

// Describes the result of one scan of a cache folder as plain values and gives them their JSON
// form. scan_cache_inventory answers a CacheInventory, which holds the per-job and shared entries
// in separate lists beside the folder-wide figures. The json_record overloads are chosen by their
// tag argument, so the entries nest in the inventory's lists.
struct JobCacheEntry {
    std::string jobId;
    std::uint64_t tileCount = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> sourceRevision;
    // Held apart from sourceRevision, so a binding can be reported even where no revision is
    // given.
    bool bindingPresent = false;
    friend bool operator==(const JobCacheEntry&, const JobCacheEntry&) = default;
};

struct SharedCacheEntry {
    std::string revision;
    std::uint64_t tileCount = 0;
    std::uint64_t bytes = 0;
    std::uint64_t expiredTiles = 0;
    friend bool operator==(const SharedCacheEntry&, const SharedCacheEntry&) = default;
};

struct CacheInventory {
    std::vector<JobCacheEntry> jobCaches;
    std::vector<SharedCacheEntry> sharedCaches;
    std::uint64_t totalBytes = 0;
    std::uint64_t unreadableEntries = 0;
    friend bool operator==(const CacheInventory&, const CacheInventory&) = default;
};

constexpr auto json_record(json::tag<JobCacheEntry>) {
    using namespace json::decl;
    using E = JobCacheEntry;
    // sourceRevision lacks skip_if_none, so an entry without one still has the member, written as
    // null.
    return record<E>("JobCacheEntry", skipping, field("jobId", &E::jobId), field("tileCount", &E::tileCount),
                     field("bytes", &E::bytes), field("sourceRevision", &E::sourceRevision),
                     field("bindingPresent", &E::bindingPresent));
}
constexpr auto json_record(json::tag<SharedCacheEntry>) {
    using namespace json::decl;
    using E = SharedCacheEntry;
    return record<E>("SharedCacheEntry", skipping, field("revision", &E::revision), field("tileCount", &E::tileCount),
                     field("bytes", &E::bytes), field("expiredTiles", &E::expiredTiles));
}
constexpr auto json_record(json::tag<CacheInventory>) {
    using namespace json::decl;
    using I = CacheInventory;
    // Neither list is declared skip_if_empty, so an empty one stays in the text as an empty array.
    return record<I>("CacheInventory", skipping, field("jobCaches", &I::jobCaches),
                     field("sharedCaches", &I::sharedCaches), field("totalBytes", &I::totalBytes),
                     field("unreadableEntries", &I::unreadableEntries));
}

// A job id in one of its UUID text forms: 32 digits, hyphenated, braced, or "urn:uuid:".
bool is_uuid_text(std::string_view name);

// A failure carries a CoreError and no inventory, so test the result before reading it.
CoreResult<CacheInventory> scan_cache_inventory(const std::filesystem::path& cache_folder);

}  // namespace tellan::core
