// Resolving the folders of a command inside its conversation's workspace.
#include "background_commands/workspace_paths.hpp"

#include <algorithm>
#include <system_error>

namespace tellan::background_commands {
namespace {

// Windows forms a draft may carry: "C:...", "\..." or "\\server\...".
bool windows_prefix(std::string_view relative) {
    if (!relative.empty() && relative.front() == '\\') return true;
    return relative.size() >= 2 && relative[1] == ':' &&
           ((relative[0] >= 'A' && relative[0] <= 'Z') || (relative[0] >= 'a' && relative[0] <= 'z'));
}

}  // namespace

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        // A trailing separator of the base reads as an empty last component.
        if (b->empty() && std::next(b) == base.end()) return true;
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

Result<CommandFolders> resolve_command_folders(const std::filesystem::path& directory, std::string_view relative) {
    std::error_code ec;
    CommandFolders folders;
    folders.workspace = std::filesystem::canonical(directory, ec);
    if (ec) return fail("WORKSPACE_READ_FAILED", "工作区不存在");
    const std::filesystem::path rel(relative.empty() ? std::string_view(".") : relative);
    if (rel.is_absolute() || rel.has_root_path() || windows_prefix(relative) ||
        std::any_of(rel.begin(), rel.end(), [](const std::filesystem::path& c) { return c == ".."; }))
        return fail("WORKSPACE_DENIED", "命令工作目录需要位于当前工作区");
    folders.cwd = std::filesystem::canonical(folders.workspace / rel, ec);
    if (ec) return fail("WORKSPACE_READ_FAILED", "命令工作目录不存在");
    if (!std::filesystem::is_directory(folders.cwd, ec) || !lies_within(folders.cwd, folders.workspace))
        return fail("WORKSPACE_DENIED", "命令工作目录超出当前工作区");
    return folders;
}

}  // namespace tellan::background_commands
