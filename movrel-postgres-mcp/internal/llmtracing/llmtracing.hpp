// Trace entries of the language-model proxy: the prompt, the answer and the
// errors of each request, under the caller's session and the proxy's request id.
#pragma once

#include <string>

#include "llm/proxy/proxy.hpp"

namespace movrel::llmtracing {

// The context key under which the mount puts the caller's token hash.
inline constexpr const char* kTokenHashKey = "token_hash";

// Writes "user_prompt" and attaches the start time to the request's context.
void OnRequest(llm::proxy::Request& req, const llm::proxy::RequestInfo& info);
// Writes "llm_response" with the time since OnRequest (0 without it).
void OnResponse(llm::proxy::Request& req, const llm::proxy::ResponseInfo& info);
// Writes "error" named "llm_chat_stream" or "llm_chat", its text masked.
void OnError(llm::proxy::Request& req, const llm::proxy::ErrorInfo& info);

}  // namespace movrel::llmtracing
