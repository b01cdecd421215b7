// The native API of an Ollama server: chat and streamed chat with tools emulated through
// the system message, embeddings with optional shortening on overflow, and the model list.
#pragma once

#include "llm/llm.hpp"

namespace llm::ollama {

inline constexpr const char* DefaultBaseURL = "http://localhost:11434";

// Embedding settings, read from Options::Extensions.
struct Extension : ProviderExtension {
    int EmbedContextLength = 0;  // > 0: sent as num_ctx
    bool EmbedTruncateOnOverflow = false;
    std::string ProviderName() const override { return "ollama"; }
};

Result<std::unique_ptr<Client>> New(const Options& options);

// The body a chat sends, or its refusal (for tests of the wire format).
Result<std::string> BuildChatRequestBody(const Client& client, const ChatRequest& req, bool stream);

// The text without think sections, trimmed.
std::string StripThinkTags(const std::string& text);

}  // namespace llm::ollama
