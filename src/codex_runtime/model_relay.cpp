// A model request's stream on its way to the host: its parts relayed as host lines, and the
// gateway's streamed generation.
#include "codex_runtime/turn_parts.hpp"

#include "app/managed_state.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "services/hosted_generation.hpp"
#include "tellan/base/json/writer.hpp"

namespace tellan::codex_runtime {
namespace {

constexpr std::string_view kCodexStreamPath = "/api/agent/codex/generations/stream";

// A "deltas" line is written as text, a delta at a time, under its declared names.
constexpr ProgramMember<"deltas"> kDeltasRequest = "requestId", kDeltasPart = "part", kDeltasTexts = "texts";

}  // namespace

// Ends the "deltas" line that relay_stream_event() left open. An empty part means no line is open,
// so a repeated call adds nothing.
void HeldLines::close() {
    if (part.empty()) return;
    text += "]}\n";
    part.clear();
}

// Turns one stream event into a host line; names other than the two deltas and "wire" are ignored.
// With a held buffer, neighbouring deltas of one part share a line: content "a", content "b",
// reasoning "c" become one line with texts ["a","b"] and a second with ["c"].
void relay_stream_event(const RelayContext& relay, std::string_view name, const json::Value& data) {
    if (relay.stop && relay.stop->load()) return;
    const bool delta = name == "content_delta" || name == "reasoning_delta";
    if (delta && relay.held) {
        HeldLines& held = *relay.held;
        const std::string_view part = name == "content_delta" ? "content" : "reasoning";
        // Also true when no line is open, since part is empty then.
        const bool opens = held.part != part;
        // Taken before the comma is added, so that cutting back to it removes the comma together
        // with the delta.
        const std::size_t before = held.text.size();
        if (opens) {
            held.close();
            // The buffer can hold several lines; the limit applies to each, so the start of this
            // one is kept.
            held.line_start = held.text.size();
            held.text += R"({"type":")";
            held.text += program_line_type<"deltas">;
            held.text += R"(",")";
            held.text += kDeltasRequest.name;
            held.text += R"(":)";
            held.text += json::to_text(relay.request_id);
            held.text += R"(,")";
            held.text += kDeltasPart.name;
            held.text += R"(":")";
            held.text += part;
            held.text += R"(",")";
            held.text += kDeltasTexts.name;
            held.text += R"(":[)";
            held.part = part;
        } else {
            held.text += ',';
        }
        // A text that is not a string is written as its JSON, a missing one as null, so the array
        // stays valid.
        const json::Value* text = data.find("text");
        if (text && text->is_string()) json::append_string(held.text, text->as_string());
        else held.text += json::to_text(text ? *text : json::Value());
        // A line past the limit: the delta starts a line of its own, dropped when that is too long.
        if (held.text.size() - held.line_start + 2 > kHostLineLimit) {
            // The 2 counted above is the closing "]}"; the line feed is outside the limit. A new
            // line is removed whole, a continued one goes back to its state before this delta.
            held.text.resize(opens ? held.line_start : before);
            if (opens) {
                // The opening text was cut away, so part is cleared directly; close() would add a
                // stray "]}".
                held.part.clear();
            } else {
                held.close();
                // Recurses once at most: close() empties part, so the second call opens a line,
                // and an opening line that is too long is dropped.
                relay_stream_event(relay, name, data);
            }
        }
        return;
    }
    json::Value line;
    if (delta) {
        line = program_line<"delta">({{"requestId", relay.request_id},
                                      {"part", name == "content_delta" ? "content" : "reasoning"},
                                      {"text", member_or_null(data, "text")}});
    } else if (name == "wire") {
        line = program_line<"wire">({{"requestId", relay.request_id},
                                     {"event", member_or_null(data, "event")},
                                     {"value", member_or_null(data, "data")}});
    } else {
        return;
    }
    if (relay.held) {
        std::string text = json::to_text(line);
        // Checked before close(), so a dropped line leaves the open "deltas" line free to grow.
        if (text.size() > kHostLineLimit) return;
        // The open line must end first, or this one would land inside its array; it also keeps the
        // events in order.
        relay.held->close();
        relay.held->text += text;
        relay.held->text += '\n';
    } else if (relay.writer) {
        (void)host_write_line(*relay.writer, line);
    }
}

Result<json::Value> gateway_generation_stream(const app::ManagedState& state, const std::string& generation_id,
                                              const std::string& conversation_id, json::Value request,
                                              const RelayContext& relay, const json::Value& sponsor) {
    const auto* services_state = state.try_get<services::ServiceState>();
    if (!services_state) return fail("AUTH_REQUIRED", "请先登录 Tellan");
    return gateway_stream(*services_state, generation_id, conversation_id, std::move(request), relay, sponsor);
}

Result<json::Value> gateway_stream(const services::ServiceState& services_state, const std::string& generation_id,
                                   const std::string& conversation_id, json::Value request, const RelayContext& relay,
                                   const json::Value& sponsor) {
    json::Value body = json::object(
        {{"generationId", generation_id}, {"conversationId", conversation_id}, {"request", std::move(request)}});
    // Without a sponsor the member is left out, not sent as null.
    if (!sponsor.is_null()) body["sponsor"] = sponsor;
    // The lines of the events that one pass over the connection brings go to the host in one write.
    HeldLines held;
    // A copy, so the caller's relay does not keep a pointer to the local buffer.
    RelayContext gathering = relay;
    gathering.held = &held;
    // Closes the open line first, so only whole lines are written. The buffer is emptied even when
    // a stop or a missing writer keeps it from being sent; the next delta then opens a new line,
    // as part is empty.
    auto write_held = [&] {
        held.close();
        if (!held.text.empty() && relay.writer && !(relay.stop && relay.stop->load())) (void)relay.writer->write_text(held.text);
        held.text.clear();
    };
    // The origin was normalised to HTTPS or loopback HTTP when read, so the token goes nowhere else.
    auto answer = services::gateway_stream_post(
        services_state, kCodexStreamPath, body,
        [&gathering](json::Value event) { relay_stream_event(gathering, event["type"].as_string(), event["data"]); },
        nullptr, write_held);
    // Sends what was gathered after the last pass; with an empty buffer it does nothing.
    write_held();
    return answer;
}

}  // namespace tellan::codex_runtime
