// The source creator's tools in a run without a window: lookups in the offline
// administrative-boundary library, whose found boundaries are saved in the conversation.
#include "headless_tools/source_creator_tools.hpp"

#include <future>
#include <memory>
#include <thread>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "app/source_commands.hpp"
#include "headless_tools/workspace_tools.hpp"
#include "mcp_credentials/connector_store.hpp"
#include "online_boundary/boundary_lookup.hpp"
#include "source_creator/source_catalog.hpp"
#include "source_creator/source_creator_catalog.hpp"
#include "source_creator/source_inspection.hpp"
#include "source_creator/source_presets.hpp"
#include "source_creator/source_search.hpp"
#include "source_creator/wayback_tools.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::headless_tools {
namespace {

// Runs the tool on a thread of its own and waits on a future for at most `limit`. A plain promise
// with a detached thread is used because the future of `std::async` would block in its destructor
// until the tool ended, which would defeat the limit.
Result<json::Value> within_limit(SourceCreatorTool tool, const std::string& tool_name, const json::Value& arguments,
                                 std::chrono::milliseconds limit) {
    // Shared with the thread, because after a timeout this function returns while the tool is
    // still running, and the promise must live until `set_value` has been called.
    auto promise = std::make_shared<std::promise<Result<json::Value>>>();
    auto answer = promise->get_future();
    // Everything is captured by value: `tool_name` and `arguments` are the caller's references and
    // may be gone by the time a late tool reads them.
    std::thread([promise, tool = std::move(tool), tool_name, arguments] {
        promise->set_value(tool(tool_name, arguments));
    }).detach();
    // On a timeout the future is dropped, so whatever the tool answers later reaches nobody. The
    // tool itself is not stopped, and any side effects it has still happen.
    if (answer.wait_for(limit) != std::future_status::ready)
        return fail("SOURCE_LOOKUP_TIMEOUT", "图源检查超时，可检查网络代理后重试");
    return answer.get();
}

// The argument limit, then the tool under its time limit.
Result<json::Value> run_within_limits(SourceCreatorTool tool, const std::string& tool_name, const json::Value& arguments,
                                      std::chrono::milliseconds limit) {
    // The type is tested first, so only objects are serialised for measuring. The limit is
    // inclusive: arguments of 4096 bytes pass and 4097 are refused, in both cases before a thread
    // is started.
    if (!arguments.is_object() || json::to_text(arguments).size() > kSourceArgumentLimit)
        return fail("INVALID_SOURCE_ARGUMENTS", "图源工具参数须为 4 KiB 以内的对象");
    return within_limit(std::move(tool), tool_name, arguments, limit);
}

// Binds the process's own boundary library, proxy settings and Wayback folder to the dispatcher.
// The body runs on the thread of `within_limit`, and it captures nothing, so a run past its limit
// holds no reference to the call that began it.
SourceCreatorTool shipped_source_creator_tool() {
    return [](const std::string& name, const json::Value& args) {
        http::GuardedFetchOptions fetch;
        // The proxy is asked for by target address when a fetch needs one, and the options are
        // built anew for each tool run.
        fetch.proxy_for = [](const std::string& target) { return app::network_proxy_for_url(target); };
        return run_source_creator_tool(name, args, online_boundary::boundary_library(), fetch,
                                       app::process_paths().wayback.get().value_or(std::filesystem::path()));
    };
}

}  // namespace

// Dispatches by exact name, and each branch hands on only what its tool needs: the boundary
// lookups get the library, the Wayback tools the folder with the fetch options. Enabling, argument
// size and time are not checked here; the callers in this file do that around it.
Result<json::Value> run_source_creator_tool(const std::string& tool_name, const json::Value& arguments,
                                            const online_boundary::BoundaryLibrary& library,
                                            const http::GuardedFetchOptions& fetch,
                                            const std::filesystem::path& wayback_folder) {
    namespace sc = source_creator;
    // Built on every call, whatever the tool, but read only by the three `wayback_` branches.
    const sc::WaybackSources wayback{wayback_folder, fetch};
    if (tool_name == "source_presets") return sc::source_presets_tool(fetch);
    if (tool_name == "search_sources") {
        // A missing or non-string `query` is not refused: the search still runs, with an empty
        // text.
        const json::Value* query = arguments.find("query");
        return sc::source_search(query && query->is_string() ? query->as_string() : std::string(), fetch);
    }
    if (tool_name == "inspect_source") return sc::inspect_source(arguments, fetch);
    if (tool_name == "lookup_boundary") return online_boundary::lookup_boundary_region(arguments, library);
    if (tool_name == "lookup_boundaries") return online_boundary::lookup_boundaries_tool(arguments, library);
    if (tool_name == "lookup_neighbors") return online_boundary::lookup_neighbors_tool(arguments, library);
    if (tool_name == "wayback_versions") return sc::wayback_versions(arguments, wayback);
    if (tool_name == "wayback_metadata") return sc::wayback_metadata(arguments, wayback);
    if (tool_name == "wayback_changes") return sc::wayback_changes(arguments, wayback);
    if (tool_name == "google_history_dates") return sc::google_history_dates(arguments, fetch);
    // Gets the arguments alone, without the fetch options that `google_history_dates` receives.
    if (tool_name == "google_history_source") return sc::google_history_source(arguments);
    return fail("SOURCE_TOOL_NOT_FOUND", "图源 Creator 未提供此工具");
}

// The order matters: a disabled skill ends the call before any thread starts, and the import comes
// last, so it sees only results that arrived in time.
Result<json::Value> source_creator_route(const ToolCall& c, const std::string& connector_id,
                                         const std::string& tool_name, const json::Value& arguments,
                                         SourceCreatorTool tool, std::chrono::milliseconds limit) {
    // The store is read on every call, so switching the skill takes effect at once.
    if (auto enabled = source_creator::source_creator_enabled(c.state().get<mcp_credentials::ExtensionState>());
        !enabled)
        return std::unexpected(enabled.error());
    // An error or a timeout returns here, so a failed lookup imports nothing into the
    // conversation.
    auto result = run_within_limits(std::move(tool), tool_name, arguments, limit);
    if (!result) return result;
    // The import takes over the result and gives back the value that is sent to the agent, so the
    // raw tool answer must not be used after this line.
    auto imported = tool_boundary_import(c.state(), c.conversation(), tool_name, std::move(*result));
    if (!imported) return imported;
    return json::Value(json::Object{{"connectorId", connector_id},
                                    {"kind", "builtin"},
                                    {"toolName", tool_name},
                                    {"result", std::move(*imported)}});
}

Result<json::Value> source_creator_call(const ToolCall& c, const std::string& connector_id,
                                        const std::string& tool_name, const json::Value& arguments) {
    return source_creator_route(c, connector_id, tool_name, arguments, shipped_source_creator_tool(), kSourceToolLimit);
}

// Needs no `ToolCall`, and so has no conversation to import into: found boundaries are returned to
// the caller but not saved by this path.
Result<json::Value> call_source_creator_tool(const mcp_credentials::ExtensionState& state, const std::string& tool_name,
                                            const json::Value& arguments, SourceCreatorTool tool,
                                            std::chrono::milliseconds limit) {
    if (auto enabled = source_creator::source_creator_enabled(state); !enabled) return std::unexpected(enabled.error());
    return run_within_limits(std::move(tool), tool_name, arguments, limit);
}

Result<json::Value> source_creator_call_command(app::CommandContext&, app::Managed<mcp_credentials::ExtensionState> state,
                                                std::string toolName, json::Value arguments) {
    return call_source_creator_tool(*state, toolName, arguments, shipped_source_creator_tool(), kSourceToolLimit);
}

// The address counts towards the argument limit together with its JSON frame.
// `{"url":"","thumbnail":true}` takes 27 bytes, so an address of up to 4069 bytes that needs no
// escaping fits, and a longer one is refused as invalid arguments.
Result<json::Value> source_thumbnail_metadata(const std::string& url, SourceCreatorTool tool,
                                              std::chrono::milliseconds limit) {
    return run_within_limits(std::move(tool), "inspect_source", json::object({{"url", url}, {"thumbnail", true}}), limit);
}

Result<json::Value> source_thumbnail_metadata_command(app::CommandContext&, std::string url) {
    return source_thumbnail_metadata(url, shipped_source_creator_tool(), kSourceToolLimit);
}

// Builds the catalogue directly on the calling thread, outside the skill check and the time limit
// that the source creator's route applies.
Result<json::Value> tool_sources_list(const ToolCall& c) {
    return source_creator::build_sources_model_catalog(app::source_secrets(c.state()));
}

}  // namespace tellan::headless_tools
