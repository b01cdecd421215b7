// The native tool executor: one of the agent's built-in tools run by name inside the
// program's own process, for agent runs without a desktop window. A call blocks its
// caller's thread until the tool's answer is there.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/workspace.hpp"

namespace tellan::app {
class ManagedState;
struct AppState;
}  // namespace tellan::app

namespace tellan::headless_tools {

inline constexpr std::string_view kArgumentsNotObject = "工具参数需要对象";
inline constexpr std::string_view kUnsupportedPrefix = "后台尚未接入工具 ";
inline constexpr std::string_view kAskUserRefused =
    "此任务需要用户补充需求。后台不会代填答案，请回到会话明确要求后重试。";
inline constexpr std::string_view kDesktopOnly = "此操作需要桌面中的连接、授权或预览操作";
inline constexpr std::string_view kViewRequired = "地图操作需要打开桌面窗口；后台没有地图视图";

struct HeadlessToolCall {
    json::Value arguments;
    app::ManagedState& app;
    std::string conversation_id;
    std::string tool_name;
    // "ai:<run id>:<agent call id>"; passed on where a tool creates work.
    std::string execution_key;
    // A tool call of a live turn in the desktop window: the window's own tools run too.
    bool window = false;
};

// What a handler is given: the call, the application state and the conversation's
// workspace settings as the entry loaded them.
struct ToolCall {
    const HeadlessToolCall& call;
    app::AppState& app_state;
    const WorkspaceSettings& workspace;

    const json::Value& args() const { return call.arguments; }
    app::ManagedState& state() const { return call.app; }
    const std::string& conversation() const { return call.conversation_id; }
};

using ToolHandler = Result<json::Value> (*)(const ToolCall&);

// One name of the tool table. A name without a handler answers as one outside the table
// until its body is wired in.
struct ToolEntry {
    std::string_view name;
    ToolHandler handler;
};

// The 75 names the executor knows, with their handlers.
std::span<const ToolEntry> tool_table();

// The catalogue tools that a window turn runs beyond the table; a run without a window
// answers them as names outside the table.
std::span<const ToolEntry> window_tool_table();

// The background runtime's command that runs a window call there:
// {conversationId, tool, arguments, executionKey}.
inline constexpr std::string_view kBackgroundToolCommand = "native_tool_run";

// Runs one call: arguments must be an object, the workspace settings load, an account is
// signed in, then the named tool runs (looked up in the window table too for a window call).
// In the desktop process a window call of a tool whose work the background runtime owns
// (jobs, data downloads, schedules, agent tasks, background commands, the cache) is sent
// there and runs in this same executor. Errors of command bodies come back unchanged.
Result<json::Value> headless_tool_execute(const HeadlessToolCall& call);

// BACKGROUND_TOOL_UNSUPPORTED "后台尚未接入工具 <name>".
CommandError tool_unsupported(std::string_view name);

}  // namespace tellan::headless_tools
