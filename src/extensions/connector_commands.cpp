#include "extensions/connector_commands.hpp"

#include <algorithm>

#include "extensions/connector_checks.hpp"
#include "mcp_oauth/vault.hpp"
#include "mcp_runtime_config/runtime_config.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"

namespace tellan::extensions {
namespace {

using records::ConnectorSecret;
using records::ConnectorTransport;
using StringMap = std::map<std::string, std::string>;

template <class Map>
std::vector<std::string> names_of(const Map& map) {
    std::vector<std::string> names;
    for (const auto& [name, value] : map) names.push_back(name);
    return names;
}

Result<ExtensionsView> connector_listing_after(Result<ExtensionStore> store, const std::string& account) {
    if (!store) return std::unexpected(store.error());
    return extension_store_for_owner(std::move(*store), account);
}

mcp_oauth::OAuthVault vault_of(const ExtensionState& state, const std::string& id) {
    mcp_oauth::OAuthVault vault{state.file, id, state.credentials};
    vault.lock_wait = state.lock_wait;
    return vault;
}

// The secret as it stood before a change, put back when the store write fails.
void restore_secret(ExtensionState& state, const std::string& id, const std::optional<ConnectorSecret>& previous) {
    if (previous) (void)mcp_credentials::mcp_secret_save(state, id, *previous);
    else (void)mcp_credentials::mcp_secret_delete(state, id);
}

enum class CredentialKind { query, headers };

// The shared steps of the credential commands: find the HTTP connector of the account, start
// from its secret, let `edit` change it and its settings entry, save the secret before the
// store write and put the old one back when the write fails.
Result<void> credentials_set(ExtensionState& state, const std::string& user, const std::string& id,
                             CredentialKind kind,
                             const std::function<void(ConnectorSecret&)>& edit_secret,
                             const std::function<void(records::ConnectorMetadata&, const ConnectorSecret&)>& edit_entry) {
    std::optional<ConnectorSecret> previous;
    bool saved = false;
    auto done = mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& store) -> Result<void> {
        auto connector = std::ranges::find(store.connectors, id, &records::Connector::id);
        if (connector == store.connectors.end()) return fail("MCP_NOT_FOUND", "未找到此 MCP 连接器");
        if (connector->transport != ConnectorTransport::http)
            return mcp_config_invalid(kind == CredentialKind::query ? "Key 参数用于在线 MCP 服务" : "Token 用于在线 MCP 服务");
        if (auto checked = mcp_url_check(connector->url); !checked) return checked;
        ConnectorSecret secret;
        auto entry = store.connectorSettings.find(id);
        if (entry != store.connectorSettings.end()) {
            if (entry->second.owner != user) return fail("MCP_NOT_FOUND", "未找到当前账号的 MCP 连接器");
            auto loaded = mcp_credentials::mcp_secret_load(state, id);
            if (!loaded) return std::unexpected(loaded.error());
            secret = *loaded;
            previous = *loaded;
        } else {
            // A credential left under the id without an entry is never read, only replaced; it
            // is kept so that a failed write leaves the credential store as it was.
            if (auto stale = mcp_credentials::mcp_secret_load(state, id)) previous = *stale;
        }
        edit_secret(secret);
        if (auto checked = mcp_settings_check(std::nullopt, secret); !checked) return checked;
        if (auto stored = mcp_credentials::mcp_secret_save(state, id, secret); !stored) return stored;
        saved = true;
        records::ConnectorMetadata fresh;
        fresh.owner = user;
        auto [slot, created] = store.connectorSettings.try_emplace(id, std::move(fresh));
        edit_entry(slot->second, secret);
        return {};
    });
    if (!done) {
        if (saved) restore_secret(state, id, previous);
        return std::unexpected(done.error());
    }
    return {};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> take_named_headers(StringMap& map, std::string_view name) {
    for (auto it = map.begin(); it != map.end(); ++it)
        if (ascii_iequals(it->first, name)) {
            std::pair<std::string, std::string> taken = *it;
            map.erase(it);
            return taken;
        }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> take_authorization_headers(StringMap& map) {
    return take_named_headers(map, "authorization");
}

void remove_authorization_headers(StringMap& map) {
    while (take_authorization_headers(map)) {
    }
}

Result<ExtensionsView> mcp_add(ExtensionState& state, const AccountLookup& account, const ConnectorDraft& draft) {
    std::string name(text::trim(draft.name));
    if (name.empty() || name.size() > 80) return fail("INVALID_MCP_NAME", "连接器名称不能为空且不能超过 80 字符");
    std::optional<std::string> program;
    if (draft.command) program = std::string(text::trim(*draft.command));
    const bool stdio = program.has_value();
    records::McpServerSettings runtime = draft.runtime.value_or(records::McpServerSettings{});
    if (auto parsed = mcp_runtime_config::mcp_runtime_config_parse(runtime, stdio); !parsed)
        return std::unexpected(parsed.error());
    ConnectorSecret secret{draft.headers.value_or(StringMap{}), draft.query.value_or(StringMap{}),
                           draft.args.value_or(std::vector<std::string>{}), draft.env.value_or(StringMap{})};
    if (auto checked = mcp_settings_check(program, secret); !checked) return std::unexpected(checked.error());
    if (stdio) {
        if (!draft.url.empty()) return mcp_config_invalid("本机 MCP 不使用服务网址");
    } else if (auto checked = mcp_url_check(draft.url); !checked) {
        return std::unexpected(checked.error());
    }
    auto user = account();
    if (!user) return std::unexpected(user.error());

    const std::string id = random_uuid_v4();
    const bool is_private = stdio || !secret.headers.empty() || !secret.query.empty() ||
                            !runtime.envHttpHeaders.empty() || runtime.bearerTokenEnvVar || runtime.startupTimeoutSec ||
                            runtime.toolTimeoutSec || runtime.enabledTools || !runtime.disabledTools.empty();
    if (is_private)
        if (auto saved = mcp_credentials::mcp_secret_save(state, id, secret); !saved)
            return std::unexpected(saved.error());
    auto store = mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
        if (!stdio) {
            bool taken = std::ranges::any_of(s.connectors, [&](const records::Connector& c) {
                if (c.url != draft.url) return false;
                auto entry = s.connectorSettings.find(c.id);
                return entry == s.connectorSettings.end() || entry->second.owner == *user;
            });
            if (taken) return fail("MCP_EXISTS", "此 MCP 地址已添加");
        }
        s.connectors.push_back({id, name, draft.url, false, stdio ? ConnectorTransport::stdio : ConnectorTransport::http});
        if (is_private) {
            records::ConnectorMetadata m;
            m.owner = *user;
            m.command = program;
            m.headerNames = names_of(secret.headers);
            m.queryNames = names_of(secret.query);
            m.envNames = names_of(secret.env);
            m.argumentCount = secret.args.size();
            m.runtime = runtime;
            s.connectorSettings[id] = std::move(m);
        }
        return {};
    });
    if (!store && is_private) (void)mcp_credentials::mcp_secret_delete(state, id);
    return connector_listing_after(std::move(store), *user);
}

Result<ExtensionsView> mcp_add_gdal(ExtensionState& state, const AccountLookup& account) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    return connector_listing_after(mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
        if (std::ranges::any_of(s.connectors, [](const records::Connector& c) {
                return c.transport == ConnectorTransport::gdalStdio;
            }))
            return fail("MCP_EXISTS", "本机 GDAL 已添加");
        s.connectors.push_back({random_uuid_v4(), std::string(kGdalConnectorName), "", false, ConnectorTransport::gdalStdio});
        return {};
    }),
                         *user);
}

Result<ExtensionsView> mcp_set_enabled(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                       bool enabled) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    return connector_listing_after(mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
        if (auto entry = s.connectorSettings.find(id); entry != s.connectorSettings.end() && entry->second.owner != *user)
            return fail("MCP_NOT_FOUND", "未找到该 MCP 连接器");
        auto connector = std::ranges::find(s.connectors, id, &records::Connector::id);
        if (connector == s.connectors.end()) return fail("MCP_NOT_FOUND", "未找到该 MCP 连接器");
        connector->enabled = enabled;
        return {};
    }),
                         *user);
}

Result<void> mcp_query_credentials_set(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                       const StringMap& query) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    return credentials_set(
        state, *user, id, CredentialKind::query, [&](ConnectorSecret& secret) { secret.query = query; },
        [](records::ConnectorMetadata& m, const ConnectorSecret& secret) { m.queryNames = names_of(secret.query); });
}

Result<void> mcp_header_credentials_set(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                        const StringMap& headers) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    const bool authorization =
        std::ranges::any_of(headers, [](const auto& h) { return ascii_iequals(h.first, "authorization"); });
    // A hand-set Authorization header ends the OAuth sign-in: its tokens go under the
    // connector's OAuth lock, taken before the store's locks as every holder of both does.
    std::optional<mcp_credentials::FileLock> oauth_lock;
    if (authorization) {
        auto lock = mcp_oauth::oauth_vault_lock(vault_of(state, id));
        if (!lock) return fail("MCP_AUTH_BUSY", "授权正在更新，请稍后再操作");
        oauth_lock.emplace(std::move(*lock));
    }
    auto done = credentials_set(
        state, *user, id, CredentialKind::headers,
        [&](ConnectorSecret& secret) {
            for (const auto& [name, value] : headers) {
                while (take_named_headers(secret.headers, name)) {
                }
                secret.headers[name] = value;
            }
        },
        [&](records::ConnectorMetadata& m, const ConnectorSecret& secret) {
            m.headerNames = names_of(secret.headers);
            if (authorization) {
                m.oauth = false;
                m.runtime.bearerTokenEnvVar.reset();
                remove_authorization_headers(m.runtime.envHttpHeaders);
            }
        });
    if (!done) return done;
    if (authorization && !mcp_oauth::oauth_vault_clear(vault_of(state, id)))
        return fail("MCP_CREDENTIAL_FAILED", "已保存请求头，旧的授权凭据清理失败");
    return {};
}

Result<ExtensionStore> connector_remove(ExtensionState& state, const std::string& id, const std::string& account) {
    std::optional<ConnectorSecret> previous;
    bool deleted = false;
    auto store = mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
        if (auto entry = s.connectorSettings.find(id); entry != s.connectorSettings.end() && entry->second.owner != account)
            return fail("MCP_NOT_FOUND", "未找到该 MCP 连接器");
        if (auto stored = mcp_credentials::mcp_secret_load(state, id)) previous = *stored;
        if (auto removed = mcp_credentials::mcp_secret_delete(state, id); !removed) return removed;
        deleted = true;
        remove_connector_by_id(s, id);
        s.connectorSettings.erase(id);
        return {};
    });
    // A store that could not be written still lists the connector: it keeps its secret.
    if (!store && deleted && previous) (void)mcp_credentials::mcp_secret_save(state, id, *previous);
    return store;
}

Result<ExtensionsView> mcp_remove(ExtensionState& state, mcp_oauth::OAuthState& oauth, const AccountLookup& account,
                                  const std::string& id) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    if (std::ranges::find(store->connectors, id, &records::Connector::id) == store->connectors.end())
        return fail("MCP_NOT_FOUND", "未找到该 MCP 连接器");
    if (auto entry = store->connectorSettings.find(id); entry != store->connectorSettings.end() && entry->second.owner != *user)
        return fail("MCP_NOT_FOUND", "未找到该 MCP 连接器");
    if (auto released = mcp_oauth::oauth_pending_release(oauth, id, *user); !released)
        return std::unexpected(released.error());
    auto lock = mcp_oauth::oauth_vault_lock(vault_of(state, id));
    if (!lock) return fail("MCP_AUTH_BUSY", "授权正在更新，请稍后再操作");
    auto removed = connector_remove(state, id, *user);
    if (!removed) return std::unexpected(removed.error());
    if (!mcp_oauth::oauth_vault_clear(vault_of(state, id)))
        return fail("MCP_CREDENTIAL_FAILED", "连接器已移除，授权凭据清理失败");
    mcp_oauth::oauth_vault_lock_remove(vault_of(state, id));
    return extension_store_for_owner(std::move(*removed), *user);
}

}  // namespace tellan::extensions
