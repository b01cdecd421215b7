// What a conversation's workspace holds and where outputs go in it: the GIS-file and
// boundary-file listings, the import of a boundary file from the workspace, the suggested
// output folder, and the opening of an output folder proved to lie inside the workspace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/records/boundary.hpp"

namespace tellan::app {

class CommandTable;
class ManagedState;

inline constexpr std::size_t kWorkspaceListLimit = 100;
inline constexpr std::size_t kWorkspacePathBytes = 240;
inline constexpr std::uint64_t kBoundaryFileBytes = 8 * 1024 * 1024;

// `path` begins with `root` whole component by whole component (both canonical); a path
// equal to the root counts.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// A non-empty relative path made only of plain name components: no root, "." or "..".
bool is_plain_relative_path(std::string_view path);

// Whether the path's extension, in ASCII lower case, is "json" or "geojson".
bool is_json_or_geojson_path(std::string_view path);

// Files below `root` (at most two folder levels) that `keep` accepts, by path relative to
// the root; links are never followed. At most 100 entries of at most 240 bytes, sorted.
// WORKSPACE_READ_FAILED when the root cannot be opened or an entry cannot be read.
Result<std::vector<std::string>> workspace_walk(
    const std::filesystem::path& root,
    const std::function<bool(std::string_view name, std::uint64_t size)>& keep);

Result<std::vector<std::string>> list_workspace_gis_files(const ManagedState& state, const std::string& conversationId);
Result<std::vector<std::string>> list_workspace_boundaries(const ManagedState& state, const std::string& conversationId);
Result<records::BoundaryImport> use_workspace_boundary(const ManagedState& state, const std::string& conversationId,
                                                       const std::string& relativePath);
Result<std::string> suggest_output_directory(const ManagedState& state, const std::string& conversationId);

// Proves the output folder inside the workspace folder (both canonical, whole components)
// and opens it in the file manager.
Result<void> resolve_workspace_output_path(const ManagedState& state, const std::filesystem::path& workspace,
                                           const std::filesystem::path& output);

void add_workspace_file_commands(CommandTable& table);

}  // namespace tellan::app
