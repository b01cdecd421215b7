// How a 3D Tiles bundle reaches the network: which addresses may be downloaded, the stable
// local names of referenced resources, and the queue the rewriting fills.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/tiles3d/path_set.hpp"
#include "tellan/tiles3d/spatial.hpp"

namespace tellan::tiles3d {

// One value per download, shared read-only by all its fetches.
struct DownloadOptions {
    std::uint64_t concurrency = 8;
    std::uint64_t max_retries = 3;
    std::uint64_t max_subtree_resources = 100'000;
    std::uint64_t max_resource_bytes = 268'435'456;
    std::uint64_t max_total_bytes = 107'374'182'400;
    // Sent only to the origin of the tileset address.
    std::map<std::string, std::string> headers;
    bool carry_query = false;
};

// "Invalid download limits" when a limit is out of range.
std::expected<void, std::string> check_download_options(const DownloadOptions& options);

enum class ResourceKind : std::uint8_t { Tileset = 0, Content = 1, Auxiliary = 2 };

struct ResourceRequest {
    std::string url;
    std::string asset_path;
    std::vector<std::string> ancestors;
    WorldTransform transform = kIdentity;
    std::uint64_t depth = 0;
    ResourceKind kind = ResourceKind::Tileset;
};

struct ReferenceContext {
    std::deque<ResourceRequest> queue;  // taken from the front as fetches start
    ResourceRequest current;
    std::string root_url;
    SelectionArea selection_area;
    std::uint64_t selected_tiles = 0;
    bool carry_query = false;
    // Asset paths already queued in this download: a resource met again is referenced,
    // never fetched, written or listed twice.
    PathSet queued_paths;
    // Called after each request is queued (the download pauses a long rewriting there);
    // false ends the registration as cancelled.
    std::function<bool()> on_queued;
    // When set, a tileset document rewritten from its text hands the rewritten text to it
    // as it goes (its `RewrittenResource::bytes` then hold only the rest), so a large
    // document is never held whole; a failure ends the rewriting with its message.
    std::function<std::expected<void, std::string>(std::string_view)> spill;
};

// The root request of a download of `root_url`.
ResourceRequest root_request(const std::string& root_url);

std::expected<void, std::string> validate_resource_url(std::string_view url);

std::string resource_key(std::string_view url, const WorldTransform& transform, ResourceKind kind);

// The text that replaces `reference` in the rewritten document; queues the resource once.
std::expected<std::string, std::string> register_resource_reference(ReferenceContext& context,
                                                                     std::string_view reference,
                                                                     const WorldTransform& transform,
                                                                     ResourceKind kind);

std::expected<std::string, std::string> resolve_implicit_resource_url(const DownloadOptions& options,
                                                                      std::string_view base_url,
                                                                      std::string_view root_url,
                                                                      std::string_view address);

}  // namespace tellan::tiles3d
