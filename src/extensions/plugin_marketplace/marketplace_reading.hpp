// Reading a marketplace's repository without credentials: the addresses of the REST API
// and raw-file reads, one bounded read with its coded failures, and the snapshot of a whole
// marketplace at one commit with every plug-in's manifest.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "extensions/extension_network.hpp"
#include "tellan/records/plugin_records.hpp"

namespace tellan::marketplace {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kCommitCap = 262144;
inline constexpr std::uint64_t kTreeCap = 4194304;
inline constexpr std::uint64_t kCatalogueCap = 524288;
inline constexpr std::uint64_t kManifestCap = 131072;
inline constexpr std::uint64_t kFileCap = 4194304;

// The reads of one command, all ending by one deadline.
class RepositoryReader {
public:
    RepositoryReader(const extensions::ExtensionNetwork& network, Clock::time_point deadline)
        : network_(network), deadline_(deadline) {}

    Result<std::string> fetch(const std::string& url, std::uint64_t cap) const;
    // True once a read failed because the command's time ran out.
    bool timed_out() const { return timed_out_; }

    const extensions::ExtensionNetwork& network() const { return network_; }

private:
    const extensions::ExtensionNetwork& network_;
    Clock::time_point deadline_;
    mutable std::atomic<bool> timed_out_{false};
};

Result<std::string> repository_url(std::string_view base, const std::vector<std::string>& segments);
std::vector<std::string> path_segments(std::string_view path);
Result<json::Value> parse_repository_json(const std::string& bytes);

Result<std::string> resolve_commit(const RepositoryReader& reader, const std::string& owner, const std::string& repo,
                                   const std::string& reference);
// A downloaded plug-in file must have its listed size.
Result<std::string> fetch_repository_file(const RepositoryReader& reader, const std::string& url, std::uint64_t size);

records::MarketplaceEntry read_entry_manifest(const RepositoryReader& reader, const std::string& repository,
                                              const std::string& commit, records::MarketplaceEntry entry);
Result<records::MarketplaceRecord> fetch_marketplace_snapshot(const RepositoryReader& reader,
                                                              records::MarketplaceRecord record);

}  // namespace tellan::marketplace
