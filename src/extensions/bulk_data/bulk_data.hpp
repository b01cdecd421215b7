// Geometry-heavy MCP results: the compact summary the agent sees in place of thousands of
// coordinates, and the export of a stored result or one of its fields into the workspace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::bulk_data {

inline constexpr std::size_t kListedFields = 12;
inline constexpr std::size_t kSummaryBytes = 6000;
inline constexpr std::string_view kDataFolder = "tellan-local-data";

// The geometry fields of a value: JSON objects {jsonPointer, encoding, pointCount, bounds}.
void scan_geometry_fields(const json::Value& value, const std::string& pointer, const std::string* member,
                          std::vector<json::Value>& fields);

// A summary object, or none when the result does not carry bulk geometry.
std::optional<json::Value> bulk_data_summary(const json::Value& result, const std::string& execution_id);

json::Value compact_json_value(const json::Value& value, unsigned depth);

struct ExportTarget {
    std::filesystem::path workspace;
    bool full_access = false;
    std::string owner;
    std::string conversation_id;
};

Result<json::Value> bulk_result_export(const json::Value& result, const std::string& execution_id,
                                       const std::string& json_pointer, const ExportTarget& target);

}  // namespace tellan::bulk_data
