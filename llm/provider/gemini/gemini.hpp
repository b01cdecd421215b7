// Google Gemini under v1beta: chat and streamed chat with tools, text embeddings and the
// model list. The key travels in the x-goog-api-key header, never in the address.
#pragma once

#include "llm/llm.hpp"

namespace llm::gemini {

inline constexpr const char* DefaultBaseURL = "https://generativelanguage.googleapis.com";

Result<std::unique_ptr<Client>> New(const Options& options);

// The body a chat sends, or the refusal of a request with nothing to send (for tests).
Result<std::string> BuildChatRequestBody(const Client& client, const ChatRequest& req);

}  // namespace llm::gemini
