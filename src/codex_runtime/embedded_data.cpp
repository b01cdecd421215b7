/*
 * Answers a host's "embeddedData" line by handing its result to the installed EmbeddedResults and
 * wrapping the outcome in a "response" line. Members are read leniently, so a missing one becomes
 * null or empty text instead of stopping the answer.
 */
#include "codex_runtime/embedded_data.hpp"

#include "app/managed_state.hpp"
#include "codex_runtime/line_protocol.hpp"

namespace tellan::codex_runtime {
namespace {

// The shared null lives as long as the program, so the returned reference never dangles on it; a
// found member is good only as long as its line.
const json::Value& or_none(const json::Value* found) {
    static const json::Value none;
    return found ? *found : none;
}

std::string text_of(const json::Value& value) { return value.is_string() ? value.as_string() : std::string(); }

}  // namespace

std::string embedded_execution_id(const std::string& conversation_id, const json::Value& line) {
    // Conversation "c1" with call "7" gives "codex:c1:7"; without a text callId it is "codex:c1:".
    return "codex:" + conversation_id + ":" + text_of(or_none(host_member<"embeddedData">(line, "callId")));
}

json::Value embedded_data_answer(const app::ManagedState& state, const std::string& owner,
                                 const std::string& conversation_id, const json::Value& line) {
    // Echoed as the JSON value it came as, without requiring text.
    const json::Value& request_id = or_none(host_member<"embeddedData">(line, "requestId"));
    const auto* results = state.try_get<EmbeddedResults>();
    // A missing store is answered as an error line too, so the caller has a reply to send on each
    // path.
    if (!results || !results->save)
        return program_line<"response">({{"requestId", request_id}, {"error", "此版本的本机运行时暂不支持该请求"}});
    auto saved = results->save(owner, conversation_id,
                               text_of(or_none(host_member<"embeddedData">(line, "connectorId"))),
                               text_of(or_none(host_member<"embeddedData">(line, "toolName"))),
                               or_none(host_member<"embeddedData">(line, "arguments")),
                               embedded_execution_id(conversation_id, line),
                               or_none(host_member<"embeddedData">(line, "result")));
    if (!saved) return program_line<"response">({{"requestId", request_id}, {"error", saved.error().message}});
    return program_line<"response">({{"requestId", request_id}, {"value", std::move(*saved)}});
}

}  // namespace tellan::codex_runtime
