// The job's history service over the client. A tile waits in the queue of a few workers, not
// on a thread of its own: many tiles of a job share packets and the service's patience.
#include "tellan/earth_history/history_service.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tellan/earth_history/history_client.hpp"

namespace tellan::earth_history {
namespace {

constexpr unsigned kWorkers = 8;

class HistoryWorkers {
public:
    void submit(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
            if (started_ < kWorkers && idle_ == 0) {
                ++started_;
                std::thread([this] { work(); }).detach();
            }
        }
        ready_.notify_one();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    unsigned started_ = 0;
    unsigned idle_ = 0;
};

// Lives as long as the process: its workers never end, so it is never destroyed under them.
HistoryWorkers& workers() {
    static auto* pool = new HistoryWorkers;
    return *pool;
}

}  // namespace

core::HistoryService history_service() {
    core::HistoryService service;
    service.tile_fetch = [](const std::string& url_template, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                            const http::Client& client, std::function<void(core::HistoryService::TileAnswer)> answer) {
        // The client is copied: a caller that gave up (a cancelled job, a preview past its
        // deadline) may drop its own before the tile ends.
        workers().submit([url_template, zoom, x, y, client, answer = std::move(answer)] {
            answer(history_tile_fetch(url_template, zoom, x, y, client));
        });
    };
    service.select = [](const std::string& url_template, const std::vector<std::array<std::uint32_t, 3>>& tiles) {
        return earth_history_select(url_template, tiles);
    };
    return service;
}

}  // namespace tellan::earth_history
