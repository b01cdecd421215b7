/*
 * Puts the language-model proxy behind the server's own web interface. The llm section is turned
 * into options per provider, the proxy is built from these, and a handler copies each web request
 * into the proxy's form and its answer back. The handler shares ownership of one constant proxy
 * for all requests. Each request gets a cancellable context of its own, which is cancelled when
 * the answer is complete or the client stops reading.
 */
#include "llm_mount.hpp"

#include "httperror/httperror.hpp"
#include "llmtracing/llmtracing.hpp"

namespace movrel::cmd {
namespace {

constexpr std::string_view kMount = "/api/llm";

}  // namespace

std::map<std::string, llm::Options> LLMProviderOptions(const config::LLMConfig& c) {
    std::map<std::string, llm::Options> out;
    // Model, token limit and timeout are the same for each provider; only key and base address
    // differ.
    auto add = [&](const char* name, const std::string& key, const std::string& base) {
        llm::Options o;
        o.APIKey = key;
        o.BaseURL = base;
        o.Model = c.model;
        o.MaxTokens = static_cast<int>(c.max_tokens);
        o.PerAttemptTimeout = std::chrono::seconds(c.per_attempt_timeout);
        out.emplace(name, std::move(o));
    };
    if (!c.anthropic_api_key.empty()) add("anthropic", c.anthropic_api_key, c.anthropic_base_url);
    if (!c.openai_api_key.empty()) add("openai", c.openai_api_key, c.openai_base_url);
    // This provider is switched on by its address rather than a key and gets an empty key.
    if (!c.ollama_url.empty()) add("ollama", "", c.ollama_url);
    if (!c.gemini_api_key.empty()) add("gemini", c.gemini_api_key, c.gemini_base_url);
    return out;
}

tellan::Result<std::shared_ptr<const llm::proxy::Proxy>> NewLLMProxy(const config::LLMConfig& c) {
    auto providers = LLMProviderOptions(c);
    if (providers.empty()) {
        return tellan::fail("ROUTES", "LLM is enabled but no provider is configured; set at least one of "
                                      "anthropic_api_key, openai_api_key, gemini_api_key, or ollama_url");
    }
    llm::proxy::Config pc;
    pc.DefaultProvider = c.provider;
    pc.Providers = std::move(providers);
    pc.OnRequest = llmtracing::OnRequest;
    pc.OnResponse = llmtracing::OnResponse;
    pc.OnError = llmtracing::OnError;
    pc.MaxBodyBytes = kLLMBodyLimit;
    return std::make_shared<const llm::proxy::Proxy>(llm::proxy::New(std::move(pc)));
}

web::Handler LLMProxyHandler(std::shared_ptr<const llm::proxy::Proxy> proxy) {
    return [proxy = std::move(proxy)](web::ResponseWriter& w, web::Request& r) {
        std::string_view path = r.path, raw = r.raw_path;
        // "/api/llm/v1/x" reaches the proxy as "/v1/x". When the request also has a raw path, that
        // one must carry the prefix too, or the answer is 404.
        bool shorter = path.starts_with(kMount);
        if (shorter) path.remove_prefix(kMount.size());
        if (!raw.empty()) {
            if (!raw.starts_with(kMount)) shorter = false;
            else raw.remove_prefix(kMount.size());
        }
        if (!shorter) {
            w.Header().Set("Content-Type", "text/plain; charset=utf-8");
            w.WriteHeader(404);
            w.Write("404 page not found\n");
            return;
        }
        auto body = r.ReadBody(static_cast<std::size_t>(kLLMBodyLimit));
        if (body.outcome == web::Body::Outcome::too_large) return httperror::Write(w, 413, "Request body too large");
        if (body.outcome == web::Body::Outcome::failed) return httperror::Write(w, 400, "Failed to read request body");

        // Shared because the stream callback below keeps its own copy: the request has to live
        // until the last event, which may come after this handler has returned.
        auto req = std::make_shared<llm::proxy::Request>();
        req->Method = r.method;
        req->Path = std::string(path);
        req->Query = web::ParseQuery(r.query);
        for (const auto& [k, v] : r.headers.Fields()) req->Header.Add(k, v);
        req->Body = std::move(body.bytes);
        auto [ctx, cancel] = llm::WithCancel(llm::Context::Background());
        // The hash is attached only when the caller has one, so the trace hooks find no key for
        // requests without a token.
        req->Ctx = r.ctx.token_hash.empty() ? ctx : llm::WithValue(ctx, llmtracing::kTokenHashKey, r.ctx.token_hash);

        auto ans = proxy->Serve(*req);
        for (const auto& [k, v] : ans.Header.items) w.Header().Set(k, v);
        w.WriteHeader(ans.Status);
        // A complete answer needs nothing more from the provider, so the context ends before the
        // body is written.
        if (!ans.Stream) {
            cancel();
            w.Write(ans.Body);
            return;
        }
        w.Stream([req, cancel, stream = std::move(ans.Stream)](web::ResponseWriter& out) {
            stream([&](std::string_view event) {
                // Each event is flushed by itself so that it reaches the client without waiting
                // for the next. Returning false tells the stream to end.
                if (out.Write(event)) {
                    out.Flush();
                    return true;
                }
                cancel();  // the client has gone: end the provider call
                return false;
            });
            cancel();
        });
    };
}

}  // namespace movrel::cmd
