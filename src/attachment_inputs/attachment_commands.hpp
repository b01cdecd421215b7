// The attachment commands of the web view (documents, transcript drafts, the conversation's
// attachment listing and reading), the listing and reading the agent's tools share, and the
// set-up that installs them with the agent commands' attachment hooks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/startup.hpp"
#include "attachment_inputs/document_add.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class CommandTable;
}

namespace tellan::attachment_inputs {

// The extractor's interpreter and runtime folders of this process; tests replace them.
struct AttachmentRuntime {
    DocumentRuntime document;
};

inline constexpr std::uint64_t kDefaultReadLimit = 12000;
inline constexpr std::uint64_t kMaxReadLimit = 24000;

// {documents, imageReadTool, images}: what was sent in the conversation.
Result<json::Value> list_conversation_attachments(const std::filesystem::path& data_dir, std::string_view user,
                                                  std::string_view conversation_id);

// A sent image as {attachment, imageContent, untrustedContent}, else a window of a sent
// document's text.
Result<json::Value> read_conversation_attachment(const std::filesystem::path& data_dir, std::string_view user,
                                                 std::string_view conversation_id, std::string_view id,
                                                 std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);

void add_attachment_commands(app::CommandTable& table);
void add_setup_steps(app::SetupSteps& steps);

}  // namespace tellan::attachment_inputs
