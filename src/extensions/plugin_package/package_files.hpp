// A plug-in package as an in-memory file set: the walk over a package folder with its limits
// and link refusals, the package digest, the installed resource files and their digests, the
// plug-in's own folders in the application-data folder, and the check that an installed
// package folder still holds exactly the files that were installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_credentials/connector_store.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/records/plugin_records.hpp"

namespace tellan::plugins {

namespace fs = std::filesystem;
using mcp_credentials::ExtensionState;

// Package-relative path ("/" separators) to the file's bytes, in byte order of the paths.
using FileSet = std::map<std::string, std::string>;

inline constexpr std::size_t kPackageFileCount = 512;
inline constexpr std::uint64_t kPackageFileLimit = 4 * 1024 * 1024;
inline constexpr std::uint64_t kPackageTotalLimit = 16 * 1024 * 1024;

inline constexpr std::string_view kPackagesFolder = "plugin-packages";
inline constexpr std::string_view kDataFolder = "plugin-data";

// Whether the folders of a developer's tools (`.git`, `.venv`, `__pycache__`, `node_modules`)
// are left out, as an imported package's are, or read like any other.
enum class ToolFolders { passOver, read };

// Relative paths of the files whose owner may run them.
using Executables = std::set<std::string>;

// Gathers every file below `root`, which must already be canonical and a folder. A link, or a
// file with another name (a hard link), is refused. `executables`, when given, receives the
// files whose owner may run them.
Result<FileSet> plugin_package_files(const fs::path& root, ToolFolders tool_folders = ToolFolders::passOver,
                                     Executables* executables = nullptr);

// SHA-256 of the set written as {"path":[bytes...],...} without blanks.
std::string plugin_package_digest(const FileSet& files);

// The files an installation writes: all but the manifests, the MCP and apps configuration
// files and environment files.
FileSet plugin_resource_files(const FileSet& files, const std::string& manifest_path,
                              const std::optional<std::string>& mcp_path, const std::string& apps_path);

std::map<std::string, std::string> package_file_digests(const FileSet& files);

// The plug-in's folder of `kind` ("plugin-packages" or "plugin-data"); refused when the id is
// no UUID or an existing folder on the way leads out of the application-data folder.
Result<fs::path> plugin_storage_dir(const ExtensionState& state, std::string_view kind, std::string_view id);

// The installed package folder, once its files equal the record's resource digests.
Result<fs::path> installed_plugin_verify(const ExtensionState& state, const records::PluginRecord& record);

// The installed files of the plug-in, if any, that lists this connector; checked before a
// local connector of a plug-in is started. Nothing to check gives success.
Result<void> plugin_connector_verify(const ExtensionState& state, const std::vector<records::PluginRecord>& plugins,
                                     std::string_view connector_id);

}  // namespace tellan::plugins
