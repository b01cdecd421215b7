// The local GIS MCP server of a GIS skill's connector: the adapter's Python source and tool
// catalogue carried in the program, and the start of the adapter for a skill's tools.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_client/client.hpp"
#include "runtime_components/gis_python.hpp"
#include "tellan/base/command_error.hpp"

namespace tellan::extensions {

std::string_view gis_adapter_source();
std::string_view gis_tool_catalog();

inline constexpr std::chrono::seconds kGisStartup{90};
inline constexpr std::string_view kPythonIndex = "https://pypi.org/simple/";

// The components a tool list needs: gis-common, then gis-vector and gis-raster as used.
std::vector<std::string> gis_skill_components(const std::vector<std::string>& tools);

// The adapter's launch for the connector address "gis:<skill id>" in `workspace`, with the
// proxy of the package index (none: direct).
Result<process::Launch> gis_adapter_launch(const runtime_components::GisRuntime& runtime, std::string_view address,
                                           const std::filesystem::path& workspace,
                                           const std::optional<std::string>& proxy);

}  // namespace tellan::extensions
