/*
 * Turns the proxy's request, response and error callbacks into trace entries. Each callback
 * derives the session anew from the token hash in the request's context, collects its fields and
 * hands them to the tracer with the proxy's request id. The one thing passed between callbacks is
 * the start time: OnRequest stores it in the context and OnResponse reads it, so both must get the
 * same request for a duration other than 0.
 */
#include "llmtracing/llmtracing.hpp"

#include <chrono>

#include "llm/json_forms.hpp"
#include "redact/redact.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"
#include "tracing/tracer.hpp"

namespace movrel::llmtracing {
namespace {

namespace json = tellan::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kStartTimeKey = "llmtracing.start";

struct Session {
    std::string id;
    std::string token_hash;
};

Session session(const llm::proxy::Request& req) {
    Session s;
    // The pointer form of any_cast yields null on another type, so a value that is not a
    // std::string counts as a missing hash instead of throwing.
    if (const std::any* v = req.Ctx.Value(kTokenHashKey)) {
        if (const auto* text = std::any_cast<std::string>(v)) s.token_hash = *text;
    }
    // Callers without a hash share the session id "anonymous", while token_hash itself stays
    // empty.
    s.id = s.token_hash.empty() ? "anonymous" : s.token_hash;
    return s;
}

// Lets functions that write to a json::Writer supply a json::Value: the output goes to a string
// and is parsed back. The inner scope ends the writer's life before the text is read. Text that
// does not parse gives a default Value.
template <class Write>
json::Value as_value(Write write) {
    std::string text;
    {
        json::Writer w(text);
        write(w);
    }
    auto v = json::parse(text);
    return v ? std::move(*v) : json::Value();
}

json::Value response_value(const llm::ChatResponse* r) {
    // A missing answer is traced as JSON null, so the "response" field is present either way.
    if (r == nullptr) return nullptr;
    return as_value([&](json::Writer& w) {
        w.begin_object();
        w.key("Content");
        w.begin_array();
        for (const auto& b : r->Content) llm::WriteJSON(w, b);
        w.end_array();
        w.key("StopReason");
        w.string(r->StopReason);
        w.key("Usage");
        llm::WriteJSON(w, r->Usage);
        w.end_object();
    });
}

}  // namespace

void OnRequest(llm::proxy::Request& req, const llm::proxy::RequestInfo& info) {
    auto s = session(req);
    // The new context replaces the old one in req, where OnResponse looks for it. The steady clock
    // keeps wall clock changes out of the duration, and the stored type must stay the time_point
    // that OnResponse casts to.
    req.Ctx = llm::WithValue(req.Ctx, kStartTimeKey, Clock::now());
    std::int64_t count = info.Request != nullptr ? static_cast<std::int64_t>(info.Request->Messages.size()) : 0;
    tracing::LogUserPrompt(s.id, s.token_hash, info.RequestID,
                           json::Object{{"message_count", count},
                                        {"model", info.Model},
                                        {"provider", info.Provider},
                                        {"stream", info.Stream}});
}

void OnResponse(llm::proxy::Request& req, const llm::proxy::ResponseInfo& info) {
    auto s = session(req);
    std::int64_t duration = 0;
    if (const std::any* v = req.Ctx.Value(kStartTimeKey)) {
        if (const auto* start = std::any_cast<Clock::time_point>(v)) {
            // The duration is in nanoseconds: 1.5 ms gives 1500000.
            duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *start).count();
        }
    }
    json::Value usage = as_value([&](json::Writer& w) { llm::WriteJSON(w, info.Usage); });
    tracing::LogLLMResponse(s.id, s.token_hash, info.RequestID,
                            json::Object{{"model", info.Model},
                                         {"provider", info.Provider},
                                         {"response", response_value(info.Response)},
                                         {"status_code", info.StatusCode},
                                         {"stream", info.Stream},
                                         {"usage", std::move(usage)}},
                            duration);
}

void OnError(llm::proxy::Request& req, const llm::proxy::ErrorInfo& info) {
    auto s = session(req);
    std::string text = info.Err ? redact::String(info.Err.Text()) : std::string();
    tracing::LogError(s.id, s.token_hash, info.RequestID, info.Stream ? "llm_chat_stream" : "llm_chat", text);
}

}  // namespace movrel::llmtracing
