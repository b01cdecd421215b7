#include "codex_runtime/embedded_data.hpp"

#include "app/managed_state.hpp"

namespace tellan::codex_runtime {
namespace {

const json::Value& member(const json::Value& line, std::string_view key) {
    static const json::Value none;
    const json::Value* found = line.is_object() ? line.find(key) : nullptr;
    return found ? *found : none;
}

std::string text_of(const json::Value& value) { return value.is_string() ? value.as_string() : std::string(); }

}  // namespace

std::string embedded_execution_id(const std::string& conversation_id, const json::Value& line) {
    return "codex:" + conversation_id + ":" + text_of(member(line, "callId"));
}

json::Value embedded_data_answer(const app::ManagedState& state, const std::string& owner,
                                 const std::string& conversation_id, const json::Value& line) {
    json::Value answer = json::object({{"type", "response"}, {"requestId", member(line, "requestId")}});
    const auto* results = state.try_get<EmbeddedResults>();
    if (!results || !results->save) {
        answer["error"] = "此版本的本机运行时暂不支持该请求";
        return answer;
    }
    auto saved = results->save(owner, conversation_id, text_of(member(line, "connectorId")),
                               text_of(member(line, "toolName")), member(line, "arguments"),
                               embedded_execution_id(conversation_id, line), member(line, "result"));
    if (saved) answer["value"] = std::move(*saved);
    else answer["error"] = saved.error().message;
    return answer;
}

}  // namespace tellan::codex_runtime
