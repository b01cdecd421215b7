/*
 * Connects the attachment commands to the stores that hold documents, transcripts and images. Most
 * handlers look up the signed-in user and pass it, with the data folder and conversation id, to a
 * store function whose error goes back unchanged. Listing and reading take the user as a parameter
 * instead, so callers outside the command table can use them too. The set-up step puts the
 * extractor runtime and the publish and fork hooks into the managed state, where
 * document_attachment_add later finds the runtime.
 */
#include "attachment_inputs/attachment_commands.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "attachment_inputs/attachment_store.hpp"
#include "codex_runtime/turn_attachments.hpp"
#include "image_inputs/image_commands.hpp"
#include "image_inputs/image_store.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::attachment_inputs {
namespace {

namespace stdfs = std::filesystem;

// Hands out a reference into the managed AppState, not a copy, so it must not be kept beyond that
// state.
const stdfs::path& data_dir(const app::ManagedState& state) { return state.get<app::AppState>().data_dir; }

// Drafts do not show up here, because the store lists published records only.
Result<std::vector<DocumentAttachment>> document_attachments_list(app::CommandContext& ctx, std::string conversationId) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return list_document_attachments(data_dir(ctx.state), *user, conversationId);
}

// Works on drafts only: the store answers ATTACHMENT_ALREADY_SENT for a published attachment and
// leaves its files alone.
Result<void> document_attachment_discard(app::CommandContext& ctx, std::string conversationId, std::string id) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return discard_draft_attachment(data_dir(ctx.state), *user, conversationId, id);
}

// Unlike the other handlers, this one passes on the user lookup itself rather than an id fetched
// once, so add_document_attachment decides when to ask who is signed in.
Result<DocumentAttachment> document_attachment_add(app::CommandContext& ctx, std::string conversationId, std::string name,
                                                   std::string base64, std::optional<std::string> password) {
    const auto* runtime = ctx.state.try_get<AttachmentRuntime>();
    // Used when no AttachmentRuntime is in the managed state, that is, when the set-up step below
    // has not run.
    DocumentRuntime fallback{{}, document_runtime_candidates()};
    const app::ManagedState& state = ctx.state;
    // The lambda holds `state` by reference, so the managed state must outlive the call. The four
    // texts are moved, since the base64 content can be large.
    return add_document_attachment(data_dir(state), [&state] { return app::signed_in_user_id(state); },
                                   runtime ? runtime->document : fallback,
                                   {std::move(conversationId), std::move(name), std::move(base64), std::move(password)});
}

Result<json::Value> document_attachment_read(app::CommandContext& ctx, std::string conversationId, std::string id,
                                             std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return read_conversation_attachment(data_dir(ctx.state), *user, conversationId, id, offset, limit);
}

Result<json::Value> conversation_attachments_list(app::CommandContext& ctx, std::string conversationId) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return list_conversation_attachments(data_dir(ctx.state), *user, conversationId);
}

// The `_command` ending keeps this apart from the store function it calls; with one shared name,
// taking its address for the command table would be ambiguous.
Result<json::Value> audio_attachment_draft_command(app::CommandContext& ctx, std::string conversationId, std::string id) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return audio_attachment_draft(data_dir(ctx.state), *user, conversationId, id);
}

// Leaves the store's record writer at its default. The store refuses the edit once the audio has
// been sent.
Result<DocumentAttachment> audio_attachment_edit_command(app::CommandContext& ctx, std::string conversationId, std::string id,
                                                         std::string text) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return audio_attachment_edit(data_dir(ctx.state), *user, conversationId, id, text);
}

// The copies of a fork: images first, then documents; the images stay when the documents
// fail, as the fork's own thread does.
Result<json::Value> fork_attachments(const stdfs::path& dir, const std::string& owner, const std::string& source,
                                     const std::string& target, const std::vector<std::string>& image_ids,
                                     const std::vector<std::string>& document_ids) {
    // A failure here returns before any document is copied.
    auto images = image_inputs::fork_conversation_images(dir, owner, source, target, image_ids);
    if (!images) return std::unexpected(images.error());
    auto documents = fork_conversation_attachments(dir, owner, source, target, document_ids);
    if (!documents) return std::unexpected(documents.error());
    json::Array image_values, document_values;
    // Each image arrives as a pair, and only its second part, the record, goes into the answer.
    // Documents are plain records already. With nothing to copy, both arrays are present but
    // empty.
    for (const auto& [from, record] : *images) image_values.push_back(json::to_value(record));
    for (const auto& record : *documents) document_values.push_back(json::to_value(record));
    return json::object({{"images", json::Value(std::move(image_values))}, {"documents", json::Value(std::move(document_values))}});
}

}  // namespace

// An error in either store fails the whole listing, so a caller does not mistake a partial list
// for a full one.
Result<json::Value> list_conversation_attachments(const stdfs::path& dir, std::string_view user,
                                                  std::string_view conversation_id) {
    auto images = image_inputs::list_conversation_images(dir, user, conversation_id);
    if (!images) return std::unexpected(images.error());
    auto documents = list_document_attachments(dir, user, conversation_id);
    if (!documents) return std::unexpected(documents.error());
    return json::object({{"documents", json::to_value(*documents)},
                         {"imageReadTool", "attachment_read"},
                         {"images", json::to_value(*images)}});
}

// Tries the conversation's images first and treats an id that is not among them as a document. For
// an image `offset` and `limit` are ignored, even out of range, because its content is returned
// whole.
Result<json::Value> read_conversation_attachment(const stdfs::path& dir, std::string_view user,
                                                 std::string_view conversation_id, std::string_view id,
                                                 std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
    auto images = image_inputs::list_conversation_images(dir, user, conversation_id);
    if (!images) return std::unexpected(images.error());
    for (const auto& image : *images) {
        if (image.id != id) continue;
        auto loaded = image_inputs::load_image_attachment(dir, user, conversation_id, id);
        if (!loaded) return std::unexpected(loaded.error());
        std::uint64_t total = 0;
        auto url = image_inputs::image_data_url(dir, user, conversation_id, id, total);
        if (!url) return std::unexpected(url.error());
        return json::object({{"attachment", json::to_value(loaded->first)},
                             {"imageContent", std::move(*url)},
                             {"untrustedContent", true}});
    }
    // An absent limit means 12000 characters. Values outside the range are refused, not clamped: 0
    // and 24001 both fail, while 1 and 24000 pass. An offset past the end is left to
    // read_document_window to refuse.
    const std::uint64_t window = limit.value_or(kDefaultReadLimit);
    if (window < 1 || window > kMaxReadLimit) return fail("ATTACHMENT_INPUT", "单次读取长度须为 1 至 24000 个字符");
    return read_document_window(dir, user, conversation_id, id, offset.value_or(0), window);
}

// Also registers the image commands, so one set-up entry covers both kinds. Each name list follows
// the handler's parameters after `ctx`, and the two audio handlers are registered without their
// `_command` ending.
void add_attachment_commands(app::CommandTable& table) {
    image_inputs::add_image_commands(table);
    table.add("document_attachments_list", app::sync_command(&document_attachments_list, {"conversationId"}));
    table.add("document_attachment_discard", app::sync_command(&document_attachment_discard, {"conversationId", "id"}));
    table.add("document_attachment_add",
              app::async_command(&document_attachment_add, {"conversationId", "name", "base64", "password"}));
    table.add("document_attachment_read",
              app::async_command(&document_attachment_read, {"conversationId", "id", "offset", "limit"}));
    table.add("conversation_attachments_list", app::sync_command(&conversation_attachments_list, {"conversationId"}));
    table.add("audio_attachment_draft", app::sync_command(&audio_attachment_draft_command, {"conversationId", "id"}));
    table.add("audio_attachment_edit", app::sync_command(&audio_attachment_edit_command, {"conversationId", "id", "text"}));
}

// Queues the work; the commands and the managed state are filled in when the steps are run.
void add_setup_steps(app::SetupSteps& steps) {
    steps.commands.push_back(add_attachment_commands);
    steps.managed_state.push_back({"attachments", [](app::ManagedState& state, const app::AppState& app_state)
                                                      -> std::expected<void, std::string> {
        // The candidates are worked out once here, and document_attachment_add then uses this
        // value in place of its own fallback.
        state.emplace<AttachmentRuntime>(AttachmentRuntime{DocumentRuntime{{}, document_runtime_candidates()}});
        // Copied so that the hooks below own the path and do not depend on `app_state` after this
        // step returns.
        const stdfs::path dir = app_state.data_dir;
        state.emplace<codex_runtime::TurnAttachments>(codex_runtime::TurnAttachments{
            [dir](const std::string& owner, const std::string& conversation, const std::vector<std::string>& ids) {
                // The rename argument is left at its default; passing another one makes a failed
                // rename reproducible.
                return publish_turn_documents(dir, owner, conversation, ids);
            },
            [dir](const std::string& owner, const std::string& source, const std::string& target,
                  const std::vector<std::string>& image_ids, const std::vector<std::string>& document_ids) {
                return fork_attachments(dir, owner, source, target, image_ids, document_ids);
            }});
        return {};
    }});
}

}  // namespace tellan::attachment_inputs
