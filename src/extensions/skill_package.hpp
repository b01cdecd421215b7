// Skill packages: a SKILL.md with its YAML front matter, read from text or from a folder with
// its resource files, and the check of a relative path inside any package.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/records/extension_records.hpp"

namespace tellan::extensions {

inline constexpr std::size_t kSkillTextLimit = 65536;
inline constexpr std::size_t kSkillFileCount = 256;
inline constexpr std::uint64_t kSkillFileLimit = 4 * 1024 * 1024;
inline constexpr std::uint64_t kSkillFilesLimit = 16 * 1024 * 1024;

// The front matter and the body of a text after its opening marker line: split at the first
// line feed followed by "---"; none when there is no such place.
std::optional<std::pair<std::string_view, std::string_view>> skill_front_matter_split(std::string_view text);

// A new disabled skill with a fresh id; `expected_name` must then equal the front matter's.
Result<records::Skill> skill_from_markdown(std::string text, const std::optional<std::string>& expected_name);

// The skill of a folder (its SKILL.md) or of a SKILL.md path, with its resource files.
Result<records::Skill> skill_from_path(const std::filesystem::path& path);

// Fills `files` with the folder's other files, refusing links and oversize packages.
Result<void> skill_resources_collect(const std::filesystem::path& folder,
                                     std::map<std::string, records::SkillFileBytes>& files);

Result<void> package_relative_path_check(std::string_view path);

}  // namespace tellan::extensions
