// extensions_list in a run without a window: the account's enabled skills, every saved
// connector with the tools it offers now (each enabled one probed through the connector tool
// listing), the program's own connectors and the registered apps, narrowed by a query.
#include "agent_memory/memory_store.hpp"
#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "extensions/mcp_call_commands.hpp"
#include "headless_tools/connector_catalogue.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "source_creator/source_creator_catalog.hpp"
#include "tellan/base/text.hpp"

namespace tellan::headless_tools {
namespace {

// Stands in for the probe's own error, which is not passed on to the agent.
constexpr std::string_view kUnavailable = "工具发现失败，连接器仍已保存；请检查服务、认证与网络。";
constexpr std::string_view kReviewNext =
    "This connector is already saved but not enabled. Do not re-register or request its URL/key again. Enabling "
    "requires the user to confirm in the desktop; no tools are callable yet.";

// Splits the lowered query at blanks, one UTF-8 character at a time: " Map  Tile " gives "map" and
// "tile". A blank query gives no terms, which callers take as no narrowing.
std::vector<std::string> query_terms(std::string_view query) {
    const std::string lower = agent_memory::unicode_lower(text::trim(query));
    std::vector<std::string> terms;
    std::string current;
    for (std::size_t i = 0; i < lower.size();) {
        // n grows over continuation bytes (top bits 10), so a character is never cut: 图 is E5 9B
        // BE and gives n = 3. The size test stops the scan at the end of the text.
        std::size_t n = 1;
        while (i + n < lower.size() && (static_cast<unsigned char>(lower[i + n]) & 0xC0) == 0x80) ++n;
        const std::string_view ch(lower.data() + i, n);
        if (text::trim(ch).empty()) {
            if (!current.empty()) terms.push_back(std::move(current));
            // The string may have just been moved from; clear puts it back to a known empty state
            // before the next term.
            current.clear();
        } else {
            current += ch;
        }
        i += n;
    }
    // The last term has no blank after it, so the loop has not stored it yet.
    if (!current.empty()) terms.push_back(std::move(current));
    return terms;
}

// One matching term is enough. With no terms the answer is false, so callers must test for an
// empty query first or everything would be dropped.
bool matches(const std::string& text_form, const std::vector<std::string>& terms) {
    for (const auto& term : terms)
        if (text_form.find(term) != std::string::npos) return true;
    return false;
}
bool entry_matches(const json::Value& entry, const std::vector<std::string>& terms) {
    // Searches the entry's whole JSON text, so a term can hit a key name or a nested tool
    // description as well as a value. The terms are already lowered, hence the same lowering here.
    return matches(agent_memory::unicode_lower(json::to_text(entry)), terms);
}

std::string text_member(const json::Value& value, std::string_view key) {
    const json::Value& member = tool_arg_member(value, key);
    return member.is_string() ? member.as_string() : std::string();
}
bool flag_member(const json::Value& value, std::string_view key) {
    const json::Value& member = tool_arg_member(value, key);
    // A member that is not a boolean counts as false, so the text "true" does not enable anything.
    return member.is_bool() && member.as_bool();
}
json::Value copied(const json::Value& value, std::string_view key) {
    const json::Value& member = tool_arg_member(value, key);
    return member;
}

// Tells the agent whether authentication is set up without listing the query, header or variable
// names; one non-empty name list or the oauth flag is enough.
json::Value connector_catalogue_entry(const json::Value& connector) {
    const bool enabled = flag_member(connector, "enabled");
    bool authentication = false;
    for (std::string_view key : {"queryNames", "headerNames", "envNames"}) {
        const json::Value& names = tool_arg_member(connector, key);
        if (names.is_array() && !names.as_array().empty()) authentication = true;
    }
    if (!authentication) authentication = flag_member(connector, "oauth");
    return json::object({{"authenticationConfigured", authentication},
                         {"connectorId", copied(connector, "id")},
                         {"enabled", enabled},
                         {"name", copied(connector, "name")},
                         {"registered", true},
                         {"status", enabled ? "enabled" : "notEnabled"},
                         {"url", copied(connector, "url")}});
}

}  // namespace

Result<json::Value> tool_extensions_list(const ToolCall& c) {
    // Without the extension state the tool answers just like a name the executor does not know.
    if (!c.state().try_get<extensions::ExtensionState>()) return std::unexpected(tool_unsupported("extensions_list"));
    auto env = extensions::mcp_call_env(c.state());
    TELLAN_TRY(auto listing, extensions::extensions_list(*env.connect.state, env.account));
    TELLAN_TRY(auto listed, tool_result(listing));
    const json::Value& query = tool_arg_member(c.args(), "query");
    const auto terms = query_terms(query.is_string() ? query.as_string() : std::string());

    json::Array apps;
    // Connector ids of the kept apps that run through a bundled connector. Such a connector stays
    // in the answer even if its own text does not match the query, so the apps must be filtered
    // before the connectors.
    std::vector<std::string> linked;
    if (const json::Value& all = tool_arg_member(listed, "registeredApps"); all.is_array())
        for (const auto& app : all.as_array()) {
            if (!terms.empty() && !entry_matches(app, terms)) continue;
            apps.push_back(app);
            if (text_member(app, "route") == "bundledMcp")
                if (const json::Value& id = tool_arg_member(app, "connectorId"); id.is_string()) linked.push_back(id.as_string());
        }

    const json::Value& saved = tool_arg_member(listed, "connectors");
    const json::Array none;
    const json::Array& connectors = saved.is_array() ? saved.as_array() : none;
    auto connector_matches = [&](const json::Value& connector) {
        const std::string id = text_member(connector, "id");
        if (std::ranges::find(linked, id) != linked.end()) return true;
        for (std::string_view key : {"id", "name", "url"})
            if (matches(agent_memory::unicode_lower(text_member(connector, key)), terms)) return true;
        return false;
    };
    // Narrows the probing only if some saved connector matches by id, name, url or link. Otherwise
    // every enabled one is probed, because the query may name a tool that is known only after its
    // listing.
    const bool restricted = !terms.empty() && std::ranges::any_of(connectors, connector_matches);

    json::Array entries;
    for (const auto& connector : connectors) {
        // Handled before the narrowing and never probed; the query filter further down still
        // applies to it.
        if (!flag_member(connector, "enabled")) {
            json::Value entry = connector_catalogue_entry(connector);
            entry["tools"] = json::Array{};
            entry["availableTools"] = json::Array{};
            entry["requiresUserReview"] = true;
            entry["next"] = std::string(kReviewNext);
            entries.push_back(std::move(entry));
            continue;
        }
        if (restricted && !connector_matches(connector)) continue;
        auto tools = extensions::mcp_tools(env, text_member(connector, "id"), c.conversation());
        json::Value base = connector_catalogue_entry(connector);
        if (tools) {
            // The tool listing is the base of the entry, and the saved record's identity and state
            // are written over it. The final filter needs connectorId to recognise linked
            // connectors.
            json::Value entry = std::move(*tools);
            entry["connectorId"] = copied(connector, "id");
            entry["url"] = base["url"];
            entry["registered"] = true;
            entry["enabled"] = true;
            entry["status"] = "enabled";
            entries.push_back(std::move(entry));
        } else {
            // A failed probe becomes an entry instead of an error, so one unreachable connector
            // does not cost the agent the rest of the list. "enabled" stays true; only the status
            // changes.
            base["status"] = "unavailable";
            base["error"] = "CONNECTOR_UNAVAILABLE";
            base["message"] = std::string(kUnavailable);
            entries.push_back(std::move(base));
        }
    }
    if (auto creator = source_creator::source_creator_tools(*env.connect.state)) entries.push_back(std::move(*creator));
    for (auto& builtin : builtin_connector_entries()) entries.push_back(std::move(builtin));
    // Fills in the state of added entries that carry none; the saved connectors already have
    // "enabled" and are left alone.
    for (auto& entry : entries)
        if (entry.is_object() && !entry.find("enabled")) {
            entry["enabled"] = true;
            entry["registered"] = true;
            entry["status"] = "enabled";
        }
    // Runs last, once the tools are part of the entries, so a query can match a tool and not just
    // its connector.
    if (!terms.empty())
        std::erase_if(entries, [&](const json::Value& entry) {
            return !entry_matches(entry, terms) &&
                   std::ranges::find(linked, text_member(entry, "connectorId")) == linked.end();
        });

    // Skills are limited to the enabled ones but not narrowed by the query.
    json::Array skills;
    if (const json::Value& all = tool_arg_member(listed, "skills"); all.is_array())
        for (const auto& skill : all.as_array())
            if (flag_member(skill, "enabled")) skills.push_back(skill);
    json::Array registered;
    // Lists each saved connector whatever the query was, so one filtered out above can still be
    // seen as registered.
    for (const auto& connector : connectors) registered.push_back(connector_catalogue_entry(connector));
    return json::object({{"connectors", json::Value(std::move(entries))},
                         {"desktopMapAvailable", false},
                         {"registeredApps", json::Value(std::move(apps))},
                         {"registeredConnectors", json::Value(std::move(registered))},
                         {"skills", json::Value(std::move(skills))}});
}

}  // namespace tellan::headless_tools
