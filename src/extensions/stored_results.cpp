/*
 * Gives the signed-in account access to kept MCP call results: a view from an offset, an export
 * into the conversation's workspace, and the saving of an embedded connector's result. Each
 * function resolves the account before anything else. Reading and exporting then load the store,
 * find the record by execution id and check whose it is before passing the result on.
 */
#include "extensions/stored_results.hpp"

#include <algorithm>

#include "extensions/bulk_data/bulk_data.hpp"
#include "extensions/mcp_call_records.hpp"
#include "extensions/mcp_results.hpp"

namespace tellan::extensions {

Result<json::Value> mcp_result_read(const ExtensionState& state, const AccountLookup& account,
                                    const std::string& execution_id, std::uint64_t offset) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    auto it = std::ranges::find(store->mcpCalls, execution_id, &records::McpCallRecord::executionId);
    if (it == store->mcpCalls.end()) return fail("MCP_RESULT_NOT_FOUND", "未找到此 MCP 调用结果");
    // A record without an owner can be read by any signed-in account here; the export below
    // insists on a recorded owner.
    if (it->owner && *it->owner != *user) return fail("MCP_RESULT_NOT_FOUND", "未找到当前账号的 MCP 调用结果");
    // A record can exist without a result, so this check must come before the result is
    // dereferenced.
    if (!it->result) return fail("MCP_RESULT_UNKNOWN", "此 MCP 调用结果尚不明确");
    return mcp_result_view(*it->result, execution_id, offset);
}

Result<json::Value> mcp_result_export(const McpCallEnv& env, const std::string& execution_id,
                                      const std::string& conversation_id, const std::optional<std::string>& json_pointer) {
    auto user = env.account();
    if (!user) return std::unexpected(user.error());
    auto workspace = mcp_workspace_dir(env, conversation_id);
    if (!workspace) return std::unexpected(workspace.error());
    const std::string pointer = json_pointer.value_or("");
    auto store = mcp_credentials::extension_store_load(*env.connect.state);
    if (!store) return std::unexpected(store.error());
    // The owner is part of the search, so another account's record and a missing one give the same
    // error.
    auto it = std::ranges::find_if(store->mcpCalls, [&](const records::McpCallRecord& r) {
        return r.executionId == execution_id && r.owner && *r.owner == *user;
    });
    if (it == store->mcpCalls.end()) return fail("MCP_RESULT_NOT_FOUND", "未找到当前账号的 MCP 调用结果");
    // Without a stored conversation id, the execution id has to carry it. For conversation "c1" it
    // must start with "codex:c1:"; the last colon keeps "codex:c12:" from matching.
    const bool same_conversation = it->conversationId ? *it->conversationId == conversation_id
                                                      : execution_id.starts_with("codex:" + conversation_id + ":");
    if (!same_conversation) return fail("MCP_RESULT_NOT_FOUND", "未找到当前会话的 MCP 调用结果");
    if (!it->result) return fail("MCP_RESULT_UNKNOWN", "此 MCP 调用结果尚不明确");
    // A result that was cut or replaced by a marker can still be viewed, but an export would pass
    // it off as the full data.
    if (truncated_result(*it->result) || too_large_marker(*it->result))
        return fail("MCP_RESULT_INCOMPLETE", "未保存完整数据，不能导出或声称已核验");
    return bulk_data::bulk_result_export(
        *it->result, execution_id, pointer,
        {workspace->folder, workspace->permission == WorkspacePermission::fullAccess, *user, conversation_id});
}

// Takes the result by value and moves it into the store call; the account comes from the lookup,
// not from the caller.
Result<json::Value> mcp_embedded_result_save(ExtensionState& state, const AccountLookup& account,
                                             const std::string& connector_id, const std::string& tool_name,
                                             const json::Value& arguments, json::Value result,
                                             const std::string& execution_id, const std::string& conversation_id) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    return embedded_mcp_result_store(state, *user, conversation_id, connector_id, tool_name, arguments, execution_id,
                                     std::move(result));
}

}  // namespace tellan::extensions
