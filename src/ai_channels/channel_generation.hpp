// Generations over the user's own channels, as the agent runtime host calls them: the road
// of one model request on a personal route, and reading a stored generation back.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai_channels/channel_store.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::ai_channels {

// Where streamed output of a request goes: "wire" with {event, data}, "content_delta" and
// "reasoning_delta" with {text}. Never called once the stop flag is set.
using GenerationEvents = std::function<void(std::string_view event, const json::Value& payload)>;

struct ChannelGenerationRequest {
    records::RouteSnapshot route;  // personal, with channel and model
    std::string generation_id;     // the request's `generationId`, or empty
    std::string conversation_id;
    json::Value request;           // the runtime's Responses-style request
    const std::atomic<bool>* stop = nullptr;
    GenerationEvents events;
};

// Blocks until the generation ends: the final generation record, or the error that is also
// stored as the record's `errorCode`. Needs `AiChannels` and the signed-in account in `state`.
Result<json::Value> channel_generation_start(const app::ManagedState& state, ChannelGenerationRequest request);
// The same with the channel store and the signed-in account given, for a caller that holds
// them itself (a request thread that may outlive the state it came from).
Result<json::Value> channel_generation_start(const AiChannels& channels,
                                             const std::function<Result<std::string>()>& signed_in_user_id,
                                             ChannelGenerationRequest request);

// A stored generation of the owner; none when there is no row. A streaming record whose
// writer is gone (or silent for more than 240 s) is stored and returned as interrupted.
Result<std::optional<json::Value>> agent_generation_read(const AiChannels& channels, const std::string& owner,
                                                         const std::string& generation_id);

// Writes one generation row.
Result<void> generation_record_save(const AiChannels& channels, const std::string& owner, const json::Value& record);

}  // namespace tellan::ai_channels
