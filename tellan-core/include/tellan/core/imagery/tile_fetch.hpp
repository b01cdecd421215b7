// Tile requests of an imagery job: one loop on the job's thread drives a libcurl multi
// handle whose easy handles are the fetches in flight. The job's lanes, its request
// cooldown, the back-off of each fetch and the checkpoints are the loop's timers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/http/client.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/core/imagery/core_error.hpp"
#include "tellan/core/imagery/fetched_tile.hpp"
#include "tellan/core/imagery/job_control.hpp"
#include "tellan/core/imagery_request.hpp"
#include "tellan/core/rgba_image.hpp"

namespace tellan::core {

inline constexpr std::size_t kMaxTileBodyBytes = 16 * 1024 * 1024;
inline constexpr int kTileFetchAttempts = 6;

// One tile to fetch. The source and its secret are borrowed for the life of the fetch.
struct TileFetchRequest {
    const HttpSource* source = nullptr;
    const std::optional<std::string>* token = nullptr;
    http::Url address;
    std::uint64_t source_index = 0;  // 0 the base layer, k overlay k
    SteadyTime not_before{};         // the lane's ready instant: nothing is sent earlier
    // Whether the tile's pixels are wanted. Without them a PNG is only proven to decode and
    // comes back with its size and no pixels; other images are decoded all the same.
    bool pixels = true;
    // The client whose settings (its proxy among them) the fetch goes out with; none: the loop's.
    const http::Client* client = nullptr;
};

// The server's delay of a Retry-After value (seconds or an HTTP date), or none.
std::optional<std::chrono::nanoseconds> retry_after_delay(
    std::string_view value, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The coded error of a transfer that failed: `curl_code` is libcurl's result, `text` its
// error text, `answered` whether a status line had arrived before the failure.
CoreError classify_network_error(int curl_code, std::string_view text, bool answered);
// The network's cause in that error; none for a request that was not valid.
std::optional<NetworkCause> curl_network_cause(int curl_code, std::string_view text, bool answered);

class TileFetchLoop {
public:
    using Done = std::function<void(CoreResult<FetchedTile>)>;

    // `lanes`: how many fetches run at once (waiting, sending or backing off).
    TileFetchLoop(const http::Client& client, JobControl control, std::size_t lanes);
    ~TileFetchLoop();
    TileFetchLoop(const TileFetchLoop&) = delete;
    TileFetchLoop& operator=(const TileFetchLoop&) = delete;

    // Queues a fetch; `done` runs on the loop's thread and may add further fetches.
    void add(TileFetchRequest request, Done done);

    // Runs until no fetch or timer is left and no idle hook is set. A failed checkpoint (cancel, pause, run-time limit)
    // abandons every fetch without calling its `done` and is the result.
    CoreResult<void> run();

    // Runs `fire` on the loop's thread once `at` has come.
    void add_timer(SteadyTime at, std::function<void()> fire);
    // Runs `idle` at every turn of the loop, before fetches are started: the owner's chance
    // to queue more work. The loop keeps turning while it is set.
    void set_idle(std::function<void()> idle);
    // Runs `hook` on the loop's thread after each failed try has been told to the job's
    // observer (retried or not), so the owner can report it at once.
    void on_attempt_failed(std::function<void()> hook);

    // Ends the run with `error` once the current callback returns: every other fetch is
    // abandoned without its `done`. The first error given wins.
    void fail(CoreError error);

    std::size_t queued() const;
    std::size_t active() const;
    std::uint64_t requests_sent() const;
    DownloadCooldown& cooldown();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One tile on a loop of its own (a single preview tile, with its own cooldown).
CoreResult<FetchedTile> fetch_tile(const http::Client& client, const TileFetchRequest& request,
                                   const JobControl& control);

}  // namespace tellan::core
