// Workspace settings: one file per signed-in account and conversation in the
// application-data folder, and the five workspace commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command_table.hpp"
#include "tellan/base/workspace.hpp"

namespace tellan::app {

struct AppState;

inline constexpr std::string_view kDefaultWorkspaceId = "tellan-agent-default-workspace";
inline constexpr std::string_view kDefaultWorkspaceFolder = "Tellan Agent";

// The shell's "open in file manager"; the platform's own is used unless replaced.
struct FolderOpener {
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open;
};

// Opens the folder in the file manager through the installed opener.
std::expected<void, std::string> open_folder(const ManagedState& state, const std::filesystem::path& folder);

// A path as text, any invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The conversation id rule: 8 to 80 ASCII letters, digits, "-" or "_".
bool valid_workspace_id(std::string_view id);

Result<std::filesystem::path> workspace_settings_path(const AppState& app, const ManagedState& state,
                                                      std::string_view workspace_id);
Result<WorkspaceSettings> load_workspace_settings(const AppState& app, const ManagedState& state,
                                                  std::string_view workspace_id);
// Whether the workspace's settings load, creating nothing: a missing file stands for the default.
Result<void> workspace_settings_check(const AppState& app, const ManagedState& state, std::string_view workspace_id);
// The body of workspace_set, also used by features that bind a conversation.
Result<WorkspaceSettings> save_workspace_settings(const AppState& app, const ManagedState& state,
                                                  std::string_view workspace_id, std::string_view directory,
                                                  WorkspacePermission permission);

Result<WorkspaceSettings> workspace_get(CommandContext& ctx, Managed<AppState>, std::string conversationId);
Result<WorkspaceSettings> workspace_default(CommandContext& ctx, Managed<AppState>);
Result<WorkspaceSettings> workspace_set(CommandContext& ctx, Managed<AppState>, std::string conversationId,
                                        std::string directory, WorkspacePermission permission);
Result<WorkspaceSettings> workspace_set_output_crs(CommandContext& ctx, Managed<AppState>, std::string conversationId,
                                                   std::optional<std::string> crs);
Result<std::nullptr_t> workspace_open_directory(CommandContext& ctx, Managed<AppState>, std::string conversationId);

void add_workspace_commands(CommandTable& table);

}  // namespace tellan::app
