// The agent memory tools over the memory store of the call's conversation.
#include "agent_memory/memory_commands.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"

namespace tellan::headless_tools {

Result<json::Value> tool_agent_memory_list(const ToolCall& c) {
    auto query = tool_arg_optional_string(c.args(), "query");
    if (!query) return std::unexpected(query.error());
    auto offset = tool_arg_optional_u64(c.args(), "offset");
    if (!offset) return std::unexpected(offset.error());
    auto store = agent_memory::memory_store_context(c.state(), c.conversation());
    if (!store) return std::unexpected(store.error());
    auto page = agent_memory::memory_list(*store, *query, *offset);
    if (!page) return std::unexpected(page.error());
    return tool_result(*page);
}

Result<json::Value> tool_agent_memory_save(const ToolCall& c) {
    auto draft = json::from_value<records::MemoryDraft>(c.args());
    if (!draft) return std::unexpected(CommandError("MEMORY_INVALID", "记忆参数无效"));
    auto store = agent_memory::memory_store_context(c.state(), c.conversation());
    if (!store) return std::unexpected(store.error());
    auto saved = agent_memory::memory_save(*store, *draft);
    if (!saved) return std::unexpected(saved.error());
    return tool_result(*saved);
}

Result<json::Value> tool_agent_memory_remove(const ToolCall& c) {
    auto id = tool_arg_string(c.args(), "id");
    if (!id) return std::unexpected(id.error());
    auto revision = tool_arg_expected_revision(c.args(), "expectedRevision");
    if (!revision) return std::unexpected(revision.error());
    auto store = agent_memory::memory_store_context(c.state(), c.conversation());
    if (!store) return std::unexpected(store.error());
    auto removed = agent_memory::memory_remove(*store, *id, *revision);
    if (!removed) return std::unexpected(removed.error());
    return tool_result(*removed);
}

}  // namespace tellan::headless_tools
