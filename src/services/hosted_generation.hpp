// Hosted generations through the gateway: the plain and the streamed request, the reader of
// the event stream, and reading a generation back by its id.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "services/service_state.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::services {

inline constexpr std::string_view kGenerationsPath = "/api/agent/generations";
inline constexpr std::string_view kGenerationStreamPath = "/api/agent/generations/stream";
inline constexpr std::size_t kStreamEventLimit = 4'000'000;
inline constexpr std::chrono::seconds kGenerationStreamLimit{180};

// Receives each forwarded event, {type, data}, in stream order.
using GenerationEvents = std::function<void(json::Value event)>;

// Reads an event stream line by line (a line ends with a line feed) and dispatches each event
// closed by a blank line. The last `generation` data is the result; `error` ends the request.
class GenerationStreamReader {
public:
    explicit GenerationStreamReader(GenerationEvents events) : events_(std::move(events)) {}

    // Bytes as they arrive; an error ends the request.
    Result<void> feed(std::string_view bytes);
    // The end of the stream; an unfinished line and an unclosed event are dropped.
    Result<json::Value> finish();

private:
    Result<void> line(std::string_view line);
    Result<void> dispatch();

    GenerationEvents events_;
    std::string pending_;
    std::string name_;
    std::string data_;
    std::optional<json::Value> result_;
};

// The generation request body.
json::Value generation_body(const std::string& generation_id, const std::string& conversation_id, json::Value messages);

// POSTs `body` to `path` and reads the answer (blocks): an event stream through the reader,
// its events to `events` (and `after_read`, when given, once the events of each pass over the
// connection have gone there, and now and then while it waits), or a plain JSON answer; a
// plain 404 goes to `on_404` when given.
Result<json::Value> gateway_stream_post(const ServiceState& state, std::string_view path, const json::Value& body,
                                        const GenerationEvents& events,
                                        const std::function<Result<json::Value>()>& on_404 = nullptr,
                                        const std::function<void()>& after_read = nullptr);

// One streamed generation (blocks): events go to `events` as they close; the result is the
// last `generation` data, or the gateway's plain answer.
Result<json::Value> hosted_generation_stream(const ServiceState& state, const std::string& generation_id,
                                             const std::string& conversation_id, json::Value messages,
                                             const GenerationEvents& events);

// 8 to 80 bytes of ASCII letters, digits, "_" and "-".
bool generation_id_valid(std::string_view id);

// Generations made over the user's own channels, kept by the AI channel store, which installs
// this reader; without it no such generation exists and the gateway is asked.
struct GenerationRecords {
    std::function<Result<std::optional<json::Value>>(const std::string& owner, const std::string& id)> read;
};

// The request body of both generate commands: the owner first (nothing is read or sent
// without one), then the conversation's live task state from the ledger in the messages.
Result<json::Value> prepare_generation(const ServiceState& state, const std::filesystem::path& ledger,
                                       const std::string& generation_id, const std::string& conversation_id,
                                       json::Value messages);

Result<json::Value> agent_generate(app::CommandContext& ctx, app::Managed<ServiceState> state,
                                   app::Managed<app::AppState> app,
                                   std::string generationId, std::string conversationId, json::Value messages);
Result<json::Value> agent_generate_stream(app::CommandContext& ctx, app::Managed<ServiceState> state,
                                          app::Managed<app::AppState> app,
                                          std::string generationId, std::string conversationId, json::Value messages,
                                          app::Channel events);
Result<json::Value> agent_generation_get(app::CommandContext& ctx, app::Managed<ServiceState> state,
                                         std::string generationId);

}  // namespace tellan::services
