// Background map tiles and their week-long disk cache.
#include "basemap_tiles.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "managed_state.hpp"
#include "network_commands.hpp"
#include "network_settings.hpp"
#include "startup.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/platform/known_folders.hpp"

namespace tellan::app {
namespace {

namespace stdfs = std::filesystem;

// Answers a background tile from disk while a recent, valid copy exists, and otherwise downloads,
// checks and stores it. The same validity test covers cached and downloaded bytes, so a damaged
// cache file leads to a new download. Requests share one BasemapTiles, whose HTTP client is handed
// out under a lock. When a download fails the request fails too; an outdated copy is not served
// instead.
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::expected<stdfs::path, std::string> cache_root(const BasemapTiles& tiles) {
    if (tiles.cache_folder) return *tiles.cache_folder;
    auto home = platform::cache_home();
    if (!home) return std::unexpected(std::string("unknown path: no XDG cache home (HOME is not set)"));
    return *home / kAppIdentifier;
}

// Fresh while younger than a week; a time in the future is stale.
bool fresh(const struct stat& st) {
    using namespace std::chrono;
    auto modified = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
    auto age = system_clock::now().time_since_epoch() - modified;
    // The limit is 604799 + 1 = 604800 seconds, or 7 * 86400. Because the age keeps its fraction,
    // a file 604799.9 seconds old is still fresh and one of exactly 604800 is not.
    return age >= nanoseconds(0) && age < seconds(kBasemapFreshSeconds + 1);
}

std::optional<std::string> read_whole(const stdfs::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without this test a read that broke off midway would look like a shorter file.
    if (in.bad()) {
        error = "read failed";
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

bool basemap_tile_valid(std::string_view bytes) {
    // Looks at the length and the leading signature only; the image is not decoded.
    return bytes.size() >= 8 && bytes.size() <= kBasemapTileMaxBytes && bytes.starts_with(kPngSignature);
}

Result<http::Client> BasemapTiles::client_for(const std::optional<std::string>& proxy) {
    std::lock_guard guard(lock_);
    // client_ is tested too, because client_proxy_ starts empty and would otherwise match a first
    // request that has no proxy.
    if (client_ && client_proxy_ == proxy) return *client_;
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(15);
    options.user_agent = "Tellan-Agent/0.1 (desktop interactive basemap)";
    options.extra_ca_file = extra_ca_file;
    options.resolve = resolve;
    auto with_proxy = http_client_with_proxy(std::move(options), proxy);
    if (!with_proxy) return fail("NETWORK_SETTINGS_ERROR", with_proxy.error());
    auto client = http::Client::create(std::move(*with_proxy));
    if (!client) return fail("MAP_TILE_NETWORK", client.error());
    // Both fields change only after creation succeeded, so a failed rebuild leaves the earlier
    // client paired with its own proxy.
    client_ = *client;
    client_proxy_ = proxy;
    return *client;
}

Result<std::string> osm_basemap_tile(CommandContext& ctx, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    // Used when no BasemapTiles is managed; static, so its client is reused between calls.
    static BasemapTiles fallback;
    BasemapTiles* tiles = ctx.state.try_get<BasemapTiles>();
    if (!tiles) tiles = &fallback;
    // Zoom 2 allows 0 to 3 for x and y. Testing z first keeps the shift at 1 << 15 = 32768 or
    // less.
    if (z > 15 || x >= (1u << z) || y >= (1u << z))
        return fail("MAP_TILE_INVALID", "Map tile coordinate is outside the supported range");

    auto root = cache_root(*tiles);
    if (!root) return fail("MAP_CACHE_ERROR", root.error());
    const stdfs::path file = *root / "osm-basemap" / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".png");

    struct stat st {};
    const bool existed = ::stat(file.c_str(), &st) == 0;
    // A fresh file that cannot be read is an error, while one with invalid contents falls through
    // to the download.
    if (existed && fresh(st)) {
        std::string error;
        auto cached = read_whole(file, error);
        if (!cached) return fail("MAP_CACHE_ERROR", error);
        if (basemap_tile_valid(*cached)) return base64::encode(*cached);
    }

    const std::string address = fmt::format("{}/{}/{}/{}.png", tiles->service, z, x, y);
    auto proxy = network_proxy_for_url(address);
    if (!proxy) return fail("NETWORK_SETTINGS_ERROR", proxy.error());
    auto client = tiles->client_for(*proxy);
    if (!client) return std::unexpected(client.error());
    auto response = client->get(address);
    if (!response) return fail("MAP_TILE_NETWORK", response.error());
    if (response->status < 200 || response->status > 299) {
        auto reason = http::reason_phrase(response->status);
        return fail("MAP_TILE_NETWORK", fmt::format("OpenStreetMap returned HTTP {} {}", response->status,
                                                    reason ? *reason : std::string_view("<unknown status code>")));
    }
    if (!basemap_tile_valid(response->body))
        return fail("MAP_TILE_INVALID", "OpenStreetMap response is not a valid PNG tile");

    const auto folder = file.parent_path();
    if (folder.empty()) return fail("MAP_CACHE_ERROR", "Map cache path is invalid");
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) return fail("MAP_CACHE_ERROR", ec.message());
    // Written in the target's folder under a random name, 5.png becoming 5.<uuid>.tmp, so parallel
    // requests for one tile do not write to the same file and the rename stays within one folder.
    auto temporary = file;
    temporary.replace_extension(random_uuid_v4() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out) out.write(response->body.data(), static_cast<std::streamsize>(response->body.size()));
        // Closed before the test, since buffered bytes may fail to reach the disk only at this
        // point.
        out.close();
        if (!out) {
            std::string error = std::strerror(errno);
            stdfs::remove(temporary, ec);
            return fail("MAP_CACHE_ERROR", error);
        }
    }
    if (existed) stdfs::remove(file, ec);
    stdfs::rename(temporary, file, ec);
    // A failed rename just drops the temporary file; the tile is in memory and is still returned.
    if (ec) stdfs::remove(temporary, ec);
    return base64::encode(response->body);
}

void add_basemap_commands(CommandTable& table) {
    table.add("osm_basemap_tile", async_command(&osm_basemap_tile, {"z", "x", "y"}));
}

}  // namespace tellan::app
