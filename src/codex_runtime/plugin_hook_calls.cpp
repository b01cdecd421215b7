/*
 * Carries a turn's plug-in hooks between the set-up's PluginHookSources and the host. A turn first
 * asks for the owner's hook groups; later each host line is checked and given an execution id,
 * then served. Serving runs the call, reports its outcome as an event and answers the host under
 * the line's own requestId, so a failed call is answered too.
 */
#include "codex_runtime/plugin_hook_calls.hpp"

#include <algorithm>
#include <cctype>

#include "app/managed_state.hpp"
#include "codex_runtime/line_protocol.hpp"

namespace tellan::codex_runtime {
namespace {

bool needs_person(const std::string& code) {
    return code == "USER_INPUT_REQUIRED" || code == "APPROVAL_REQUIRED" || code == "VIEW_REQUIRED";
}

}  // namespace

// Null is a success here, meaning "no hooks"; an error from the groups function itself goes to the
// caller unchanged.
Result<json::Value> turn_plugin_hooks(const app::ManagedState& state, const std::string& owner, bool isolated) {
    const auto* sources = state.try_get<PluginHookSources>();
    if (isolated || !sources || !sources->groups) return json::Value();
    return sources->groups(owner);
}

Result<std::string> plugin_hook_execution_id(const json::Value& line, const std::string& run_id) {
    const json::Value* request = host_member<"pluginHookMcp">(line, "requestId");
    const json::Value* call = host_member<"pluginHookMcp">(line, "callId");
    // The pointers are tested before they are read, so a missing member counts as invalid. Hex
    // digits of either case pass; the unsigned char keeps isxdigit off negative values.
    const bool valid = request && request->is_string() && !request->as_string().empty() && call && call->is_string() &&
                       call->as_string().size() == 64 &&
                       std::ranges::all_of(call->as_string(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!valid) return fail("PLUGIN_HOOK_INVALID", "插件自动化运行目标无效");
    // For run "r1" the id is "hook:r1:" and the 64 digits, 72 characters in all.
    return "hook:" + run_id + ":" + call->as_string();
}

void serve_plugin_hook_call(const PluginHookSources& sources, HostWriter& writer, const codex_stream::EventSink& events,
                            const json::Value& line, PluginHookCall call) {
    // Only the target and arguments come from the line; owner, ids, background and the flags must
    // already be set by the caller.
    call.target = host_member_or_null<"pluginHookMcp">(line, "target");
    call.arguments = host_member_or_null<"pluginHookMcp">(line, "arguments");
    Result<json::Value> outcome = sources.call ? sources.call(call)
                                               : Result<json::Value>(fail("CODEX_REQUEST_UNSUPPORTED",
                                                                          "此版本的本机运行时暂不支持该请求"));
    json::Value value;
    std::optional<std::string> code;
    if (outcome) {
        value = std::move(*outcome);
    } else {
        code = outcome.error().code;
        value = json::object({{"isError", true},
                              {"content", json::Value(json::Array{json::object(
                                              {{"type", "text"},
                                               {"text", outcome.error().code + ": " + outcome.error().message}})})}});
    }
    // A call that succeeded may still carry a tool result with isError true: the event then has
    // success false but a null error. An isError that is not a boolean counts as success. Read
    // before the value is moved into the response.
    const json::Value* is_error = value.is_object() ? value.find("isError") : nullptr;
    const bool success = !(is_error && is_error->is_bool() && is_error->as_bool());
    if (events)
        (void)events(json::object({{"type", "pluginHookMcpResult"},
                                   {"executionId", call.execution_id},
                                   {"hookRunId", host_member_or_null<"pluginHookMcp">(line, "hookRunId")},
                                   {"error", code ? json::Value(*code) : json::Value()},
                                   {"success", success}}));
    (void)host_write_line(writer,
                          program_line<"response">({{"requestId", host_member_or_null<"pluginHookMcp">(line, "requestId")},
                                                    {"value", std::move(value)}}));
    // Only a failed call's code counts, not an isError result. The flag is set before the
    // interrupt is written, so the turn is already marked stopped when the host reacts.
    if (code && call.background && needs_person(*code)) {
        if (call.turn_stop) call.turn_stop->store(true);
        (void)host_write_line(writer, program_line<"interrupt">({}));
    }
}

}  // namespace tellan::codex_runtime
