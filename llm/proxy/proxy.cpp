/*
 * Answers the proxy's HTTP routes by passing each request to a configured provider's client. Serve
 * matches path and method, then gives the handler a Call, which bundles the configuration, the
 * request, the answer being filled and the request id. A handler runs the prologue first (id, then
 * authorisation), reads the body, builds a client for this one request, calls it and writes JSON.
 * Failures inside a handler go through Call::fail, which tells the OnError hook and answers with
 * redacted text. Streaming chat differs: it leaves a function in the answer that relays the chunks
 * after the handler has returned.
 */
#include "llm/proxy/proxy.hpp"

#include <openssl/rand.h>

#include <chrono>

#include <fmt/format.h>

#include "llm/internal/redact/redact.hpp"
#include "llm/json_forms.hpp"
#include "llm/proxy/body.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/json/writer.hpp"

namespace llm::proxy {

namespace json = tellan::json;

namespace {

// Multimodal embedding uses this fixed limit of 16 MiB in place of the configured MaxBodyBytes,
// since its images travel inside the JSON.
constexpr std::size_t kMultimodalBodyLimit = 16u << 20;
// Applies to each image separately. Base64 turns 3 bytes into 4 characters, so one image of 10 MiB
// takes about 13.3 MiB of the body.
constexpr std::size_t kMaxDecodedImage = 10u << 20;
constexpr auto kPingLimit = std::chrono::seconds(5);

// An error that carries its own HTTP status, so that a hook such as Authorize can say how its
// refusal is to be answered.
class StatusError : public ErrorImpl {
public:
    StatusError(int status, std::string text) : status_(status), text_(std::move(text)) {}
    std::string Text() const override { return text_; }
    int HTTPStatus() const override { return status_; }

private:
    int status_;
    std::string text_;
};

std::string displayNameFor(const std::string& name) {
    static const std::map<std::string, std::string> names{{"anthropic", "Anthropic"}, {"openai", "OpenAI"},
                                                          {"gemini", "Google Gemini"}, {"ollama", "Ollama"},
                                                          {"voyage", "Voyage AI"}};
    // A provider without an entry is shown under its configured name.
    auto it = names.find(name);
    return it == names.end() ? name : it->second;
}

// A string in double quotes with quotes, backslashes and control characters escaped.
std::string quote(const std::string& s) {
    std::string out = "\"";
    // The bytes are taken as unsigned so that those of UTF-8 text, 0x80 and above, do not compare
    // below 0x20 and get escaped. They pass through unchanged, while an escape byte becomes \x1b.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// JSON text as web answers carry it: "<", ">", "&", U+2028 and U+2029 escaped. Those
// characters can only stand inside strings, so the whole text is rewritten.
std::string htmlSafe(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // The separators are the byte runs E2 80 A8 and E2 80 A9. This moves to the third byte
            // and the loop's own step moves past it. The test above on i + 2 keeps the look-ahead
            // within the text.
            i += 2;
        } else out += c;
    }
    return out;
}

// Runs the callback on a fresh writer and returns the finished text with the web escapes applied.
// JSON answers and stream events both get their text here.
template <class Fn>
std::string encode(Fn write) {
    std::string out;
    {
        // The inner scope destroys the writer, which refers to out, before out is moved away.
        json::Writer w(out);
        write(w);
    }
    return htmlSafe(std::move(out));
}

// Elapsed time in nanoseconds, the unit of the durations given to the hooks.
std::int64_t since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

std::string randomRequestID() {
    unsigned char b[16];
    // RAND_bytes returns 1 on success, and the 16 bytes then become 32 hex digits. On failure the
    // id is built from the wall clock, so a request still gets one.
    if (RAND_bytes(b, sizeof b) != 1) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
        return "req-" + std::to_string(ns.count());
    }
    std::string out;
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
}

// The state one request carries through its route.
struct Call {
    // References, not copies: a Call lives only as long as the handler runs in Serve, so anything
    // that outlasts the handler must take what it needs from it beforehand.
    const Config& cfg;
    Request& req;
    Answer& ans;
    std::string requestID;

    void writeJSON(int status, std::string body) {
        ans.Status = status;
        ans.Header.Set("Content-Type", "application/json");
        ans.Body = std::move(body) + "\n";
    }

    // Collects the keys of all configured providers, not just the one in use, so an error text
    // that mentions another provider's key is covered too. They are copies, so the stream function
    // can keep them.
    std::vector<std::string> secrets() const {
        std::vector<std::string> out;
        for (const auto& [name, o] : cfg.Providers)
            if (!o.APIKey.empty()) out.push_back(o.APIKey);
        return out;
    }

    // A null error gives empty text, which handleHealth relies on for providers that are up.
    std::string redactError(const Error& e) const { return e ? redact::Message(e.Text(), secrets()) : std::string(); }

    void writeError(ErrorInfo info) {
        // The id is filled in here, so callers leave that field empty. The hook then gets the
        // error as it was raised; only the text sent to the client is redacted.
        info.RequestID = requestID;
        if (cfg.OnError) cfg.OnError(req, info);
        std::string text = redactError(info.Err);
        writeJSON(info.StatusCode, encode([&](json::Writer& w) {
                      w.begin_object();
                      w.key("error");
                      w.string(text);
                      w.end_object();
                  }));
    }

    void fail(int status, Error err, std::string provider = "", std::string model = "", bool stream = false,
              std::int64_t duration = 0) {
        writeError({std::move(provider), std::move(model), stream, status, std::move(err), "", duration});
    }

    // Request id, its answer header and the authorisation; false when the route stops.
    bool prologue() {
        // A header name of "-" turns request ids off: requestID stays empty and no header is set.
        // An empty name selects X-Request-ID.
        if (cfg.RequestIDHeader != "-") {
            std::string name = cfg.RequestIDHeader.empty() ? "X-Request-ID" : cfg.RequestIDHeader;
            // An id sent by the client is kept, so its own logs and the proxy's can be matched;
            // one is made up only when the header is missing or empty.
            requestID = req.Header.Value(name);
            if (requestID.empty()) requestID = randomRequestID();
            // The id is stored in the context before authorisation runs, so Authorize and later
            // provider calls see it, and a refused request still carries it in its answer.
            req.Ctx = WithValue(req.Ctx, RequestIDKey, requestID);
            ans.Header.Set(name, requestID);
        }
        if (cfg.Authorize) {
            if (Error e = cfg.Authorize(req)) {
                fail(HTTPStatusOf(e, 401), e);
                return false;
            }
        }
        return true;
    }

    // The body read through the limit; false (answered) when it is too large.
    bool withinLimit(std::size_t limit, bool chat) {
        // A limit of 0 means no limit, and a body of exactly the limit passes. Chat routes put
        // their usual prefix before the text.
        if (limit == 0 || req.Body.size() <= limit) return true;
        std::string text = "http: request body too large";
        fail(400, NewError(chat ? "invalid request body: " + text : text));
        return false;
    }

    // Zero and negative settings both become 0, which withinLimit takes as no limit. The sign is
    // tested before the cast because a negative number would turn into a huge size.
    std::size_t bodyLimit() const { return cfg.MaxBodyBytes > 0 ? static_cast<std::size_t>(cfg.MaxBodyBytes) : 0; }
};

// ---------------------------------------------------------------------------
// Information routes

void handleHealth(Call& c) {
    if (!c.prologue()) return;
    bool degraded = false;
    std::vector<std::pair<std::string, std::string>> entries;  // name, error ("" when ok)
    // Kept apart from the error texts, so that a failed provider is reported as down even if its
    // text is empty.
    std::vector<bool> down;
    // Providers are checked one after another, each with a new client and its own five seconds, so
    // the waits add up: three that run to the limit take about 15 seconds.
    for (const auto& [name, opts] : c.cfg.Providers) {
        auto client = NewClient(name, opts);
        Error err;
        if (!client) {
            err = client.error();
        } else {
            auto [ctx, cancel] = WithTimeout(c.req.Ctx, kPingLimit);
            err = (*client)->Ping(ctx);
            cancel();
        }
        // One failing provider is enough to make the whole answer degraded, with status 503; the
        // others are still checked and listed.
        degraded |= static_cast<bool>(err);
        down.push_back(static_cast<bool>(err));
        entries.emplace_back(name, c.redactError(err));
    }
    c.writeJSON(degraded ? 503 : 200, encode([&](json::Writer& w) {
                    w.begin_object();
                    w.key("status");
                    w.string(degraded ? "degraded" : "ok");
                    w.key("providers");
                    w.begin_object();
                    for (std::size_t i = 0; i < entries.size(); ++i) {
                        w.key(entries[i].first);
                        w.begin_object();
                        w.key("status");
                        w.string(down[i] ? "down" : "ok");
                        if (!entries[i].second.empty()) {
                            w.key("error");
                            w.string(entries[i].second);
                        }
                        w.end_object();
                    }
                    w.end_object();
                    w.end_object();
                }));
}

// Answers from the configuration alone, without building a client or contacting a provider. The
// model and default members are left out when they do not apply.
void handleProviders(Call& c) {
    if (!c.prologue()) return;
    c.writeJSON(200, encode([&](json::Writer& w) {
                    w.begin_object();
                    w.key("providers");
                    w.begin_array();
                    for (const auto& [name, opts] : c.cfg.Providers) {
                        w.begin_object();
                        w.key("name");
                        w.string(name);
                        w.key("display_name");
                        w.string(displayNameFor(name));
                        if (!opts.Model.empty()) {
                            w.key("model");
                            w.string(opts.Model);
                        }
                        if (name == c.cfg.DefaultProvider) {
                            w.key("default");
                            w.boolean(true);
                        }
                        w.end_object();
                    }
                    w.end_array();
                    if (!c.cfg.DefaultProvider.empty()) {
                        w.key("default_provider");
                        w.string(c.cfg.DefaultProvider);
                    }
                    w.end_object();
                }));
}

// The status tells where a request failed: 400 for a missing or unconfigured provider, 500 when
// its client cannot be built, 502 when the provider's listing fails.
void handleModels(Call& c) {
    if (!c.prologue()) return;
    std::string name = c.req.QueryValue("provider");
    if (name.empty()) return c.fail(400, NewError("missing required query parameter 'provider'"));
    auto it = c.cfg.Providers.find(name);
    if (it == c.cfg.Providers.end()) return c.fail(400, NewError(fmt::format("provider {} is not configured", quote(name))), name);
    auto client = NewClient(name, it->second);
    if (!client) return c.fail(500, client.error(), name);
    std::vector<ModelCapability> caps;
    auto range = c.req.Query.equal_range("capability");
    // The parameter may be repeated, and each occurrence adds one capability:
    // capability=a&capability=b asks for both. Without any, no filter option is passed.
    for (auto q = range.first; q != range.second; ++q) caps.push_back(q->second);
    ListModelsOptions opts;
    if (!caps.empty()) opts.push_back(WithCapabilities(caps));
    // Only the exact value "true" gives full model entries; anything else gives the plain list of
    // ids.
    if (c.req.QueryValue("metadata") == "true") {
        auto models = (*client)->ListModelsWithMetadata(c.req.Ctx, opts);
        if (!models) return c.fail(502, models.error(), name);
        return c.writeJSON(200, encode([&](json::Writer& w) {
                               w.begin_object();
                               w.key("models");
                               w.begin_array();
                               for (const auto& m : *models) WriteJSON(w, m);
                               w.end_array();
                               w.end_object();
                           }));
    }
    auto ids = (*client)->ListModels(c.req.Ctx, opts);
    if (!ids) return c.fail(502, ids.error(), name);
    c.writeJSON(200, encode([&](json::Writer& w) {
                    w.begin_object();
                    w.key("models");
                    w.begin_array();
                    for (const auto& id : *ids) w.string(id);
                    w.end_array();
                    w.end_object();
                }));
}

// ---------------------------------------------------------------------------
// Chat

struct ParsedChat {
    // After prepareChat, provider and model hold what is really used, defaults included, and no
    // longer just what the body said.
    std::string provider;
    std::string model;
    Options options;
    ChatRequest request;
};

// Reads the chat body, chooses the provider and applies TransformRequest; false when answered.
bool prepareChat(Call& c, bool stream, ParsedChat& out) {
    // The size is checked before parsing, so an oversized body costs no parsing work.
    if (!c.withinLimit(c.bodyLimit(), true)) return false;
    json::Value v;
    try {
        // Each body read sits in this one try block, so a bad member anywhere ends in a single 400
        // answer before a provider is chosen.
        v = body::Parse(c.req.Body);
        out.request.Messages = body::Messages(v, "messages");
        out.request.Tools = body::Tools(v, "tools");
        out.request.SystemPrompt = body::String(v, "system_prompt");
        if (auto mt = body::Integer(v, "max_tokens")) out.request.MaxTokens = static_cast<int>(*mt);
        out.request.Temperature = body::Number(v, "temperature");
        out.request.ResponseFormat = body::ResponseFormatOf(v, "response_format");
        out.request.ToolChoice = body::ToolChoiceOf(v, "tool_choice");
        out.request.StopSequences = body::Strings(v, "stop_sequences");
        out.request.ToolDescriptions = body::String(v, "tool_descriptions");
        out.provider = body::String(v, "provider");
        out.model = body::String(v, "model");
    } catch (const body::BadBody& b) {
        c.fail(400, NewError("invalid request body: " + b.text));
        return false;
    }
    if (out.provider.empty()) out.provider = c.cfg.DefaultProvider;
    if (out.provider.empty()) {
        c.fail(400, NewError("no provider specified and no default configured"));
        return false;
    }
    auto it = c.cfg.Providers.find(out.provider);
    if (it == c.cfg.Providers.end()) {
        c.fail(400, NewError(fmt::format("provider {} is not configured", quote(out.provider))));
        return false;
    }
    // The provider's settings are copied, so a model named in the body overrides the configured
    // one for this request only. Reading the model back afterwards gives the hooks the effective
    // name in both cases.
    out.options = it->second;
    if (!out.model.empty()) out.options.Model = out.model;
    out.model = out.options.Model;
    // The transform runs before OnRequest, so that hook sees the request as it will be sent. The
    // pointer it receives refers to out.request, which belongs to the calling handler.
    if (c.cfg.TransformRequest) {
        if (Error e = c.cfg.TransformRequest(c.req, out.request)) {
            c.fail(HTTPStatusOf(e, 400), e, out.provider, out.model, stream);
            return false;
        }
    }
    if (c.cfg.OnRequest) c.cfg.OnRequest(c.req, {out.provider, out.model, stream, c.requestID, &out.request});
    return true;
}

void handleChat(Call& c) {
    if (!c.prologue()) return;
    ParsedChat p;
    if (!prepareChat(c, false, p)) return;
    auto client = NewClient(p.provider, p.options);
    if (!client) return c.fail(500, client.error(), p.provider, p.model);
    auto start = Clock::now();
    auto resp = (*client)->Chat(c.req.Ctx, p.request);
    std::int64_t duration = since(start);
    // A failed call reaches OnError through fail and does not reach OnResponse; here OnResponse is
    // for successful answers only.
    if (!resp) return c.fail(502, resp.error(), p.provider, p.model, false, duration);
    c.writeJSON(200, encode([&](json::Writer& w) {
                    w.begin_object();
                    w.key("content");
                    w.begin_array();
                    for (const auto& b : resp->Content) WriteJSON(w, b);
                    w.end_array();
                    w.key("stop_reason");
                    w.string(resp->StopReason);
                    w.key("usage");
                    WriteJSON(w, resp->Usage);
                    w.end_object();
                }));
    // Called once the answer is filled in. The response pointer refers to a local of this handler,
    // so the hook must copy whatever it wants to keep.
    if (c.cfg.OnResponse)
        c.cfg.OnResponse(c.req, {p.provider, p.model, false, resp->Usage, 200, c.requestID, &*resp, duration});
}

// Relays the stream as events and gathers it into one answer; the error is the stream's.
std::pair<ChatResponse, Error> writeSSE(const std::function<bool(std::string_view)>& write, Stream& stream,
                                        const std::vector<std::string>& secrets) {
    ChatResponse gathered;
    std::string text, input;
    std::optional<ToolUse> tool;
    // Gathered text becomes one block when something else follows it. For the chunks "Hel", "lo",
    // a tool start and the inputs {"a": and 1}, the result is a text block "Hello" and a tool
    // block with input {"a":1}.
    auto closeText = [&] {
        if (text.empty()) return;
        gathered.Content.push_back({.Type = ContentText, .Text = std::move(text)});
        // A moved-from string has no defined content, so it is cleared before gathering starts
        // again.
        text.clear();
    };
    auto closeTool = [&] {
        if (!tool) return;
        tool->Input = std::move(input);
        input.clear();
        gathered.Content.push_back({.Type = ContentToolUse, .ToolUse = std::move(*tool)});
        tool.reset();
    };
    // At most one of the two is open here, since text closes a tool call and a tool start closes
    // text. The blocks therefore keep the order of the stream.
    auto finish = [&] {
        closeText();
        closeTool();
    };
    auto event = [&](std::string_view name, const std::string& data) {
        std::string e;
        e.reserve(data.size() + name.size() + 16);
        // Ordinary chunks have no name and go out as bare data lines; only "done" and "error" are
        // named. The blank line at the end is what completes an event for the client.
        if (!name.empty()) {
            e += "event: ";
            e += name;
            e += '\n';
        }
        e += "data: ";
        e += data;
        e += "\n\n";
        return write(e);
    };
    // Each chunk is relayed on this task as the provider's answer is read.
    bool done = false;
    // The chunk is encoded before it is gathered, so the client gets it unchanged. The result of
    // write is handed back to Each, and a done chunk returns false because nothing after it is
    // wanted.
    Error err = stream.Each([&](StreamChunk& chunk) {
        std::string data = encode([&](json::Writer& w) { WriteJSON(w, chunk); });
        if (chunk.Type == ChunkDone) {
            if (chunk.Usage) gathered.Usage = *chunk.Usage;
            event("done", data);
            done = true;
            return false;
        }
        if (chunk.Type == ChunkText) {
            closeTool();
            text += chunk.Text;
        } else if (chunk.Type == ChunkToolUseDelta) {
            // Without a current call there is nowhere to gather the input.
            if (tool) input += chunk.Partial;
        } else if (chunk.Type == ChunkToolUseStart) {
            closeText();
            closeTool();
            input.clear();
            if (chunk.ToolUse) {
                tool = *chunk.ToolUse;
                // The start chunk may already bring input; later deltas are appended to it.
                input = chunk.ToolUse->Input;
            }
        }
        return event("", data);
    });
    // Two endings count as complete: a done chunk, or end of data without one. In the second case
    // a done event is written here, so the client sees the same closing event either way.
    if (done || Is(err, EOF_)) {
        if (!done) event("done", R"({"type":"done"})");
        finish();
        return {std::move(gathered), Error()};
    }
    // The status line can no longer change, so the failure is sent as an event. What was gathered
    // up to then is still closed and returned with the error.
    std::string redacted = redact::Message(err.Text(), secrets);
    event("error", encode([&](json::Writer& w) {
              w.begin_object();
              w.key("error");
              w.string(redacted);
              w.end_object();
          }));
    finish();
    return {std::move(gathered), err};
}

void handleChatStream(Call& c) {
    if (!c.prologue()) return;
    ParsedChat p;
    if (!prepareChat(c, true, p)) return;
    auto client = NewClient(p.provider, p.options);
    if (!client) return c.fail(500, client.error(), p.provider, p.model, true);
    auto start = Clock::now();
    // The relay below reads the provider's answer itself (Stream::Each).
    auto stream = (*client)->ChatStream(WithDeferredStream(c.req.Ctx), p.request);
    if (!stream) return c.fail(502, stream.error(), p.provider, p.model, true, since(start));
    // The status is fixed before the first chunk is read. Failures up to this point get an
    // ordinary JSON error, later ones an error event.
    c.ans.Status = 200;
    c.ans.Header.Set("Content-Type", "text/event-stream");
    c.ans.Header.Set("Cache-Control", "no-cache");
    c.ans.Header.Set("Connection", "keep-alive");
    // Asks nginx, when it stands in front, not to buffer the answer, which would hold back the
    // events.
    c.ans.Header.Set("X-Accel-Buffering", "no");
    // The stream function must be copyable to fit in std::function, but a unique_ptr is not, hence
    // the shared holder. It also keeps the client alive with its stream, and being second in the
    // pair, the stream is destroyed first.
    auto owned = std::make_shared<std::pair<std::unique_ptr<Client>, Stream>>(std::move(*client), std::move(*stream));
    // The function runs after the Call is gone, so it takes pointers to the proxy's configuration
    // and the caller's request, and copies of the rest. The Proxy and the Request must outlive the
    // streaming.
    const Config* cfg = &c.cfg;
    Request* req = &c.req;
    std::string requestID = c.requestID;
    std::vector<std::string> secrets = c.secrets();
    c.ans.Stream = [owned, cfg, req, requestID, secrets, p = std::move(p), start](const std::function<bool(std::string_view)>& write) {
        auto [gathered, err] = writeSSE(write, owned->second, secrets);
        std::int64_t duration = since(start);
        // Unlike plain chat, a stream that breaks off still reports its partial answer to
        // OnResponse, with 502, and then also reports to OnError. The client's HTTP status remains
        // 200. The duration runs from before the provider call to the end of the relay.
        if (cfg->OnResponse)
            cfg->OnResponse(*req, {p.provider, p.model, true, gathered.Usage, err ? 502 : 200, requestID, &gathered, duration});
        if (err && cfg->OnError) cfg->OnError(*req, {p.provider, p.model, true, 502, err, requestID, duration});
    };
}

// ---------------------------------------------------------------------------
// Embeddings and rerank

// The client of the body's provider; false when answered.
bool clientFor(Call& c, const json::Value& v, std::string& name, std::unique_ptr<Client>& client) {
    // These reads can throw BadBody and there is no try block here, so each caller must have read
    // provider and model once inside its own.
    name = body::String(v, "provider");
    if (name.empty()) name = c.cfg.DefaultProvider;
    // With neither a named nor a default provider the name is empty, and the lookup decides as for
    // any other name.
    auto it = c.cfg.Providers.find(name);
    if (it == c.cfg.Providers.end()) {
        c.fail(400, NewError(fmt::format("provider {} is not configured", quote(name))));
        return false;
    }
    Options o = it->second;
    if (std::string m = body::String(v, "model"); !m.empty()) o.Model = m;
    auto built = NewClient(name, o);
    if (!built) {
        c.fail(500, built.error(), name);
        return false;
    }
    client = std::move(*built);
    return true;
}

// A provider that lacks the operation gives 501, so clients can tell that from a failed call,
// which gives 502.
int callStatus(const Error& e) { return Is(e, ErrNotSupported) ? 501 : 502; }

// Writes one array of numbers per vector, in the order received, under the given member name.
void writeVectors(Call& c, const char* member, const std::vector<Embedding>& vectors) {
    c.writeJSON(200, encode([&](json::Writer& w) {
                    w.begin_object();
                    w.key(member);
                    w.begin_array();
                    for (const auto& vec : vectors) {
                        w.begin_array();
                        for (double x : vec) w.f64(x);
                        w.end_array();
                    }
                    w.end_array();
                    w.end_object();
                }));
}

void handleEmbed(Call& c) {
    // The order matters: an unauthorised request is refused before its body size is looked at.
    if (!c.prologue() || !c.withinLimit(c.bodyLimit(), false)) return;
    json::Value v;
    std::vector<std::string> input;
    try {
        v = body::Parse(c.req.Body);
        input = body::Strings(v, "input");
        // The results are dropped on purpose: reading the two members here turns a wrong type into
        // a 400, so the same reads in clientFor cannot throw.
        body::String(v, "provider");
        body::String(v, "model");
    } catch (const body::BadBody& b) {
        return c.fail(400, NewError(b.text));
    }
    // Only the list is tested, not its strings: {"input":[""]} passes on to the provider.
    if (input.empty()) return c.fail(400, NewError("input must contain at least one string"));
    std::string name;
    std::unique_ptr<Client> client;
    if (!clientFor(c, v, name, client)) return;
    auto start = Clock::now();
    auto r = client->EmbedBatch(c.req.Ctx, input);
    if (!r) return c.fail(callStatus(r.error()), r.error(), name, "", false, since(start));
    writeVectors(c, "embeddings", *r);
}

void handleEmbedMultimodal(Call& c) {
    if (!c.prologue() || !c.withinLimit(kMultimodalBodyLimit, false)) return;
    json::Value v;
    // These pointers refer into v, so v must not be reassigned or go out of scope before the
    // request is built from them.
    std::vector<const json::Value*> inputs;
    try {
        v = body::Parse(c.req.Body);
        inputs = body::Objects(v, "inputs");
        // A trial read of every member used later. The second pass below runs outside the try
        // block and depends on this one having found the types right.
        for (const json::Value* in : inputs)
            for (const json::Value* part : body::Objects(*in, "content"))
                for (const char* k : {"type", "text", "image_url", "image_base64", "mime_type"}) body::String(*part, k);
        body::String(v, "provider");
        body::String(v, "model");
    } catch (const body::BadBody& b) {
        return c.fail(400, NewError(b.text));
    }
    if (inputs.empty()) return c.fail(400, NewError("inputs must contain at least one item"));
    std::string name;
    std::unique_ptr<Client> client;
    if (!clientFor(c, v, name, client)) return;
    MultimodalEmbedRequest req;
    for (const json::Value* in : inputs) {
        MultimodalInput mi;
        for (const json::Value* part : body::Objects(*in, "content")) {
            MultimodalContent mc;
            mc.Type = body::String(*part, "type");
            mc.Text = body::String(*part, "text");
            mc.ImageURL = body::String(*part, "image_url");
            mc.MIMEType = body::String(*part, "mime_type");
            std::string b64 = body::String(*part, "image_base64");
            if (!b64.empty()) {
                // The decoded size is estimated from the length, so an oversized image is refused
                // without being decoded. 13981012 characters give 10485759 and pass; 13981016 give
                // 10485762 and exceed the limit of 10485760.
                if (b64.size() / 4 * 3 > kMaxDecodedImage)
                    return c.fail(400, NewError("image_base64 exceeds max decoded size"), name);
                auto d = tellan::base64::decode(b64);
                if (!d) return c.fail(400, NewError("illegal base64 data in image_base64"), name);
                mc.ImageData = std::move(*d);
            }
            mi.Content.push_back(std::move(mc));
        }
        req.Inputs.push_back(std::move(mi));
    }
    auto start = Clock::now();
    auto r = client->EmbedMultimodal(c.req.Ctx, req);
    if (!r) return c.fail(callStatus(r.error()), r.error(), name, "", false, since(start));
    writeVectors(c, "embeddings", *r);
}

void handleRerank(Call& c) {
    if (!c.prologue() || !c.withinLimit(c.bodyLimit(), false)) return;
    json::Value v;
    RerankRequest req;
    try {
        v = body::Parse(c.req.Body);
        req.Query = body::String(v, "query");
        req.Documents = body::Strings(v, "documents");
        // An absent or null top_k leaves the field at its own default.
        if (auto k = body::Integer(v, "top_k")) req.TopK = static_cast<int>(*k);
        // As for embeddings, provider and model are read only to have their types checked before
        // clientFor reads them outside the try block.
        body::String(v, "provider");
        body::String(v, "model");
    } catch (const body::BadBody& b) {
        return c.fail(400, NewError(b.text));
    }
    if (req.Query.empty() || req.Documents.empty()) return c.fail(400, NewError("query and documents are required"));
    std::string name;
    std::unique_ptr<Client> client;
    if (!clientFor(c, v, name, client)) return;
    auto start = Clock::now();
    auto r = client->Rerank(c.req.Ctx, req);
    if (!r) return c.fail(callStatus(r.error()), r.error(), name, "", false, since(start));
    c.writeJSON(200, encode([&](json::Writer& w) {
                    w.begin_object();
                    w.key("results");
                    w.begin_array();
                    for (const auto& res : r->Results) {
                        w.begin_object();
                        w.key("index");
                        w.i64(res.Index);
                        w.key("relevance_score");
                        w.f64(res.RelevanceScore);
                        // The text appears only when the result carries one; otherwise the client
                        // uses index to find its document.
                        if (!res.Document.empty()) {
                            w.key("document");
                            w.string(res.Document);
                        }
                        w.end_object();
                    }
                    w.end_array();
                    w.key("usage");
                    w.begin_object();
                    w.key("total_tokens");
                    w.i64(r->Usage.TotalTokens);
                    w.end_object();
                    w.end_object();
                }));
}

// Paths are relative to the configured prefix. The flag marks routes that take GET and HEAD; the
// others take POST only.
struct Route {
    const char* path;
    bool get;
    void (*handle)(Call&);
};

const Route kRoutes[] = {
    {"/health", true, handleHealth},     {"/providers", true, handleProviders},
    {"/models", true, handleModels},     {"/chat", false, handleChat},
    {"/chat/stream", false, handleChatStream}, {"/embed", false, handleEmbed},
    {"/embed/multimodal", false, handleEmbedMultimodal}, {"/rerank", false, handleRerank},
};

}  // namespace

// A missing parameter and one with an empty value look the same to callers.
std::string Request::QueryValue(const std::string& name) const {
    auto it = Query.find(name);
    return it == Query.end() ? std::string() : it->second;
}

Error NewStatusError(int status, std::string text) { return Error(std::make_shared<StatusError>(status, std::move(text))); }

// Brings the prefix to one leading slash and none at the end: "api/" becomes "/api". An empty
// prefix or one of slashes alone becomes "/v1", so the routes cannot be placed at the root. The
// new string is built before it is assigned, as p views the old one.
Config Config::withDefaults() const {
    Config c = *this;
    std::string_view p = c.PathPrefix;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    c.PathPrefix = p.empty() ? "/v1" : "/" + std::string(p);
    return c;
}

// The prefix is normalised once here, and Serve relies on that when it joins it to the route
// paths.
Proxy::Proxy(Config config) : cfg_(config.withDefaults()) {}

Proxy New(Config config) { return Proxy(std::move(config)); }

Answer Proxy::Serve(Request& req) const {
    Answer ans;
    for (const Route& r : kRoutes) {
        // The whole path must match, so "/v1/chat/" with a slash at the end is not found.
        if (req.Path != cfg_.PathPrefix + r.path) continue;
        bool allowed = r.get ? (req.Method == "GET" || req.Method == "HEAD") : req.Method == "POST";
        // Wrong methods and unknown paths are answered before a Call exists, so they get plain
        // text, no request id, no authorisation check and no OnError call.
        if (!allowed) {
            ans.Status = 405;
            ans.Header.Set("Allow", r.get ? "GET, HEAD" : "POST");
            ans.Header.Set("Content-Type", "text/plain; charset=utf-8");
            ans.Body = "Method Not Allowed\n";
            return ans;
        }
        Call c{cfg_, req, ans, ""};
        r.handle(c);
        // HEAD runs the same handler as GET, so status and headers agree, and only the body is
        // dropped.
        if (req.Method == "HEAD") ans.Body.clear();
        return ans;
    }
    ans.Status = 404;
    ans.Header.Set("Content-Type", "text/plain; charset=utf-8");
    ans.Body = "404 page not found\n";
    return ans;
}

}  // namespace llm::proxy
