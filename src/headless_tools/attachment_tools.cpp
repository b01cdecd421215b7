// attachment_list and attachment_read: what was sent in the run's own conversation, marked as
// untrusted content.
#include "app/account.hpp"
#include "app/app_state.hpp"
#include "attachment_inputs/attachment_commands.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"

namespace tellan::headless_tools {

Result<json::Value> tool_attachment_list(const ToolCall& c) {
    // The listing is scoped by account and conversation. Without a signed-in user the call ends
    // here, before the data folder is handed on.
    TELLAN_TRY(auto user, app::signed_in_user_id(c.state()));
    return attachment_inputs::list_conversation_attachments(c.app_state.data_dir, user, c.conversation());
}

Result<json::Value> tool_attachment_read(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "id"));
    // Offset and limit may be left out; they are passed on as read, with no default filled in
    // here. The arguments are read before the account, so a malformed call gets its argument error
    // even when nobody is signed in.
    TELLAN_TRY(auto offset, tool_arg_optional_u64(c.args(), "offset"));
    TELLAN_TRY(auto limit, tool_arg_optional_u64(c.args(), "limit"));
    TELLAN_TRY(auto user, app::signed_in_user_id(c.state()));
    return attachment_inputs::read_conversation_attachment(c.app_state.data_dir, user, c.conversation(), id, offset,
                                                           limit);
}

}  // namespace tellan::headless_tools
