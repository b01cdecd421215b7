/*
 * Implements a chat, embedding and model-list client over Gemini's REST API, with plain and
 * streamed answers. Chat and ChatStream share one request builder, which turns neutral message
 * blocks into contents and parts, and both read answers back through toolBlock and usageOf.
 * Function calls are read without an id, so CallIDs makes ids that carry the function name; a
 * later tool result finds its function through the calls met earlier in the same request, or by
 * unpacking the id. Plain calls go through exchange, which sorts failures by whether an answer
 * came and what its status was.
 */
#include "llm/provider/gemini/gemini.hpp"

#include <fmt/format.h>

#include <map>

#include "llm/provider/common.hpp"
#include "tellan/base/base64.hpp"

namespace llm::gemini {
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

constexpr const char* kProvider = "gemini";
constexpr std::string_view kToolPrefix = "gemini-tool-";

// "models/gemini-2.0-flash" becomes "gemini-2.0-flash"; a name without the prefix comes back
// unchanged. The 7 is the length of "models/".
std::string stripModels(std::string_view name) {
    if (name.starts_with("models/")) name.remove_prefix(7);
    return std::string(name);
}

// The longest matching prefix wins whatever the table order, so a more specific entry may be added
// anywhere. For example "models/gemini-2.0-flash" loses "models/" and matches "gemini-2.0". An id
// that matches nothing is taken to do chat and streaming.
std::vector<ModelCapability> lookupGeminiCapabilities(const std::string& name) {
    static const std::vector<std::pair<std::string, std::vector<ModelCapability>>> table{
        {"gemini-1.5-pro", {"chat", "tools", "vision", "json_mode", "streaming"}},
        {"gemini-1.5-flash", {"chat", "tools", "vision", "json_mode", "streaming"}},
        {"gemini-2.0", {"chat", "tools", "vision", "json_mode", "streaming"}},
        {"text-embedding-", {"embeddings"}},
        {"embedding-", {"embeddings"}},
    };
    std::string id = stripModels(name);
    const std::vector<ModelCapability>* best = nullptr;
    std::size_t len = 0;
    for (const auto& [prefix, caps] : table)
        if (id.starts_with(prefix) && prefix.size() > len) {
            best = &caps;
            len = prefix.size();
        }
    return best ? *best : std::vector<ModelCapability>{"chat", "streaming"};
}

bool geminiNonChatModel(const std::string& name) {
    std::string id = stripModels(name);
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* p : {"lyria-", "nano-banana", "antigravity-", "deep-research-"})
        if (id.starts_with(p)) return true;
    // These may stand in the middle of an id, as in "x-image-preview", so they are searched for
    // rather than matched at one end.
    for (const char* s : {"-tts", "-image"})
        if (id.find(s) != std::string::npos) return true;
    return false;
}

// An unknown or absent reason reads as the end of a turn. Tool use cannot be told from the reason
// alone; Chat sets it afterwards from the content.
StopReason normalizeStopReason(const std::string& r) {
    if (r == "MAX_TOKENS") return StopMaxTokens;
    if (r == "SAFETY" || r == "RECITATION" || r == "BLOCKLIST" || r == "PROHIBITED_CONTENT" || r == "SPII")
        return StopContentFilter;
    return StopEndTurn;
}

// Call ids within one answer: the first call of a function is "gemini-tool-NAME", later
// ones "gemini-tool-NAME#2", "#3" and so on, so that each id is distinct and still names
// its function ('#' never occurs in a function name).
class CallIDs {
public:
    // The counts live in the object, so one instance has to serve a whole answer. A missing name
    // starts at 0, so its first call counts 1 and gets no suffix: two calls of "add" give
    // "gemini-tool-add" and "gemini-tool-add#2".
    std::string next(const std::string& name) {
        int n = ++seen_[name];
        return std::string(kToolPrefix) + name + (n > 1 ? "#" + std::to_string(n) : "");
    }

private:
    std::map<std::string, int> seen_;
};

// Undoes CallIDs::next: "gemini-tool-add#2" gives "add". Without a '#', find returns npos and
// substr takes the whole rest. An id without the prefix is used as the function name itself.
std::string functionNameOf(const std::string& id) {
    std::string_view rest = id;
    if (!rest.starts_with(kToolPrefix)) return id;
    rest.remove_prefix(kToolPrefix.size());
    return std::string(rest.substr(0, rest.find('#')));
}

// A tool-use block of a function-call part.
ContentBlock toolBlock(const json::Value& call, const std::string& signature, CallIDs& ids) {
    // A call without args gets the input text "null", which convertBlock turns back into a null
    // args member when the block is sent again. The signature is kept for the same return trip.
    std::string name = String(call, "name");
    const json::Value* args = Member(call, "args");
    return {.Type = ContentToolUse,
            .ToolUse = ::llm::ToolUse{ids.next(name), name, args ? Compact(*args) : "null", signature}};
}

// Counters that are absent read as 0, and the last two counts are left at 0.
TokenUsage usageOf(const json::Value& v) {
    const json::Value* u = Member(v, "usageMetadata");
    if (!u) return {};
    return {Int(*u, "promptTokenCount"), Int(*u, "candidatesTokenCount"), Int(*u, "totalTokenCount"), 0, 0};
}

class GeminiClient : public BaseClient {
public:
    GeminiClient(const Options& o, std::string url) : BaseClient(kProvider, o, std::move(url)) {}

    // Builds the contents array first, in a string of its own, because a request whose messages
    // give no parts must fail before the body is begun. Messages and their blocks are converted in
    // order, since a tool result looks up names recorded by the tool calls before it.
    Result<std::string> buildChatRequest(const ChatRequest& req) const {
        std::map<std::string, std::string> names;  // tool-call id -> function name
        std::string contents;
        std::size_t count = 0;
        {
            json::Writer w(contents);
            w.begin_array();
            for (const auto& m : req.Messages) {
                std::string parts;
                // The parts go to a separate string so that a message whose blocks give nothing
                // can be dropped before its object is opened in contents.
                std::size_t n = 0;
                {
                    json::Writer pw(parts);
                    pw.begin_array();
                    for (const auto& b : m.Content) n += convertBlock(pw, b, names) ? 1 : 0;
                    pw.end_array();
                }
                if (n == 0) continue;
                ++count;
                w.begin_object();
                // Assistant turns become "model", while system and tool messages are sent as
                // "user". Another role passes through unchanged, and an empty one leaves the
                // member out.
                std::string role = m.Role == RoleAssistant ? "model" : (m.Role == RoleSystem || m.Role == RoleTool) ? "user" : m.Role;
                if (!role.empty()) {
                    w.key("role");
                    w.string(role);
                }
                w.key("parts");
                w.raw(parts);
                w.end_object();
            }
            w.end_array();
        }
        // Status 0 marks a failure found before a request was sent.
        if (count == 0)
            return Fail(NewProviderError(ErrInvalidRequest, 0,
                                         req.Messages.empty()
                                             ? "no messages to send: the request carries no messages"
                                             : "no messages to send: every message had empty or unrepresentable content",
                                         kProvider));
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("contents");
        w.raw(contents);
        if (!req.Tools.empty()) {
            bool compact = req.UseCompactDescriptions(baseURL_);
            w.key("tools");
            w.begin_array();
            w.begin_object();
            // The declarations share one entry of the tools array rather than getting an entry per
            // tool.
            w.key("functionDeclarations");
            w.begin_array();
            for (const auto& t : req.Tools) {
                w.begin_object();
                w.key("name");
                w.string(t.Name);
                w.key("description");
                w.string(EffectiveToolDescription(t, compact));
                w.key("parameters");
                WriteRaw(w, t.InputSchema);
                w.end_object();
            }
            w.end_array();
            w.end_object();
            w.end_array();
        }
        if (req.ToolChoice) {
            const std::string& mode = req.ToolChoice->Mode;
            w.key("toolConfig");
            w.begin_object();
            w.key("functionCallingConfig");
            w.begin_object();
            w.key("mode");
            // A forced choice of one function has no mode of its own: it is sent as "ANY",
            // narrowed by a single name in allowedFunctionNames below.
            w.string(mode == "auto" ? "AUTO" : mode == "none" ? "NONE" : (mode == "required" || mode == "specific") ? "ANY" : "");
            if (mode == "specific" && !req.ToolChoice->Name.empty()) {
                w.key("allowedFunctionNames");
                w.begin_array();
                w.string(req.ToolChoice->Name);
                w.end_array();
            }
            w.end_object();
            w.end_object();
        }
        // The prompt from the request goes here; messages with the system role stay in contents as
        // user turns.
        if (!req.SystemPrompt.empty()) {
            w.key("systemInstruction");
            w.begin_object();
            w.key("parts");
            w.begin_array();
            w.begin_object();
            w.key("text");
            w.string(req.SystemPrompt);
            w.end_object();
            w.end_array();
            w.end_object();
        }
        // generationConfig members in ascending order, as a map of names is written.
        std::optional<int> maxTokens = req.MaxTokens ? req.MaxTokens : opts_.MaxTokens;
        // As for maxTokens, a value on the request beats the client's option, and the member is
        // left out when neither is set.
        std::optional<double> temperature = req.Temperature ? req.Temperature : opts_.Temperature;
        std::string mime, schema;
        if (req.ResponseFormat && (req.ResponseFormat->Type == "json_object" || req.ResponseFormat->Type == "json_schema")) {
            mime = "application/json";
            // A schema that does not parse to an object is left out, and the answer is then asked
            // for as JSON without a schema.
            if (req.ResponseFormat->Type == "json_schema")
                if (auto s = json::parse(req.ResponseFormat->JSONSchema); s && s->is_object()) schema = Compact(*s);
        }
        // The schema needs no test here, because it is set only together with the mime type. With
        // nothing to say, the whole member is left out.
        if (maxTokens || temperature || !mime.empty() || !req.StopSequences.empty()) {
            w.key("generationConfig");
            w.begin_object();
            if (maxTokens) {
                w.key("maxOutputTokens");
                w.i64(*maxTokens);
            }
            if (!mime.empty()) {
                w.key("responseMimeType");
                w.string(mime);
            }
            if (!schema.empty()) {
                w.key("responseSchema");
                w.raw(schema);
            }
            if (!req.StopSequences.empty()) {
                w.key("stopSequences");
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
        // Unlike the scoped writers above, this one is still alive when out is returned, so it is
        // finished explicitly.
        w.finish();
        return out;
    }

    // One part for the block; false when the block gives none.
    static bool convertBlock(json::Writer& w, const ContentBlock& b, std::map<std::string, std::string>& names) {
        // Writes one part for an image or a document. A URL wins over inline bytes when both are
        // set, and its mime type is optional; with neither, nothing is written and the block does
        // not count as a part.
        auto data = [&](const std::string& url, const std::string& bytes, const std::string& mime) {
            if (!url.empty()) {
                w.begin_object();
                w.key("fileData");
                w.begin_object();
                if (!mime.empty()) {
                    w.key("mimeType");
                    w.string(mime);
                }
                w.key("fileUri");
                w.string(url);
                w.end_object();
                w.end_object();
                return true;
            }
            if (bytes.empty()) return false;
            w.begin_object();
            w.key("inlineData");
            w.begin_object();
            w.key("mimeType");
            w.string(mime);
            w.key("data");
            w.string(tellan::base64::encode(bytes));
            w.end_object();
            w.end_object();
            return true;
        };
        if (b.Type == ContentText) {
            if (b.Text.empty()) return false;
            w.begin_object();
            w.key("text");
            w.string(b.Text);
            w.end_object();
            return true;
        }
        // A block whose payload pointer is not set matches no branch and ends in the final return
        // false.
        if (b.Type == ContentImage && b.Image) return data(b.Image->URL, b.Image->Data, b.Image->MediaType);
        if (b.Type == ContentDocument && b.Document) return data(b.Document->URL, b.Document->Data, b.Document->MediaType);
        if (b.Type == ContentToolUse && b.ToolUse) {
            // Recorded for tool results later in the request, so ids that CallIDs did not make can
            // be resolved to a function name too.
            if (!b.ToolUse->ID.empty()) names[b.ToolUse->ID] = b.ToolUse->Name;
            w.begin_object();
            w.key("functionCall");
            w.begin_object();
            w.key("name");
            w.string(b.ToolUse->Name);
            w.key("args");
            // Input that is not a JSON object, such as "[1]", is sent as null args.
            auto args = json::parse(b.ToolUse->Input);
            if (args && args->is_object()) w.raw(Compact(*args));
            else w.null();
            w.end_object();
            // The signature sits beside functionCall in the part, not inside it, so it is written
            // after the inner object is closed.
            if (!b.ToolUse->Signature.empty()) {
                w.key("thoughtSignature");
                w.string(b.ToolUse->Signature);
            }
            w.end_object();
            return true;
        }
        if (b.Type == ContentToolResult) {
            auto it = names.find(b.ToolUseID);
            // When the call itself is not among the earlier messages, the name is taken out of the
            // id.
            std::string name = it != names.end() ? it->second : functionNameOf(b.ToolUseID);
            w.begin_object();
            w.key("functionResponse");
            w.begin_object();
            w.key("name");
            w.string(name);
            w.key("response");
            const char* key = b.IsError ? "error" : "result";
            auto parsed = json::parse(b.Text);
            // The response member is written as an object in each case. Text {"a":1} goes as it
            // stands, and text 42 becomes {"result":"42"}. For an error the same two texts become
            // {"error":{"a":1}} and {"error":"42"}, so a failure stays recognisable even when its
            // text is an object.
            bool object = parsed && parsed->is_object();
            if (b.IsError && b.Text.empty()) {
                w.begin_object();
                w.key("error");
                w.string("tool execution failed; no error message was provided");
                w.end_object();
            } else if (object && !b.IsError) {
                w.raw(Compact(*parsed));
            } else {
                w.begin_object();
                w.key(key);
                if (object) w.raw(Compact(*parsed));
                else w.string(b.Text);
                w.end_object();
            }
            w.end_object();
            w.end_object();
            return true;
        }
        return false;
    }

    // Reads the first candidate only. An answer without candidates still succeeds, with empty
    // content and its usage counted.
    Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override {
        auto body = buildChatRequest(req);
        if (!body) return Fail(body.error());
        auto v = exchange(ctx, "POST", modelURL(":generateContent"), *body);
        if (!v) return Fail(v.error());
        ChatResponse resp;
        resp.Usage = usageOf(*v);
        const auto& candidates = Items(*v, "candidates");
        if (!candidates.empty()) {
            const json::Value& cand = candidates[0];
            std::string finish = String(cand, "finishReason");
            resp.StopReason = normalizeStopReason(finish);
            CallIDs ids;
            const json::Value* content = Member(cand, "content");
            // Both arms refer to an existing array: Items hands back its static empty one when
            // content is absent, so the temporary Value leaves nothing dangling.
            for (const auto& part : content ? Items(*content, "parts") : Items(json::Value(), "")) {
                // The two tests are independent, so a part holding both text and a call gives two
                // blocks, text first.
                if (std::string t = String(part, "text"); !t.empty()) resp.Content.push_back({.Type = ContentText, .Text = t});
                if (const json::Value* call = Member(part, "functionCall"))
                    resp.Content.push_back(toolBlock(*call, String(part, "thoughtSignature"), ids));
            }
            bool tools = false;
            for (const auto& b : resp.Content) tools |= b.Type == ContentToolUse;
            // A turn that ends in function calls also reports "STOP", so tool use is derived from
            // the content. Other reasons stay: an answer cut by MAX_TOKENS keeps that reason even
            // if it holds a call.
            if (finish == "STOP" && tools) resp.StopReason = StopToolUse;
        }
        addUsage(resp.Usage);
        return resp;
    }

    Result<Stream> ChatStream(const Context& ctx, const ChatRequest& req) override {
        auto body = buildChatRequest(req);
        if (!body) return Fail(body.error());
        // The lambda may capture this because OpenStream calls it before returning.
        auto r = OpenStream(ctx, *httpClient_, modelURL(":streamGenerateContent?alt=sse"), headers(), *body,
                            [this](int s, const std::string& b) { return mapError(s, b); });
        if (!r) return Fail(r.error());
        auto bodyPtr = std::shared_ptr<httpclient::Body>(std::move(r->Body));
        // Captures the shared usage cell and the body instead of this, so the reader does not
        // touch the client object.
        return StartStream(ctx, [usage = usage_, bodyPtr](const Context&, StreamWriter& out) {
            readStream(*bodyPtr, out, *usage);
        });
    }

    // The end of an answer is a candidate's finishReason; a body that ends before one was cut.
    static void readStream(httpclient::Body& body, StreamWriter& out, UsageCell& usage) {
        httpclient::SSEScanner sc(body);
        // The latest counts replace earlier ones instead of being added: totals of 12 and then 30
        // in two chunks count as 30, not 42.
        std::optional<TokenUsage> remembered;
        // One counter for the whole stream, so a function called again in a later chunk gets "#2"
        // rather than a repeated id.
        CallIDs ids;
        bool finished = false;
        while (sc.Scan()) {
            auto v = json::parse(sc.Data());
            if (!v) {
                out.Fail(Wrapf("decode stream chunk", NewError(v.error())));
                return;
            }
            // Read before the candidates are looked at, so a chunk that carries usage alone is
            // noted too. A total of 0 does not overwrite counts already remembered.
            if (const json::Value* u = Member(*v, "usageMetadata"); u && Int(*u, "totalTokenCount") > 0) remembered = usageOf(*v);
            const auto& candidates = Items(*v, "candidates");
            if (candidates.empty()) continue;
            const json::Value& cand = candidates[0];
            const json::Value* content = Member(cand, "content");
            for (const auto& part : content ? Items(*content, "parts") : Items(json::Value(), "")) {
                // When Send returns false, reading stops at once and no failure is reported.
                if (std::string t = String(part, "text"); !t.empty() && !out.Send({.Type = ChunkText, .Text = t})) return;
                if (const json::Value* call = Member(part, "functionCall")) {
                    ContentBlock b = toolBlock(*call, String(part, "thoughtSignature"), ids);
                    // A call arrives whole in one part, so the start chunk already carries its
                    // complete arguments.
                    if (!out.Send({.Type = ChunkToolUseStart, .ToolUse = b.ToolUse})) return;
                }
            }
            // Comes after the loop over the parts, so the text and calls of the finishing chunk go
            // out ahead of ChunkDone.
            if (!String(cand, "finishReason").empty()) {
                TokenUsage u;
                if (remembered) {
                    u = *remembered;
                    // Added before the send, so the tokens are counted even if the chunk is
                    // refused.
                    usage.Add(u);
                }
                finished = true;
                if (!out.Send({.Type = ChunkDone, .Usage = u})) return;
            }
        }
        // Once a finish reason has been seen, a later read error no longer matters. Without one, a
        // failed read and a body that simply ended are reported apart.
        if (finished) return;
        if (Error e = sc.Err()) out.Fail(Wrapf("read stream", e));
        else out.Fail(NewError("stream ended before a finish reason"));
    }

    Result<Embedding> Embed(const Context& ctx, const std::string& text) override {
        std::string body;
        {
            json::Writer w(body);
            w.begin_object();
            w.key("content");
            writeTextContent(w, text);
            w.end_object();
        }
        auto v = exchange(ctx, "POST", modelURL(":embedContent"), body);
        if (!v) return Fail(v.error());
        const json::Value* e = Member(*v, "embedding");
        Embedding out = e ? values(*e) : Embedding{};
        // Returns before the usage is added, so an answer without a vector leaves the totals as
        // they were.
        if (out.empty()) return Fail(NewProviderError(ErrProviderError, 0, "no embedding data returned", kProvider));
        addPromptUsage(*v);
        return out;
    }

    Result<std::vector<Embedding>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts) override {
        // Answered without a request.
        if (texts.empty()) return std::vector<Embedding>{};
        std::string body;
        {
            json::Writer w(body);
            w.begin_object();
            w.key("requests");
            w.begin_array();
            for (const auto& t : texts) {
                w.begin_object();
                w.key("model");
                // Every entry repeats the model under its full "models/" name, whereas modelURL
                // puts the prefix in the path.
                w.string("models/" + model_);
                w.key("content");
                writeTextContent(w, t);
                w.end_object();
            }
            w.end_array();
            w.end_object();
        }
        auto v = exchange(ctx, "POST", modelURL(":batchEmbedContents"), body);
        if (!v) return Fail(v.error());
        const auto& embeddings = Items(*v, "embeddings");
        // Vectors are matched to texts by position alone, so with a different count there is no
        // telling which belongs to which.
        if (embeddings.size() != texts.size())
            return Fail(NewProviderError(ErrProviderError, 0,
                                         fmt::format("batch embed returned {} embeddings for {} inputs", embeddings.size(), texts.size()),
                                         kProvider));
        std::vector<Embedding> out;
        for (std::size_t i = 0; i < embeddings.size(); ++i) {
            out.push_back(values(embeddings[i]));
            // One empty vector fails the whole batch and names its index; no partial result is
            // returned.
            if (out.back().empty())
                return Fail(NewProviderError(ErrProviderError, 0, fmt::format("no embedding data returned for input {}", i), kProvider));
        }
        addPromptUsage(*v);
        return out;
    }

    Result<std::vector<Embedding>> EmbedMultimodal(const Context&, const MultimodalEmbedRequest&) override {
        return Fail(notSupported("Gemini does not support multimodal embeddings"));
    }
    Result<RerankResponse> Rerank(const Context&, const RerankRequest&) override {
        return Fail(notSupported("Gemini does not support reranking"));
    }

    Result<std::vector<ModelInfo>> ListModelsWithMetadata(const Context& ctx, const ListModelsOptions& opts) override {
        auto v = exchange(ctx, "GET", baseURL_ + "/v1beta/models", std::nullopt);
        if (!v) return Fail(v.error());
        ListModelsConfig cfg;
        // The options are applied here just to learn whether embedding models are wanted;
        // FilterModelInfos gets the same options again at the end.
        for (const auto& o : opts)
            if (o) o(cfg);
        bool embeddings = std::find(cfg.Capabilities.begin(), cfg.Capabilities.end(), "embeddings") != cfg.Capabilities.end();
        std::vector<ModelInfo> models;
        for (const auto& m : Items(*v, "models")) {
            std::string id = stripModels(String(m, "name"));
            bool embed = false, generate = false;
            for (const auto& method : Items(m, "supportedGenerationMethods")) {
                if (!method.is_string()) continue;
                embed |= method.as_string() == "embedContent" || method.as_string() == "batchEmbedContents";
                generate |= method.as_string() == "generateContent";
            }
            // A model that can embed is kept only when the caller asked for "embeddings", even if
            // it can generate as well. One that cannot embed must support generateContent and not
            // be a known non-chat model.
            if (embed ? !embeddings : (!generate || geminiNonChatModel(id))) continue;
            ModelInfo info;
            info.ID = id;
            info.Capabilities = lookupGeminiCapabilities(id);
            models.push_back(std::move(info));
        }
        return FilterModelInfos(std::move(models), opts);
    }

    // Only the outcome of the listing is used; the list itself is dropped.
    Error Ping(const Context& ctx) override {
        auto r = ListModels(ctx);
        return r ? Error() : r.error();
    }

private:
    // op begins with the colon and may carry a query, as in ":streamGenerateContent?alt=sse". The
    // model goes in as configured, without a further "models/" check.
    std::string modelURL(const std::string& op) const { return baseURL_ + "/v1beta/models/" + model_ + op; }

    httpclient::Headers headers() const {
        httpclient::Headers h;
        h.Set("Content-Type", "application/json");
        // The key travels in a header and so stays out of the URL; without a key the header is
        // left out.
        if (!apiKey_.empty()) h.Set("x-goog-api-key", apiKey_);
        return h;
    }

    // Writes one complete value, {"parts":[{"text":...}]}, so the caller must have just written
    // the key it belongs to.
    static void writeTextContent(json::Writer& w, const std::string& text) {
        w.begin_object();
        w.key("parts");
        w.begin_array();
        w.begin_object();
        w.key("text");
        w.string(text);
        w.end_object();
        w.end_array();
        w.end_object();
    }

    static Embedding values(const json::Value& e) {
        Embedding out;
        // An entry that is not a number becomes 0.0 rather than being skipped, which keeps the
        // length and the positions of the others.
        for (const auto& x : Items(e, "values")) out.push_back(x.is_number() ? x.to_f64() : 0.0);
        return out;
    }

    // Embedding calls have no output tokens, so the prompt count serves as the total too: 8 prompt
    // tokens are added as 8, 0, 8.
    void addPromptUsage(const json::Value& v) {
        if (const json::Value* u = Member(v, "usageMetadata")) {
            std::int64_t p = Int(*u, "promptTokenCount");
            addUsage({p, 0, p, 0, 0});
        }
    }

    // A streamed call passes at most the first 4096 bytes of the body, so long JSON may be cut and
    // fail to parse. The message then stays empty and providerError falls back to the status.
    Error mapError(int status, const std::string& body) const {
        std::string message;
        if (auto v = json::parse(body); v)
            if (const json::Value* e = Member(*v, "error")) message = String(*e, "message");
        return providerError(status, message);
    }

    Result<json::Value> exchange(const Context& ctx, const char* method, const std::string& url,
                                 const std::optional<std::string>& body) {
        json::Value v;
        auto r = httpclient::DoJSON(ctx, *httpClient_, method, url, headers(), body, &v);
        // Status 0 means no HTTP answer came, so the error is passed on as it is.
        if (r.Err && r.Status == 0) return Fail(r.Err);
        // Tested before the remaining error, so a 429 whose body is not JSON is still reported as
        // a rate limit and not as an unreadable answer.
        if (r.Status < 200 || r.Status > 299) return Fail(mapError(r.Status, r.Body));
        if (r.Err) return Fail(unusableAnswer(r.Err));
        return v;
    }
};

}  // namespace

Result<std::unique_ptr<Client>> New(const Options& options) {
    // Defaults are filled in first, so the URL check and the client see the same options.
    Options o = options.WithDefaults();
    auto url = ResolveBaseURL(o, kProvider, DefaultBaseURL);
    if (!url) return Fail(url.error());
    return std::make_unique<GeminiClient>(o, *url);
}

// The cast is not checked at run time, so client must be one made by New above. The client matters
// to the result: its base URL and default options go into the body.
Result<std::string> BuildChatRequestBody(const Client& client, const ChatRequest& req) {
    return static_cast<const GeminiClient&>(client).buildChatRequest(req);
}

}  // namespace llm::gemini
