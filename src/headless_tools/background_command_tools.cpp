// The background-command tools over the engine's bodies. Starting never carries the user's
// confirmation: the engine starts a command without one only in a full-access workspace,
// through its sandboxed runner.
#include "headless_tools/background_command_tools.hpp"

#include <filesystem>

#include "app/workspace_settings.hpp"
#include "background_commands/commands.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "tellan/records/drafts.hpp"

namespace tellan::headless_tools {
namespace {

namespace bc = background_commands;

// Keeps the last `n` characters (the text is valid UTF-8); a cut never falls inside one.
bool keep_last_chars(std::string& text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = text.size(); i > 0; --i) {
        // Walks backwards over bytes and skips UTF-8 continuation bytes (10xxxxxx), so only the
        // first byte of a character counts. For "aé" (61 C3 A9) and n = 1, A9 is skipped, C3 makes
        // the count 1 at i = 2, and erasing one byte leaves "é".
        if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) continue;
        if (++chars == n) {
            // The n-th character from the end starts at byte 0, so the text holds exactly n
            // characters and nothing is cut.
            if (i == 1) return false;
            text.erase(0, i - 1);
            return true;
        }
    }
    // Reached when the text has fewer than n characters, the empty text included; it stays whole
    // and counts as not cut.
    return false;
}

// The workspace as its folder name and the working folder relative to it: no absolute path
// of the user's disk reaches the agent.
void hide_workspace_paths(json::Value& record) {
    if (!record.is_object()) return;
    auto* workspace = record.find("workspace");
    if (!workspace || !workspace->is_string()) return;
    // A copy of the full path, since `cwd` is measured against it; `workspace` itself is
    // overwritten last.
    const std::filesystem::path root(workspace->as_string());
    if (auto* cwd = record.find("cwd"); cwd && cwd->is_string()) {
        // Works on the path text alone, so neither folder has to exist. With root /data/proj,
        // /data/proj/src becomes "src" and the root itself becomes "."; an empty result, when no
        // relative path can be formed, is also written as ".".
        auto relative = std::filesystem::path(cwd->as_string()).lexically_relative(root);
        *cwd = json::Value(relative.empty() ? std::string(".") : app::path_text(relative));
    }
    *workspace = json::Value(app::path_text(root.filename()));
}

// Lets start, get and stop wrap their engine call directly: a failure passes through unchanged,
// and only a record is reshaped.
Result<json::Value> view_of(Result<json::Value> record) {
    if (!record) return record;
    return tool_background_command_view(std::move(*record));
}

}  // namespace

json::Value tool_background_command_view(json::Value record) {
    bool cut = false;
    // The cut is the left operand of `||` so that it runs for both streams; with `cut` first, a
    // shortened stdout would skip the cut of stderr.
    for (std::string_view stream : {"stdout", "stderr"})
        if (auto* text = record.find(stream); text && text->is_string())
            cut = keep_last_chars(text->as_string(), kOutputExcerptChars) || cut;
    hide_workspace_paths(record);
    // One flag covers both streams: it is true when either lost text. The record must be a JSON
    // object by this point.
    record.as_object().insert_or_assign("outputExcerptTruncated", json::Value(cut));
    return record;
}

Result<json::Value> tool_background_command_prepare(const ToolCall& c) {
    // Whatever fails in the conversion, the agent gets the same fixed error; the detail of the
    // failure is not passed on.
    auto draft = json::from_value<records::BackgroundCommandDraft>(c.args());
    if (!draft) return std::unexpected(CommandError{"COMMAND_INPUT_INVALID", "后台命令参数无效"});
    auto prepared = bc::prepare(c.state(), c.conversation(), c.call.execution_key, *draft);
    if (!prepared) return prepared;
    // The prepared answer holds the record under `command`, so paths are hidden in that part and
    // the rest is returned as the engine gave it.
    if (auto* command = prepared->find("command")) hide_workspace_paths(*command);
    return prepared;
}

Result<json::Value> tool_background_command_start(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "commandId"));
    TELLAN_TRY(auto hash, tool_arg_string(c.args(), "planHash"));
    return view_of(bc::start(c.state(), c.conversation(), id, hash, false));
}

Result<json::Value> tool_background_command_get(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "commandId"));
    return view_of(bc::get(c.state(), c.conversation(), id));
}

Result<json::Value> tool_background_command_list(const ToolCall& c) {
    TELLAN_TRY(auto offset, tool_arg_optional_u32(c.args(), "offset"));
    auto page = bc::list(c.state(), c.conversation(), offset);
    if (!page) return page;
    // Rows of the list only have their paths hidden; they do not go through the full view, so
    // their streams are not cut here and no `outputExcerptTruncated` is added.
    if (auto* commands = page->find("commands"); commands && commands->is_array())
        for (auto& command : commands->as_array()) hide_workspace_paths(command);
    return page;
}

Result<json::Value> tool_background_command_stop(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "commandId"));
    return view_of(bc::stop(c.state(), c.conversation(), id));
}

Result<json::Value> tool_background_command_write(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "commandId"));
    TELLAN_TRY(auto input, tool_arg_optional_string(c.args(), "input"));
    // Only the JSON boolean true closes the input; a missing member, the string "true" or the
    // number 1 leaves it open.
    const bool close = tool_arg_member(c.args(), "closeStdin") == json::Value(true);
    return bc::write(c.state(), c.conversation(), id, input, close);
}

}  // namespace tellan::headless_tools
