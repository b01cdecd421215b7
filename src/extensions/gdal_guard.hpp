// The local GDAL connector's guard: its ten open tools, files only inside the conversation's
// workspace, writing only with full access, and the stated methodology of a reprojection
// (the schema the agent sees and the justification entries the server stores).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/workspace.hpp"

namespace tellan::extensions {

struct McpWorkspace {
    std::filesystem::path folder;  // canonical
    WorkspacePermission permission = WorkspacePermission::confirmEach;
};

bool gdal_open_tool(std::string_view name);
bool is_reproject_tool(std::string_view name);

Result<void> gdal_tool_arguments_check(const std::string& tool, const json::Value& arguments,
                                       const McpWorkspace& workspace);
Result<void> gdal_path_check(const std::filesystem::path& workspace, const std::string& path, bool output);
Result<void> gdal_justification_dirs_check(const std::filesystem::path& workspace);

json::Value gdal_methodology_schema(const std::string& tool, json::Value schema);
Result<std::vector<json::Value>> gdal_methodology_check(const std::string& tool, const json::Value& arguments);
bool epsg_code_check(std::string_view text);

}  // namespace tellan::extensions
