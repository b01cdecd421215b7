/*
 * Turns chat, embedding and model-list calls into JSON requests to an Ollama server and reads the
 * answers back. Tools travel as text: their description goes into the system message, and the
 * reply is stripped of think sections and searched for a JSON call. Plain and streamed chats share
 * the refusal of documents, the body builder and the call parser, but one reads a single value and
 * the other a value per line. Embedding wraps single attempts and may retry with shorter text.
 * Chats and embeddings that succeed add their token counts to a tally kept by the base class.
 */
#include "llm/provider/ollama/ollama.hpp"

#include <fmt/format.h>

#include "llm/provider/common.hpp"
#include "tellan/base/base64.hpp"

namespace llm::ollama {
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

constexpr const char* kProvider = "ollama";
// A call is parsed out of plain text, which carries no identifier, so each parsed call gets this
// same one.
constexpr const char* kToolID = "ollama-tool-1";

// Compares byte by byte with case folded. The result is an offset into the whole text, not
// relative to from, or -1 for no match; an empty pattern matches at from.
std::ptrdiff_t indexFoldASCII(std::string_view text, std::string_view pattern, std::size_t from = 0) {
    if (pattern.empty()) return static_cast<std::ptrdiff_t>(from);
    // The bound is a sum because text.size() - pattern.size() would wrap around for a pattern
    // longer than the text.
    for (std::size_t i = from; i + pattern.size() <= text.size(); ++i) {
        bool eq = true;
        // std::tolower is undefined for negative values other than EOF, hence the casts to
        // unsigned char for bytes above 127.
        for (std::size_t k = 0; k < pattern.size() && eq; ++k)
            eq = std::tolower(static_cast<unsigned char>(text[i + k])) == std::tolower(static_cast<unsigned char>(pattern[k]));
        if (eq) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// Both loops test for empty before they touch an end, so text made of whitespace alone shrinks to
// an empty string.
std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Counts braces from the first '{' and returns the span up to the '}' that brings the count back
// to zero. For `Sure: {"a":{"b":1}} ok` the depth runs 1, 2, 1, 0 and the result is
// `{"a":{"b":1}}`. No opening brace, or a count that stays above zero, gives an empty string.
std::string extractJSONFromText(const std::string& text) {
    auto start = text.find('{');
    if (start == std::string::npos) return {};
    int depth = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        else if (text[i] == '}' && --depth == 0) return text.substr(start, i - start + 1);
    }
    return {};
}

// Accepts a JSON object with a non-empty "tool", the shape that buildToolInstructions asks the
// model for. Other JSON is not an error, just not a call.
std::optional<ToolUse> parseCall(const std::string& text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    std::string tool = String(*v, "tool");
    if (tool.empty()) return std::nullopt;
    const json::Value* args = Member(*v, "arguments");
    // Missing arguments leave the input empty instead of rejecting the call; present ones are
    // turned back into JSON text.
    return ToolUse{kToolID, tool, args ? Compact(*args) : "", ""};
}

// Tries the whole text first, then the first brace span in it, so a call wrapped in prose or a
// code fence is still found. No value means the text is an ordinary answer.
std::optional<ToolUse> tryParseToolCall(const std::string& text) {
    if (auto c = parseCall(text)) return c;
    std::string span = extractJSONFromText(text);
    if (!span.empty()) return parseCall(span);
    return std::nullopt;
}

// The total is computed here from the two counts: 12 prompt and 30 generated tokens give 42.
TokenUsage usageOf(const json::Value& v) {
    std::int64_t p = Int(v, "prompt_eval_count"), e = Int(v, "eval_count");
    return {p, e, p + e, 0, 0};
}

class OllamaClient : public BaseClient {
public:
    OllamaClient(const Options& o, std::string url) : BaseClient(kProvider, o, std::move(url)) {}

    // An empty Error lets the request go on. This has to run before buildChatRequest, which has no
    // branch for document blocks and would pass over them without a word.
    Error rejectDocumentBlocks(const ChatRequest& req) const {
        for (const auto& m : req.Messages)
            for (const auto& b : m.Content)
                if (b.Type == ContentDocument)
                    return notSupported(
                        "Ollama does not support document content blocks; pre-extract text or use a provider with "
                        "native document support (Anthropic, Gemini)");
        return Error();
    }

    // Adds one line per tool after the fixed preamble, such as "- add: Adds numbers (parameters:
    // {...})". The names "tool" and "arguments" in the preamble must stay the same as those
    // parseCall reads.
    static std::string buildToolInstructions(const std::vector<Tool>& tools, bool compact) {
        std::string out =
            "You have access to the following tools. When you need to call a tool, respond ONLY with a JSON object in "
            "this exact format:\n{\"tool\":\"tool_name\",\"arguments\":{...}}\n\nAvailable tools:\n";
        for (const auto& t : tools) {
            out += fmt::format("- {}: {}", t.Name, EffectiveToolDescription(t, compact));
            if (!t.InputSchema.empty()) out += fmt::format(" (parameters: {})", t.InputSchema);
            out += "\n";
        }
        return out;
    }

    // Writes the body in one pass. The one refusal raised here is for an image given by URL alone.
    Result<std::string> buildChatRequest(const ChatRequest& req, bool stream) const {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("model");
        w.string(model_);
        w.key("messages");
        w.begin_array();
        // Writes one message object; the "images" key is left out when there are none.
        auto message = [&](const std::string& role, const std::string& content, const std::vector<std::string>& images) {
            w.begin_object();
            w.key("role");
            w.string(role);
            w.key("content");
            w.string(content);
            if (!images.empty()) {
                w.key("images");
                w.begin_array();
                for (const auto& i : images) w.string(i);
                w.end_array();
            }
            w.end_object();
        };
        // The tool instructions follow the caller's prompt after a blank line, or stand alone when
        // there is no prompt.
        std::string system = req.SystemPrompt;
        if (!req.Tools.empty()) {
            std::string tools = buildToolInstructions(req.Tools, req.UseCompactDescriptions(baseURL_));
            system = system.empty() ? tools : system + "\n\n" + tools;
        }
        if (!system.empty()) message("system", system, {});
        // The blocks of a message are sorted into joined text, images and tool results and written
        // after the inner loop, so the order between these kinds is not kept.
        for (const auto& m : req.Messages) {
            std::string text;
            std::vector<std::string> images;
            std::vector<std::string> results;
            for (const auto& b : m.Content) {
                if (b.Type == ContentText) {
                    text += b.Text;
                } else if (b.Type == ContentToolUse && b.ToolUse) {
                    // A call with empty input is replayed with null arguments.
                    std::string args = "null";
                    if (!b.ToolUse->Input.empty()) {
                        auto v = json::parse(b.ToolUse->Input);
                        // Input that does not parse drops this one block, since it is about to be
                        // placed unquoted inside the call object.
                        if (!v) continue;
                        args = b.ToolUse->Input;
                    }
                    std::string call;
                    {
                        // Earlier calls are replayed as text with the same two keys the
                        // instructions ask for. Name "add" with input {"x":1} becomes
                        // {"arguments":{"x":1},"tool":"add"}, appended to the message text.
                        json::Writer cw(call);
                        cw.begin_object();
                        cw.key("arguments");
                        cw.raw(args);
                        cw.key("tool");
                        cw.string(b.ToolUse->Name);
                        cw.end_object();
                    }
                    text += call;
                } else if (b.Type == ContentImage && b.Image) {
                    // Image bytes win over a URL when both are set. A URL alone fails the whole
                    // body, while an image with neither is skipped.
                    if (!b.Image->Data.empty()) images.push_back(tellan::base64::encode(b.Image->Data));
                    else if (!b.Image->URL.empty())
                        return Fail(NewError("ollama: URL image input is not supported (provide base64 data instead)"));
                } else if (b.Type == ContentToolResult) {
                    results.push_back(b.Text);
                }
            }
            // A message that held just tool results writes nothing here, but one without any
            // blocks is still written with empty content, so the turn is kept.
            if (!text.empty() || !images.empty() || m.Content.empty()) message(m.Role, text, images);
            // Each result becomes its own message with the role "tool", whatever role the source
            // message had.
            for (const auto& r : results) message("tool", r, {});
        }
        w.end_array();
        // Written even when false, because Ollama streams chat answers unless told not to.
        w.key("stream");
        w.boolean(stream);
        if (req.ResponseFormat) {
            if (req.ResponseFormat->Type == "json_object") {
                w.key("format");
                w.string("json");
            } else if (req.ResponseFormat->Type == "json_schema") {
                // The schema is sent as a JSON value, not as a string. If it does not parse,
                // "format" is left out and the request still goes out.
                if (auto v = json::parse(req.ResponseFormat->JSONSchema)) {
                    w.key("format");
                    w.raw(Compact(*v));
                }
            }
        }
        // The request's temperature wins over the client's default. The test is for presence, so
        // an explicit 0 is sent.
        std::optional<double> temperature = req.Temperature ? req.Temperature : opts_.Temperature;
        // The "options" object is opened when at least one of its two members will follow.
        if (!req.StopSequences.empty() || temperature) {
            w.key("options");
            w.begin_object();
            if (!req.StopSequences.empty()) {
                w.key("stop");
                w.begin_array();
                for (const auto& s : req.StopSequences) w.string(s);
                w.end_array();
            }
            if (temperature) {
                w.key("temperature");
                w.f64(*temperature);
            }
            w.end_object();
        }
        w.end_object();
        w.finish();
        return out;
    }

    // The checks and the body come first, so a refused request never reaches the network.
    Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override {
        if (Error e = rejectDocumentBlocks(req)) return Fail(e);
        auto body = buildChatRequest(req, false);
        if (!body) return Fail(body.error());
        auto v = exchange(ctx, "POST", "/api/chat", *body);
        if (!v) return Fail(v.error());
        ChatResponse resp;
        resp.Usage = usageOf(*v);
        resp.StopReason = StopEndTurn;
        const json::Value* msg = Member(*v, "message");
        std::string text = StripThinkTags(msg ? String(*msg, "content") : "");
        if (!text.empty()) {
            // Without tools in the request, an answer that happens to be JSON stays text. Once a
            // call is found it replaces the text entirely, including any prose around it.
            std::optional<ToolUse> call = req.Tools.empty() ? std::nullopt : tryParseToolCall(text);
            if (call) {
                resp.Content.push_back({.Type = ContentToolUse, .ToolUse = *call});
                resp.StopReason = StopToolUse;
            } else {
                resp.Content.push_back({.Type = ContentText, .Text = text});
            }
        }
        addUsage(resp.Usage);
        return resp;
    }

    // Failures up to the opening of the stream are returned from here; later ones reach the caller
    // through the StreamWriter.
    Result<Stream> ChatStream(const Context& ctx, const ChatRequest& req) override {
        if (Error e = rejectDocumentBlocks(req)) return Fail(e);
        auto body = buildChatRequest(req, true);
        if (!body) return Fail(body.error());
        auto r = OpenStream(ctx, *httpClient_, baseURL_ + "/api/chat", headers(), *body,
                            [this](int s, const std::string& b) { return mapError(s, b); });
        if (!r) return Fail(r.error());
        // Shared ownership keeps the closure below copyable. It captures the body and the usage
        // cell but not this, so reading does not depend on the client object.
        auto bodyPtr = std::shared_ptr<httpclient::Body>(std::move(r->Body));
        bool tools = !req.Tools.empty();
        return StartStream(ctx, [usage = usage_, bodyPtr, tools](const Context&, StreamWriter& out) {
            readStream(*bodyPtr, out, *usage, tools);
        });
    }

    // One JSON value per line; the answer ends with the value whose "done" is true, and a
    // body that ends before it was cut.
    static void readStream(httpclient::Body& body, StreamWriter& out, UsageCell& usage, bool tools) {
        httpclient::LineScanner lines(body);
        std::string text;
        std::optional<json::Value> last;
        while (auto line = lines.Next()) {
            // Blank lines between values are skipped, as they would fail to parse.
            if (trim(*line).empty()) continue;
            auto v = json::parse(*line);
            if (!v) {
                out.Fail(Wrapf("decode stream chunk", NewError(v.error())));
                return;
            }
            const json::Value* msg = Member(*v, "message");
            std::string piece = msg ? String(*msg, "content") : "";
            if (!piece.empty()) {
                text += piece;
                // With tools in play the pieces are held back, because whether the answer is a
                // call can be told only from the whole text.
                if (!tools && !out.Send({.Type = ChunkText, .Text = piece})) return;
            }
            if (const json::Value* d = Member(*v, "done"); d && d->is_bool() && d->as_bool()) {
                // The value is moved out last because msg and d point into it; piece is already a
                // copy.
                last = std::move(*v);
                break;
            }
        }
        // The loop ended without a "done" value: either the reader failed or the body stopped
        // early. Neither adds to the usage.
        if (!last) {
            if (Error e = lines.Err()) out.Fail(Wrapf("read stream", e));
            else out.Fail(NewError("stream ended before its final line"));
            return;
        }
        // The held text is now judged as a whole. A call goes out as one start chunk that already
        // carries its complete input, with no delta chunks after it.
        if (tools) {
            std::string stripped = StripThinkTags(text);
            if (auto call = tryParseToolCall(stripped)) {
                if (!out.Send({.Type = ChunkToolUseStart, .ToolUse = *call})) return;
            } else if (!stripped.empty() && !out.Send({.Type = ChunkText, .Text = stripped})) {
                return;
            }
        }
        // The counts come from the closing value and are added before the final chunk is sent, so
        // they are recorded whatever that Send returns.
        TokenUsage u = usageOf(*last);
        usage.Add(u);
        out.Send({.Type = ChunkDone, .Usage = u});
    }

    // Returns a copy of the first entry that both names this provider and has the right type; null
    // entries are skipped. The dynamic_cast guards against another type that reports the same
    // name.
    std::optional<Extension> findExtension() const {
        for (const auto& e : opts_.Extensions) {
            if (!e || e->ProviderName() != kProvider) continue;
            if (auto* x = dynamic_cast<const Extension*>(e.get())) return *x;
        }
        return std::nullopt;
    }

    // The outcome of one embedding attempt. Embed reads status and body to decide on a retry;
    // status stays 0 when the request failed without an HTTP answer.
    struct Once {
        Embedding vec;
        int status = 0;
        std::string body;
        Error err;
    };

    Once embedOnce(const Context& ctx, const std::string& text) {
        std::string body;
        {
            json::Writer w(body);
            w.begin_object();
            w.key("model");
            w.string(model_);
            w.key("input");
            w.string(text);
            // The context length is sent only when positive, so 0 leaves the choice to the server.
            if (auto e = findExtension(); e && e->EmbedContextLength > 0) {
                w.key("options");
                w.begin_object();
                w.key("num_ctx");
                w.i64(e->EmbedContextLength);
                w.end_object();
            }
            w.end_object();
        }
        json::Value v;
        auto r = httpclient::DoJSON(ctx, *httpClient_, "POST", baseURL_ + "/api/embed", headers(), body, &v);
        // The order matters: an error without a status is passed on as it is, a status outside 200
        // to 299 becomes a provider error, and only then does an error mean that a successful
        // answer could not be used.
        if (r.Err && r.Status == 0) return {{}, 0, {}, r.Err};
        if (r.Status < 200 || r.Status > 299) return {{}, r.Status, r.Body, mapError(r.Status, r.Body)};
        if (r.Err) return {{}, r.Status, r.Body, unusableAnswer(r.Err)};
        const auto& embeddings = Items(v, "embeddings");
        if (embeddings.empty())
            return {{}, r.Status, r.Body, NewProviderError(ErrProviderError, 0, "no embedding data returned", kProvider)};
        Embedding out;
        // One text was sent, so the first vector is the answer. Entries that are not numbers
        // become 0.0, which keeps the later positions in place.
        for (const auto& x : embeddings[0].is_array() ? embeddings[0].as_array() : json::Array{})
            out.push_back(x.is_number() ? x.to_f64() : 0.0);
        std::int64_t p = Int(v, "prompt_eval_count");
        addUsage({p, 0, p, 0, 0});
        return {std::move(out), r.Status, r.Body, Error()};
    }

    // Tries the full text once, then shorter prefixes if the extension allows it. When the retries
    // fail too, the caller gets the first error, which concerns the text actually passed in.
    Result<Embedding> Embed(const Context& ctx, const std::string& text) override {
        Once first = embedOnce(ctx, text);
        if (!first.err) return std::move(first.vec);
        auto ext = findExtension();
        // Status 500 counts as a possible overflow whatever its message says; with other statuses
        // the body must name the exceeded context length.
        bool retry = ext && ext->EmbedTruncateOnOverflow &&
                     (first.status == 500 || first.body.find("the input length exceeds the context length") != std::string::npos);
        if (!retry) return Fail(first.err);
        // Each cut is measured from the original text, not from the previous cut. For "hello
        // world" (11 bytes) the raw cuts are 8, 5 and 2.
        for (double fraction : {0.75, 0.5, 0.25}) {
            auto cut = static_cast<std::size_t>(static_cast<double>(text.size()) * fraction);
            // Very short text can round down to nothing: one byte gives 0 for all three fractions,
            // so no retry is made.
            if (cut == 0) continue;
            // Moves the cut back to the nearest space so that a word is not split. In "hello
            // world" the cut at 8 moves to 5 and sends "hello"; the cut at 2 finds no space before
            // it and stays, sending "he".
            for (std::size_t i = std::min(cut, text.size() - 1); i >= 1; --i)
                if (text[i] == ' ') {
                    cut = i;
                    break;
                }
            Once again = embedOnce(ctx, text.substr(0, cut));
            if (!again.err) return std::move(again.vec);
        }
        return Fail(first.err);
    }

    // Sends one request after another, each with Embed's own retries. The first failure discards
    // the vectors gathered so far, though their tokens are already counted.
    Result<std::vector<Embedding>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts) override {
        std::vector<Embedding> out;
        for (const auto& t : texts) {
            auto e = Embed(ctx, t);
            if (!e) return Fail(e.error());
            out.push_back(std::move(*e));
        }
        return out;
    }

    Result<std::vector<Embedding>> EmbedMultimodal(const Context&, const MultimodalEmbedRequest&) override {
        return Fail(notSupported("Ollama does not support multimodal embeddings"));
    }
    Result<RerankResponse> Rerank(const Context&, const RerankRequest&) override {
        return Fail(notSupported("Ollama does not support reranking"));
    }

    Result<std::vector<ModelInfo>> ListModelsWithMetadata(const Context& ctx, const ListModelsOptions& opts) override {
        auto v = exchange(ctx, "GET", "/api/tags", std::nullopt);
        if (!v) return Fail(v.error());
        std::vector<ModelInfo> models;
        for (const auto& m : Items(*v, "models")) {
            ModelInfo info;
            info.ID = String(m, "name");
            // Costs one more request per listed model, made in sequence.
            info.Capabilities = capabilitiesForModel(ctx, info.ID);
            models.push_back(std::move(info));
        }
        return FilterModelInfos(std::move(models), opts);
    }

    // Runs a model listing and keeps only its error.
    Error Ping(const Context& ctx) override {
        auto r = ListModels(ctx);
        return r ? Error() : r.error();
    }

private:
    // Asks the server about one model and maps its capability names to the library's; names
    // without a mapping are ignored. Failures are not reported, so one bad model does not spoil
    // the listing.
    std::vector<ModelCapability> capabilitiesForModel(const Context& ctx, const std::string& name) {
        std::string body;
        {
            json::Writer w(body);
            w.begin_object();
            w.key("name");
            w.string(name);
            w.end_object();
        }
        json::Value v;
        auto r = httpclient::DoJSON(ctx, *httpClient_, "POST", baseURL_ + "/api/show", headers(), body, &v);
        std::vector<ModelCapability> caps;
        if (!r.Err && r.Status >= 200 && r.Status <= 299) {
            for (const auto& c : Items(v, "capabilities")) {
                if (!c.is_string()) continue;
                const std::string& s = c.as_string();
                if (s == "completion") {
                    caps.push_back("chat");
                    caps.push_back("streaming");
                } else if (s == "tools") caps.push_back("tools");
                else if (s == "vision") caps.push_back("vision");
                else if (s == "embedding") caps.push_back("embeddings");
            }
        }
        // Reached after a failed request as well as after an answer with no known capability; the
        // model is then listed as a plain chat model.
        if (caps.empty()) caps = {"chat", "streaming"};
        return caps;
    }

    httpclient::Headers headers() const {
        httpclient::Headers h;
        h.Set("Content-Type", "application/json");
        return h;
    }

    // Takes the "error" text out of a JSON body and passes it through redaction before it enters
    // the error. A body without such text gives, for example, "HTTP 503".
    Error mapError(int status, const std::string& body) const {
        std::string message;
        if (auto v = json::parse(body); v) message = String(*v, "error");
        message = redact::Message(message, {});
        if (message.empty()) message = fmt::format("HTTP {}", status);
        return NewProviderError(ErrProviderError, status, std::move(message), kProvider);
    }

    // Returns the parsed answer of a 2xx reply. Transport errors, HTTP errors and unusable answers
    // are told apart in the same order as in embedOnce.
    Result<json::Value> exchange(const Context& ctx, const char* method, const std::string& path,
                                 const std::optional<std::string>& body) {
        json::Value v;
        auto r = httpclient::DoJSON(ctx, *httpClient_, method, baseURL_ + path, headers(), body, &v);
        if (r.Err && r.Status == 0) return Fail(r.Err);
        if (r.Status < 200 || r.Status > 299) return Fail(mapError(r.Status, r.Body));
        if (r.Err) return Fail(unusableAnswer(r.Err));
        return v;
    }
};

}  // namespace

// Copies the stretches between think sections. "a <think>x</think>  b" keeps "a ", skips the
// section and the whitespace after it, then keeps "b", giving "a b". Tags match in any letter
// case.
std::string StripThinkTags(const std::string& text) {
    if (text.empty()) return text;
    std::string kept;
    std::size_t at = 0;
    while (true) {
        std::ptrdiff_t open = indexFoldASCII(text, "<think>", at);
        if (open < 0) {
            kept += text.substr(at);
            break;
        }
        kept += text.substr(at, static_cast<std::size_t>(open) - at);
        std::ptrdiff_t close = indexFoldASCII(text, "</think>", static_cast<std::size_t>(open) + 7);
        // A section that is never closed drops everything after its opening tag.
        if (close < 0) break;
        // The 8 here is the length of "</think>", as the 7 above is that of "<think>".
        at = static_cast<std::size_t>(close) + 8;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    }
    return trim(kept);
}

Result<std::unique_ptr<Client>> New(const Options& options) {
    Options o = options.WithDefaults();
    // The key is never sent, so a plain-http address cannot expose it.
    Options check = o;
    // Only the copy used for the address check loses the key; the client is built from o, which
    // keeps it.
    check.APIKey.clear();
    auto url = ResolveBaseURL(check, kProvider, DefaultBaseURL);
    if (!url) return Fail(url.error());
    return std::make_unique<OllamaClient>(o, *url);
}

// The cast is unchecked, so the client must be one made by New in this namespace.
Result<std::string> BuildChatRequestBody(const Client& client, const ChatRequest& req, bool stream) {
    return static_cast<const OllamaClient&>(client).buildChatRequest(req, stream);
}

}  // namespace llm::ollama
