/*
 * Registers two commands, one that stores an image in a conversation and one that returns its
 * preview as a data URL. Each handler takes the user from the signed-in state, not from its
 * arguments, and returns that error when there is none. The storage functions then work under
 * AppState's data_dir.
 */
#include "image_inputs/image_commands.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "image_inputs/image_store.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::image_inputs {
namespace {

const std::filesystem::path& data_dir(app::CommandContext& ctx) { return ctx.state.get<app::AppState>().data_dir; }

Result<ImageAttachment> image_attachment_add(app::CommandContext& ctx, std::string conversationId, std::string name,
                                         std::string base64) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return add_image_attachment(data_dir(ctx), *user, conversationId, name, base64);
}

Result<std::string> image_attachment_preview(app::CommandContext& ctx, std::string conversationId, std::string id) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return image_preview_data_url(data_dir(ctx), *user, conversationId, id);
}

}  // namespace

void add_image_commands(app::CommandTable& table) {
    // The names stand in the order of the handler's parameters; these are strings, so a swapped
    // pair would still compile.
    table.add("image_attachment_add", app::async_command(&image_attachment_add, {"conversationId", "name", "base64"}));
    table.add("image_attachment_preview", app::async_command(&image_attachment_preview, {"conversationId", "id"}));
}

}  // namespace tellan::image_inputs
