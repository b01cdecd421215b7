// The provider HTTP side: a channel's client and key headers, destinations, the exchange that
// feeds a provider's answer into the worker's standard input, and model catalogues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_channels/channel_store.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::ai_channels {

// The client options of a channel: no redirects, the limits, and exactly the proxy that the
// network settings give for the base URL.
Result<http::ClientOptions> provider_http_client(const AiChannels& channels, const std::string& base_url);
// The protocol's key headers ("Name: value"); AI_KEY_INVALID for a key with control characters.
Result<std::vector<std::string>> provider_key_headers(std::string_view protocol, std::string_view key);
std::optional<std::string> provider_request_url(const std::string& base_url, std::string_view protocol,
                                                std::string_view model_id);
// The request-id and retry headers that pass the safe-token test.
json::Value safe_response_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// The worker's standard input: whole lines under one lock.
class WorkerInput {
public:
    explicit WorkerInput(int fd) : fd_(fd) {}
    bool send(const json::Value& line);

private:
    std::mutex lock_;
    int fd_;
};

// Acknowledgements of the worker: the driver adds, the exchange takes; closing wakes waiters.
class AckPermits {
public:
    void release();
    void close();
    // False when closed or the deadline passed.
    bool acquire(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::size_t count_ = 0;
    bool closed_ = false;
};

struct ExchangeInputs {
    std::string base_url, protocol, model_id;
    KeyText key;
    json::Value body;
};

// Runs one exchange to its end on the calling thread; everything it has to say reaches the
// worker as lines. `abort` ends it at once.
void provider_exchange(const AiChannels& channels, ExchangeInputs inputs, WorkerInput& input, AckPermits& permits,
                       const std::atomic<bool>& abort);

// The usable model ids of a provider's catalogue.
Result<json::Value> provider_models_list(const AiChannels& channels, const std::string& base_url,
                                         std::string_view protocol, std::string_view key);

}  // namespace tellan::ai_channels
