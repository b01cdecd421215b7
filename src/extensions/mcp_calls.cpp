/*
 * Lists a connector's tools and calls them, with each execution id leading to at most one tool
 * run. Both entry points resolve the connector, the workspace for local transports, the account
 * and the settings, then open a client for this one request and close it again. mcp_call also
 * answers from the stored record where it can, reserves the id just before the tool runs and saves
 * the output afterwards. Reprojections take a longer path, in which the server may ask for stated
 * justifications before it does the work.
 */
#include "extensions/mcp_calls.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include "extensions/connector_checks.hpp"
#include "extensions/mcp_call_records.hpp"
#include "extensions/mcp_results.hpp"
#include "mcp_runtime_config/runtime_config.hpp"

namespace tellan::extensions {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using records::ConnectorTransport;

constexpr std::size_t kToolLimit = 1000;
// Measured on the compact JSON text in bytes, not characters; exactly 4096 still passes.
constexpr std::size_t kArgumentBytes = 4096;
constexpr std::string_view kUserRequired = "连接器需要在前台对话中完成授权，请打开会话继续";

// Whatever is not http counts as local and needs the conversation's workspace folder.
bool local(ConnectorTransport transport) { return transport != ConnectorTransport::http; }

// An unset value and one the parser refuses both give none, so callers fall back to their
// defaults. The cast cuts off fractions of a millisecond: 1.5 becomes 1500 ms, while 0.0004 would
// become 0.
std::optional<std::chrono::milliseconds> seconds_setting(const std::optional<double>& seconds) {
    if (!seconds) return std::nullopt;
    auto span = mcp_runtime_config::mcp_timeout_secs_parse(*seconds);
    if (!span) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*span);
}

Result<records::McpServerSettings> settings_of(const McpCallEnv& env, const std::string& id, const std::string& user) {
    return mcp_credentials::mcp_connector_resolve(*env.connect.state, id, user);
}

Result<std::unique_ptr<mcp::Client>> connect(const McpCallEnv& env, const records::Connector& connector,
                                             const std::optional<McpWorkspace>& workspace, const std::string& user,
                                             std::optional<mcp_interaction::McpInteractionContext> interaction) {
    // A copy, so the handler set below belongs to this connection and the shared environment stays
    // unchanged.
    ConnectContext context = env.connect;
    // Without a shared table the handler gets an empty one of its own, so it has a table in either
    // case.
    auto table = env.interactions ? env.interactions : std::make_shared<mcp_interaction::McpInteractions>();
    context.handler = std::make_shared<mcp_interaction::ConnectorClientHandler>(table, std::move(interaction));
    std::optional<fs::path> folder;
    if (workspace) folder = workspace->folder;
    return connector_connect(context, connector, folder, user);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Some servers report a missing user inside an ordinary result, not as a protocol failure. This
// looks for the known phrases, and just in results flagged isError, so that a normal answer
// quoting one of them is not mistaken for a refusal.
bool user_was_required(const json::Value& result) {
    const json::Value* flag = result.find("isError");
    const json::Value* content = result.find("content");
    if (!flag || !flag->is_bool() || !flag->as_bool() || !content || !content->is_array()) return false;
    for (const auto& item : content->as_array())
        if (const json::Value* text = item.find("text"); text && text->is_string())
            if (contains(text->as_string(), "MCP_USER_REQUIRED") ||
                contains(text->as_string(), "Client does not support url elicitation") ||
                contains(text->as_string(), "Client does not support form elicitation"))
                return true;
    return false;
}

// Items without a string `text` are passed over and leave no blank line; a result without a
// content array gives an empty string.
std::string joined_texts(const json::Value& result) {
    std::string out;
    const json::Value* content = result.find("content");
    if (!content || !content->is_array()) return out;
    bool first = true;
    for (const auto& item : content->as_array())
        if (const json::Value* text = item.find("text"); text && text->is_string()) {
            if (!first) out += '\n';
            out += text->as_string();
            first = false;
        }
    return out;
}

bool is_error(const json::Value& result) {
    const json::Value* flag = result.find("isError");
    return flag && flag->is_bool() && flag->as_bool();
}

// The client's failure as text, the server's own message included.
std::string failure_text(const mcp::Failure& failure) {
    return failure.kind == mcp::Failure::Kind::rpc ? failure.message + " " + failure.rpc.message : failure.message;
}

// Either the outcome or a mark that the call's time limit passed.
struct Invoked {
    // Holds no real answer while timed_out is set, so that flag has to be tested first.
    Result<json::Value> outcome;
    bool timed_out = false;
};

// Clamped at zero, as a deadline already passed would otherwise give a negative limit.
std::chrono::milliseconds left_of(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    0ms);
}

// A failure here comes after the id was reserved and leads to no saved result, so the same
// execution id is later answered with MCP_RESULT_UNKNOWN. A timeout is passed up as a flag and
// mcp_call words the error.
Invoked plain_invoke(mcp::Client& client, const std::string& tool, const json::Value& arguments,
                     std::chrono::milliseconds limit) {
    auto result = client.call_tool(tool, arguments, limit);
    if (!result) {
        if (result.error().kind == mcp::Failure::Kind::timeout) return {Result<json::Value>(), true};
        if (contains(failure_text(result.error()), "MCP_USER_REQUIRED"))
            return {fail("USER_INPUT_REQUIRED", std::string(kUserRequired))};
        if (result.error().kind == mcp::Failure::Kind::too_large)
            return {fail("MCP_RESULT_TOO_LARGE", "MCP 返回的结果超过本机读取上限，调用结果未保存")};
        return {fail("MCP_RESULT_UNKNOWN", "MCP 服务未确认调用结果，已停止自动重试")};
    }
    if (!result->is_object()) return {fail("MCP_RESULT_UNKNOWN", "MCP 返回结果无法读取，已停止自动重试")};
    return {std::move(*result)};
}

// Calls the tool, and when the server answers that a justification is missing, stores the matching
// entry and calls again. `received` still holds the methodology from which the entries are made;
// `arguments` is the same object without it, as the tool gets it. Results that are not a preflight
// refusal, errors included, go back to the caller as the tool's answer.
Invoked reflection_invoke(mcp::Client& client, const std::string& tool, const json::Value& arguments,
                          const json::Value& received, std::chrono::milliseconds limit) {
    auto entries = gdal_methodology_check(tool, received);
    if (!entries) return {std::unexpected(entries.error())};
    // One deadline covers all calls of the loop, so storing justifications uses up the time left
    // for the reprojection.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> stored;
    std::size_t attempts = 0;
    bool last = false;
    const std::string preflight = "Epistemic preflight required for '" + tool + "'";
    for (;;) {
        if (last) return {fail("GDAL_REFLECTION_FAILED", "GDAL 方法说明未能通过校验")};
        // Allows one tool call more than there are entries. With two entries, the first two rounds
        // count up to 2, the third sets `last`, and a fourth would end with
        // GDAL_REFLECTION_FAILED.
        if (attempts < entries->size()) ++attempts;
        else last = true;
        auto result = client.call_tool(tool, arguments, left_of(deadline));
        if (!result) {
            if (result.error().kind == mcp::Failure::Kind::timeout) return {Result<json::Value>(), true};
            return {fail("MCP_RESULT_UNKNOWN", "GDAL 未确认重投影结果，已停止自动重试")};
        }
        if (!result->is_object()) return {fail("MCP_RESULT_UNKNOWN", "GDAL 重投影结果无法读取")};
        if (!is_error(*result)) return {std::move(*result)};
        const std::string text = joined_texts(*result);
        // Another kind of error cannot be cured by a justification, so it is returned as it is.
        if (!contains(text, preflight)) return {std::move(*result)};
        const json::Value* entry = nullptr;
        std::string domain;
        for (const auto& candidate : *entries) {
            const json::Value* d = candidate.find("domain");
            std::string name = d && d->is_string() ? d->as_string() : std::string();
            // An entry is offered once. If the server still asks for a domain already stored, no
            // entry is left for it and its refusal becomes the answer.
            if (std::ranges::find(stored, name) != stored.end()) continue;
            if (contains(text, "**Domain:** " + name)) {
                entry = &candidate;
                domain = std::move(name);
                break;
            }
        }
        if (!entry) return {std::move(*result)};
        auto saved = client.call_tool("store_justification", *entry, left_of(deadline));
        if (!saved) {
            if (saved.error().kind == mcp::Failure::Kind::timeout) return {Result<json::Value>(), true};
            return {fail("GDAL_REFLECTION_FAILED", "GDAL 未能保存重投影方法说明")};
        }
        if (!saved->is_object()) return {fail("GDAL_REFLECTION_FAILED", "GDAL 方法说明结果无法读取")};
        // The server's own refusal of the entry is returned as the result of the whole call, so
        // its text reaches the caller.
        if (is_error(*saved)) return {std::move(*saved)};
        stored.push_back(std::move(domain));
    }
}

// Closes within `limit` when given, else waits for the close.
void close_within(std::unique_ptr<mcp::Client> client, std::optional<std::chrono::milliseconds> limit) {
    if (!limit) {
        client->close();
        return;
    }
    // The promise is shared with the detached thread, which may outlast this function when the
    // limit passes. The thread then owns the client and finishes the close on its own.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([client = std::move(client), done]() mutable {
        client->close();
        // Destroyed before the promise is fulfilled, so a caller that was woken in time knows the
        // client is gone and not merely closed.
        client.reset();
        done->set_value();
    }).detach();
    finished.wait_for(*limit);
}

}  // namespace

// Loads the store anew and returns a copy, so a caller holds the connector as it was at this
// moment. mcp_tools passes false for `require_enabled`, which lets the tools of a disabled
// connector be listed.
Result<records::Connector> connector_lookup(const ExtensionState& state, const std::string& id, bool require_enabled) {
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    auto it = std::ranges::find(store->connectors, id, &records::Connector::id);
    if (it == store->connectors.end()) return fail("MCP_NOT_FOUND", "未找到该 MCP 连接器");
    if (require_enabled && !it->enabled) return fail("MCP_NOT_ENABLED", "该 MCP 连接器未启用");
    if (it->transport == ConnectorTransport::http)
        if (auto checked = mcp_url_check(it->url); !checked) return std::unexpected(checked.error());
    return *it;
}

Result<McpWorkspace> mcp_workspace_dir(const McpCallEnv& env, const std::optional<std::string>& conversation_id) {
    if (!conversation_id) return fail("MCP_WORKSPACE_REQUIRED", "请先选择一个工作区对话");
    if (!env.workspace_settings) return fail("MCP_WORKSPACE_INVALID", "当前对话的工作区文件夹无法访问");
    auto settings = env.workspace_settings(*conversation_id);
    if (!settings) return std::unexpected(settings.error());
    std::error_code ec;
    // canonical resolves links and fails for a missing path, which leaves the next check to tell a
    // folder from a file.
    fs::path folder = fs::canonical(fs::path(settings->directory), ec);
    if (ec) return fail("MCP_WORKSPACE_INVALID", "当前对话的工作区文件夹无法访问");
    if (!fs::is_directory(folder, ec)) return fail("MCP_WORKSPACE_INVALID", "当前对话的工作区不是文件夹");
    return McpWorkspace{folder, settings->permission};
}

// The startup setting covers connecting and listing together. With 30 s set and 12 s spent on
// connecting, 18 s remain for the list; after 35 s it is 0. Without a setting the list gets 20 s
// however long the connection took.
std::chrono::milliseconds connector_tool_timeout(const records::McpServerSettings& settings,
                                                 std::chrono::steady_clock::duration elapsed) {
    auto limit = seconds_setting(settings.startupTimeoutSec);
    if (!limit) return 20s;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    return spent >= *limit ? 0ms : *limit - spent;
}

// A configured limit wins over both defaults and is raised to at least 1 ms. Otherwise an
// interactive call gets 15 minutes, as a person may have to respond, and a background call 2
// minutes.
std::chrono::milliseconds connector_call_timeout(const records::McpServerSettings& settings, bool interactive) {
    if (auto limit = seconds_setting(settings.toolTimeoutSec)) return std::max(*limit, 1ms);
    return interactive ? std::chrono::milliseconds(900s) : std::chrono::milliseconds(120s);
}

// No enabledTools list means no restriction, while an empty one permits nothing. A tool named in
// both lists is refused.
bool connector_tool_permitted(const records::McpServerSettings& settings, const std::string& tool) {
    if (settings.enabledTools && std::ranges::find(*settings.enabledTools, tool) == settings.enabledTools->end())
        return false;
    return std::ranges::find(settings.disabledTools, tool) == settings.disabledTools.end();
}

// Builds new objects with three fields, so anything else the server sent about a tool is dropped.
// Tools without a string name are left out, as are those the settings exclude and, for GDAL, those
// that are not open.
json::Array mcp_tool_descriptor(json::Array tools, ConnectorTransport transport,
                                const records::McpServerSettings& settings) {
    json::Array out;
    for (auto& tool : tools) {
        const json::Value* name = tool.find("name");
        if (!name || !name->is_string()) continue;
        const std::string tool_name = name->as_string();
        if (transport == ConnectorTransport::gdalStdio && !gdal_open_tool(tool_name)) continue;
        if (!connector_tool_permitted(settings, tool_name)) continue;
        json::Value description;
        if (const json::Value* d = tool.find("description"); d && d->is_string()) description = *d;
        // Stands in when the server sent no schema object, so the field is an object in either
        // case.
        json::Value schema = json::object({{"type", "object"}});
        if (json::Value* s = tool.find("inputSchema"); s && s->is_object()) schema = std::move(*s);
        if (transport == ConnectorTransport::gdalStdio) schema = gdal_methodology_schema(tool_name, std::move(schema));
        out.push_back(json::object({{"description", std::move(description)},
                                    {"inputSchema", std::move(schema)},
                                    {"name", tool_name}}));
    }
    return out;
}

Result<json::Value> mcp_tools(const McpCallEnv& env, const std::string& id,
                              const std::optional<std::string>& conversation_id) {
    auto connector = connector_lookup(*env.connect.state, id, false);
    if (!connector) return std::unexpected(connector.error());
    std::optional<McpWorkspace> workspace;
    if (local(connector->transport)) {
        auto found = mcp_workspace_dir(env, conversation_id);
        if (!found) return std::unexpected(found.error());
        workspace = std::move(*found);
    }
    auto user = env.account();
    if (!user) return std::unexpected(user.error());
    auto settings = settings_of(env, id, *user);
    if (!settings) return std::unexpected(settings.error());
    // Taken before connecting, so that the time spent there counts against the startup limit.
    const auto started = std::chrono::steady_clock::now();
    auto client = connect(env, *connector, workspace, *user, std::nullopt);
    if (!client) return std::unexpected(client.error());
    auto listed =
        (*client)->list_tools(connector_tool_timeout(*settings, std::chrono::steady_clock::now() - started), kToolLimit);
    // Closed before the outcome is looked at, so success and failure share the one close.
    close_within(std::move(*client), 3s);
    if (!listed) {
        if (listed.error().kind == mcp::Failure::Kind::timeout)
            return fail("MCP_LIST_TIMEOUT", "MCP 服务列出工具超时，请检查服务是否正常运行");
        if (listed.error().kind == mcp::Failure::Kind::too_large)
            return fail("MCP_TOOL_LIMIT", "此服务工具数量超过当前客户端容量，请使用拆分后的 MCP 服务");
        return fail("MCP_LIST_FAILED", "MCP 服务未能列出工具");
    }
    return json::object({{"connectorId", id},
                         {"name", connector->name},
                         {"tools", mcp_tool_descriptor(std::move(*listed), connector->transport, *settings)}});
}

// The order of steps matters: whatever can be refused without the server is checked first, then
// the connection and the tool list, then the reservation, and the tool last. A failure before the
// reservation leaves the execution id free for another try; a failure after it uses the id up.
Result<json::Value> mcp_call(const McpCallEnv& env, const McpCallInput& input) {
    ExtensionState& state = *env.connect.state;
    auto first = connector_lookup(state, input.connectorId, true);
    if (!first) return std::unexpected(first.error());
    std::optional<McpWorkspace> workspace;
    if (local(first->transport)) {
        auto found = mcp_workspace_dir(env, input.conversationId);
        if (!found) return std::unexpected(found.error());
        workspace = std::move(*found);
    }
    auto user = env.account();
    if (!user) return std::unexpected(user.error());
    std::optional<mcp_interaction::McpInteractionContext> interaction;
    // Needs a conversation as well as the flag. Its presence also selects the longer default limit
    // further down.
    if (input.interactive && input.conversationId)
        interaction = mcp_interaction::McpInteractionContext{env.account, *user, *input.conversationId,
                                                             input.executionId, first->name};
    if (!valid_execution_id(input.executionId)) return fail("INVALID_MCP_EXECUTION", "MCP 调用编号无效");
    // Read again after the workspace and account were resolved, so a connector removed or disabled
    // in the meantime is refused. The name in the interaction context is refreshed for the same
    // reason.
    auto connector = connector_lookup(state, input.connectorId, true);
    if (!connector) return std::unexpected(connector.error());
    if (interaction) interaction->connector_name = connector->name;
    const bool gdal = connector->transport == ConnectorTransport::gdalStdio;
    auto settings = settings_of(env, input.connectorId, *user);
    if (!settings) return std::unexpected(settings.error());
    if (!connector_tool_permitted(*settings, input.toolName))
        return fail("MCP_TOOL_DISABLED", "此工具已在连接器配置中排除");
    if (!input.arguments.is_object() || compact_json_text(input.arguments).size() > kArgumentBytes)
        return fail("INVALID_MCP_ARGUMENTS", "MCP 工具参数必须是 4 KiB 以内的对象");
    // Taken over the arguments as received, methodology included, so changing just the methodology
    // under the same id is a conflict.
    const std::string fingerprint = mcp_call_fingerprint(input.arguments, input.connectorId, input.toolName);

    // A finished or refused call is answered without connecting.
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    if (auto it = std::ranges::find(store->mcpCalls, input.executionId, &records::McpCallRecord::executionId);
        it != store->mcpCalls.end()) {
        if (auto checked = mcp_call_record_check(*it, *user, input.conversationId, fingerprint); !checked)
            return std::unexpected(checked.error());
        // The dereference holds because mcp_call_record_check refuses a record without a result.
        return mcp_result_view(*it->result, input.executionId, 0);
    }
    if (gdal) {
        // The workspace was resolved from the first lookup's transport, so it can be missing if
        // the connector became a GDAL one between the two lookups.
        if (!workspace) return fail("MCP_WORKSPACE_REQUIRED", "请先选择工作区对话");
        if (auto checked = gdal_tool_arguments_check(input.toolName, input.arguments, *workspace); !checked)
            return std::unexpected(checked.error());
    }

    const auto started = std::chrono::steady_clock::now();
    auto client = connect(env, *connector, workspace, *user, interaction);
    if (!client) return std::unexpected(client.error());
    auto listed =
        (*client)->list_tools(connector_tool_timeout(*settings, std::chrono::steady_clock::now() - started), kToolLimit);
    if (!listed) {
        close_within(std::move(*client), 4s);
        if (listed.error().kind == mcp::Failure::Kind::timeout) return fail("MCP_LIST_TIMEOUT", "MCP 服务列出工具超时");
        if (listed.error().kind == mcp::Failure::Kind::too_large)
            return fail("MCP_TOOL_LIMIT", "此服务工具数量超过当前客户端容量，请使用拆分后的 MCP 服务");
        return fail("MCP_LIST_FAILED", "MCP 服务未能列出工具");
    }
    auto named = [&](std::string_view name) {
        return std::ranges::any_of(*listed, [&](const json::Value& tool) {
            const json::Value* n = tool.find("name");
            return n && n->is_string() && n->as_string() == name;
        });
    };
    // Checked before the id is reserved, so asking for an unknown tool does not use it up.
    if (!named(input.toolName)) {
        close_within(std::move(*client), std::nullopt);
        return fail("MCP_TOOL_NOT_FOUND", "该 MCP 服务未提供此工具");
    }
    const bool reflection = gdal && is_reproject_tool(input.toolName);
    // reflection_invoke depends on this second tool, so its absence is found before the
    // reprojection starts.
    if (reflection && !named("store_justification")) {
        close_within(std::move(*client), std::nullopt);
        return fail("GDAL_REFLECTION_UNAVAILABLE", "GDAL 未提供重投影所需的方法说明工具");
    }

    // The record was looked up before connecting, but another call with this id may have begun
    // since. The transaction decides again: it reserves the id, refuses, or gives back the result
    // saved in the meantime.
    std::optional<json::Value> replay;
    if (auto begun = mcp_call_begin(state, input.executionId, *user, input.conversationId, fingerprint, replay);
        !begun)
        return std::unexpected(begun.error());  // the connection is dropped with `client`
    if (replay) {
        close_within(std::move(*client), std::nullopt);
        return mcp_result_view(*replay, input.executionId, 0);
    }

    json::Value arguments = input.arguments;
    // The methodology goes to the server through store_justification, not as an argument of the
    // reprojection.
    if (reflection) arguments.as_object().erase("methodology");
    const auto limit = connector_call_timeout(*settings, interaction.has_value());
    Invoked invoked = reflection ? reflection_invoke(**client, input.toolName, arguments, input.arguments, limit)
                                 : plain_invoke(**client, input.toolName, arguments, limit);
    close_within(std::move(*client), 4s);
    if (invoked.timed_out) return fail("MCP_RESULT_UNKNOWN", "MCP 调用超时，结果尚未确认；请核对服务状态");
    if (!invoked.outcome) return std::unexpected(invoked.outcome.error());
    json::Value result = std::move(*invoked.outcome);
    // Returns before the save, so the reservation stays without a result and continuing takes a
    // new execution id.
    if (user_was_required(result)) return fail("USER_INPUT_REQUIRED", std::string(kUserRequired));
    json::Value output;
    if (gdal) {
        if (!workspace) return fail("MCP_WORKSPACE_REQUIRED", "缺少 GDAL 工作区");
        output = mcp_tool_output(std::move(result), input.toolName, input.arguments, workspace->folder);
    } else {
        output = std::move(result);
    }
    // Made before saving, because mcp_call_result_save looks at the view to decide whether the
    // output or the too-large marker is stored.
    auto view = mcp_result_view(output, input.executionId, 0);
    if (!view) return std::unexpected(view.error());
    // The tool has run, but without a saved result the id cannot be replayed, so the caller is
    // told that the outcome is unknown.
    if (auto saved = mcp_call_result_save(state, input.executionId, *view, output); !saved)
        return fail("MCP_RESULT_UNKNOWN", "MCP 结果未能保存，已停止自动重试");
    return std::move(*view);
}

}  // namespace tellan::extensions
