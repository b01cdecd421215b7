/*
 * Serves chats, embeddings and the model list over OpenAI's HTTP API. A chat takes one of two
 * routes, Chat Completions or Responses, chosen by an extension setting or else by the model name.
 * Each route has its own body builder, answer parser and stream reader, and both end in the same
 * response and chunk types. Requests that a route cannot express are refused before anything is
 * sent. Plain requests pass through one exchange function that sorts failures, while streams are
 * opened directly and read by static functions that hold the body and the shared usage cell.
 */
#include "llm/provider/openai/openai.hpp"

#include <fmt/format.h>

#include <map>

#include "llm/provider/common.hpp"

namespace llm::openai {
namespace {

using llm::provider::BaseClient;
using llm::provider::DataURL;
using llm::provider::Int;
using llm::provider::Items;
namespace json = llm::provider::json;
using llm::provider::Member;
using llm::provider::OpenStream;
using llm::provider::ResolveBaseURL;
using llm::provider::String;
using llm::provider::UsageCell;
using llm::provider::WriteRaw;

constexpr const char* kProvider = "openai";

// The table is a function-local static, built on first use, so the returned reference stays valid
// for the rest of the program.
const std::map<std::string, std::int64_t>& knownEmbeddingDimensions() {
    static const std::map<std::string, std::int64_t> t{
        {"text-embedding-3-small", 1536}, {"text-embedding-3-large", 3072}, {"text-embedding-ada-002", 1536}};
    return t;
}

// The longest matching prefix wins, so the order of the table does not matter. "gpt-4o-mini-x"
// matches "gpt-4" (5), "gpt-4o" (6) and "gpt-4o-mini" (11) and takes the last. An id with no match
// is taken for a streaming chat model without tools.
std::vector<ModelCapability> knownModelCapabilities(const std::string& id) {
    static const std::vector<std::pair<std::string, std::vector<ModelCapability>>> t{
        {"gpt-4o", {"chat", "tools", "vision", "json_mode", "streaming"}},
        {"gpt-4o-mini", {"chat", "tools", "vision", "json_mode", "streaming"}},
        {"gpt-4-turbo", {"chat", "tools", "vision", "json_mode", "streaming"}},
        {"gpt-4", {"chat", "tools", "json_mode", "streaming"}},
        {"gpt-3.5-turbo", {"chat", "tools", "json_mode", "streaming"}},
        {"o1", {"chat", "streaming"}},
        {"text-embedding-", {"embeddings"}},
    };
    // Points into the static table, so it outlives the loop; null means no prefix matched.
    const std::vector<ModelCapability>* best = nullptr;
    std::size_t bestLen = 0;
    for (const auto& [prefix, caps] : t)
        if (id.starts_with(prefix) && prefix.size() > bestLen) {
            best = &caps;
            bestLen = prefix.size();
        }
    return best ? *best : std::vector<ModelCapability>{"chat", "streaming"};
}

// Picks out models to leave out of the listing, by prefix and without regard to case.
// "text-embedding" is among the prefixes, so the listing must deal with the embedding models it
// wants to keep before it asks here.
bool shouldFilterModel(const std::string& id) {
    static const char* const prefixes[] = {"text-embedding", "embedding", "tts", "whisper", "dall-e", "davinci",
                                           "babbage", "text-moderation", "text-search", "text-similarity",
                                           "code-search"};
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* p : prefixes)
        if (lower.starts_with(p)) return true;
    return false;
}

// Matches by case-sensitive prefix, so "o1-mini" counts as well as "o1". The answer steers three
// things: the default route, the name of the token limit in Chat Completions, and whether the
// client's default temperature is sent in Responses.
bool reasoningModel(const std::string& model) {
    return model.starts_with("o1") || model.starts_with("o3") || model.starts_with("gpt-5");
}

// Anything not listed, "stop" and an empty reason included, counts as a normal end of turn.
StopReason finishToStop(const std::string& r) {
    if (r == "length") return StopMaxTokens;
    if (r == "tool_calls" || r == "function_call") return StopToolUse;
    if (r == "content_filter") return StopContentFilter;
    return StopEndTurn;
}

// A URL wins over inline bytes. An empty result means there is nothing to show, and both message
// builders then skip the image.
std::string imageURL(const ImageContent& img) {
    if (!img.URL.empty()) return img.URL;
    if (!img.Data.empty()) return DataURL(img.MediaType, img.Data);
    return "";
}

// Blocks are joined without a separator: "ab" and "cd" give "abcd".
std::string joinedText(const Message& m) {
    std::string out;
    for (const auto& b : m.Content)
        if (b.Type == ContentText) out += b.Text;
    return out;
}

// Tells a message with an empty text block from one with no text block, which joinedText alone
// cannot do.
bool hasText(const Message& m) {
    for (const auto& b : m.Content)
        if (b.Type == ContentText) return true;
    return false;
}

// The client for both routes. What it needs per call is passed as arguments or built locally; the
// state that calls add to is the usage tally of the base class.
class OpenAIClient : public BaseClient {
public:
    OpenAIClient(const Options& o, std::string url) : BaseClient(kProvider, o, std::move(url)) {}

    // Returns a copy of the first non-null entry that names this provider and also has the right
    // type.
    std::optional<Extension> findExtension() const {
        for (const auto& e : opts_.Extensions) {
            if (!e || e->ProviderName() != kProvider) continue;
            if (auto* x = dynamic_cast<const Extension*>(e.get())) return *x;
        }
        return std::nullopt;
    }

    // An explicit setting in the extension wins in both directions, so false keeps a reasoning
    // model on Chat Completions. Only when it is unset does the model name decide.
    bool useResponsesAPI() const {
        if (auto e = findExtension(); e && e->ResponsesAPI) return *e->ResponsesAPI;
        return reasoningModel(model_);
    }

    // The request's limit takes precedence over the client's default; when neither is set, both
    // builders leave the limit out.
    std::optional<int> maxTokens(const ChatRequest& req) const { return req.MaxTokens ? req.MaxTokens : opts_.MaxTokens; }

    // ---- Chat Completions

    std::string buildChatRequest(const ChatRequest& req, bool stream) const {
        // Builds the Chat Completions body. Optional parts are left out rather than written as
        // null, apart from "messages", which is always present.
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("model");
        w.string(model_);
        w.key("messages");
        // The messages are built as separate JSON text first, because an empty result has to
        // become null instead of an empty array.
        std::string messages = convertMessages(req);
        if (messages.empty()) w.null();
        else w.raw(messages);
        if (auto mt = maxTokens(req)) {
            // Reasoning models take the limit under a different name on this endpoint.
            w.key(reasoningModel(model_) ? "max_completion_tokens" : "max_tokens");
            w.i64(*mt);
        }
        // Presence is tested, not the value, so an explicit temperature of 0 is sent.
        if (auto t = req.Temperature ? req.Temperature : opts_.Temperature) {
            w.key("temperature");
            w.f64(*t);
        }
        if (!req.Tools.empty()) {
            bool compact = req.UseCompactDescriptions(baseURL_);
            w.key("tools");
            w.begin_array();
            for (const auto& t : req.Tools) {
                w.begin_object();
                w.key("type");
                w.string("function");
                w.key("function");
                w.begin_object();
                w.key("name");
                w.string(t.Name);
                w.key("description");
                w.string(EffectiveToolDescription(t, compact));
                w.key("parameters");
                // The schema goes in as JSON, not as a quoted string.
                WriteRaw(w, t.InputSchema);
                w.end_object();
                w.end_object();
            }
            w.end_array();
        }
        // The three plain modes are sent as a string, and "specific" as an object that names the
        // function. Any other mode leaves the key out, so the server's default applies.
        if (req.ToolChoice) {
            const std::string& mode = req.ToolChoice->Mode;
            if (mode == "auto" || mode == "none" || mode == "required") {
                w.key("tool_choice");
                w.string(mode);
            } else if (mode == "specific") {
                w.key("tool_choice");
                w.begin_object();
                w.key("type");
                w.string("function");
                w.key("function");
                w.begin_object();
                w.key("name");
                w.string(req.ToolChoice->Name);
                w.end_object();
                w.end_object();
            }
        }
        if (!req.StopSequences.empty()) {
            w.key("stop");
            w.begin_array();
            for (const auto& s : req.StopSequences) w.string(s);
            w.end_array();
        }
        if (stream) {
            w.key("stream");
            w.boolean(true);
            // Asks for a chunk with token counts. Without it readChatStream would find no usage,
            // and the tally would miss streamed chats.
            w.key("stream_options");
            w.begin_object();
            w.key("include_usage");
            w.boolean(true);
            w.end_object();
        }
        if (req.ResponseFormat && (req.ResponseFormat->Type == "json_object" || req.ResponseFormat->Type == "json_schema")) {
            w.key("response_format");
            w.begin_object();
            w.key("type");
            w.string(req.ResponseFormat->Type);
            if (req.ResponseFormat->Type == "json_schema") {
                w.key("json_schema");
                // The schema is wrapped in an object with a fixed name, which the API requires but
                // nothing here reads back.
                w.begin_object();
                w.key("name");
                w.string("response");
                w.key("schema");
                WriteRaw(w, req.ResponseFormat->JSONSchema);
                w.key("strict");
                w.boolean(true);
                w.end_object();
            }
            w.end_object();
        }
        w.end_object();
        w.finish();
        return out;
    }

    // The messages array, or empty text when the conversion yields no message.
    static std::string convertMessagesOf(const ChatRequest& req) {
        std::string out;
        json::Writer w(out);
        // Counts messages so that the end of the function can tell an empty array from a filled
        // one without looking at the text.
        std::size_t count = 0;
        w.begin_array();
        // Writes a message whose content is a plain string; tool_call_id is added only when one is
        // given.
        auto simple = [&](const std::string& role, const std::string& content, const std::string& callID) {
            ++count;
            w.begin_object();
            w.key("role");
            w.string(role);
            w.key("content");
            w.string(content);
            if (!callID.empty()) {
                w.key("tool_call_id");
                w.string(callID);
            }
            w.end_object();
        };
        if (!req.SystemPrompt.empty()) simple("system", req.SystemPrompt, "");
        for (const auto& m : req.Messages) {
            if (m.Role == RoleTool) {
                // Each result becomes its own message, tied to its call by id. Other block types
                // in a tool message are ignored.
                for (const auto& b : m.Content)
                    if (b.Type == ContentToolResult) simple("tool", b.Text, b.ToolUseID);
            } else if (m.Role == RoleAssistant) {
                // An assistant turn always yields one message, even when it has neither text nor
                // calls.
                ++count;
                w.begin_object();
                w.key("role");
                w.string("assistant");
                w.key("content");
                // A turn that only called tools has no text block, so its content is null; an
                // empty text block gives "" instead.
                if (hasText(m)) w.string(joinedText(m));
                else w.null();
                bool any = false;
                for (const auto& b : m.Content) {
                    if (b.Type != ContentToolUse || !b.ToolUse) continue;
                    // The array is opened at the first real call, so a turn without calls has no
                    // "tool_calls" key. The flag also decides whether it has to be closed.
                    if (!any) {
                        w.key("tool_calls");
                        w.begin_array();
                        any = true;
                    }
                    w.begin_object();
                    w.key("id");
                    w.string(b.ToolUse->ID);
                    w.key("type");
                    w.string("function");
                    w.key("function");
                    w.begin_object();
                    w.key("name");
                    w.string(b.ToolUse->Name);
                    w.key("arguments");
                    // The arguments are written as a string that holds JSON text, which is the
                    // form this API uses, so quotes inside are escaped.
                    w.string(b.ToolUse->Input);
                    w.end_object();
                    w.end_object();
                }
                if (any) w.end_array();
                w.end_object();
            } else {
                bool images = false;
                // The array form of content is used only when the message has an image block;
                // otherwise the texts are joined into one string.
                for (const auto& b : m.Content) images |= b.Type == ContentImage;
                if (!images) {
                    simple(m.Role, joinedText(m), "");
                    continue;
                }
                ++count;
                w.begin_object();
                w.key("role");
                w.string(m.Role);
                w.key("content");
                w.begin_array();
                for (const auto& b : m.Content) {
                    if (b.Type == ContentText) {
                        w.begin_object();
                        w.key("type");
                        w.string("text");
                        if (!b.Text.empty()) {
                            w.key("text");
                            w.string(b.Text);
                        }
                        w.end_object();
                    } else if (b.Type == ContentImage && b.Image) {
                        std::string url = imageURL(*b.Image);
                        // An image with neither URL nor bytes is dropped, and the rest of the
                        // message is still sent.
                        if (url.empty()) continue;
                        w.begin_object();
                        w.key("type");
                        w.string("image_url");
                        w.key("image_url");
                        w.begin_object();
                        w.key("url");
                        w.string(url);
                        w.end_object();
                        w.end_object();
                    }
                }
                w.end_array();
                w.end_object();
            }
        }
        w.end_array();
        w.finish();
        return count ? out : std::string();
    }
    std::string convertMessages(const ChatRequest& req) const { return convertMessagesOf(req); }

    // Runs before the route is chosen, so documents are refused for the Responses route too.
    Error refuseDocuments(const ChatRequest& req) const {
        for (const auto& m : req.Messages)
            for (const auto& b : m.Content)
                if (b.Type == ContentDocument)
                    return notSupported(
                        "OpenAI Chat Completions does not support document content blocks; pre-extract text or use a "
                        "provider with native document support (Anthropic, Gemini)");
        return Error();
    }

    // Picks the route, sends one request and turns the answer into a ChatResponse.
    Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override {
        if (Error e = refuseDocuments(req)) return Fail(e);
        if (useResponsesAPI()) return chatResponses(ctx, req);
        auto v = postJSON(ctx, "/chat/completions", buildChatRequest(req, false));
        if (!v) return Fail(v.error());
        ChatResponse resp;
        if (const json::Value* u = Member(*v, "usage"))
            resp.Usage = {Int(*u, "prompt_tokens"), Int(*u, "completion_tokens"), Int(*u, "total_tokens"), 0, 0};
        // Only the first choice is read. With none, the response has no content, but its usage is
        // still counted below.
        const auto& choices = Items(*v, "choices");
        if (!choices.empty()) {
            const json::Value& choice = choices[0];
            resp.StopReason = finishToStop(String(choice, "finish_reason"));
            if (const json::Value* msg = Member(choice, "message")) {
                std::string content = String(*msg, "content");
                if (!content.empty()) resp.Content.push_back({.Type = ContentText, .Text = content});
                // Calls follow the text in the content list. Their arguments stay the JSON text
                // the server sent; nothing here parses them.
                for (const auto& call : Items(*msg, "tool_calls")) {
                    const json::Value* fn = Member(call, "function");
                    resp.Content.push_back(
                        {.Type = ContentToolUse,
                         .ToolUse = ::llm::ToolUse{String(call, "id"), fn ? String(*fn, "name") : "",
                                                   fn ? String(*fn, "arguments") : "", ""}});
                }
            }
        }
        addUsage(resp.Usage);
        return resp;
    }

    // Returns an error if the stream cannot be opened; after that, failures arrive through the
    // StreamWriter.
    Result<Stream> ChatStream(const Context& ctx, const ChatRequest& req) override {
        if (Error e = refuseDocuments(req)) return Fail(e);
        if (useResponsesAPI()) return chatStreamResponses(ctx, req);
        auto r = OpenStream(ctx, *httpClient_, baseURL_ + "/chat/completions", headers(), buildChatRequest(req, true),
                            [this](int s, const std::string& b) { return mapError(s, b); });
        if (!r) return Fail(r.error());
        // Shared ownership keeps the closure copyable. It holds the body and the usage cell rather
        // than this, so the reader does not need the client object.
        auto body = std::shared_ptr<httpclient::Body>(std::move(r->Body));
        return StartStream(ctx, [usage = usage_, body](const Context&, StreamWriter& out) {
            readChatStream(*body, out, *usage);
        });
    }

    // The end of the stream is "[DONE]"; "done" is sent there, so that the usage chunk
    // that follows the finish chunk is counted.
    static void readChatStream(httpclient::Body& body, StreamWriter& out, UsageCell& usage) {
        httpclient::SSEScanner sc(body);
        // Holds the latest usage seen; a later one replaces it instead of adding to it, so the
        // tally grows once per stream.
        std::optional<TokenUsage> remembered;
        std::map<std::int64_t, std::pair<std::string, std::string>> calls;  // index -> id, name
        while (sc.Scan()) {
            // This marker is not JSON, so it has to be checked before parsing.
            if (sc.Data() == "[DONE]") {
                TokenUsage u;
                if (remembered) {
                    u = *remembered;
                    usage.Add(u);
                }
                out.Send({.Type = ChunkDone, .Usage = u});
                return;
            }
            // A chunk that does not parse ends the stream with an error, and no usage is added.
            auto v = json::parse(sc.Data());
            if (!v) {
                out.Fail(Wrapf("decode stream chunk", NewError(v.error())));
                return;
            }
            // Must come before the test for empty choices: the chunk that carries the usage has no
            // choices and would be skipped. Other chunks may hold a null usage, hence the test for
            // an object.
            if (const json::Value* u = Member(*v, "usage"); u && u->is_object())
                remembered = TokenUsage{Int(*u, "prompt_tokens"), Int(*u, "completion_tokens"), Int(*u, "total_tokens"), 0, 0};
            const auto& choices = Items(*v, "choices");
            if (choices.empty()) continue;
            const json::Value* delta = Member(choices[0], "delta");
            if (!delta) continue;
            std::string content = String(*delta, "content");
            if (!content.empty() && !out.Send({.Type = ChunkText, .Text = content})) return;
            for (const auto& tc : Items(*delta, "tool_calls")) {
                // A call arrives in fragments that share an index. For example, index 0 first
                // brings the id "call_a" and the name "add", which sends a start chunk; later
                // fragments with index 0 bring pieces of the arguments, each sent as a delta.
                auto& state = calls[Int(tc, "index")];
                // The id is stored before the name is looked at, because the start chunk sent for
                // the name carries it. Later fragments without an id leave the stored one in
                // place.
                if (std::string id = String(tc, "id"); !id.empty()) state.first = id;
                const json::Value* fn = Member(tc, "function");
                if (!fn || !fn->is_object()) continue;
                if (std::string name = String(*fn, "name"); !name.empty()) {
                    state.second = name;
                    if (!out.Send({.Type = ChunkToolUseStart, .ToolUse = ::llm::ToolUse{state.first, name, "", ""}})) return;
                }
                // Pieces of arguments are passed on as they come and are not valid JSON on their
                // own; the receiver has to join them.
                if (std::string args = String(*fn, "arguments"); !args.empty())
                    if (!out.Send({.Type = ChunkToolUseDelta, .Partial = args})) return;
            }
        }
        // Reached only when the scan ended without the closing marker, so even a body that ended
        // without a read error is reported as a failure.
        if (Error e = sc.Err()) out.Fail(Wrapf("read stream", e));
        else out.Fail(NewError("stream ended before [DONE]"));
    }

    // ---- Responses API

    Error refuseForResponses(const ChatRequest& req) const {
        // This route has no field for stop sequences, so they are refused rather than silently
        // dropped.
        if (!req.StopSequences.empty())
            return notSupported(
                "OpenAI Responses API does not accept stop sequences; omit StopSequences when targeting o1/o3/gpt-5 "
                "models or set openai.Extension{ResponsesAPI: llm.Bool(false)} to force the Chat Completions API");
        return Error();
    }

    // Builds the Responses body. It carries the same request as buildChatRequest but differs in
    // key names, in flatter tool objects and in where the system prompt goes.
    std::string buildResponsesRequest(const ChatRequest& req, bool stream) const {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("model");
        w.string(model_);
        w.key("input");
        std::string input = buildResponsesInput(req);
        // As in the other builder, an empty conversion is written as null.
        if (input.empty()) w.null();
        else w.raw(input);
        // The system prompt has its own field on this route, so buildResponsesInput does not
        // include it.
        if (!req.SystemPrompt.empty()) {
            w.key("instructions");
            w.string(req.SystemPrompt);
        }
        if (auto mt = maxTokens(req)) {
            w.key("max_output_tokens");
            w.i64(*mt);
        }
        // A temperature set on the request is always sent, but the client's default is held back
        // for reasoning models. With a default of 0.7, model "o3" gets no temperature unless the
        // request sets one, while "gpt-4o" forced onto this route gets 0.7.
        std::optional<double> temp = req.Temperature;
        if (!temp && !reasoningModel(model_)) temp = opts_.Temperature;
        if (temp) {
            w.key("temperature");
            w.f64(*temp);
        }
        if (!req.Tools.empty()) {
            bool compact = req.UseCompactDescriptions(baseURL_);
            w.key("tools");
            w.begin_array();
            for (const auto& t : req.Tools) {
                w.begin_object();
                w.key("type");
                w.string("function");
                // Name, description and parameters sit directly in the tool object here, not under
                // a nested "function" as in Chat Completions.
                w.key("name");
                w.string(t.Name);
                if (std::string d = EffectiveToolDescription(t, compact); !d.empty()) {
                    w.key("description");
                    w.string(d);
                }
                if (!t.InputSchema.empty()) {
                    w.key("parameters");
                    // The schema text is copied in unchanged, so it must already be valid JSON or
                    // the whole body is spoiled.
                    w.raw(t.InputSchema);
                }
                w.end_object();
            }
            w.end_array();
        }
        if (req.ToolChoice) {
            const std::string& mode = req.ToolChoice->Mode;
            if (mode == "auto" || mode == "none" || mode == "required") {
                w.key("tool_choice");
                w.string(mode);
            } else if (mode == "specific") {
                // The chosen function is named at the top level of this object, matching the flat
                // tool form above.
                w.key("tool_choice");
                w.begin_object();
                w.key("type");
                w.string("function");
                w.key("name");
                w.string(req.ToolChoice->Name);
                w.end_object();
            }
        }
        if (stream) {
            w.key("stream");
            w.boolean(true);
        }
        if (req.ResponseFormat && (req.ResponseFormat->Type == "json_object" || req.ResponseFormat->Type == "json_schema")) {
            // The response format lives under "text.format" on this route, and the schema's name
            // and strict flag sit beside its type instead of in a nested object.
            w.key("text");
            w.begin_object();
            w.key("format");
            w.begin_object();
            w.key("type");
            w.string(req.ResponseFormat->Type);
            if (req.ResponseFormat->Type == "json_schema") {
                w.key("name");
                w.string("response");
                if (!req.ResponseFormat->JSONSchema.empty()) {
                    w.key("schema");
                    w.raw(req.ResponseFormat->JSONSchema);
                }
                w.key("strict");
                w.boolean(true);
            }
            w.end_object();
            w.end_object();
        }
        w.end_object();
        w.finish();
        return out;
    }

    // Turns the history into a flat list of items. Tool calls and their results are items of their
    // own here, not parts of a message, and one assistant turn may yield several. Returns an empty
    // string when there are none.
    static std::string buildResponsesInput(const ChatRequest& req) {
        std::string out;
        json::Writer w(out);
        std::size_t count = 0;
        // Writes a string member, or nothing at all when the value is empty.
        auto member = [&](const char* k, const std::string& v) {
            if (v.empty()) return;
            w.key(k);
            w.string(v);
        };
        w.begin_array();
        for (const auto& m : req.Messages) {
            if (m.Role == RoleTool) {
                for (const auto& b : m.Content) {
                    if (b.Type != ContentToolResult) continue;
                    ++count;
                    w.begin_object();
                    member("type", "function_call_output");
                    // This id ties the result to the function_call item with the same call_id,
                    // written from the assistant turn.
                    member("call_id", b.ToolUseID);
                    member("output", b.Text);
                    w.end_object();
                }
            } else if (m.Role == RoleAssistant) {
                // The joined text of a turn goes first and its calls follow, whatever order the
                // blocks had. A turn with neither adds no item.
                if (hasText(m)) {
                    ++count;
                    w.begin_object();
                    member("type", "message");
                    member("role", "assistant");
                    w.key("content");
                    w.begin_array();
                    w.begin_object();
                    // Text the model produced is typed "output_text"; text from the other roles is
                    // typed "input_text" further down.
                    member("type", "output_text");
                    member("text", joinedText(m));
                    w.end_object();
                    w.end_array();
                    w.end_object();
                }
                // Each call is a separate item, and its arguments stay a string of JSON text.
                for (const auto& b : m.Content) {
                    if (b.Type != ContentToolUse || !b.ToolUse) continue;
                    ++count;
                    w.begin_object();
                    member("type", "function_call");
                    member("call_id", b.ToolUse->ID);
                    member("name", b.ToolUse->Name);
                    member("arguments", b.ToolUse->Input);
                    w.end_object();
                }
            } else {
                ++count;
                w.begin_object();
                member("type", "message");
                member("role", m.Role);
                // The parts get their own buffer and writer because the "content" key may be
                // written only once it is known that at least one part exists.
                std::string parts;
                {
                    json::Writer pw(parts);
                    std::size_t n = 0;
                    pw.begin_array();
                    for (const auto& b : m.Content) {
                        // Declared inside the loop so that nothing carries over from the previous
                        // block. The image branch fills url within its condition, so an image
                        // without a usable address falls through to the skip.
                        std::string type, text, url;
                        if (b.Type == ContentText) {
                            type = "input_text";
                            text = b.Text;
                        } else if (b.Type == ContentImage && b.Image && !(url = imageURL(*b.Image)).empty()) {
                            type = "input_image";
                        } else {
                            continue;
                        }
                        ++n;
                        pw.begin_object();
                        pw.key("type");
                        pw.string(type);
                        if (!text.empty()) {
                            pw.key("text");
                            pw.string(text);
                        }
                        if (!url.empty()) {
                            pw.key("image_url");
                            pw.string(url);
                        }
                        pw.end_object();
                    }
                    pw.end_array();
                    pw.finish();
                    // Without parts the buffer holds just an empty array; clearing it makes the
                    // test below leave "content" out.
                    if (n == 0) parts.clear();
                }
                if (!parts.empty()) {
                    w.key("content");
                    w.raw(parts);
                }
                w.end_object();
            }
        }
        w.end_array();
        w.finish();
        return count ? out : std::string();
    }

    // Collects the text and calls from the output items in the order they appear; item types other
    // than these two are ignored.
    static ChatResponse parseResponsesResponse(const json::Value& v) {
        ChatResponse resp;
        if (const json::Value* u = Member(v, "usage"); u && u->is_object())
            resp.Usage = {Int(*u, "input_tokens"), Int(*u, "output_tokens"), Int(*u, "total_tokens"), 0, 0};
        bool calls = false;
        for (const auto& item : Items(v, "output")) {
            std::string type = String(item, "type");
            if (type == "message") {
                for (const auto& part : Items(item, "content"))
                    if (String(part, "type") == "output_text" && !String(part, "text").empty())
                        resp.Content.push_back({.Type = ContentText, .Text = String(part, "text")});
            } else if (type == "function_call") {
                calls = true;
                // Uses call_id as the id, since a tool result must later send back that same
                // value.
                resp.Content.push_back({.Type = ContentToolUse,
                                        .ToolUse = ::llm::ToolUse{String(item, "call_id"), String(item, "name"),
                                                                  String(item, "arguments"), ""}});
            }
        }
        // A call outranks the other signs: an answer with a call reports StopToolUse even if its
        // status is "incomplete". Without calls, that status or the reason "max_output_tokens"
        // gives StopMaxTokens.
        const json::Value* inc = Member(v, "incomplete_details");
        if (calls) resp.StopReason = StopToolUse;
        else if ((inc && String(*inc, "reason") == "max_output_tokens") || String(v, "status") == "incomplete")
            resp.StopReason = StopMaxTokens;
        else resp.StopReason = StopEndTurn;
        return resp;
    }

    // Chat has already refused documents by the time this runs; only the limits of this route are
    // left to check.
    Result<ChatResponse> chatResponses(const Context& ctx, const ChatRequest& req) {
        if (Error e = refuseForResponses(req)) return Fail(e);
        auto v = postJSON(ctx, "/responses", buildResponsesRequest(req, false));
        if (!v) return Fail(v.error());
        ChatResponse resp = parseResponsesResponse(*v);
        addUsage(resp.Usage);
        return resp;
    }

    // The streamed counterpart of chatResponses, with the same check ahead of the request.
    Result<Stream> chatStreamResponses(const Context& ctx, const ChatRequest& req) {
        if (Error e = refuseForResponses(req)) return Fail(e);
        auto r = OpenStream(ctx, *httpClient_, baseURL_ + "/responses", headers(), buildResponsesRequest(req, true),
                            [this](int s, const std::string& b) { return mapError(s, b); });
        if (!r) return Fail(r.error());
        auto body = std::shared_ptr<httpclient::Body>(std::move(r->Body));
        return StartStream(ctx, [usage = usage_, body](const Context&, StreamWriter& out) {
            readResponsesStream(*body, out, *usage);
        });
    }

    // Dispatches on the "type" of each event; unknown types are passed over. The final chunk is
    // sent after the scan has ended, not when the completed event is seen.
    static void readResponsesStream(httpclient::Body& body, StreamWriter& out, UsageCell& usage) {
        httpclient::SSEScanner sc(body);
        std::optional<json::Value> final;
        while (sc.Scan()) {
            const std::string& data = sc.Data();
            // On this route the marker does not end anything; it is skipped because it is not
            // JSON.
            if (data.empty() || data == "[DONE]") continue;
            auto v = json::parse(data);
            if (!v) {
                out.Fail(Wrapf("decode stream chunk", NewError(v.error())));
                return;
            }
            std::string type = String(*v, "type");
            std::string delta = String(*v, "delta");
            if (type == "response.output_text.delta" && !delta.empty()) {
                if (!out.Send({.Type = ChunkText, .Text = delta})) return;
            } else if (type == "response.output_item.added") {
                // A new function call is announced here with its id and name, and its arguments
                // follow in delta events. Added items of other types need no chunk.
                const json::Value* item = Member(*v, "item");
                if (item && String(*item, "type") == "function_call" &&
                    !out.Send({.Type = ChunkToolUseStart,
                               .ToolUse = ::llm::ToolUse{String(*item, "call_id"), String(*item, "name"), "", ""}}))
                    return;
            } else if (type == "response.function_call_arguments.delta" && !delta.empty()) {
                if (!out.Send({.Type = ChunkToolUseDelta, .Partial = delta})) return;
            } else if (type == "response.completed") {
                // Copied, because r points into v, which is gone after this iteration.
                if (const json::Value* r = Member(*v, "response")) final = *r;
                else final = json::Value(json::Object{});
            } else if (type == "response.failed") {
                // Ends the stream with an error, and any usage in the failed event is not counted.
                out.Fail(NewProviderError(ErrProviderError, 0, "responses stream reported failure", kProvider));
                return;
            }
        }
        if (Error e = sc.Err()) {
            out.Fail(Wrapf("read responses stream", e));
            return;
        }
        TokenUsage u;
        // Usage is taken from the completed response and added once. The test for an object lets a
        // null usage pass as absent.
        if (const json::Value* uv = final ? Member(*final, "usage") : nullptr; uv && uv->is_object()) {
            u = {Int(*uv, "input_tokens"), Int(*uv, "output_tokens"), Int(*uv, "total_tokens"), 0, 0};
            usage.Add(u);
        }
        out.Send({.Type = ChunkDone, .Usage = u});
    }

    // ---- Embeddings and models

    Result<json::Value> embedRequest(const Context& ctx, const std::vector<std::string>* texts, const std::string* one) {
        // Exactly one of texts and one must be set. A set one is sent as a single string;
        // otherwise texts is dereferenced without a check.
        std::string out;
        {
            json::Writer w(out);
            w.begin_object();
            w.key("model");
            w.string(model_);
            w.key("input");
            if (one) {
                w.string(*one);
            } else {
                w.begin_array();
                for (const auto& t : *texts) w.string(t);
                w.end_array();
            }
            // A dimension of 0 means not set, and the model's own size applies.
            if (auto e = findExtension(); e && e->EmbeddingDimensions != 0) {
                w.key("dimensions");
                w.i64(e->EmbeddingDimensions);
            }
            w.end_object();
        }
        return postJSON(ctx, "/embeddings", out);
    }

    // An entry that is not a number becomes 0.0 instead of being left out, so the positions after
    // it do not shift.
    static Embedding vectorOf(const json::Value& item) {
        Embedding e;
        for (const auto& x : Items(item, "embedding")) e.push_back(x.is_number() ? x.to_f64() : 0.0);
        return e;
    }

    // Embeddings generate no output tokens, so that count is 0; the total is the one the server
    // reports.
    void addEmbedUsage(const json::Value& v) {
        if (const json::Value* u = Member(v, "usage")) addUsage({Int(*u, "prompt_tokens"), 0, Int(*u, "total_tokens"), 0, 0});
    }

    Result<Embedding> Embed(const Context& ctx, const std::string& text) override {
        auto v = embedRequest(ctx, nullptr, &text);
        if (!v) return Fail(v.error());
        const auto& data = Items(*v, "data");
        // An answer without data fails before its usage is added to the tally.
        if (data.empty()) return Fail(NewProviderError(ErrProviderError, 0, "no embedding data returned", kProvider));
        addEmbedUsage(*v);
        return vectorOf(data[0]);
    }

    // Sends all texts in one request and puts each vector at the index its item names, not in
    // order of arrival. If the answer lists index 1 before index 0, the result still follows the
    // order of texts.
    Result<std::vector<Embedding>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts) override {
        auto v = embedRequest(ctx, &texts, nullptr);
        if (!v) return Fail(v.error());
        std::vector<Embedding> out(texts.size());
        // Marks the slots that were answered, which the check after the loop needs to report the
        // first gap.
        std::vector<bool> filled(texts.size(), false);
        for (const auto& item : Items(*v, "data")) {
            std::int64_t i = Int(item, "index");
            // An index outside the batch, such as 5 for two texts, is ignored; writing to it would
            // run past the end of out.
            if (i < 0 || static_cast<std::size_t>(i) >= texts.size()) continue;
            out[static_cast<std::size_t>(i)] = vectorOf(item);
            filled[static_cast<std::size_t>(i)] = true;
        }
        // A missing slot fails the batch rather than hand back an empty vector.
        for (std::size_t i = 0; i < filled.size(); ++i)
            if (!filled[i] || out[i].empty())
                return Fail(NewProviderError(ErrProviderError, 0, fmt::format("missing embedding at index {}", i), kProvider));
        // Comes after the check, so a batch that fails for a missing vector adds no usage.
        addEmbedUsage(*v);
        return out;
    }

    Result<std::vector<Embedding>> EmbedMultimodal(const Context&, const MultimodalEmbedRequest&) override {
        return Fail(notSupported("OpenAI does not support multimodal embeddings"));
    }
    Result<RerankResponse> Rerank(const Context&, const RerankRequest&) override {
        return Fail(notSupported("OpenAI does not support reranking"));
    }

    // Builds the list from ids alone, with capabilities and dimensions taken from the tables
    // above, so a single request is enough.
    Result<std::vector<ModelInfo>> ListModelsWithMetadata(const Context& ctx, const ListModelsOptions& opts) override {
        auto v = getJSON(ctx, "/models");
        if (!v) return Fail(v.error());
        // The options are run on a local config here just to learn whether embedding models were
        // asked for; they are passed on to FilterModelInfos as well.
        ListModelsConfig cfg;
        for (const auto& o : opts)
            if (o) o(cfg);
        bool embeddings = std::find(cfg.Capabilities.begin(), cfg.Capabilities.end(), "embeddings") != cfg.Capabilities.end();
        std::vector<ModelInfo> models;
        for (const auto& m : Items(*v, "data")) {
            ModelInfo info;
            info.ID = String(m, "id");
            info.Capabilities = knownModelCapabilities(info.ID);
            // Has to be tested before shouldFilterModel, whose prefixes would drop these ids.
            // Embedding models are listed only when that capability was asked for.
            if (info.ID.starts_with("text-embedding-")) {
                if (!embeddings) continue;
                auto it = knownEmbeddingDimensions().find(info.ID);
                // An embedding model missing from the table is still listed, with dimension 0.
                info.Dimensions = it == knownEmbeddingDimensions().end() ? 0 : it->second;
            } else if (shouldFilterModel(info.ID)) {
                continue;
            }
            models.push_back(std::move(info));
        }
        return FilterModelInfos(std::move(models), opts);
    }

    // Runs a model listing and hands back its error, or an empty one on success.
    Error Ping(const Context& ctx) override {
        auto r = ListModels(ctx);
        return r ? Error() : r.error();
    }

private:
    // Without a key the Authorization header is left out altogether, rather than sent with an
    // empty token.
    httpclient::Headers headers() const {
        httpclient::Headers h;
        h.Set("Content-Type", "application/json");
        if (!apiKey_.empty()) h.Set("Authorization", "Bearer " + apiKey_);
        return h;
    }

    // The text sits at error.message in the body. If the body is not JSON or has no such member,
    // the message stays empty and providerError gets the status alone.
    Error mapError(int status, const std::string& body) const {
        std::string message;
        if (auto v = json::parse(body); v)
            if (const json::Value* e = Member(*v, "error")) message = String(*e, "message");
        return providerError(status, message);
    }

    // Separates three failures, in this order: no HTTP status at all, a status outside 200 to 299,
    // and a 2xx answer that could not be used. The status test must come before the last one, or
    // an error page that is not JSON would be reported as an unusable answer instead of an HTTP
    // error.
    Result<json::Value> exchange(const Context& ctx, const char* method, const std::string& path,
                                 const std::optional<std::string>& body) {
        json::Value v;
        auto r = httpclient::DoJSON(ctx, *httpClient_, method, baseURL_ + path, headers(), body, &v);
        if (r.Err && r.Status == 0) return Fail(r.Err);
        if (r.Status < 200 || r.Status > 299) return Fail(mapError(r.Status, r.Body));
        if (r.Err) return Fail(unusableAnswer(r.Err));
        return v;
    }
    // Takes the path below the base URL and a body that is already JSON text.
    Result<json::Value> postJSON(const Context& ctx, const std::string& path, const std::string& body) {
        return exchange(ctx, "POST", path, body);
    }
    // Passes no body at all, which is not the same as an empty one.
    Result<json::Value> getJSON(const Context& ctx, const std::string& path) {
        return exchange(ctx, "GET", path, std::nullopt);
    }
};

}  // namespace

// The options are checked with the key still in them, since this client sends it with its
// requests. An address that ResolveBaseURL refuses means no client is made.
Result<std::unique_ptr<Client>> New(const Options& options) {
    Options o = options.WithDefaults();
    auto url = ResolveBaseURL(o, kProvider, DefaultBaseURL);
    if (!url) return Fail(url.error());
    return std::make_unique<OpenAIClient>(o, *url);
}

// The cast is unchecked, so the client must come from New in this namespace. The chat body is
// built even for a client that would use the Responses route.
std::string BuildChatRequestBody(const Client& client, const ChatRequest& req, bool stream) {
    return static_cast<const OpenAIClient&>(client).buildChatRequest(req, stream);
}

// The same precondition on the client holds here. The refusal of stop sequences is not part of the
// builder, so they are left out of this body without an error.
std::string BuildResponsesRequestBody(const Client& client, const ChatRequest& req, bool stream) {
    return static_cast<const OpenAIClient&>(client).buildResponsesRequest(req, stream);
}

}  // namespace llm::openai
