// The executor's entry and its tables of tool names, made from the tools' records: a record
// that gives a tool an executor names the handler that runs it.
#include "headless_tools/executor.hpp"

#include <array>
#include <future>
#include <memory>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/call_router.hpp"
#include "app/command_vocabulary.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools {
namespace {

// The tables are made from the tools' records (tool_table.hpp).
constexpr auto& kTable = kRecordedTable;
constexpr auto& kWindowTable = kRecordedWindowTable;

const ToolEntry* find_in(std::span<const ToolEntry> table, std::string_view name) {
    for (const auto& entry : table)
        if (entry.name == name) return &entry;
    return nullptr;
}

const ToolEntry* find_tool(const HeadlessToolCall& call) {
    if (const ToolEntry* entry = find_in(kTable, call.tool_name)) return entry;
    return call.window ? find_in(kWindowTable, call.tool_name) : nullptr;
}

// The tools whose work the background runtime owns: those of the commands it serves, and the
// cache verification, whose operation table is the runtime's as well.
bool background_tool(std::string_view name) { return app::vocabulary_routed(name) || name == "cache_verify"; }

// The call as the runtime runs it, answered with the runtime's answer.
Result<json::Value> in_background(const HeadlessToolCall& call, const app::CallRouter& router) {
    auto answered = std::make_shared<std::promise<app::InvokeReply>>();
    auto reply = answered->get_future();
    app::InvokeCall forwarded{std::string(kBackgroundToolCommand),
                              json::object({{"conversationId", call.conversation_id},
                                            {"tool", call.tool_name},
                                            {"arguments", call.arguments},
                                            {"executionKey", call.execution_key}}),
                              "main", 0};
    router.forward(std::move(forwarded), app::Responder([answered](app::InvokeReply r) { answered->set_value(std::move(r)); }));
    const app::InvokeReply got = reply.get();
    auto value = json::parse(got.json);
    if (got.ok && value) return std::move(*value);
    const json::Value* code = value && value->is_object() ? value->find("code") : nullptr;
    const json::Value* message = value && value->is_object() ? value->find("message") : nullptr;
    if (code && code->is_string() && message && message->is_string())
        return std::unexpected(CommandError{code->as_string(), message->as_string()});
    return std::unexpected(CommandError{"BACKGROUND_UNCERTAIN", "后台连接已中断，请重新打开应用核对任务状态后继续"});
}

}  // namespace

std::span<const ToolEntry> tool_table() { return kTable; }
std::span<const ToolEntry> window_tool_table() { return kWindowTable; }

CommandError tool_unsupported(std::string_view name) {
    return {"BACKGROUND_TOOL_UNSUPPORTED", std::string(kUnsupportedPrefix) + std::string(name)};
}

Result<json::Value> tool_ask_user(const ToolCall&) {
    return std::unexpected(CommandError{"USER_INPUT_REQUIRED", std::string(kAskUserRefused)});
}

Result<json::Value> tool_desktop_only(const ToolCall&) {
    return std::unexpected(CommandError{"USER_INPUT_REQUIRED", std::string(kDesktopOnly)});
}

Result<json::Value> headless_tool_execute(const HeadlessToolCall& call) {
    if (!call.arguments.is_object())
        return std::unexpected(CommandError{"TOOL_INPUT_INVALID", std::string(kArgumentsNotObject)});
    auto& app_state = call.app.get<app::AppState>();
    TELLAN_TRY(auto workspace, app::load_workspace_settings(app_state, call.app, call.conversation_id));
    if (auto user = app::signed_in_user_id(call.app); !user) return std::unexpected(user.error());
    // Only the desktop process forwards; the runtime runs what it is sent.
    if (call.window && background_tool(call.tool_name))
        if (const auto* router = call.app.try_get<app::CallRouter>(); router && router->forward)
            return in_background(call, *router);
    const ToolEntry* entry = find_tool(call);
    if (!entry || !entry->handler) return std::unexpected(tool_unsupported(call.tool_name));
    return entry->handler(ToolCall{call, app_state, workspace});
}

}  // namespace tellan::headless_tools
