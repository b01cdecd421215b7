// The web view's channel commands: saving, removing and listing channels, reading and
// changing a conversation's model, and reading a provider's model catalogue.
#pragma once

#include <optional>
#include <string>

#include "ai_channels/channel_store.hpp"
#include "app/command_table.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::ai_channels {

// Declares what the web view can ask of the channel store, and the function that adds these
// commands to a command table. Each command takes the call's context and the managed AiChannels,
// followed by the values it works on. All but removal answer with JSON; each can return an error
// instead.
Result<json::Value> ai_channel_save(app::CommandContext& ctx, app::Managed<AiChannels> channels, records::ChannelDraft draft);
Result<void> ai_channel_remove(app::CommandContext& ctx, app::Managed<AiChannels> channels, std::string channelId);
Result<json::Value> ai_channels_list(app::CommandContext& ctx, app::Managed<AiChannels> channels);
// existingConversation is optional, so a call that leaves it out can be told from one that passes
// false.
Result<json::Value> ai_model_selection(app::CommandContext& ctx, app::Managed<AiChannels> channels,
                                       std::string conversationId, std::optional<bool> existingConversation);
Result<json::Value> ai_model_select(app::CommandContext& ctx, app::Managed<AiChannels> channels,
                                    std::string conversationId, std::string channelId, std::string modelId);
Result<json::Value> ai_channel_probe(app::CommandContext& ctx, app::Managed<AiChannels> channels, records::Probe probe);
Result<json::Value> ai_channel_models(app::CommandContext& ctx, app::Managed<AiChannels> channels, std::string channelId);

void add_channel_commands(app::CommandTable& table);

}  // namespace tellan::ai_channels
