/*
 * Turns the loaded extension store into what one account may see. Both public paths load the store
 * and run retain_owned before reading it: extensions_list goes on to build a listing,
 * extensions_revision to hash a JSON text. The filter erases entries from the store object it is
 * given, so each path works on its own loaded copy, and a new path must filter first as well.
 */
#include "extensions/extension_listing.hpp"

#include <algorithm>

#include "extensions/plugin_apps/plugin_apps.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::extensions {
namespace {

// Shared by the listing and the revision, so a member added here shows up in both and changes the
// digest of a store with visible connectors.
json::Value connector_value(const records::Connector& c) {
    return json::object({{"id", c.id},
                         {"name", c.name},
                         {"url", c.url},
                         {"enabled", c.enabled},
                         {"transport", json::to_value(c.transport)}});
}

json::Value metadata_value(const records::ConnectorMetadata& m) { return json::to_value(m); }

}  // namespace

// Without an account the owned skills and connectors go, and so do all plug-ins and marketplaces.
// The skillOwners and connectorSettings maps stay whole, which lets extensions_view still find the
// settings of a connector that was kept.
void retain_owned(ExtensionStore& store, const std::optional<std::string>& account) {
    std::erase_if(store.skills, [&](const records::Skill& s) {
        auto owner = store.skillOwners.find(s.id);
        return owner != store.skillOwners.end() && (!account || owner->second != *account);
    });
    std::erase_if(store.connectors, [&](const records::Connector& c) {
        auto entry = store.connectorSettings.find(c.id);
        return entry != store.connectorSettings.end() && (!account || entry->second.owner != *account);
    });
    std::erase_if(store.plugins, [&](const records::PluginRecord& p) { return !account || p.owner != *account; });
    std::erase_if(store.pluginMarketplaces,
                  [&](const records::MarketplaceRecord& m) { return !account || m.owner != *account; });
}

// Erases every skill with this id and does nothing if there is none; skillOwners is not touched.
void remove_skill_by_id(ExtensionStore& store, std::string_view id) {
    std::erase_if(store.skills, [&](const records::Skill& s) { return s.id == id; });
}

void remove_connector_by_id(ExtensionStore& store, std::string_view id) {
    std::erase_if(store.connectors, [&](const records::Connector& c) { return c.id == id; });
}

// A null `m` marks a connector without a settings entry: it gets the base members only and no
// "private" member.
json::Value connector_listing_entry(const records::Connector& connector, const records::ConnectorMetadata* m) {
    json::Value entry = connector_value(connector);
    if (!m) return entry;
    auto& o = entry.as_object();
    // An absent command is written as null, so the member exists in every private entry.
    o["command"] = m->command ? json::Value(*m->command) : json::Value();
    o["headerNames"] = json::to_value(m->headerNames);
    o["queryNames"] = json::to_value(m->queryNames);
    o["envNames"] = json::to_value(m->envNames);
    o["argumentCount"] = json::to_value(m->argumentCount);
    o["private"] = true;
    o["oauth"] = m->oauth;
    o["runtime"] = json::to_value(m->runtime);
    return entry;
}

ExtensionsView extensions_view(const ExtensionStore& store) {
    ExtensionsView view;
    for (const auto& p : store.plugins)
        for (const auto& app : p.registeredApps)
            view.registeredApps.push_back(plugins::plugin_app_availability(
                p.id, p.displayName, app, plugins::plugin_installed_app_route(p, app, &store)));
    for (const auto& s : store.skills)
        view.skills.push_back({s.id, s.name, s.description, s.enabled, s.sourceUrl, s.contentSha256});
    // The settings entry decides the form of the listing: found means private, not found passes
    // null.
    for (const auto& c : store.connectors) {
        auto m = store.connectorSettings.find(c.id);
        view.connectors.push_back(connector_listing_entry(c, m == store.connectorSettings.end() ? nullptr : &m->second));
    }
    return view;
}

// Takes the store by value because the filter erases from it.
ExtensionsView extension_store_for_owner(ExtensionStore store, const std::optional<std::string>& account) {
    retain_owned(store, account);
    return extensions_view(store);
}

Result<ExtensionsView> extensions_list(const ExtensionState& state, const AccountLookup& account) {
    auto user = account();
    // The account comes first: if it cannot be told, the store is not loaded at all.
    if (!user) return std::unexpected(user.error());
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    return extension_store_for_owner(std::move(*store), *user);
}

Result<std::string> extensions_revision(const ExtensionState& state, const std::optional<std::string>& account) {
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    retain_owned(*store, account);
    json::Array connectors, skills;
    for (const auto& c : store->connectors) connectors.push_back(connector_value(c));
    json::Object settings;
    for (const auto& [id, m] : store->connectorSettings) settings.emplace(id, metadata_value(m));
    // Only these three values of a skill count, so a new name or description alone leaves the
    // revision as it was. A missing digest becomes null to keep three elements in each array.
    for (const auto& s : store->skills)
        skills.push_back(json::array({s.id, s.enabled, s.contentSha256 ? json::Value(*s.contentSha256) : json::Value()}));
    json::Value input = json::object(
        {{"connectors", json::Value(std::move(connectors))}, {"settings", json::Value(std::move(settings))},
         {"skills", json::Value(std::move(skills))}});
    return sha256_hex(json::to_text(input));
}

}  // namespace tellan::extensions
