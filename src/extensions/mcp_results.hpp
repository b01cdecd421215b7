// What a caller sees of an MCP tool result: the local GDAL connector's answer reshaped
// without local paths, and the view of a result (whole, a page of its JSON text, the
// bulk-data summary, or a marker for results too large or kept truncated).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::extensions {

inline constexpr std::size_t kResultLimitBytes = 8388608;
inline constexpr std::size_t kPageChars = 7000;
inline constexpr std::string_view kLocalFile = "[本机文件]";

// The compact JSON text with sorted members, as fingerprints and limits measure it.
std::string compact_json_text(const json::Value& value);

Result<json::Value> mcp_result_view(const json::Value& result, const std::string& execution_id, std::uint64_t offset);

// True for the too-large marker and for a result kept truncated.
bool too_large_marker(const json::Value& value);
// Whether `path` lies in `folder`, component by component (both lexically normal).
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path);
bool truncated_result(const json::Value& value);

json::Value mcp_tool_output(json::Value result, const std::string& tool_name, const json::Value& arguments,
                            const std::filesystem::path& workspace);

std::optional<std::string> workspace_relative_path(const std::filesystem::path& workspace, const std::string& path);
void local_path_redact(json::Value& value);

}  // namespace tellan::extensions
