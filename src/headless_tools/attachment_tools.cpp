// attachment_list and attachment_read: what was sent in the run's own conversation, marked as
// untrusted content.
#include "app/account.hpp"
#include "app/app_state.hpp"
#include "attachment_inputs/attachment_commands.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"

namespace tellan::headless_tools {

Result<json::Value> tool_attachment_list(const ToolCall& c) {
    auto user = app::signed_in_user_id(c.state());
    if (!user) return std::unexpected(user.error());
    return attachment_inputs::list_conversation_attachments(c.app_state.data_dir, *user, c.conversation());
}

Result<json::Value> tool_attachment_read(const ToolCall& c) {
    auto id = tool_arg_string(c.args(), "id");
    if (!id) return std::unexpected(id.error());
    auto offset = tool_arg_optional_u64(c.args(), "offset");
    if (!offset) return std::unexpected(offset.error());
    auto limit = tool_arg_optional_u64(c.args(), "limit");
    if (!limit) return std::unexpected(limit.error());
    auto user = app::signed_in_user_id(c.state());
    if (!user) return std::unexpected(user.error());
    return attachment_inputs::read_conversation_attachment(c.app_state.data_dir, *user, c.conversation(), *id, *offset,
                                                           *limit);
}

}  // namespace tellan::headless_tools
