/*
 * Sends generation requests to the gateway and reads their answers, either whole or as a stream of
 * events. Both generate commands first build the body with prepare_generation, which needs a
 * signed-in owner and adds the live task state to the messages. The streamed path hands received
 * bytes to GenerationStreamReader: feed cuts them into lines, line collects an event, a blank line
 * dispatches it, and finish gives the last generation data. The head of the answer must come
 * before its body, since its status and content type decide how the bytes are read. A plain 404 to
 * the streamed request leads to the unstreamed one.
 */
#include "services/hosted_generation.hpp"

#include <algorithm>

#include "app/managed_state.hpp"
#include "services/account.hpp"
#include "services/gateway.hpp"
#include "services/gateway_commands.hpp"
#include "tellan/base/json/reader.hpp"
#include "task_state_context/task_state.hpp"
#include "tellan/base/text.hpp"

namespace tellan::services {
namespace {

// Used both for a connection that breaks off and for a line that is not valid UTF-8; the next text
// is for a stream that ends without a generation event.
constexpr std::string_view kStreamBroken = "模型流式响应中断，可检查请求状态";
constexpr std::string_view kStreamIncomplete = "模型流式响应未完成，可检查请求状态";
constexpr std::string_view kEventTooLarge = "模型流式事件过大";
constexpr std::string_view kStreamFailed = "模型流式请求失败";
// "data: " and a carriage return and line feed around the largest data.
constexpr std::size_t kLineLimit = kStreamEventLimit + 8;

// The collected data keeps its line endings, so the last one is removed here before parsing. Text
// made up of nothing but whitespace becomes empty.
std::string_view trim_end(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                             text.back() == '\f' || text.back() == '\v'))
        text.remove_suffix(1);
    return text;
}

// Visible ASCII (tab allowed), longer than 16 bytes, beginning with text/event-stream.
bool is_event_stream(const std::string* type) {
    // The name itself is 17 bytes, so it passes alone or with parameters such as ";
    // charset=utf-8". The comparison is case-sensitive, and a missing header makes the answer a
    // plain one.
    if (!type || type->size() <= 16 || !type->starts_with("text/event-stream")) return false;
    return std::all_of(type->begin(), type->end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

// Pieces may break anywhere, even inside a character, because decoding waits for the whole line.
// After an error the rest of the bytes is left unread and the reader should not be fed again.
Result<void> GenerationStreamReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
        // Checked before anything is appended, so pending_ never exceeds 4,000,008 bytes. With
        // 4,000,000 bytes waiting, a piece of 8 still fits and one of 9 is refused, even if no
        // line feed ever comes.
        if (pending_.size() + piece.size() > kLineLimit) return fail("GATEWAY_RESPONSE", std::string(kEventTooLarge));
        bytes.remove_prefix(piece.size());
        if (end == std::string_view::npos) {
            pending_.append(piece);
            break;
        }
        Result<void> done;
        // A line that lies whole within this piece is read in place; only one split over several
        // pieces is copied together.
        if (pending_.empty()) {
            done = line(piece);
        } else {
            pending_.append(piece);
            // line gets a view into pending_, so the clearing must come after it.
            done = line(pending_);
            pending_.clear();
        }
        if (!done) return done;
    }
    return {};
}

Result<json::Value> GenerationStreamReader::finish() {
    // A connection that closed normally is not enough: without a generation event there is no
    // result. The value is moved out, so call this once.
    if (!result_) return fail("GATEWAY_RESPONSE", std::string(kStreamIncomplete));
    return std::move(*result_);
}

Result<void> GenerationStreamReader::line(std::string_view line) {
    // Lines that are otherwise ignored are checked too, so bad bytes in one of them also end the
    // request.
    if (!text::valid_utf8(line)) return fail("GATEWAY_RESPONSE", std::string(kStreamBroken));
    if (line == "\n" || line == "\r\n") {
        Result<void> done;
        // An event needs both a name and data; with either missing it is dropped silently. Both
        // fields are cleared even when dispatch fails, so nothing leaks into the next event.
        if (!name_.empty() && !data_.empty()) done = dispatch();
        name_.clear();
        data_.clear();
        return done;
    }
    // The space after the colon is required, and a second name within one event replaces the
    // first. Lines with other prefixes fall through and are ignored.
    if (line.size() >= 7 && line.starts_with("event: ")) {
        name_ = text::trim(line.substr(7));
    } else if (line.size() >= 6 && line.starts_with("data: ")) {
        const std::string_view rest = line.substr(6);
        // Limits the sum over an event's data lines, line endings included. Two lines of 2,500,000
        // bytes each pass the line limit, but the second is refused here because 5,000,000 exceeds
        // 4,000,000.
        if (data_.size() + rest.size() > kStreamEventLimit) return fail("GATEWAY_RESPONSE", std::string(kEventTooLarge));
        data_.append(rest);
    }
    return {};
}

Result<void> GenerationStreamReader::dispatch() {
    // Parsed before the name is looked at, so an event of any name with invalid JSON ends the
    // request.
    auto data = json::parse(trim_end(data_));
    if (!data) return fail("GATEWAY_RESPONSE", "模型流式事件无效");
    // Ends the request and is not forwarded to events_; the caller learns of it through the
    // returned error.
    if (name_ == "error") {
        const json::Value* text = data->find("error");
        return fail("GATEWAY_ERROR", text && text->is_string() ? text->as_string() : "模型流式请求失败，可检查请求状态");
    }
    // Copied, because the same data is moved into the forwarded event on the next line. A later
    // generation event replaces this one.
    if (name_ == "generation") result_ = *data;
    if (events_) events_(json::object({{"type", name_}, {"data", std::move(*data)}}));
    return {};
}

json::Value generation_body(const std::string& generation_id, const std::string& conversation_id, json::Value messages) {
    return json::object(
        {{"generationId", generation_id}, {"conversationId", conversation_id}, {"messages", std::move(messages)}});
}

Result<json::Value> gateway_stream_post(const ServiceState& state, std::string_view path, const json::Value& body,
                                        const GenerationEvents& events,
                                        const std::function<Result<json::Value>()>& on_404,
                                        const std::function<void()>& after_read) {
    auto gateway = gateway_client(state, {std::string(kJsonContent)}, kGenerationStreamLimit);
    if (!gateway) return std::unexpected(gateway.error());

    enum class Kind { none, stream, refused_stream, plain };
    // Stays none until a head arrives, which is how a gateway that never answered is told apart
    // from one that refused.
    Kind kind = Kind::none;
    long status = 0;
    std::string plain;
    GenerationStreamReader reader(events);
    std::optional<CommandError> stream_error;
    http::StreamReceiver receiver{
        [&](long answered, const http::StreamReceiver::Headers& headers) {
            status = answered;
            if (!is_event_stream(find_header(headers, "content-type"))) {
                kind = Kind::plain;
                return true;
            }
            // An event stream with a status outside 200 to 299 is not fed to the reader; it ends
            // in a general error without its text.
            kind = answered >= 200 && answered <= 299 ? Kind::stream : Kind::refused_stream;
            return kind == Kind::stream;
        },
        [&](std::string_view bytes) {
            if (kind == Kind::plain) {
                plain.append(bytes);
                return true;
            }
            if (auto fed = reader.feed(bytes); !fed) {
                stream_error = std::move(fed.error());
                return false;
            }
            return true;
        },
        after_read};
    const std::string text = json::to_text(body);
    const auto end = gateway->client.stream("POST", gateway->config.gatewayOrigin + std::string(path), &text, receiver);

    if (kind == Kind::none) return fail("GATEWAY_UNAVAILABLE", "Tellan Agent 模型服务暂时不可达");
    if (kind == Kind::refused_stream) return fail("GATEWAY_ERROR", std::string(kStreamFailed));
    if (kind == Kind::stream) {
        // Comes before end.error so that the reader's own error, such as an event that is too
        // large, is returned even if the connection reports one too.
        if (stream_error) return std::unexpected(std::move(*stream_error));
        if (end.error) return fail("GATEWAY_RESPONSE", std::string(kStreamBroken));
        return reader.finish();
    }
    // Comes before the parsing, so a 404 whose body is not JSON still reaches the fallback.
    if (status == 404 && on_404) return on_404();
    // A body that broke off counts as unreadable even if the received part would parse. A refusal
    // without valid JSON also ends here, before its status is mapped.
    auto parsed = end.error ? std::unexpected(std::string()) : json::parse(plain);
    if (!parsed) return fail("GATEWAY_RESPONSE", "模型服务响应无效");
    if (status < 200 || status > 299)
        return std::unexpected(gateway_error_from_body(static_cast<std::uint16_t>(status), path, *parsed));
    return std::move(*parsed);
}

Result<json::Value> hosted_generation_stream(const ServiceState& state, const std::string& generation_id,
                                             const std::string& conversation_id, json::Value messages,
                                             const GenerationEvents& events) {
    // Built once and used for both requests, so the fallback carries the same generation id and
    // messages. The fallback forwards no events; its answer comes back whole.
    const json::Value body = generation_body(generation_id, conversation_id, std::move(messages));
    return gateway_stream_post(state, kGenerationStreamPath, body, events,
                               [&] { return gateway_request_json(state, kGenerationsPath, body); });
}

Result<json::Value> prepare_generation(const ServiceState& state, const std::filesystem::path& ledger,
                                       const std::string& generation_id, const std::string& conversation_id,
                                       json::Value messages) {
    auto owner = current_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    namespace tasks = task_state_context;
    const json::Value live = tasks::task_state_context_build(ledger, *owner, conversation_id, tasks::kModelInputLimit);
    messages = tasks::task_state_insert_into_messages(std::move(messages), live);
    return generation_body(generation_id, conversation_id, std::move(messages));
}

Result<json::Value> agent_generate(app::CommandContext&, app::Managed<ServiceState> state,
                                   app::Managed<app::AppState> app,
                                   std::string generationId, std::string conversationId, json::Value messages) {
    return guarded("GATEWAY_ERROR", "模型请求线程中断", [&]() -> Result<json::Value> {
        auto body = prepare_generation(*state, app->ledger_path, generationId, conversationId, std::move(messages));
        if (!body) return std::unexpected(body.error());
        return gateway_request_json(*state, kGenerationsPath, std::move(*body));
    });
}

Result<json::Value> agent_generate_stream(app::CommandContext&, app::Managed<ServiceState> state,
                                          app::Managed<app::AppState> app,
                                          std::string generationId, std::string conversationId, json::Value messages,
                                          app::Channel events) {
    return guarded("GATEWAY_ERROR", "模型流式请求线程中断", [&]() -> Result<json::Value> {
        auto body = prepare_generation(*state, app->ledger_path, generationId, conversationId, std::move(messages));
        if (!body) return std::unexpected(body.error());
        // hosted_generation_stream builds the body again from the ids, so just the messages, now
        // with the task state, are taken out.
        json::Value prepared = std::move((*body)["messages"]);
        // Capturing the channel by reference works because the call blocks until the stream is
        // over.
        return hosted_generation_stream(*state, generationId, conversationId, std::move(prepared),
                                        [&events](json::Value event) { events.send(json::to_text(event)); });
    });
}

bool generation_id_valid(std::string_view id) {
    return id.size() >= 8 && id.size() <= 80 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

Result<json::Value> agent_generation_get(app::CommandContext& ctx, app::Managed<ServiceState> state,
                                         std::string generationId) {
    return guarded("GATEWAY_ERROR", "模型请求查询线程中断", [&]() -> Result<json::Value> {
        // The id is joined to the gateway path below, and the accepted characters need no escaping
        // there.
        if (!generation_id_valid(generationId)) return fail("INVALID_GENERATION", "模型请求编号无效");
        auto owner = current_user_id(*state);
        if (!owner) return std::unexpected(owner.error());
        // The local records are asked first and a hit is returned without a request. An empty
        // answer means not found and goes on to the gateway, while an error ends the command.
        if (const auto* records = ctx.state.try_get<GenerationRecords>(); records && records->read) {
            auto record = records->read(*owner, generationId);
            if (!record) return std::unexpected(record.error());
            if (*record) return std::move(**record);
        }
        return gateway_request_json(*state, std::string(kGenerationsPath) + "/" + generationId);
    });
}

}  // namespace tellan::services
