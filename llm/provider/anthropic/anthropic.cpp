/*
 * Speaks the Anthropic Messages API behind the provider-neutral Client interface, turning neutral
 * requests into JSON and JSON answers, whole or streamed, back into neutral types. Chat and
 * ChatStream build their body with the same function and post it to the same path; they part only
 * at the answer, which Chat reads in one piece and ChatStream hands to a producer that decodes
 * server-sent events. HTTP failures go through one error mapping, so callers get the same kind of
 * error from chat, stream and model listing. Token counts of finished calls are added to a usage
 * total shared between both chat paths. Embedding and reranking calls are refused without any
 * request.
 */
#include "llm/provider/anthropic/anthropic.hpp"

#include <fmt/format.h>

#include "llm/provider/common.hpp"
#include "tellan/base/base64.hpp"

namespace llm::anthropic {
namespace {

using llm::provider::BaseClient;
using llm::provider::Compact;
using llm::provider::Int;
using llm::provider::Items;
namespace json = llm::provider::json;
using llm::provider::Member;
using llm::provider::OpenStream;
using llm::provider::ResolveBaseURL;
using llm::provider::String;
using llm::provider::UsageCell;
using llm::provider::WriteRaw;

// One name with three uses: it is passed to the base client, selects the request extension meant
// for this provider, and goes into the base URL lookup. An extension whose ProviderName differs
// from it is ignored.
constexpr const char* kProvider = "anthropic";

// One row of the capability table: model ids that start with prefix have caps.
struct Capabilities {
    const char* prefix;
    std::vector<ModelCapability> caps;
};

const std::vector<Capabilities>& capabilityTable() {
    static const std::vector<Capabilities> t{
        {"claude-3-5-sonnet", {"chat", "tools", "vision", "streaming"}},
        {"claude-3-5-haiku", {"chat", "tools", "streaming"}},
        {"claude-3-opus", {"chat", "tools", "vision", "streaming"}},
        {"claude-3-sonnet", {"chat", "tools", "vision", "streaming"}},
        {"claude-3-haiku", {"chat", "tools", "vision", "streaming"}},
    };
    return t;
}

// The longest matching prefix wins, so the order of rows does not matter and a more specific row
// may be added anywhere. An id such as claude-3-opus-latest takes the claude-3-opus row; an id
// that matches no row gets just chat and streaming.
std::vector<ModelCapability> lookupAnthropicCapabilities(const std::string& id) {
    const Capabilities* best = nullptr;
    for (const auto& row : capabilityTable())
        if (id.starts_with(row.prefix) && (!best || std::string_view(row.prefix).size() > std::string_view(best->prefix).size()))
            best = &row;
    return best ? best->caps : std::vector<ModelCapability>{"chat", "streaming"};
}

// The four accepted strings are spelled the same as the neutral constants and pass unchanged.
// Anything else, an empty string included, is reported as end_turn, so callers don't see a reason
// outside the neutral set.
StopReason normalizeStopReason(const std::string& r) {
    if (r == "end_turn" || r == "tool_use" || r == "max_tokens" || r == "stop_sequence") return r;
    return StopEndTurn;
}

// Writes a key and its object, so the caller must have an object open. A URL takes precedence:
// when both URL and data are set, the data is not sent. Without a URL the raw bytes are
// Base64-encoded here, so callers must not encode them first.
void writeSource(json::Writer& w, const std::string& url, const std::string& data, const std::string& mediaType) {
    w.key("source");
    w.begin_object();
    if (!url.empty()) {
        w.key("type");
        w.string("url");
        w.key("url");
        w.string(url);
    } else {
        w.key("type");
        w.string("base64");
        if (!mediaType.empty()) {
            w.key("media_type");
            w.string(mediaType);
        }
        if (!data.empty()) {
            w.key("data");
            w.string(tellan::base64::encode(data));
        }
    }
    w.end_object();
}

void writeCacheMark(json::Writer& w, const std::string& type) {
    w.key("cache_control");
    w.begin_object();
    w.key("type");
    w.string(type);
    w.end_object();
}

// The type key is already written when the branches start, so each branch must first write exactly
// one string as its value before adding further keys. A block whose type needs a payload it does
// not carry, such as an image without Image, reaches the last branch and yields its type alone.
void convertBlock(json::Writer& w, const ContentBlock& b) {
    w.begin_object();
    w.key("type");
    if (b.Type == ContentText) {
        w.string("text");
        if (!b.Text.empty()) {
            w.key("text");
            w.string(b.Text);
        }
    } else if (b.Type == ContentImage && b.Image) {
        w.string("image");
        writeSource(w, b.Image->URL, b.Image->Data, b.Image->MediaType);
    } else if (b.Type == ContentDocument && b.Document) {
        w.string("document");
        writeSource(w, b.Document->URL, b.Document->Data, b.Document->MediaType);
        if (!b.Document->Filename.empty()) {
            w.key("title");
            w.string(b.Document->Filename);
        }
    } else if (b.Type == ContentToolUse && b.ToolUse) {
        w.string("tool_use");
        if (!b.ToolUse->ID.empty()) {
            w.key("id");
            w.string(b.ToolUse->ID);
        }
        if (!b.ToolUse->Name.empty()) {
            w.key("name");
            w.string(b.ToolUse->Name);
        }
        if (!b.ToolUse->Input.empty()) {
            w.key("input");
            // Input is spliced in verbatim as JSON, not quoted as a string, so it must already be
            // one valid JSON value or the whole body becomes unreadable.
            w.raw(b.ToolUse->Input);
        }
    } else if (b.Type == ContentToolResult) {
        w.string("tool_result");
        if (!b.ToolUseID.empty()) {
            w.key("tool_use_id");
            w.string(b.ToolUseID);
        }
        if (!b.Text.empty()) {
            w.key("content");
            w.string(b.Text);
        }
        if (b.IsError) {
            w.key("is_error");
            w.boolean(true);
        }
    } else {
        w.string(b.Type);
    }
    // Comes after the branches so that a cache mark can be put on a block of whatever type.
    if (b.CacheControl) writeCacheMark(w, b.CacheControl->Type);
    w.end_object();
}

class AnthropicClient : public BaseClient {
public:
    AnthropicClient(const Options& o, std::string url) : BaseClient(kProvider, o, std::move(url)) {}

    // Builds the body without touching the network or changing the client. Settings in the request
    // take precedence over the client options, and optional parts are left out rather than written
    // as null.
    std::string buildChatRequest(const ChatRequest& req, bool stream) const {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("model");
        w.string(model_);
        w.key("messages");
        w.begin_array();
        for (const auto& m : req.Messages) {
            w.begin_object();
            w.key("role");
            // The Messages API knows only user and assistant turns here, and tool results travel
            // in user turns, so the neutral tool role is sent as user.
            w.string(m.Role == RoleAssistant ? "assistant" : "user");
            w.key("content");
            w.begin_array();
            for (const auto& b : m.Content) convertBlock(w, b);
            w.end_array();
            w.end_object();
        }
        w.end_array();
        w.key("max_tokens");
        // The API requires max_tokens, so a value is written in all cases: the request's, else the
        // client option's, else 4096. With no request value and an option of 1000, 1000 is sent.
        w.i64(req.MaxTokens ? *req.MaxTokens : opts_.MaxTokens ? *opts_.MaxTokens : 4096);
        // The condition tests whether a value is present, not whether it is nonzero, so an
        // explicit temperature of 0 is still sent.
        if (auto t = req.Temperature ? req.Temperature : opts_.Temperature) {
            w.key("temperature");
            w.f64(*t);
        }
        auto ext = FindExtension<Extension>(req, kProvider);
        // System blocks: the prompt, then the answer-format instruction.
        std::vector<std::string> system;
        if (!req.SystemPrompt.empty()) system.push_back(req.SystemPrompt);
        // The answer format is asked for in words, as a system block, and not through a request
        // field. The model's text is therefore not guaranteed to be valid JSON, and callers still
        // have to parse it with care.
        if (req.ResponseFormat) {
            if (req.ResponseFormat->Type == "json_object") {
                system.push_back("Respond ONLY with valid JSON. No prose, no markdown fences.");
            } else if (req.ResponseFormat->Type == "json_schema") {
                system.push_back(fmt::format(
                    "Respond ONLY with valid JSON conforming to this schema:\n{}\nNo prose, no markdown fences.",
                    req.ResponseFormat->JSONSchema.empty() ? "null" : req.ResponseFormat->JSONSchema));
            }
        }
        if (!system.empty()) {
            w.key("system");
            w.begin_array();
            for (std::size_t i = 0; i < system.size(); ++i) {
                w.begin_object();
                w.key("type");
                w.string("text");
                w.key("text");
                w.string(system[i]);
                // A cache mark covers the prompt up to and including its block, so one mark on the
                // last block covers the whole system prompt. With a prompt and a format
                // instruction, the mark lands on the second block, index 1.
                if (ext && ext->CacheSystem && i + 1 == system.size()) writeCacheMark(w, "ephemeral");
                w.end_object();
            }
            w.end_array();
        }
        if (!req.Tools.empty()) {
            bool compact = req.UseCompactDescriptions(baseURL_);
            w.key("tools");
            w.begin_array();
            for (std::size_t i = 0; i < req.Tools.size(); ++i) {
                const Tool& t = req.Tools[i];
                w.begin_object();
                w.key("name");
                w.string(t.Name);
                w.key("description");
                w.string(EffectiveToolDescription(t, compact));
                w.key("input_schema");
                WriteRaw(w, t.InputSchema);
                // CacheToolsThrough is a zero-based index: 2 marks the third tool and so caches
                // the first three. A negative value, or one past the last tool, marks none.
                if (ext && ext->CacheToolsThrough >= 0 && static_cast<std::size_t>(ext->CacheToolsThrough) == i)
                    writeCacheMark(w, "ephemeral");
                w.end_object();
            }
            w.end_array();
        }
        if (req.ToolChoice) {
            const std::string& mode = req.ToolChoice->Mode;
            // Two modes change their name on the wire: required becomes any, and specific becomes
            // tool, which is then followed by the tool's name.
            std::string type = mode == "auto" ? "auto" : mode == "none" ? "none" : mode == "required" ? "any"
                             : mode == "specific" ? "tool" : "";
            w.key("tool_choice");
            w.begin_object();
            w.key("type");
            w.string(type);
            if (mode == "specific" && !req.ToolChoice->Name.empty()) {
                w.key("name");
                w.string(req.ToolChoice->Name);
            }
            w.end_object();
        }
        if (!req.StopSequences.empty()) {
            w.key("stop_sequences");
            w.begin_array();
            for (const auto& s : req.StopSequences) w.string(s);
            w.end_array();
        }
        if (ext && ext->ExtendedThinking) {
            w.key("thinking");
            w.begin_object();
            w.key("type");
            w.string("enabled");
            w.key("budget_tokens");
            w.i64(ext->BudgetTokens);
            w.end_object();
        }
        if (stream) {
            w.key("stream");
            w.boolean(true);
        }
        w.end_object();
        w.finish();
        return out;
    }

    // Sends one request and waits for the full answer. Usage is added to the client's total only
    // once the answer has been decoded, so failed calls do not count.
    Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override {
        json::Value v;
        auto r = httpclient::DoJSON(ctx, *httpClient_, "POST", baseURL_ + "/messages", headers(),
                                    buildChatRequest(req, false), &v);
        // The order of these three checks matters. Status 0 with an error means no HTTP answer
        // came, so the transport error is returned as it is. The status is tested next, so a 502
        // with an HTML body is reported as a 502 and not as a JSON decoding error. An error left
        // over after that belongs to a 2xx answer that could not be used.
        if (r.Err && r.Status == 0) return Fail(r.Err);
        if (r.Status < 200 || r.Status > 299) return Fail(mapError(r.Status, r.Body));
        if (r.Err) return Fail(unusableAnswer(r.Err));
        ChatResponse resp;
        // Blocks of other types are skipped, and the kept ones stay in the order of the answer.
        for (const auto& b : Items(v, "content")) {
            std::string type = String(b, "type");
            if (type == "text") {
                resp.Content.push_back({.Type = ContentText, .Text = String(b, "text")});
            } else if (type == "tool_use") {
                // The neutral ToolUse carries its input as JSON text, so the parsed value is
                // written back to a string; an absent input gives an empty string.
                const json::Value* input = Member(b, "input");
                resp.Content.push_back({.Type = ContentToolUse,
                                        .ToolUse = ::llm::ToolUse{String(b, "id"), String(b, "name"),
                                                                  input ? Compact(*input) : "", ""}});
            }
        }
        resp.StopReason = normalizeStopReason(String(v, "stop_reason"));
        // Stands in for an absent usage object, so the code below needs no separate null case.
        const json::Value empty;
        const json::Value* u = Member(v, "usage");
        resp.Usage = usageOf(u ? *u : empty, Int(u ? *u : empty, "output_tokens"));
        addUsage(resp.Usage);
        return resp;
    }

    // A refused request is reported here, before any stream exists; failures after that point
    // reach the consumer through the stream itself.
    Result<Stream> ChatStream(const Context& ctx, const ChatRequest& req) override {
        auto h = headers();
        auto r = OpenStream(ctx, *httpClient_, baseURL_ + "/messages", h, buildChatRequest(req, true),
                            [this](int s, const std::string& b) { return mapError(s, b); });
        if (!r) return Fail(r.error());
        // The producer is stored in a std::function, which needs a copyable callable, so the body
        // is held by a shared pointer that the lambda can copy.
        auto body = std::shared_ptr<httpclient::Body>(std::move(r->Body));
        // Captures the usage cell and the body but not this, and readStream is static, so the
        // producer does not reach into the client object while it runs.
        return StartStream(ctx, [usage = usage_, body](const Context&, StreamWriter& out) { readStream(*body, out, *usage); });
    }

    Result<Embedding> Embed(const Context&, const std::string&) override {
        return Fail(notSupported("Anthropic does not support embeddings"));
    }
    Result<std::vector<Embedding>> EmbedBatch(const Context&, const std::vector<std::string>&) override {
        return Fail(notSupported("Anthropic does not support embeddings"));
    }
    Result<std::vector<Embedding>> EmbedMultimodal(const Context&, const MultimodalEmbedRequest&) override {
        return Fail(notSupported("Anthropic does not support multimodal embeddings"));
    }
    Result<RerankResponse> Rerank(const Context&, const RerankRequest&) override {
        return Fail(notSupported("Anthropic does not support reranking"));
    }

    // The answer supplies only the ids; capabilities come from the local prefix table, and the
    // other ModelInfo fields keep their defaults. A model new to the table is thus listed with
    // chat and streaming only, and a capability filter in opts works on that.
    Result<std::vector<ModelInfo>> ListModelsWithMetadata(const Context& ctx, const ListModelsOptions& opts) override {
        json::Value v;
        auto r = httpclient::DoJSON(ctx, *httpClient_, "GET", baseURL_ + "/models", headers(), std::nullopt, &v);
        if (r.Err && r.Status == 0) return Fail(r.Err);
        if (r.Status < 200 || r.Status > 299) return Fail(mapError(r.Status, r.Body));
        if (r.Err) return Fail(unusableAnswer(r.Err));
        std::vector<ModelInfo> models;
        for (const auto& m : Items(v, "data")) {
            if (String(m, "type") != "model") continue;
            ModelInfo info;
            info.ID = String(m, "id");
            info.Capabilities = lookupAnthropicCapabilities(info.ID);
            models.push_back(std::move(info));
        }
        return FilterModelInfos(std::move(models), opts);
    }

    // Succeeds when a model listing succeeds; the list itself is dropped.
    Error Ping(const Context& ctx) override {
        auto r = ListModels(ctx);
        return r ? Error() : r.error();
    }

private:
    // The beta header enables prompt caching and PDF input, on which the cache marks and document
    // blocks of the request body rely. An empty key leaves out its header instead of sending it
    // blank.
    httpclient::Headers headers() const {
        httpclient::Headers h;
        h.Set("Content-Type", "application/json");
        h.Set("anthropic-version", "2023-06-01");
        h.Set("anthropic-beta", "prompt-caching-2024-07-31,pdfs-2024-09-25");
        if (!apiKey_.empty()) h.Set("x-api-key", apiKey_);
        return h;
    }

    // Output is a separate argument because a stream reports it in a later event than the prompt
    // counts. Cache counts are kept apart from the total: input 100, output 20 and cache read 900
    // give a total of 120.
    static TokenUsage usageOf(const json::Value& u, std::int64_t output) {
        TokenUsage t;
        t.PromptTokens = Int(u, "input_tokens");
        t.CompletionTokens = output;
        t.TotalTokens = t.PromptTokens + t.CompletionTokens;
        t.CacheCreationInputTokens = Int(u, "cache_creation_input_tokens");
        t.CacheReadInputTokens = Int(u, "cache_read_input_tokens");
        return t;
    }

    // Expects an error object with a message inside. A body that is not JSON, such as a proxy's
    // HTML page, leaves the message empty, and the status alone describes the failure.
    Error mapError(int status, const std::string& body) const {
        std::string message;
        if (auto v = json::parse(body); v) message = String(Member(*v, "error") ? *Member(*v, "error") : json::Value(), "message");
        return providerError(status, message);
    }

    // Decodes events until the stream ends and forwards them as chunks. When Send answers false
    // the consumer is gone, so the function returns at once without calling Fail. Usage is
    // gathered from two events and reported once, with the final chunk.
    static void readStream(httpclient::Body& body, StreamWriter& out, UsageCell& usage) {
        httpclient::SSEScanner sc(body);
        json::Value start;  // usage of message_start
        std::int64_t output = 0;
        bool stopped = false;
        while (sc.Scan()) {
            const std::string& data = sc.Data();
            // Must be tested before parsing, since this marker is not JSON and would otherwise end
            // the stream with a decode error.
            if (data == "[DONE]") break;
            auto ev = json::parse(data);
            if (!ev) {
                out.Fail(Wrapf("decode stream event", NewError(ev.error())));
                return;
            }
            std::string type = String(*ev, "type");
            if (type == "message_start") {
                // The usage is stored outside the loop because ev is destroyed at the end of each
                // pass, while the counts are needed at message_stop.
                if (const json::Value* m = Member(*ev, "message"); m && Member(*m, "usage")) start = *Member(*m, "usage");
            } else if (type == "message_delta") {
                // The API reports output tokens as a running total, so the value is replaced, not
                // added: events with 15 and then 40 mean 40.
                if (const json::Value* u = Member(*ev, "usage")) output = Int(*u, "output_tokens");
            } else if (type == "content_block_start") {
                const json::Value* b = Member(*ev, "content_block");
                // Only the id and name are known at this point; Input stays empty and its JSON
                // follows in the delta chunks.
                if (b && String(*b, "type") == "tool_use" &&
                    !out.Send({.Type = ChunkToolUseStart, .ToolUse = ::llm::ToolUse{String(*b, "id"), String(*b, "name"), "", ""}}))
                    return;
            } else if (type == "content_block_delta") {
                const json::Value* d = Member(*ev, "delta");
                if (!d) continue;
                std::string dt = String(*d, "type");
                std::string text = String(*d, "text");
                std::string partial = String(*d, "partial_json");
                if (dt == "text_delta" && !text.empty() && !out.Send({.Type = ChunkText, .Text = text})) return;
                // Each fragment may break off anywhere within the JSON, so consumers must join all
                // fragments of a tool call before parsing them.
                if (dt == "input_json_delta" && !partial.empty() && !out.Send({.Type = ChunkToolUseDelta, .Partial = partial}))
                    return;
            } else if (type == "message_stop") {
                TokenUsage u = usageOf(start, output);
                // Added before the final Send, so the tokens are counted even if the consumer has
                // already left.
                usage.Add(u);
                stopped = true;
                if (!out.Send({.Type = ChunkDone, .Usage = u})) return;
            }
        }
        // Once message_stop has been seen the answer is complete, so a read error after it is not
        // reported.
        if (stopped) return;
        // Without message_stop the answer was cut short: say so rather than end quietly.
        if (Error e = sc.Err()) out.Fail(Wrapf("read stream", e));
        else out.Fail(NewError("stream ended before message_stop"));
    }
};

}  // namespace

// Defaults are applied before the base URL is resolved, and the same completed options go to both
// the lookup and the client. A URL that cannot be resolved is returned as an error and no client
// is created.
Result<std::unique_ptr<Client>> New(const Options& options) {
    Options o = options.WithDefaults();
    auto url = ResolveBaseURL(o, kProvider, DefaultBaseURL);
    if (!url) return Fail(url.error());
    return std::make_unique<AnthropicClient>(o, *url);
}

// The cast is unchecked: client must be one made by New above, and passing another provider's
// client is undefined behaviour. Nothing is sent.
std::string BuildChatRequestBody(const Client& client, const ChatRequest& req, bool stream) {
    return static_cast<const AnthropicClient&>(client).buildChatRequest(req, stream);
}

}  // namespace llm::anthropic
