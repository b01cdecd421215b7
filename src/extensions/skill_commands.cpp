/*
 * Lists, changes and reads skills in the extension store on behalf of the signed-in account. The
 * commands that change something resolve the account, edit the store inside a transaction callback
 * and build the returned listing from the store the transaction hands back. The two reading
 * commands load the store and narrow that copy to what the account may see before they search it.
 * Ownership lives in skillOwners, a map from skill id to account kept beside the skills, so adding
 * or removing a skill has to touch both.
 */
#include "extensions/skill_commands.hpp"

#include <algorithm>

#include "extensions/plugin_package/plugin_package.hpp"
#include "extensions/skill_package.hpp"

namespace tellan::extensions {
namespace {

// True only when an owner is recorded and it is a different account. A skill without an entry in
// skillOwners passes for every account.
bool owned_by_other(const ExtensionStore& store, const std::string& id, const std::string& account) {
    auto owner = store.skillOwners.find(id);
    return owner != store.skillOwners.end() && owner->second != account;
}

Result<ExtensionsView> listing_after(Result<ExtensionStore> store, const std::string& account) {
    if (!store) return std::unexpected(store.error());
    return extension_store_for_owner(std::move(*store), account);
}

// Narrows the loaded copy in place. The result is for reading only, since saving it would lose
// what retain_owned dropped.
Result<ExtensionStore> visible_store(const ExtensionState& state, const std::string& account) {
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return store;
    retain_owned(*store, account);
    return store;
}

}  // namespace

Result<void> skill_add_owned(ExtensionStore& store, const std::string& owner, records::Skill skill) {
    // The name is compared within a filtered copy, so a skill the owner cannot see does not block
    // the import. Filtering the store itself would remove those entries from what the transaction
    // keeps.
    ExtensionStore visible = store;
    retain_owned(visible, owner);
    if (std::ranges::any_of(visible.skills, [&](const records::Skill& s) { return s.name == skill.name; }))
        return fail("SKILL_EXISTS", "此 Skill 已导入");
    // The owner is recorded first because the next line moves the skill away, its id included.
    store.skillOwners[skill.id] = owner;
    store.skills.push_back(std::move(skill));
    return {};
}

Result<ExtensionsView> skill_import(ExtensionState& state, const AccountLookup& account, const std::string& path) {
    // The package is read before the transaction starts, so a bad folder fails without touching
    // the store.
    auto skill = skill_from_path(path);
    if (!skill) return std::unexpected(skill.error());
    auto user = account();
    if (!user) return std::unexpected(user.error());
    return listing_after(mcp_credentials::extension_store_transaction(
                             state, [&](ExtensionStore& store) { return skill_add_owned(store, *user, *skill); }),
                         *user);
}

Result<ExtensionsView> skill_remove(ExtensionState& state, const AccountLookup& account, const std::string& id) {
    if (id == mcp_credentials::kBuiltinSkillId) return fail("BUILTIN_SKILL", "内置技能可以停用");
    auto user = account();
    if (!user) return std::unexpected(user.error());
    return listing_after(mcp_credentials::extension_store_transaction(state,
                                                                      [&](ExtensionStore& store) -> Result<void> {
        // Another account's skill is reported as not found, which does not reveal that the id
        // exists.
        if (owned_by_other(store, id, *user)) return fail("SKILL_NOT_FOUND", "未找到当前账号的 Skill");
        remove_skill_by_id(store, id);
        store.skillOwners.erase(id);
        // A skill with this prefix has a paired connector: "gis-roads" goes together with
        // "gis-roads-tools". The connector and its settings are removed in the same transaction,
        // so neither outlives the skill.
        if (id.starts_with(kGisSkillPrefix)) {
            std::string connector = id + std::string(kGisConnectorSuffix);
            remove_connector_by_id(store, connector);
            store.connectorSettings.erase(connector);
        }
        return {};
    }),
                         *user);
}

Result<ExtensionsView> skill_set_enabled(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                         bool enabled) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    return listing_after(mcp_credentials::extension_store_transaction(state,
                                                                      [&](ExtensionStore& store) -> Result<void> {
        if (owned_by_other(store, id, *user)) return fail("SKILL_NOT_FOUND", "未找到当前账号的 Skill");
        auto skill = std::ranges::find(store.skills, id, &records::Skill::id);
        if (skill == store.skills.end()) return fail("SKILL_NOT_FOUND", "未找到该 Skill");
        skill->enabled = enabled;
        // The paired connector follows the skill's switch. A missing connector is no error; the
        // skill is switched alone.
        if (id.starts_with(kGisSkillPrefix)) {
            auto connector = std::ranges::find(store.connectors, id + std::string(kGisConnectorSuffix),
                                               &records::Connector::id);
            if (connector != store.connectors.end()) connector->enabled = enabled;
        }
        return {};
    }),
                         *user);
}

Result<std::string> skill_preview(const ExtensionState& state, const AccountLookup& account, const std::string& id) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    auto store = visible_store(state, *user);
    if (!store) return std::unexpected(store.error());
    auto skill = std::ranges::find(store->skills, id, &records::Skill::id);
    if (skill == store->skills.end()) return fail("SKILL_NOT_FOUND", "未找到该 Skill");
    return skill->content;
}

Result<std::string> skill_read(const ExtensionState& state, const AccountLookup& account, const std::string& name) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    auto store = visible_store(state, *user);
    if (!store) return std::unexpected(store.error());
    // Disabled skills are skipped during the search, so a disabled skill and an unknown name both
    // end in SKILL_NOT_ENABLED.
    auto skill = std::ranges::find_if(store->skills,
                                      [&](const records::Skill& s) { return s.enabled && s.name == name; });
    if (skill == store->skills.end()) return fail("SKILL_NOT_ENABLED", "此 Skill 未启用");
    // The agent's text goes through the plugin code with the account's visible plugins, whereas
    // skill_preview returns the stored content directly.
    return plugins::plugin_skill_content(state, store->plugins, *skill);
}

}  // namespace tellan::extensions
