/*
 * Turns the installed preparer's JSON answer into the extension configuration of one turn. An
 * isolated worker, or a program without a preparer, gets the four empty arrays at once. Otherwise
 * the account home is created, the preparer runs on it, and its answer is read member by member.
 */
#include "codex_runtime/turn_extensions.hpp"

#include "app/managed_state.hpp"
#include "tellan/base/fs/private_dir.hpp"

namespace tellan::codex_runtime {
namespace {

json::Value array_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    // A missing member or one of another type reads as an empty array, so each field taken from
    // the answer is an array and the push_back on skill_directories below can rely on it.
    return member && member->is_array() ? *member : json::Value(json::Array{});
}

}  // namespace

Result<ExtensionConfiguration> turn_extension_configuration(const app::ManagedState& state, bool isolated,
                                                            const std::filesystem::path& account_home,
                                                            const std::string& owner) {
    ExtensionConfiguration configuration;
    const auto* extensions = state.try_get<TurnExtensions>();
    if (isolated || !extensions || !extensions->prepare) return configuration;
    // The account home is private; the preparer would make it with the default mode.
    if (!fs::create_private_directories(account_home)) return fail("CODEX_STORAGE_ERROR", "无法创建 Codex 会话目录");
    TELLAN_TRY(auto prepared, extensions->prepare(account_home, owner));
    configuration.skill_directories = array_member(prepared, "skillDirectories");
    // Looked for only after the preparer has run, since that run may create the folder. With the
    // error_code a folder that cannot be examined is left out instead of throwing.
    if (std::error_code ec; std::filesystem::is_directory(account_home / kSkillsFolder, ec))
        configuration.skill_directories.as_array().push_back((account_home / kSkillsFolder).string());
    configuration.selected_skills = array_member(prepared, "selectedSkills");
    configuration.mcp_servers = array_member(prepared, "mcpServers");
    configuration.skill_resource_folders = array_member(prepared, "skillResourceFolders");
    return configuration;
}

}  // namespace tellan::codex_runtime
