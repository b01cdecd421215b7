/*
 * Puts a read plug-in package into an account's extension store and manages it there until
 * removal. An import reads the folder again and compares its digest with the one the user
 * accepted. It then writes the resources and connector secrets, and adds the records in a store
 * transaction at the very end, so the plug-in is not listed before its files and secrets exist.
 * Removal goes the other way: the records leave the store first, and then secrets, OAuth entries
 * and folders are cleared. Changes to the store run inside transactions that look the record up
 * again by id and owner, because an earlier load may be out of date by then.
 */
#include "extensions/plugin_package/plugin_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "extensions/connector_checks.hpp"
#include "mcp_oauth/vault.hpp"
#include "mcp_runtime_config/runtime_config.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"

namespace tellan::plugins {
namespace {

using records::ExtensionStore;
using records::PluginRecord;

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::ranges::find(ids, id) != ids.end();
}

// Writes one resource below the fresh package folder; links are never followed.
bool write_resource(const fs::path& folder, const std::string& relative, const std::string& bytes, bool executable) {
    const fs::path target = folder / relative;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return false;
    // O_NOFOLLOW makes the open fail when the target itself is a link, and a new file starts
    // readable and writable by its owner only.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The steps stop at the first failure. The mode is changed through the open descriptor, so it
    // applies to the file just written, and fsync comes last to cover both the bytes and the mode.
    const bool written = ::tellan::fs::write_all(fd, bytes) && (!executable || ::fchmod(fd, 0700) == 0) && ::fsync(fd) == 0;
    // close stands on the left so that it runs even after a failed write; an error from close
    // itself also counts as a failed write.
    return ::close(fd) == 0 && written;
}

std::vector<std::string> sorted_names(const std::map<std::string, std::string>& map) {
    std::vector<std::string> out;
    for (const auto& [name, _] : map) out.push_back(name);
    return out;
}

// The switch of a plug-in as plugin_set_enabled applies it to the store.
void apply_enabled(ExtensionStore& store, PluginRecord& record, bool enabled) {
    for (auto& skill : store.skills)
        if (contains(record.skillIds, skill.id)) skill.enabled = enabled;
    // Connectors in disabledConnectorIds stay off when the plug-in is switched on. With connectors
    // A and B and B in that list, switching on gives A on and B off; switching off turns both off.
    for (auto& connector : store.connectors)
        if (contains(record.connectorIds, connector.id))
            connector.enabled = enabled && !contains(record.disabledConnectorIds, connector.id);
    // Hooks run only for the exact package that was reviewed. Without a review, or with one for
    // another digest, this stays false even when the plug-in is switched on.
    record.hooksEnabled = enabled && record.hooksReviewedSha256 && *record.hooksReviewedSha256 == record.sha256;
}

// The owner must match as well as the id, so another account's plug-in looks the same as a missing
// one. The pointer leads into store.plugins and is valid only until that vector changes.
PluginRecord* owned_record(ExtensionStore& store, const std::string& id, const std::string& owner) {
    auto it = std::ranges::find_if(store.plugins, [&](const PluginRecord& p) { return p.id == id && p.owner == owner; });
    return it == store.plugins.end() ? nullptr : &*it;
}

mcp_oauth::OAuthVault vault_for(const ExtensionState& state, const std::string& id) {
    mcp_oauth::OAuthVault vault{state.file, id, state.credentials};
    vault.lock_wait = state.lock_wait;
    return vault;
}

// Removes a folder without following links, when it exists.
bool remove_folder(const fs::path& path) {
    struct stat meta{};
    // A folder that is already missing counts as removed; any other lstat error is a failure.
    // lstat looks at a link itself, and remove_all deletes a link without touching its target.
    if (::lstat(path.c_str(), &meta) != 0) return errno == ENOENT;
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

}  // namespace

// Returns at the first failure without undoing anything: the folder and the stored secrets are
// left for plugin_install to clear. The order is files, then secrets, then the store.
Result<json::Value> plugin_install_commit(ExtensionState& state, PluginPackage& package, const fs::path& folder,
                                          std::vector<std::string>& connector_ids, bool enabled) {
    if (!::tellan::fs::create_private_directories(folder)) return fail("PLUGIN_STORAGE", "无法保存插件包");
    for (const auto& [relative, bytes] : package.resources)
        if (!write_resource(folder, relative, bytes, package.executables.contains(relative)))
            return fail("PLUGIN_STORAGE", "无法保存插件资源");

    PluginRecord& record = package.record;
    const std::string root = folder.native();
    std::vector<records::Connector> connectors;
    std::map<std::string, records::ConnectorMetadata> settings;
    // Each server becomes a connector with a fresh id. Its command, arguments, environment values
    // and working directory get the real folder path first, so the checks further down see the
    // values that will be used.
    for (auto& server : package.servers) {
        const std::string id = random_uuid_v4();
        std::optional<std::string> command;
        if (server.command) {
            auto rewritten = plugin_root_substitute(*server.command, folder);
            if (!rewritten) return std::unexpected(rewritten.error());
            command = std::move(*rewritten);
        }
        // Works on a copy, so the package keeps its placeholders and only the copy with real paths
        // is stored.
        records::ConnectorSecret secret = server.secret;
        for (auto& arg : secret.args) {
            auto rewritten = plugin_root_substitute(arg, folder);
            if (!rewritten) return std::unexpected(rewritten.error());
            arg = std::move(*rewritten);
        }
        for (auto& [_, value] : secret.env) {
            auto rewritten = plugin_root_substitute(value, folder);
            if (!rewritten) return std::unexpected(rewritten.error());
            value = std::move(*rewritten);
        }
        records::McpServerSettings runtime = server.settings;
        if (runtime.cwd) {
            // A bare "./" is handled here to get the folder without a trailing slash: for /p/x the
            // result is "/p/x", where plugin_root_substitute would give "/p/x/".
            if (*runtime.cwd == "./") {
                runtime.cwd = root;
            } else {
                auto rewritten = plugin_root_substitute(*runtime.cwd, folder);
                if (!rewritten) return std::unexpected(rewritten.error());
                runtime.cwd = std::move(*rewritten);
            }
        }
        // Both checks come before the secret is saved, so a rejected server leaves no secret of
        // its own behind.
        if (auto parsed = mcp_runtime_config::mcp_runtime_config_parse(runtime, command.has_value()); !parsed)
            return std::unexpected(parsed.error());
        if (auto checked = extensions::mcp_settings_check(command, secret); !checked)
            return std::unexpected(checked.error());
        if (auto saved = mcp_credentials::mcp_secret_save(state, id, secret); !saved)
            return std::unexpected(saved.error());
        // Listed only once the save has succeeded; plugin_install deletes exactly these ids if a
        // later server or the store write fails.
        connector_ids.push_back(id);
        // The store keeps just the names of headers and environment variables and the number of
        // arguments; their values go to the secret saved above.
        settings[id] = records::ConnectorMetadata{record.owner,
                                                  command,
                                                  sorted_names(secret.headers),
                                                  {},
                                                  sorted_names(secret.env),
                                                  secret.args.size(),
                                                  false,
                                                  runtime};
        connectors.push_back({id, server.connectorName, server.url, enabled && server.enabled,
                              command ? records::ConnectorTransport::stdio : records::ConnectorTransport::http});
        record.connectorIds.push_back(id);
        // Links the name the package declares to the generated connector id, which is new with
        // every install.
        record.mcpServerIds[server.name] = id;
        // Remembers that the package itself declared this server off, so apply_enabled does not
        // turn it on with the rest of the plug-in.
        if (!server.enabled) record.disabledConnectorIds.push_back(id);
    }
    for (auto& skill : package.skills) {
        for (std::string_view placeholder : {"${PLUGIN_ROOT}", "${CODEX_PLUGIN_ROOT}", "${CLAUDE_PLUGIN_ROOT}"})
            for (std::size_t at = 0; (at = skill.content.find(placeholder, at)) != std::string::npos; at += root.size())
                skill.content.replace(at, placeholder.size(), root);
        skill.enabled = enabled;
        record.skillIds.push_back(skill.id);
    }

    auto store = mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
        // plugin_install has already looked for the name, but in a store loaded earlier. Another
        // import may have finished since, so the check is repeated inside the transaction.
        if (std::ranges::any_of(s.plugins, [&](const PluginRecord& p) { return p.owner == record.owner && p.name == record.name; }))
            return fail("PLUGIN_EXISTS", "此插件已安装");
        // All conflicts are looked for before the first push_back, so a refusal leaves the store
        // object unchanged. A skill of the same name blocks the install if it has no recorded
        // owner or belongs to this account; one owned by another account does not.
        for (const auto& existing : s.skills)
            for (const auto& skill : package.skills) {
                if (existing.name != skill.name) continue;
                auto owner = s.skillOwners.find(existing.id);
                if (owner == s.skillOwners.end() || owner->second == record.owner)
                    return fail("SKILL_CONFLICT", "插件前缀后的 Skill 名称与现有技能冲突");
            }
        for (const auto& skill : package.skills) {
            s.skillOwners[skill.id] = record.owner;
            s.skills.push_back(skill);
        }
        for (const auto& connector : connectors) s.connectors.push_back(connector);
        for (const auto& [id, entry] : settings) s.connectorSettings[id] = entry;
        s.plugins.push_back(record);
        return {};
    });
    if (!store) return std::unexpected(store.error());
    return plugin_summary_json(record, &*store);
}

Result<json::Value> plugin_install(ExtensionState& state, PluginPackage package, const std::string& expected_sha256,
                                   bool enabled, bool hooks_approved) {
    PluginRecord& record = package.record;
    // Stops before anything is written if the package is no longer the one whose digest the caller
    // accepted.
    if (expected_sha256 != record.sha256) return fail("PLUGIN_CHANGED", "插件包在检查后发生变化，请重新检查");
    auto loaded = mcp_credentials::extension_store_load(state);
    if (!loaded) return std::unexpected(loaded.error());
    auto same_name = std::ranges::find_if(loaded->plugins, [&](const PluginRecord& p) {
        return p.owner == record.owner && p.name == record.name;
    });
    if (same_name != loaded->plugins.end()) {
        // A different digest under the same name is refused rather than treated as an update; the
        // user has to remove the old package first.
        if (same_name->sha256 != expected_sha256)
            return fail("PLUGIN_EXISTS", "当前账号已安装同名插件；请核对版本并移除旧包后导入");
        // The same package again: its new choices apply to the installed plug-in.
        const std::string id = same_name->id;
        std::optional<PluginRecord> updated;
        auto store = mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
            PluginRecord* found = owned_record(s, id, record.owner);
            // Looks the record up again because it may have been removed or replaced between the
            // load above and this transaction.
            if (!found || found->sha256 != expected_sha256) return fail("PLUGIN_CHANGED", "插件包在检查后发生变化，请重新检查");
            // Must come before apply_enabled, which compares the reviewed digest with the package
            // digest to decide whether hooks run. Without approval an earlier review is kept, not
            // withdrawn.
            if (hooks_approved && !found->hooks.empty()) found->hooksReviewedSha256 = expected_sha256;
            apply_enabled(s, *found, enabled);
            updated = *found;
            return {};
        });
        if (!store) return std::unexpected(store.error());
        return plugin_summary_json(*updated, &*store);
    }
    auto folder = plugin_storage_dir(state, kPackagesFolder, record.id);
    if (!folder) return std::unexpected(folder.error());
    std::vector<std::string> connector_ids;
    auto summary = plugin_install_commit(state, package, *folder, connector_ids, enabled);
    if (!summary) {
        // Results of the clean-up are ignored so that the caller gets the error that stopped the
        // commit.
        for (const auto& id : connector_ids) (void)mcp_credentials::mcp_secret_delete(state, id);
        std::error_code ec;
        fs::remove_all(*folder, ec);
    }
    return summary;
}

Result<json::Value> plugin_preview(const AccountLookup& account, const std::string& path) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    auto package = plugin_package_read(path, *owner);
    if (!package) return std::unexpected(package.error());
    return plugin_preview_json(*package);
}

Result<json::Value> plugin_import(ExtensionState& state, const AccountLookup& account, const std::string& path,
                                  const std::string& expected_sha256, bool enabled, bool hooks_approved) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    // The folder is read afresh instead of reusing the preview, so the digest compared in
    // plugin_install describes the files as they are now.
    auto package = plugin_package_read(path, *owner);
    if (!package) return std::unexpected(package.error());
    // The accepted digest is noted as reviewed before it has been compared; plugin_install refuses
    // the package if it differs from the real one, so a mismatch is never stored.
    if (hooks_approved && !package->record.hooks.empty()) {
        package->record.hooksReviewedSha256 = expected_sha256;
        package->record.hooksEnabled = enabled;
    }
    return plugin_install(state, std::move(*package), expected_sha256, enabled, hooks_approved);
}

Result<json::Value> plugins_list(const ExtensionState& state, const AccountLookup& account) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    json::Array plugins;
    for (const auto& record : store->plugins)
        if (record.owner == *owner) plugins.push_back(plugin_summary_json(record, &*store));
    return json::Value(json::Object{{"plugins", std::move(plugins)}});
}

Result<json::Value> plugin_set_enabled(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                       bool enabled) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    std::optional<PluginRecord> updated;
    auto store = mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
        PluginRecord* record = owned_record(s, id, *owner);
        if (!record) return fail("PLUGIN_NOT_FOUND", "未找到当前账号的插件");
        apply_enabled(s, *record, enabled);
        // Copied inside the transaction because the pointer belongs to the store object handed to
        // this callback, while the summary is built after it has ended.
        updated = *record;
        return {};
    });
    if (!store) return std::unexpected(store.error());
    return plugin_summary_json(*updated, &*store);
}

Result<records::ExtensionStore> plugin_store_remove(ExtensionState& state, const std::string& id,
                                                    const std::string& owner, const std::vector<std::string>& skill_ids,
                                                    const std::vector<std::string>& connector_ids) {
    return mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
        // Ownership is checked before any erase. The skill and connector ids come from the caller
        // and are not compared with the record, so they must be taken from that same plug-in.
        if (!owned_record(s, id, owner)) return fail("PLUGIN_NOT_FOUND", "此插件已移除");
        std::erase_if(s.skills, [&](const records::Skill& skill) { return contains(skill_ids, skill.id); });
        for (const auto& skill : skill_ids) s.skillOwners.erase(skill);
        std::erase_if(s.connectors, [&](const records::Connector& c) { return contains(connector_ids, c.id); });
        for (const auto& connector : connector_ids) s.connectorSettings.erase(connector);
        std::erase_if(s.plugins, [&](const PluginRecord& p) { return p.id == id; });
        return {};
    });
}

Result<json::Value> plugin_remove(ExtensionState& state, mcp_oauth::OAuthState& oauth, const AccountLookup& account,
                                  const std::string& id) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    PluginRecord* found = owned_record(*store, id, *owner);
    if (!found) return fail("PLUGIN_NOT_FOUND", "未找到当前账号的插件");
    // The clean-up needs the skill and connector ids after the stored record is gone, so it works
    // from this copy.
    const PluginRecord record = *found;
    // Resolved before anything is deleted, so a failure here still leaves the plug-in fully
    // installed.
    auto package_folder = plugin_storage_dir(state, kPackagesFolder, id);
    if (!package_folder) return std::unexpected(package_folder.error());

    // The locks stay in this vector until the function returns, which covers the store write and
    // the clearing of the vaults. If one connector is busy, the removal ends here with the record
    // still in place.
    std::vector<mcp_credentials::FileLock> oauth_locks;
    for (const auto& connector : record.connectorIds) {
        if (auto released = mcp_oauth::oauth_pending_release(oauth, connector, *owner); !released)
            return std::unexpected(released.error());
        auto lock = mcp_oauth::oauth_vault_lock(vault_for(state, connector));
        if (!lock) return fail("MCP_AUTH_BUSY", "授权正在更新，请稍后移除");
        oauth_locks.push_back(std::move(*lock));
    }
    // From here on the plug-in no longer exists for the account. Errors up to this point are
    // returned at once; later ones are only collected.
    auto removed = plugin_store_remove(state, id, *owner, record.skillIds, record.connectorIds);
    if (!removed) return std::unexpected(removed.error());

    // The record is gone, so a repeat cannot find what is left: every step runs.
    std::optional<CommandError> first;
    auto keep = [&](CommandError error) {
        if (!first) first = std::move(error);
    };
    for (const auto& connector : record.connectorIds)
        if (auto deleted = mcp_credentials::mcp_secret_delete(state, connector); !deleted) keep(deleted.error());
    // The lock file is removed only after its vault has been cleared; a failed clear is noted and
    // the loop goes on with the next connector.
    for (const auto& connector : record.connectorIds)
        if (!mcp_oauth::oauth_vault_clear(vault_for(state, connector)))
            keep(CommandError("PLUGIN_CREDENTIAL_FAILED", "插件已移除，授权凭据清理失败"));
        else
            mcp_oauth::oauth_vault_lock_remove(vault_for(state, connector));
    if (!remove_folder(*package_folder)) keep(CommandError("PLUGIN_STORAGE", "插件已停用，资源文件清理失败"));
    auto data_folder = plugin_storage_dir(state, kDataFolder, id);
    // Unlike the package folder, an unresolved data folder is only recorded, because the record
    // has already gone.
    if (!data_folder) keep(data_folder.error());
    else if (!remove_folder(*data_folder)) keep(CommandError("PLUGIN_STORAGE", "插件已停用，自动化数据清理失败"));
    // An error here means that something was left behind, not that the plug-in is still installed.
    if (first) return std::unexpected(*first);
    return json::Value(json::Object{{"removed", true}, {"id", id}});
}

}  // namespace tellan::plugins
