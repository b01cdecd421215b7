// The OpenAI API and servers that speak it: chat and streamed chat over Chat Completions
// or the Responses API, text embeddings and the model list with capabilities.
#pragma once

#include <optional>

#include "llm/llm.hpp"

namespace llm::openai {

inline constexpr const char* DefaultBaseURL = "https://api.openai.com/v1";

// Client-wide settings, read from Options::Extensions.
struct Extension : ProviderExtension {
    int EmbeddingDimensions = 0;       // 0: not sent
    std::optional<bool> ResponsesAPI;  // unset: chosen by the model name
    std::string ProviderName() const override { return "openai"; }
};

Result<std::unique_ptr<Client>> New(const Options& options);

// The body a chat sends, to Chat Completions or to the Responses API (for tests of the wire format).
std::string BuildChatRequestBody(const Client& client, const ChatRequest& req, bool stream);
std::string BuildResponsesRequestBody(const Client& client, const ChatRequest& req, bool stream);

}  // namespace llm::openai
