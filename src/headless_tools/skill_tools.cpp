// skill_read, workspace_skills_list and the catalogue searches over the extension bodies. The
// searches only find candidates: nothing is installed or enabled here.
#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "extensions/extension_network.hpp"
#include "extensions/remote_skills.hpp"
#include "extensions/skill_commands.hpp"
#include "extensions/workspace_skills.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"

namespace tellan::headless_tools {
namespace {

// Lets `search` deduce `Found` from the catalogue function it is given, so one helper serves
// bodies whose result types differ. A new body fits only if it takes the network first and a
// single text second.
template <class Found>
using Search = Result<std::vector<Found>> (*)(const extensions::ExtensionNetwork&, std::string_view);

// The search of `key` through the process's extension network, answered under `member`.
template <class Found>
Result<json::Value> search(const ToolCall& c, std::string_view key, Search<Found> body, std::string_view member) {
    // The argument is read before the network is looked up, so a bad `query` or `url` is answered
    // as an argument error even in a process that has no extension network.
    TELLAN_TRY(auto text, tool_arg_string(c.args(), key));
    // `try_get` yields null when the state holds no extension network, and the call is then
    // answered as unsupported under the tool's own name.
    const auto* network = c.state().try_get<extensions::ExtensionNetwork>();
    if (!network) return std::unexpected(tool_unsupported(c.call.tool_name));
    TELLAN_TRY(auto found, body(*network, text));
    auto written = tool_result(found);
    if (!written) return written;
    return json::Value(json::Object{{std::string(member), std::move(*written)}});
}

}  // namespace

Result<json::Value> tool_skill_read(const ToolCall& c) {
    auto name = tool_arg_string(c.args(), "name");
    if (!name) return std::unexpected(name.error());
    const auto& state = c.state();
    // The account id goes over as a function and not as a value, so the sign-in lookup runs only
    // when the body calls it.
    auto content = extensions::skill_read(state.get<extensions::ExtensionState>(),
                                          [&state] { return app::signed_in_user_id(state); }, *name);
    if (!content) return std::unexpected(content.error());
    return json::Value(json::Object{{"name", tool_arg_member(c.args(), "name")}, {"content", std::move(*content)}});
}

Result<json::Value> tool_workspace_skills_list(const ToolCall& c) {
    // Takes the directory from the run's workspace and reads no arguments, so a call cannot point
    // the scan at another folder.
    auto skills = extensions::workspace_skills_scan(c.workspace.directory);
    if (!skills) return std::unexpected(skills.error());
    auto written = tool_result(*skills);
    if (!written) return written;
    return json::Value(json::Object{{"skills", std::move(*written)}});
}

Result<json::Value> tool_skill_catalog_search(const ToolCall& c) {
    return search(c, "query", &extensions::skill_catalog_search, "skills");
}

// The text comes from `url` here, but the answer still uses `skills`, the same member as the
// catalogue search.
Result<json::Value> tool_skill_source_inspect(const ToolCall& c) {
    return search(c, "url", &extensions::skill_source_inspect, "skills");
}

Result<json::Value> tool_mcp_registry_search(const ToolCall& c) {
    return search(c, "query", &extensions::mcp_registry_search, "connectors");
}

}  // namespace tellan::headless_tools
