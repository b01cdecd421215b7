// Anthropic's Messages API: chat and streamed chat with tools, images, PDF documents,
// prompt caching and extended thinking, and the model list.
#pragma once

#include "llm/llm.hpp"

namespace llm::anthropic {

inline constexpr const char* DefaultBaseURL = "https://api.anthropic.com/v1";

// Per-request settings, passed by value in a chat request's Extensions.
struct Extension : ProviderExtension {
    int CacheToolsThrough = -1;  // index of the tool that gets the cache mark; negative for none
    bool CacheSystem = false;
    bool ExtendedThinking = false;
    int BudgetTokens = 0;
    std::string ProviderName() const override { return "anthropic"; }
};

Result<std::unique_ptr<Client>> New(const Options& options);

// The request body a chat sends (exposed for tests of the wire format).
std::string BuildChatRequestBody(const Client& client, const ChatRequest& req, bool stream);

}  // namespace llm::anthropic
