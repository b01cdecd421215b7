// The language-model proxy in the HTTP server: provider options from the llm
// section and the handler mounted at /api/llm/.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "llm/proxy/proxy.hpp"
#include "web/web.hpp"

namespace movrel::cmd {

// The body limit of the mount, that of the server's other JSON routes; the
// front reads no more than this for any route.
inline constexpr std::int64_t kLLMBodyLimit = 10 * 1024 * 1024;

// One entry per configured provider: anthropic, openai, ollama, gemini.
std::map<std::string, llm::Options> LLMProviderOptions(const config::LLMConfig& c);

// The proxy built from the llm section with the trace hooks; fails when no
// provider is configured.
tellan::Result<std::shared_ptr<const llm::proxy::Proxy>> NewLLMProxy(const config::LLMConfig& c);

// The proxy's routes below "/api/llm": the prefix is removed, the caller's
// token hash travels in the context, and a streamed answer is written event by
// event through the writer it is given.
web::Handler LLMProxyHandler(std::shared_ptr<const llm::proxy::Proxy> proxy);

}  // namespace movrel::cmd
