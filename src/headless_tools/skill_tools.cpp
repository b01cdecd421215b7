// skill_read and workspace_skills_list over the extension bodies.
#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "extensions/skill_commands.hpp"
#include "extensions/workspace_skills.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"

namespace tellan::headless_tools {

Result<json::Value> tool_skill_read(const ToolCall& c) {
    auto name = tool_arg_string(c.args(), "name");
    if (!name) return std::unexpected(name.error());
    const auto& state = c.state();
    auto content = extensions::skill_read(state.get<extensions::ExtensionState>(),
                                          [&state] { return app::signed_in_user_id(state); }, *name);
    if (!content) return std::unexpected(content.error());
    return json::Value(json::Object{{"name", tool_arg_member(c.args(), "name")}, {"content", std::move(*content)}});
}

Result<json::Value> tool_workspace_skills_list(const ToolCall& c) {
    auto skills = extensions::workspace_skills_scan(c.workspace.directory);
    if (!skills) return std::unexpected(skills.error());
    auto written = tool_result(*skills);
    if (!written) return written;
    return json::Value(json::Object{{"skills", std::move(*written)}});
}

}  // namespace tellan::headless_tools
