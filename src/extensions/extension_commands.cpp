#include "extensions/extension_commands.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "app/workspace_settings.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "extensions/connector_commands.hpp"
#include "extensions/extension_network.hpp"
#include "extensions/mcp_call_commands.hpp"
#include "extensions/remote_skills.hpp"
#include "extensions/skill_commands.hpp"
#include "extensions/workspace_skills.hpp"

namespace tellan::extensions {
namespace {

using app::Managed;
using StringMap = std::map<std::string, std::string>;

AccountLookup account_of(app::CommandContext& ctx) {
    return [&ctx] { return app::signed_in_user_id(ctx.state); };
}

Result<ExtensionsView> list_cmd(app::CommandContext& ctx, Managed<ExtensionState> state) {
    return extensions_list(*state, account_of(ctx));
}
Result<ExtensionsView> import_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string path) {
    return skill_import(*state, account_of(ctx), path);
}
Result<ExtensionsView> remove_skill_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id) {
    return skill_remove(*state, account_of(ctx), id);
}
Result<ExtensionsView> enable_skill_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id,
                                        bool enabled) {
    return skill_set_enabled(*state, account_of(ctx), id, enabled);
}
Result<std::string> preview_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id) {
    return skill_preview(*state, account_of(ctx), id);
}
Result<std::string> read_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string name) {
    return skill_read(*state, account_of(ctx), name);
}
Result<ExtensionsView> add_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string name,
                               std::string url, std::optional<std::string> command,
                               std::optional<std::vector<std::string>> args, std::optional<StringMap> env,
                               std::optional<StringMap> headers, std::optional<StringMap> query,
                               std::optional<records::McpServerSettings> runtime) {
    return mcp_add(*state, account_of(ctx), {name, url, command, args, env, headers, query, runtime});
}
Result<ExtensionsView> add_gdal_cmd(app::CommandContext& ctx, Managed<ExtensionState> state) {
    return mcp_add_gdal(*state, account_of(ctx));
}
Result<ExtensionsView> enable_connector_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id,
                                            bool enabled) {
    return mcp_set_enabled(*state, account_of(ctx), id, enabled);
}
Result<void> query_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id, StringMap query) {
    return mcp_query_credentials_set(*state, account_of(ctx), id, query);
}
Result<void> headers_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id, StringMap headers) {
    return mcp_header_credentials_set(*state, account_of(ctx), id, headers);
}
Result<ExtensionsView> remove_connector_cmd(app::CommandContext& ctx, Managed<ExtensionState> state,
                                            Managed<mcp_oauth::OAuthState> oauth, std::string id) {
    return mcp_remove(*state, *oauth, account_of(ctx), id);
}

Result<std::vector<records::WorkspaceSkill>> workspace_list_cmd(app::CommandContext& ctx, Managed<app::AppState> app,
                                                               std::string conversationId) {
    auto settings = app::load_workspace_settings(*app, ctx.state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    return workspace_skills_scan(settings->directory);
}
Result<ExtensionsView> workspace_import_cmd(app::CommandContext& ctx, Managed<app::AppState> app,
                                            Managed<ExtensionState> extensions, std::string conversationId,
                                            std::string relativePath) {
    auto settings = app::load_workspace_settings(*app, ctx.state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    return workspace_skill_import(*extensions, account_of(ctx), settings->directory, relativePath);
}

Result<std::vector<records::CatalogSkill>> catalog_cmd(app::CommandContext&, Managed<ExtensionNetwork> network,
                                                       std::string query) {
    return skill_catalog_search(*network, query);
}
Result<std::vector<records::RegistryServer>> registry_cmd(app::CommandContext&, Managed<ExtensionNetwork> network,
                                                          std::string query) {
    return mcp_registry_search(*network, query);
}

Result<std::vector<records::InspectedSkill>> inspect_cmd(app::CommandContext&, Managed<ExtensionNetwork> network,
                                                         std::string url) {
    return skill_source_inspect(*network, url);
}
Result<records::StagedSkill> stage_cmd(app::CommandContext& ctx, Managed<ExtensionNetwork> network,
                                       Managed<ExtensionState> state, std::string source) {
    return skill_remote_stage(*network, *state, account_of(ctx), source);
}

}  // namespace

void add_extension_commands(app::CommandTable& table) {
    table.add("extensions_list", app::sync_command(&list_cmd, {"state"}));
    table.add("skill_import", app::sync_command(&import_cmd, {"state", "path"}));
    table.add("skill_remove", app::sync_command(&remove_skill_cmd, {"state", "id"}));
    table.add("skill_set_enabled", app::sync_command(&enable_skill_cmd, {"state", "id", "enabled"}));
    table.add("skill_preview", app::sync_command(&preview_cmd, {"state", "id"}));
    table.add("skill_read", app::sync_command(&read_cmd, {"state", "name"}));
    table.add("mcp_add", app::sync_command(&add_cmd, {"state", "name", "url", "command", "args", "env", "headers",
                                                      "query", "runtime"}));
    table.add("mcp_add_gdal", app::sync_command(&add_gdal_cmd, {"state"}));
    table.add("mcp_set_enabled", app::sync_command(&enable_connector_cmd, {"state", "id", "enabled"}));
    table.add("mcp_query_credentials_set", app::sync_command(&query_cmd, {"state", "id", "query"}));
    table.add("mcp_header_credentials_set", app::sync_command(&headers_cmd, {"state", "id", "headers"}));
    table.add("workspace_skills_list", app::sync_command(&workspace_list_cmd, {"state", "conversationId"}));
    table.add("workspace_skill_import", app::sync_command(&workspace_import_cmd, {"state", "extensions", "conversationId",
                                                                                  "relativePath"}));
    table.add("skill_catalog_search", app::async_command(&catalog_cmd, {"network", "query"}));
    table.add("mcp_registry_search", app::async_command(&registry_cmd, {"network", "query"}));
    table.add("skill_source_inspect", app::async_command(&inspect_cmd, {"network", "url"}));
    table.add("skill_remote_stage", app::async_command(&stage_cmd, {"network", "state", "source"}));
    table.add("mcp_remove", app::async_command(&remove_connector_cmd, {"state", "oauth", "id"}));
}

void add_extension_setup(app::SetupSteps& steps) {
    steps.managed_state.push_back(
        {"ExtensionNetwork", [](app::ManagedState& state, const app::AppState&) -> std::expected<void, std::string> {
             auto network = std::make_shared<ExtensionNetwork>();
             network->proxy_for = [](const std::string& url) { return app::network_proxy_for_url(url); };
             apply_test_repository_host(*network);
             state.manage<ExtensionNetwork>(network);
             return {};
         }});
    steps.commands.push_back(&add_extension_commands);
    steps.commands.push_back(&add_mcp_call_commands);
}

}  // namespace tellan::extensions
