// The vector downloader: one loop on a libcurl multi handle fetches the tiles of a plan
// (up to 64 in flight) or the Overpass answer, with attempts, waits, size limits, the
// cancel flag and the 7-day tile cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/http/client.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/vector_request.hpp"
#include "tellan/vector/error.hpp"
#include "tellan/vector/spatial.hpp"

namespace tellan::vector {

inline constexpr std::size_t kTileByteLimit = 25'165'824;        // 24 MiB
inline constexpr std::size_t kOverpassByteLimit = 134'217'728;  // 128 MiB
inline constexpr std::chrono::seconds kTileCacheAge{604'800};    // 7 days
inline constexpr std::chrono::seconds kCacheTempAge{3'600};      // a cut-short cache write
inline constexpr std::size_t kMaxInFlight = 64;
inline constexpr std::string_view kVectorUserAgent = "Tellan-Agent/0.1 vector downloader";

// Where tests send the client: an extra CA and name or connection overrides. Never filled
// from a request or a setting. A public-only download looks names up in `resolve` first.
struct TestTransport {
    std::string extra_ca_file;
    std::vector<std::string> resolve;
    std::vector<std::string> connect_to;
};

inline constexpr std::string_view kNotPublicSource =
    "The source address is not public; only an address the user entered or saved may name a local service";

// Runtime only: never stored with the request, never part of its hash.
struct NetworkOptions {
    std::optional<std::string> proxy;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> queryParameters;
    // Plain http to a loopback host; set by tests only.
    bool allowLoopbackHttp = false;
    // The agent gave the source: every request goes only to the tested public addresses of
    // its host, looked up once per host and pinned.
    bool publicOnly = false;
    TestTransport transport;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Moves a GeoPackage into another CRS; runs outside the run's thread and is awaited.
using VectorReprojector =
    std::function<VResult<void>(const std::filesystem::path& gpkg, const std::string& crs, const CancelFlag& cancel)>;

struct VectorRunOptions {
    std::filesystem::path destination;
    std::filesystem::path cache_root;
    NetworkOptions network;
    CancelFlag cancel;
    std::shared_ptr<VectorReprojector> reprojector;
    std::uint64_t concurrency = 12;
    std::uint8_t retries = 3;
};

VectorRunOptions new_vector_run_options(std::filesystem::path destination, std::filesystem::path cache_root);

// The clients of a public-only download, one per host and port, each pinned to the
// addresses its host's look-up gave and the public-address rule accepted.
class PinnedClients;

struct VectorHttpClient {
    http::Client client;
    std::optional<std::string> proxy;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> queryParameters;
    bool allowLoopbackHttp = false;
    CancelFlag cancel;
    std::uint8_t retries = 3;
    std::shared_ptr<PinnedClients> pinned;  // set for a public-only download

    // The client for requests to `url`: the pinned one of its host when the download is
    // public-only, else `client`; the refusal when the host is not public.
    VResult<const http::Client*> client_for(const http::Url& url) const;
};

VResult<VectorHttpClient> build_vector_http_client(const VectorRunOptions& options);

// One resource; with an Overpass query the `data` pair goes by GET or, when that URL would
// pass 6,000 bytes, by a POST form.
VResult<std::string> fetch_vector_resource(const VectorHttpClient& client, std::string_view label, std::string_view url,
                                           const std::optional<std::string>& overpass_query, std::size_t limit);

struct DeliveredTile {
    std::string bytes;
    std::vector<json::Value> features;
    bool fromCache = false;
};

struct TileDownload {
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    VResult<DeliveredTile> outcome;
};

// The request URL of one tile (before the runtime query parameters).
std::string tile_url(const records::MvtSource& source, const TileAddress& tile);

// Fetches the tiles, at most `concurrency` at once (0 counts as 1, above 64 as 64), and
// hands each result to `consume` in completion order. An error of `consume` stops the
// stream and is returned; a set cancel flag ends it with one Cancelled result.
VResult<void> vector_tile_stream(const VectorHttpClient& client, const records::MvtSource& source,
                                 const std::filesystem::path& cache_dir, const std::vector<TileAddress>& tiles,
                                 std::uint64_t concurrency, const std::function<VResult<void>(TileDownload)>& consume);

TileDownload fetch_vector_tile(const VectorHttpClient& client, const records::MvtSource& source,
                               const std::filesystem::path& cache_dir, const TileAddress& tile);

// Bundle files are handed to the user (0644); the tile cache passes 0600.
VResult<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644);

// Six random letters and digits.
std::string random_suffix();

// Removes tile cache files older than the cache age under `root`, temporary files of writes
// cut short older than an hour, and folders left empty.
void sweep_tile_cache(const std::filesystem::path& root,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tellan::vector
