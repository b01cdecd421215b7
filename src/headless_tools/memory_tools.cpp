// The agent memory tools over the memory store of the call's conversation.
#include "agent_memory/memory_commands.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"

namespace tellan::headless_tools {

// Turns an agent's list, save and remove calls into operations on the memory store obtained for
// the call's state and conversation, and hands each outcome to tool_result. Arguments are read
// before the store is obtained, so a malformed call returns without reaching it. Apart from that
// sequence the handlers share no state.
Result<json::Value> tool_agent_memory_list(const ToolCall& c) {
    TELLAN_TRY(auto query, tool_arg_optional_string(c.args(), "query"));
    TELLAN_TRY(auto offset, tool_arg_optional_u64(c.args(), "offset"));
    TELLAN_TRY(auto store, agent_memory::memory_store_context(c.state(), c.conversation()));
    TELLAN_TRY(auto page, agent_memory::memory_list(store, query, offset));
    return tool_result(page);
}

Result<json::Value> tool_agent_memory_save(const ToolCall& c) {
    auto draft = json::from_value<records::MemoryDraft>(c.args());
    // One fixed error replaces the conversion's own, so the answer does not say which field was
    // refused.
    if (!draft) return std::unexpected(CommandError("MEMORY_INVALID", "记忆参数无效"));
    TELLAN_TRY(auto store, agent_memory::memory_store_context(c.state(), c.conversation()));
    TELLAN_TRY(auto saved, agent_memory::memory_save(store, *draft));
    return tool_result(saved);
}

Result<json::Value> tool_agent_memory_remove(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "id"));
    TELLAN_TRY(auto revision, tool_arg_expected_revision(c.args(), "expectedRevision"));
    TELLAN_TRY(auto store, agent_memory::memory_store_context(c.state(), c.conversation()));
    TELLAN_TRY(auto removed, agent_memory::memory_remove(store, id, revision));
    return tool_result(removed);
}

}  // namespace tellan::headless_tools
