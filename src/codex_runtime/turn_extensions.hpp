// The account's extensions as one turn hands them to Codex: the enabled skills mirrored into
// the account home, the connectors Codex reaches itself, and the plug-in hooks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::codex_runtime {

// Installed by the program (the extension store lies outside this library): mirrors the
// owner's enabled skills into `account_home`/skills and answers {skillDirectories,
// selectedSkills, mcpServers, skillResourceFolders}. Without it a turn carries no
// extensions.
struct TurnExtensions {
    std::function<Result<json::Value>(const std::filesystem::path& account_home, const std::string& owner)> prepare;
};

// The folder of an account home that holds its mirrored skills.
inline constexpr const char* kSkillsFolder = "skills";

struct ExtensionConfiguration {
    json::Value skill_directories = json::Value(json::Array{});
    json::Value selected_skills = json::Value(json::Array{});
    json::Value mcp_servers = json::Value(json::Array{});
    // Folders the skills' texts point at (installed plug-in packages), readable by commands.
    json::Value skill_resource_folders = json::Value(json::Array{});
};

// An isolated worker gets the empty form without any read. Otherwise the installed preparer
// runs for the owner; its error is the turn's. The mirrored skills folder becomes a skill
// root of the run (when the preparer made it), since Codex looks for user skills only in its
// own home.
Result<ExtensionConfiguration> turn_extension_configuration(const app::ManagedState& state, bool isolated,
                                                            const std::filesystem::path& account_home,
                                                            const std::string& owner);

}  // namespace tellan::codex_runtime
