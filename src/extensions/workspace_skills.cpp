/*
 * Finds SKILL.md files below a workspace folder, imports one of them for an account, and registers
 * a GIS skill together with its connector. The scan only reads; the other two parse the skill
 * first and then change the store inside one extension_store_transaction. Scan and import both
 * resolve paths with canonical and test them with within, so a path that leads out of the root is
 * skipped by the one and denied by the other.
 */
#include "extensions/workspace_skills.hpp"

#include <algorithm>

#include "extensions/skill_commands.hpp"
#include "extensions/skill_package.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::extensions {
namespace {

namespace fs = std::filesystem;

// Compares whole path components, so /w/ab is not within /w/a as a plain text prefix would
// suggest. The root counts as within itself. Both paths must already be canonical, since ".." and
// links are not resolved here.
bool within(const fs::path& root, const fs::path& path) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

bool never_entered(const std::string& name) {
    static const std::vector<std::string> names = {".git", "dist", "build", ".next", "target", "node_modules"};
    return std::ranges::find(names, name) != names.end();
}

std::unexpected<CommandError> denied() { return fail("WORKSPACE_DENIED", "Skill 必须位于当前工作区内"); }

}  // namespace

Result<std::vector<records::WorkspaceSkill>> workspace_skills_scan(const fs::path& workspace) {
    std::error_code ec;
    fs::path root = fs::canonical(workspace, ec);
    if (ec) return fail("WORKSPACE_READ_FAILED", "无法读取当前工作区");
    std::vector<records::WorkspaceSkill> found;
    // The root has depth 0. A folder at depth 3 is still read, but its subfolders are not stacked,
    // so a/b/three/SKILL.md is found and a/b/c/four/SKILL.md is not.
    std::vector<std::pair<fs::path, int>> stack{{root, 0}};
    std::size_t examined = 0;
    bool done = false;
    while (!stack.empty() && !done) {
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        fs::directory_iterator it(folder, ec);
        // An unreadable subfolder is passed over; just a failure on the root itself fails the
        // scan.
        if (ec) {
            if (folder == root) return fail("WORKSPACE_READ_FAILED", "无法读取当前工作区");
            continue;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // Skipped entries count too, across all folders: entry 1001 ends the walk. Reaching a
            // cap is not an error, and the caller gets what was found so far.
            if (++examined > kWorkspaceScanEntries || found.size() >= kWorkspaceScanSkills) {
                done = true;
                break;
            }
            std::error_code entry_ec;
            // symlink_status does not follow links, so they show up as links and are skipped.
            // Following them could lead the walk in circles.
            auto status = it->symlink_status(entry_ec);
            if (entry_ec || fs::is_symlink(status)) continue;
            fs::path resolved = fs::canonical(it->path(), entry_ec);
            if (entry_ec || !within(root, resolved)) continue;
            std::string name = it->path().filename().string();
            if (fs::is_directory(status)) {
                if (depth < kWorkspaceScanDepth && !never_entered(name)) stack.emplace_back(resolved, depth + 1);
                continue;
            }
            if (name != "SKILL.md") continue;
            auto skill = skill_from_path(resolved);
            // A skill that does not parse is left out without failing the scan.
            if (!skill) continue;
            // Both paths are canonical, so the purely textual difference is the real one. For a
            // SKILL.md directly in the root it is ".", which is stored as an empty string.
            fs::path relative = folder.lexically_relative(root);
            found.push_back({skill->name, skill->description, relative == "." ? std::string() : relative.string()});
        }
    }
    std::ranges::stable_sort(found, {}, &records::WorkspaceSkill::name);
    return found;
}

Result<ExtensionsView> workspace_skill_import(ExtensionState& state, const AccountLookup& account,
                                              const fs::path& workspace, const std::string& relative_path) {
    // Asked first, so a failed account lookup is reported before the path is looked at.
    auto user = account();
    if (!user) return std::unexpected(user.error());
    if (relative_path.empty() || relative_path.size() > 240) return denied();
    std::string normal = relative_path;
    std::replace(normal.begin(), normal.end(), '\\', '/');
    fs::path rel(normal);
    // On Linux C:/x has no root path, so the colon test is what stops drive paths.
    if (rel.has_root_path() || normal.find(':') != std::string::npos) return denied();
    if (*rel.begin() == ".") return denied();
    for (const auto& part : rel)
        if (part == "..") return denied();
    std::error_code ec;
    fs::path root = fs::canonical(workspace, ec);
    if (ec) return fail("WORKSPACE_READ_FAILED", "无法读取当前工作区");
    // canonical follows links, so a link inside the workspace that points elsewhere passes the
    // text checks above and is caught by within just below.
    fs::path target = fs::canonical(root / rel, ec);
    if (ec) return fail("WORKSPACE_READ_FAILED", "无法读取工作区 Skill");
    // A link back to the workspace resolves to the root itself, which is denied, while "SKILL.md"
    // resolves to a file below it and passes.
    if (!within(root, target) || target == root) return denied();
    auto skill = skill_from_path(target);
    if (!skill) return std::unexpected(skill.error());
    auto store = mcp_credentials::extension_store_transaction(
        state, [&](ExtensionStore& s) { return skill_add_owned(s, *user, *skill); });
    if (!store) return std::unexpected(store.error());
    return extension_store_for_owner(std::move(*store), *user);
}

Result<void> gis_skill_register(ExtensionState& state, const GisSkillInput& input, const std::string& account) {
    // Both ids are built from the account and the name alone, so a repeated registration arrives
    // at the same ids and replaces the earlier entries.
    const std::string skill_id = std::string(kGisSkillPrefix) + account + "-" + input.name;
    const std::string connector_id = skill_id + std::string(kGisConnectorSuffix);
    // Parsed before the transaction, so bad text never reaches the store.
    auto skill = skill_from_markdown(input.markdown, input.name);
    if (!skill) return std::unexpected(skill.error());
    skill->id = skill_id;
    skill->enabled = true;
    skill->contentSha256 = sha256_hex(input.markdown);
    auto store = mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
        // Removing before appending avoids a duplicate id and moves the skill to the end of the
        // list. An earlier switched-off state is lost, because the new entry is enabled.
        remove_skill_by_id(s, skill_id);
        s.skills.push_back(*skill);
        s.skillOwners[skill_id] = account;
        remove_connector_by_id(s, connector_id);
        s.connectors.push_back({connector_id, input.title, "gis:" + input.name, true, records::ConnectorTransport::gdalStdio});
        // Starts from empty metadata, so settings kept for an earlier connector with this id are
        // overwritten and just the owner is set.
        records::ConnectorMetadata meta;
        meta.owner = account;
        s.connectorSettings[connector_id] = meta;
        return {};
    });
    if (!store) return std::unexpected(store.error());
    return {};
}

}  // namespace tellan::extensions
