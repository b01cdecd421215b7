// Runtime components: folders of optional runtimes described by a `manifest.json`, trusted
// only when that manifest hashes to the digest this build pins for the component.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::runtime_components {

inline constexpr std::string_view kComponentsCode = "UPDATE_COMPONENTS";
inline constexpr std::string_view kComponentsMessage = "更新运行环境校验失败，请重新检查更新或使用完整安装包。";
inline constexpr std::size_t kMaxManifestFiles = 50000;

// A validated `files` map: relative path to SHA-256, ordered by the bytes of the path.
using ComponentFiles = std::map<std::string, std::string>;

// The one error of every component check.
CommandError component_update_error();
// Its JSON form: {"code", "message"}.
json::Value component_error_value(std::string_view code, std::string_view message);

// The component names this build pins, each with the digest of its `manifest.json`.
const std::vector<std::pair<std::string_view, std::string_view>>& pinned_component_catalog();
std::optional<std::string> pinned_manifest_digest(std::string_view name);

// Where components are found: the resource copy (`name` in the resource folder) and the
// installed copy (`name/<digest>` under the components root). Either may be unset.
struct ComponentFolders {
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> components_root;
};

// The process-wide folders, fixed once at start-up; later settings are ignored.
void set_component_folders(ComponentFolders folders);
ComponentFolders component_folders();

// The lookup's cache of verified folders by name. A cached folder is checked in full once
// (its first lookup), and dropped when its manifest has gone.
struct ComponentDirCache {
    std::mutex mutex;
    std::map<std::string, std::filesystem::path, std::less<>> dirs;
};
ComponentDirCache& component_dir_cache();

// The trusted folder of a pinned component, or nothing (never an error). The resource copy
// is preferred to the installed copy.
std::optional<std::filesystem::path> find_runtime_component(std::string_view name);
std::optional<std::filesystem::path> find_runtime_component(const ComponentFolders& folders, std::string_view name,
                                                            ComponentDirCache& cache);

// The manifest against `digest` and its `files` map; the listed files are not read.
Result<ComponentFiles> verify_runtime_component(const std::filesystem::path& folder, std::string_view digest);
// The full check: the manifest, then every listed file inside the folder with its digest.
Result<void> verify_component_files(const std::filesystem::path& folder, std::string_view digest);
// SHA-256 of a file read as a stream, as 64 lower-case hexadecimal digits.
Result<std::string> component_file_sha256(const std::filesystem::path& file);

bool is_safe_component_path(std::string_view path);
Result<std::pair<std::string, std::string>> check_manifest_entry(std::string_view path, const json::Value& value);
bool is_sha256_hex(std::string_view text);

// The first candidate holding a file `manifest.json`.
std::optional<std::filesystem::path> find_dir_with_manifest(std::vector<std::filesystem::path> candidates);
// The first candidate holding `manifest.json` and `pypdf/__init__.py`.
std::optional<std::filesystem::path> find_document_runtime_dir(std::vector<std::filesystem::path> candidates);

}  // namespace tellan::runtime_components
