// The language-model proxy: the configured providers behind one HTTP handler, so that web
// clients can list providers and models, check health, chat (whole or streamed), embed
// and rerank without holding a provider key. The host mounts it in its own HTTP server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "llm/llm.hpp"

namespace llm::proxy {

// One request as the proxy sees it; callbacks may replace Ctx with a derived context.
struct Request {
    std::string Method;
    std::string Path;  // within the host's mount point
    std::multimap<std::string, std::string> Query;
    httpclient::Headers Header;
    std::string Body;
    Context Ctx = Context::Background();

    // The first value of a query parameter, empty when absent.
    std::string QueryValue(const std::string& name) const;
};

struct RequestInfo {
    std::string Provider;
    std::string Model;
    bool Stream = false;
    std::string RequestID;
    ChatRequest* Request = nullptr;
};

struct ResponseInfo {
    std::string Provider;
    std::string Model;
    bool Stream = false;
    TokenUsage Usage;
    int StatusCode = 0;
    std::string RequestID;
    const ChatResponse* Response = nullptr;
    std::int64_t Duration = 0;  // nanoseconds
};

struct ErrorInfo {
    std::string Provider;
    std::string Model;
    bool Stream = false;
    int StatusCode = 0;
    Error Err;
    std::string RequestID;
    std::int64_t Duration = 0;  // nanoseconds
};

struct Config {
    std::string DefaultProvider;
    std::map<std::string, Options> Providers;
    std::function<void(Request&, const RequestInfo&)> OnRequest;
    std::function<void(Request&, const ResponseInfo&)> OnResponse;
    std::function<void(Request&, const ErrorInfo&)> OnError;
    std::function<Error(Request&)> Authorize;
    std::function<Error(Request&, ChatRequest&)> TransformRequest;
    std::string RequestIDHeader;  // empty: "X-Request-ID"; "-": no request ids
    std::string PathPrefix;
    std::int64_t MaxBodyBytes = 0;  // 0 or less: no limit

    Config withDefaults() const;
};

// The context key under which the request id is attached.
inline constexpr const char* RequestIDKey = "proxy.request-id";

// An error that answers with its own HTTP status (for Authorize and TransformRequest).
Error NewStatusError(int status, std::string text);

// One answer. An event stream has Status 200 and its headers here; Stream then writes
// the events, each through `write` (false once the client has gone), after they were sent.
struct Answer {
    int Status = 200;
    httpclient::Headers Header;
    std::string Body;
    std::function<void(const std::function<bool(std::string_view)>& write)> Stream;
};

class Proxy {
public:
    explicit Proxy(Config config);

    const Config& config() const { return cfg_; }
    // Routes one request; `req.Path` is matched whole against the routes under the prefix.
    Answer Serve(Request& req) const;


private:
    Config cfg_;
};

Proxy New(Config config);

}  // namespace llm::proxy
