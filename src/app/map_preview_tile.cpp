// The map view's preview tiles.
#include "map_preview_tile.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app_state.hpp"
#include "managed_state.hpp"
#include "network_commands.hpp"
#include "network_settings.hpp"
#include "source_commands.hpp"
#include "source_auth/source_registration.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/earth_history/history_service.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/core/imagery/tile_fetch.hpp"
#include "tellan/core/source_coordinates.hpp"
#include "tellan/core/tile_image.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::app {
namespace {

using namespace std::chrono_literals;

// Makes one map preview tile and returns its bytes as base64 text. The command picks a saved
// source, a described endpoint or a bare address, in that order. The first two share one path,
// which resolves credentials and proxy, builds a client, and then takes the history, resampling or
// direct fetch route. A bare address goes through a guarded fetch with its own coordinate and
// image checks. Resampled previews share a process-wide slot counter, and the source routes check
// one control whose clock starts when the command does.
constexpr auto kClientTimeout = 25s;
constexpr auto kSlotWait = 20ms;
// Upper bound on resampled previews running at once in the process; further ones wait in steps of
// kSlotWait.
constexpr int kResampleSlots = 4;
constexpr std::string_view kPreviewPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kJpegStart("\xff\xd8\xff", 3);
constexpr auto kHistoryPoll = 50ms;

std::atomic<int> resampled_previews{0};

Result<std::string> from_core(core::CoreResult<std::string> r) {
    if (!r) return std::unexpected(r.error().command_error());
    return std::move(*r);
}

// One of the process's resampling slots, held until the preview ends.
class ResampleSlot {
public:
    static std::optional<ResampleSlot> take() {
        int held = resampled_previews.load();
        // A failed exchange reloads held, so the limit is tested again against the current count
        // before the next try. With held at 3 the exchange stores 4 and a slot is given; a caller
        // that then reads 4 skips the loop and gets nothing.
        while (held < kResampleSlots)
            if (resampled_previews.compare_exchange_weak(held, held + 1)) return ResampleSlot();
        return std::nullopt;
    }
    // Clears the source's flag so that one slot is given back once, although the object moves from
    // take() into an optional and then into the caller's slot.
    ResampleSlot(ResampleSlot&& other) noexcept : owned_(std::exchange(other.owned_, false)) {}
    ~ResampleSlot() {
        if (owned_) resampled_previews.fetch_sub(1);
    }

private:
    // Private because a new object counts as owning a slot; take() constructs one after it has
    // raised the counter.
    ResampleSlot() = default;
    bool owned_ = true;
};

// Builds a tile in the map's grid from a source whose tiles are offset against it: wait for a
// slot, fetch the source tiles that the output needs, resample them and encode the result as PNG.
core::CoreResult<std::string> resampled_tile(const http::Client& client, const core::HttpSource& source,
                                             const std::optional<std::string>& token, std::uint8_t z, std::uint32_t x,
                                             std::uint32_t y, const core::JobControl& control) {
    // Declared outside the loop so the slot is held through fetching, resampling and encoding, and
    // is released on every return.
    std::optional<ResampleSlot> slot;
    for (;;) {
        // Checked before each attempt, so a preview waiting for a slot still ends when its time
        // runs out.
        if (auto ok = core::job_checkpoint(control); !ok) return std::unexpected(ok.error());
        if (auto taken = ResampleSlot::take()) {
            slot.emplace(std::move(*taken));
            break;
        }
        std::this_thread::sleep_for(kSlotWait);
    }
    // Called for its checks alone; the address is dropped, since the fetches below use the
    // addresses of the source tiles.
    if (auto valid = core::viewport_tile_url(source, z, x, y); !valid) return std::unexpected(valid.error());
    auto warp = core::source_tiles_for_output(z, x, y, source.tileSize);
    if (!warp) return std::unexpected(core::CoreError(warp.error().code, warp.error().message));
    core::SourceTileImages tiles;
    // Tiles are fetched one after another, and the first failure ends the preview instead of
    // leaving a gap in the image.
    for (const auto& index : warp->tiles) {
        auto address = core::tile_url(source, z, index.column, index.row);
        if (!address) return std::unexpected(address.error());
        auto tile = core::fetch_tile(client, core::TileFetchRequest{&source, &token, *address}, control);
        if (!tile) return std::unexpected(tile.error());
        tiles.emplace(index, std::move(tile->image));
    }
    if (auto ok = core::job_checkpoint(control); !ok) return std::unexpected(ok.error());
    auto image = core::resample_from_source_tiles(*warp, tiles);
    if (!image) return std::unexpected(core::CoreError(image.error().code, image.error().message));
    auto png = core::encode_png(*image);
    if (!png) return std::unexpected(core::io_error(png.error()));
    return std::move(*png);
}

// A historical tile: the client's fetch runs on the history workers while the call checks
// its deadline every 50 ms.
Result<std::string> history_tile(const http::Client& client, const core::HttpSource& source, std::uint8_t z,
                                 std::uint32_t x, std::uint32_t y, const core::JobControl& control) {
    // Shared with the callback because this call can return at its deadline while the fetch is
    // still running; the late answer then still has a live promise to write to.
    auto answer = std::make_shared<std::promise<core::HistoryService::TileAnswer>>();
    auto fetched = answer->get_future();
    earth_history::history_service().tile_fetch(source.urlTemplate, z, x, y, client,
                                                [answer](core::HistoryService::TileAnswer tile) {
                                                    answer->set_value(std::move(tile));
                                                });
    // Each wait lasts at most kHistoryPoll, so a passed deadline is noticed about 50 ms late at
    // worst, even if the worker has not answered.
    while (fetched.wait_for(kHistoryPoll) != std::future_status::ready)
        if (auto ok = core::job_checkpoint(control); !ok) return std::unexpected(ok.error().command_error());
    auto tile = fetched.get();
    if (!tile) return std::unexpected(core::history_error_to_core_error(tile.error()).command_error());
    // The bytes are returned as they came, so they are checked as an image first.
    if (!core::check_image(*tile)) return fail("SOURCE_FORMAT", "Historical imagery raster is invalid");
    return std::move(*tile);
}

}  // namespace

Result<std::string> map_preview_description_tile(const ManagedState& state, core::HttpSource source,
                                                 const std::optional<source_auth::CredentialInput>& credential,
                                                 std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                                 const core::JobControl& control) {
    auto token = source_auth::source_request_credentials(source_secrets(state), source, credential);
    if (!token) return std::unexpected(token.error());
    auto proxy = network_proxy_for_url(source_proxy_target(source));
    if (!proxy) return fail("NETWORK_SETTINGS_ERROR", proxy.error());
    auto address = core::viewport_tile_url(source, z, x, y);
    // Bad tile coordinates stop here, before a client is built. Other address errors are held
    // back, because the history route works from the template and does not use this address.
    if (!address && address.error().code == "MAP_TILE_INVALID") return std::unexpected(address.error().command_error());

    http::ClientOptions options;
    options.user_agent = "Tellan-Agent/0.1";
    options.timeout = kClientTimeout;
    // The seam is optional, hence try_get; without one the client keeps its default resolver and
    // certificate settings.
    if (const auto* seam = state.try_get<MapPreviewSeam>()) {
        options.resolve = seam->resolve;
        options.extra_ca_file = seam->extra_ca_file;
    }
    auto with_proxy = http_client_with_proxy(std::move(options), *proxy);
    if (!with_proxy) return fail("SOURCE_NETWORK", "Invalid proxy");
    auto client = http::Client::create(std::move(*with_proxy));
    if (!client) return fail("SOURCE_NETWORK", (*proxy ? "Invalid proxy" : "Unable to create source connection"));

    // Tested before the coordinate system, so a history template takes this route even when its
    // source is marked gcj02.
    if (core::is_history_template(source.urlTemplate)) return history_tile(*client, source, z, x, y, control);
    if (source.coordinateSystem == core::SourceCoordinateSystem::gcj02)
        return from_core(resampled_tile(*client, source, *token, z, x, y, control));
    if (!address) return std::unexpected(address.error().command_error());
    auto tile = core::fetch_tile(*client, core::TileFetchRequest{&source, &*token, *address}, control);
    if (!tile) return std::unexpected(tile.error().command_error());
    // Hands on the fetched bytes without encoding them again, unlike the resampling route.
    return std::move(tile->bytes);
}

namespace {

Result<std::string> address_tile(const ManagedState& state, const std::optional<std::string>& url, std::uint8_t z,
                                 std::uint32_t x, std::uint32_t y) {
    // The zoom test comes first and keeps the shift within 64 bits. At zoom 2 there are 1 << 2 = 4
    // columns and rows, so 3 is the last valid index and 4 is refused.
    if (z > 22 || x >= (std::uint64_t{1} << z) || y >= (std::uint64_t{1} << z))
        return fail("MAP_TILE_INVALID", "瓦片坐标无效");
    if (!url) return fail("MAP_TILE_URL_INVALID", "缺少瓦片地址");
    auto address = http::validate_source_url(*url);
    if (!address) return std::unexpected(address.error());
    http::GuardedFetchOptions options;
    if (const auto* seam = state.try_get<MapPreviewSeam>()) options = seam->address_fetch;
    // Set after the seam's options are copied, which would otherwise overwrite it. The proxy is
    // looked up for the target address given at each call.
    options.proxy_for = [](const std::string& target) { return network_proxy_for_url(target); };
    auto fetched = http::fetch_source_guarded(*address, kPreviewAddressBodyCap, options);
    if (!fetched) return std::unexpected(fetched.error());
    const std::string& body = fetched->body;
    // The type is judged from the leading bytes, not from a response header. A body under 8 bytes
    // cannot hold the PNG signature, so it is tested for the JPEG start alone.
    const bool image = body.size() >= 8 ? body.starts_with(kPreviewPngSignature) || body.starts_with(kJpegStart)
                                        : body.starts_with(kJpegStart);
    // A web page sent with status 200 fails here too, and the message then reports HTTP 200.
    if (fetched->status != 200 || !image)
        return fail("MAP_TILE_UNAVAILABLE", "图源没有返回 PNG/JPEG 瓦片（HTTP " + std::to_string(fetched->status) + "）");
    return body;
}

Result<std::string> map_preview_tile(CommandContext& ctx, Managed<AppState> app, std::optional<std::string> sourceId,
                                     std::optional<std::string> url, std::optional<core::HttpSource> endpoint,
                                     std::optional<source_auth::CredentialInput> credential, std::uint8_t z,
                                     std::uint32_t x, std::uint32_t y) {
    // The preview's time limit runs from its request, whichever way the tile is then made.
    const core::JobControl control{nullptr, nullptr, std::chrono::steady_clock::now(), kMapPreviewTimeLimit};
    // Placeholder error; one of the three branches below replaces it before it is read.
    Result<std::string> bytes = std::unexpected(CommandError());
    if (sourceId) {
        // Filled inside the inner block so that the ledger is released before the network work
        // starts.
        std::optional<core::HttpSource> saved;
        {
            auto ledger = task_engine::ledger_open(app->ledger_path);
            if (!ledger) return std::unexpected(ledger.error());
            auto source = task_engine::ledger_source_get(*ledger, *sourceId);
            if (!source) return std::unexpected(source.error());
            if (!*source) return fail("SOURCE_NOT_FOUND", "图源不存在");
            const auto& d = (*source)->descriptor;
            // The saved descriptor sets the zoom range, both ends included: with a range of 3 to
            // 18, zoom 18 passes and 19 is refused.
            if (z < d.minZoom || z > d.maxZoom) return fail("MAP_TILE_INVALID", "缩放超出图源范围");
            saved = std::move((*source)->endpoint);
        }
        bytes = map_preview_description_tile(ctx.state, std::move(*saved), credential, z, x, y, control);
    } else if (endpoint) {
        bytes = map_preview_description_tile(ctx.state, std::move(*endpoint), credential, z, x, y, control);
    } else {
        bytes = address_tile(ctx.state, url, z, x, y);
    }
    if (!bytes) return std::unexpected(bytes.error());
    return base64::encode(*bytes);
}

}  // namespace

// Registered as an async command, since the body blocks on network fetches and slot waits. The
// name list follows the parameters after ctx.
void add_map_preview_commands(CommandTable& table) {
    table.add("map_preview_tile",
              async_command(&map_preview_tile, {"state", "sourceId", "url", "endpoint", "credential", "z", "x", "y"}));
}

}  // namespace tellan::app
