// What the parts of one turn share: the objects the loop and its request threads hold
// together, what a model request books, and the small readers of host lines.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "codex_runtime/execution_review.hpp"
#include "codex_runtime/host_process.hpp"
#include "codex_runtime/turn.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::ai_channels {
struct AiChannels;
}
namespace tellan::services {
class ServiceState;
struct GenerationRecords;
}  // namespace tellan::services

namespace tellan::codex_runtime {

const std::string* text_member(const json::Value& value, std::string_view key);
json::Value member_or_null(const json::Value& value, std::string_view key);

// The account signed in now: AUTH_REQUIRED without the services.
Result<std::string> signed_in(const services::ServiceState* services);
Result<std::string> signed_in(const app::ManagedState& state);

// What serving one host line decides: nothing (the loop goes on) or the loop's end.
using LoopEnd = std::optional<Result<json::Value>>;

// Shared by the loop and the model threads of one turn.
struct TurnShared {
    std::shared_ptr<HostWriter> writer;
    std::shared_ptr<std::atomic<bool>> stop;
    // The cancel flags of the host's waits, by request id.
    std::mutex cancel_mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancels;
    std::mutex last_error_mutex;
    std::optional<CommandError> last_model_error;
    std::shared_ptr<ExecutionReview> review = std::make_shared<ExecutionReview>();
    std::shared_ptr<UserWaits> waits = std::make_shared<UserWaits>();
    // The run's event sink for the request threads, closed when the turn ends: a thread that
    // outlives the turn sends nothing.
    std::mutex sink_mutex;
    codex_stream::EventSink sink;
    Result<void> send(json::Value event) {
        std::lock_guard lock(sink_mutex);
        return sink ? sink(std::move(event)) : Result<void>();
    }
    void close_sink() {
        std::lock_guard lock(sink_mutex);
        sink = nullptr;
    }
};

// The run a part of the turn serves: the state it reads, the objects shared with the request
// threads, and the run's account, conversation and id.
struct TurnScope {
    app::ManagedState& state;
    std::shared_ptr<TurnShared> shared;
    std::string owner;
    std::string conversation_id;
    std::string run_id;
    bool background = false;
};

// What a model request of the run books and reports besides its answer.
struct Bookkeeping {
    // Shared: a request thread may outlive the turn. None: no spending ledger.
    std::shared_ptr<const ai_channels::AiChannels> channels;
    // The stored records of personal channel generations; none: not read.
    std::shared_ptr<const services::GenerationRecords> records;
    std::filesystem::path receipts;  // empty: not receipted (a fork)
    std::string run_id;
    bool charged = true;
};

// The run's spending, sent as a "spending" event when there is a ledger.
void send_spending(TurnShared& shared, const Bookkeeping& books, const std::string& owner,
                   const std::string& conversation_id);

// The "response" to a host request: its value, or its error (with its code when asked).
void answer_host_request(HostWriter& writer, const json::Value& request_id, Result<json::Value> outcome, bool with_code);

// The gateway's streamed generation over the account's services.
Result<json::Value> gateway_stream(const services::ServiceState& services, const std::string& generation_id,
                                   const std::string& conversation_id, json::Value request, const RelayContext& relay,
                                   const json::Value& sponsor);

}  // namespace tellan::codex_runtime
