#include "codex_runtime/host_line_dispatch.hpp"

#include <unordered_map>

#include "app/managed_state.hpp"
#include "codex_runtime/embedded_data.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/model_gate.hpp"
#include "codex_runtime/turn_facts.hpp"
#include "codex_runtime/turn_waits.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "execution_safety/review.hpp"
#include "mcp_interaction/interactions.hpp"

namespace tellan::codex_runtime {
namespace {

constexpr std::size_t kNotificationBatch = 256;

}  // namespace

// How the loop serves a host line of one type; `unstored`: a line that reads and sends no
// event, answered before the notifications held are stored.
struct HostLineDispatch::LineRoute {
    LoopEnd (*serve)(HostLineDispatch& lines, json::Value line);
    bool unstored = false;
};

// The host's line types (host/host-lines.json), each to its handler; a type not listed is
// sent on as an event.
const std::unordered_map<std::string_view, HostLineDispatch::LineRoute>& HostLineDispatch::routes() {
    using Lines = HostLineDispatch;
    constexpr auto forwarded = [](Lines& lines, json::Value line) { return lines.observe_and_forward(std::move(line)); };
    static const std::unordered_map<std::string_view, LineRoute> routes = {
        {"done",
         {[](Lines&, json::Value line) -> LoopEnd { return Result<json::Value>(host_member_or_null<"done">(line, "result")); }}},
        {"failed",
         {[](Lines&, json::Value line) -> LoopEnd {
             const std::string* error = host_text<"failed">(line, "error");
             return Result<json::Value>(fail("CODEX_TURN_FAILED", error ? *error : "Codex 对话失败"));
         }}},
        {"model", {[](Lines& lines, json::Value line) { return lines.run_.gate.gate(std::move(line)); }}},
        {"policyState",
         {[](Lines& lines, json::Value line) {
              const TurnScope& turn = lines.run_.turn;
              return lines.respond(host_member_or_null<"policyState">(line, "requestId"),
                                   turn_policy_facts(turn.state, turn.owner, turn.conversation_id, turn.background,
                                                     *turn.shared->stop));
          },
          true}},
        {"socketInode",
         {[](Lines& lines, json::Value line) {
              return lines.respond(host_member_or_null<"socketInode">(line, "requestId"), socket_inode_answer(line));
          },
          true}},
        {"backgroundWait",
         {[](Lines& lines, json::Value line) { return lines.run_.waits.start_background_wait(std::move(line)); }}},
        {"backgroundWaitCancel",
         {[](Lines& lines, json::Value line) {
             return lines.run_.waits.cancel(host_text<"backgroundWaitCancel">(line, "requestId"));
         }}},
        {"workflowVerify",
         {[](Lines& lines, json::Value line) { return lines.run_.waits.start_workflow_verify(std::move(line)); }}},
        {"pluginHookMcp",
         {[](Lines& lines, json::Value line) { return lines.run_.waits.start_plugin_hook(std::move(line)); }}},
        {"pluginHookMcpCancel",
         {[](Lines& lines, json::Value line) {
             return lines.run_.waits.cancel(host_text<"pluginHookMcpCancel">(line, "requestId"));
         }}},
        {"embeddedData", {[](Lines& lines, json::Value line) { return lines.save_embedded_data(line); }}},
        {"policySignal", {[](Lines& lines, json::Value line) { return lines.note_policy_signal(line); }}},
        {"tool", {[](Lines& lines, json::Value line) { return lines.serve_tool(std::move(line)); }}},
        {"event", {[](Lines& lines, json::Value line) { return lines.hold_event(std::move(line)); }, true}},
        {"request",
         {[](Lines& lines, json::Value line) {
             lines.observe(line);
             return lines.forward(std::move(line), true);
         }}},
        {"stage", {forwarded}},
        {"generation", {forwarded}},
        {"heartbeat", {forwarded}},
        {"capabilities", {forwarded}},
        {"thread", {forwarded}},
        {"inventory", {forwarded}},
        {"steered", {forwarded}},
        {"commandError", {forwarded}},
    };
    return routes;
}

std::vector<std::string> HostLineDispatch::served_types() {
    std::vector<std::string> types;
    for (const auto& [type, route] : routes()) types.emplace_back(type);
    return types;
}

std::vector<std::string> turn_served_host_lines() { return HostLineDispatch::served_types(); }

LoopEnd HostLineDispatch::serve(json::Value line) {
    if (const json::Value* run = line.is_object() ? line.find("runId") : nullptr;
        run && !(run->is_string() && run->as_string() == run_.turn.run_id))
        return std::nullopt;
    const std::string* type = text_member(line, "type");
    const auto& table = routes();
    const auto found = type ? table.find(*type) : table.end();
    const auto serve = found != table.end() ? found->second.serve : nullptr;
    if ((found == table.end() || !found->second.unstored) || notifications_.size() >= kNotificationBatch)
        if (auto stored = store_notifications(); !stored) return Result<json::Value>(std::unexpected(stored.error()));
    return serve ? serve(*this, std::move(line)) : observe_and_forward(std::move(line));
}

// Codex's notifications that arrive together are stored in one transaction, before the next
// line of another kind and whenever the inbox runs dry. A facts request or a socket lookup,
// which read and send no event, is answered first: a tool call's facts and a model request's
// connection then wait on no store.
Result<void> HostLineDispatch::store_notifications() {
    std::vector<codex_stream::StreamEntry> held = std::exchange(notifications_, {});
    if (held.empty() || !run_.events) return {};
    return run_.events.all(std::move(held));
}

LoopEnd HostLineDispatch::hold_notification(HostLine host_line) {
    if (host_line.run_id && *host_line.run_id != run_.turn.run_id) return std::nullopt;
    if (notifications_.size() >= kNotificationBatch)
        if (auto stored = store_notifications(); !stored) return Result<json::Value>(std::unexpected(stored.error()));
    if (host_line.method == "item/completed") {
        const json::Value line = host_line_value(host_line);
        note_call_ended(line);
        std::lock_guard lock(run_.turn.shared->review->monitor.lock);
        execution_safety::observe_runtime_message(run_.turn.shared->review->monitor, line);
    }
    notifications_.push_back(codex_stream::StreamEntry::of_members(std::move(host_line.members)));
    return std::nullopt;
}

LoopEnd HostLineDispatch::save_embedded_data(const json::Value& line) {
    if (!host_write_line(*run_.turn.shared->writer, embedded_data_answer(run_.turn.state, run_.turn.owner, run_.turn.conversation_id, line)))
        return Result<json::Value>(fail("CODEX_PROCESS_ERROR", "无法保存本机地图结果"));
    return std::nullopt;
}

LoopEnd HostLineDispatch::note_policy_signal(const json::Value& line) {
    const std::string* tool = host_text<"policySignal">(line, "tool");
    std::lock_guard lock(run_.turn.shared->review->monitor.lock);
    run_.turn.shared->review->monitor.lastTool = tool ? *tool : "执行策略";
    run_.turn.shared->review->monitor.policySignalled = true;
    return std::nullopt;
}

LoopEnd HostLineDispatch::serve_tool(json::Value line) {
    if (refuse_tool(line)) return std::nullopt;
    return observe_and_forward(std::move(line));
}

void HostLineDispatch::observe(const json::Value& line) {
    std::lock_guard lock(run_.turn.shared->review->monitor.lock);
    execution_safety::observe_runtime_message(run_.turn.shared->review->monitor, line);
}

LoopEnd HostLineDispatch::hold_event(json::Value line) {
    note_call_ended(line);
    observe(line);
    notifications_.emplace_back(std::move(line));
    return std::nullopt;
}

LoopEnd HostLineDispatch::observe_and_forward(json::Value line) {
    observe(line);
    return forward(std::move(line), false);
}

// A request the page or the user answers: receipted, then sent on through the event sink.
LoopEnd HostLineDispatch::forward(json::Value line, bool request) {
    if (!run_.receipts.empty())
        if (auto recorded = execution_receipts::record_receipt_tool_requests(run_.receipts, run_.turn.owner, run_.turn.run_id, line);
            !recorded)
            return Result<json::Value>(std::unexpected(recorded.error()));
    // A page to open in the browser is opened through the program, which holds the request
    // until it is answered.
    if (request)
        if (auto* interactions = run_.turn.state.try_get<mcp_interaction::McpInteractions>())
            mcp_interaction::agent_elicitation_track(*interactions, run_.turn.owner, run_.turn.conversation_id, run_.turn.run_id, line);
    note_user_wait(line);
    if (!run_.events) return std::nullopt;
    if (auto sent = run_.events(std::move(line)); !sent) return Result<json::Value>(std::unexpected(sent.error()));
    return std::nullopt;
}

// A request the user answers on a card (a question or an approval, or a tool the host marks as
// the user's step) waits on the user until its answer; a desktop step among them is one whose
// deadline the page may pause.
void HostLineDispatch::note_user_wait(const json::Value& line) {
    const std::string* type = text_member(line, "type");
    const std::string* request = text_member(line, "requestId");
    const json::Value* step = line.is_object() ? line.find("userStep") : nullptr;
    const bool user_step = type && *type == "tool" && step && step->is_bool() && step->as_bool();
    if (!type || !request || !(*type == "request" || user_step)) return;
    const json::Value* desktop_step = line.is_object() ? line.find("desktopStep") : nullptr;
    const bool desktop = user_step && desktop_step && desktop_step->is_bool() && desktop_step->as_bool();
    const std::string* call = user_step ? text_member(line, "callId") : nullptr;
    std::lock_guard lock(run_.turn.shared->waits->mutex);
    run_.turn.shared->waits->open.insert(*request);
    if (desktop) run_.turn.shared->waits->steps.insert(*request);
    if (call) run_.turn.shared->waits->calls[*call] = *request;
}

// Codex's end of a tool call ends the wait of the step it was: the host answered it, at its
// deadline, when no page did. A call the policy made for a workflow step has the call's id,
// ":" and the tool's name.
void HostLineDispatch::note_call_ended(const json::Value& line) {
    const json::Value* params = line.is_object() ? line.find("params") : nullptr;
    const json::Value* item = params && params->is_object() ? params->find("item") : nullptr;
    const std::string* type = item ? text_member(*item, "type") : nullptr;
    const std::string* id = item ? text_member(*item, "id") : nullptr;
    const std::string* method = text_member(line, "method");
    if (!method || *method != "item/completed" || !type || *type != "dynamicToolCall" || !id) return;
    UserWaits& waits = *run_.turn.shared->waits;
    std::lock_guard lock(waits.mutex);
    const auto end = [&waits](std::map<std::string, std::string>::iterator it) {
        waits.open.erase(it->second);
        waits.steps.erase(it->second);
        waits.shown.erase(it->second);
        return waits.calls.erase(it);
    };
    if (auto it = waits.calls.find(*id); it != waits.calls.end()) end(it);
    const std::string step = *id + ":";
    for (auto it = waits.calls.lower_bound(step); it != waits.calls.end() && it->first.starts_with(step);) it = end(it);
}

LoopEnd HostLineDispatch::respond(json::Value request_id, json::Value value) {
    if (auto written = host_write_line(*run_.turn.shared->writer,
                                       program_line<"response">({{"requestId", std::move(request_id)}, {"value", std::move(value)}}));
        !written)
        return Result<json::Value>(std::unexpected(written.error()));
    return std::nullopt;
}

// A tool call after a stop or an account change is answered as cancelled and not dispatched.
bool HostLineDispatch::refuse_tool(const json::Value& line) {
    auto user = signed_in(run_.turn.state);
    if (!run_.turn.shared->stop->load() && user && *user == run_.turn.owner) return false;
    (void)host_write_line(*run_.turn.shared->writer,
                          program_line<"response">(
                              {{"requestId", host_member_or_null<"tool">(line, "requestId")},
                               {"value", json::object({{"result", json::object({{"error", "EXECUTION_CANCELLED"},
                                                                                 {"message", "执行已取消或账号已切换；未派发工具"}})}})}}));
    return true;
}

}  // namespace tellan::codex_runtime
