// The built-in connectors' tool lists, from the catalogue and the connector-only text.
#include "headless_tools/connector_catalogue.hpp"

#include <array>

#include "codex_runtime/runtime_files.hpp"
#include "headless_tools/tool_args.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools {
namespace {

constexpr auto kDataInputTools = std::to_array<std::string_view>({
    "sql_connections_list", "sql_connection_connect", "sql_objects_search", "sql_query", "data_input_read",
    "data_connections_list", "data_connection_connect", "data_layer_inspect", "online_connections_list",
    "online_services_discover"});

struct PrefixConnector {
    std::string_view id;
    std::string_view name;
    std::string_view prefix;
};
constexpr std::array<PrefixConnector, 6> kPrefixConnectors{{
    {"builtin-agent-memory", "偏好与记忆", "agent_memory_"},
    {"builtin-agent-tasks", "独立子任务 Agent", "agent_tasks_"},
    {"builtin-background-commands", "后台命令", "background_command_"},
    {"builtin-ai-schedules", "AI 定时执行", "ai_schedules_"},
    {"builtin-data-downloads", "矢量与三维数据下载", "data_download_"},
    {"builtin-schedules", "定时影像下载", "schedules_"},
}};

std::string_view name_of(const json::Value& entry) {
    const auto& name = tool_arg_member(tool_arg_member(entry, "function"), "name");
    return name.is_string() ? std::string_view(name.as_string()) : std::string_view();
}

// Both texts, the catalogue's entries first; the texts are the program's own, so a text that
// does not parse is a defect of the build, and gives no entries rather than a failure.
json::Array all_entries() {
    json::Array out;
    for (auto text : {codex_runtime::tool_catalogue(), connector_tool_catalogue()}) {
        auto parsed = json::parse(text);
        if (!parsed || !parsed->is_array()) continue;
        for (auto& entry : parsed->as_array()) out.push_back(std::move(entry));
    }
    return out;
}

json::Value connector(std::string_view id, std::string_view name, json::Array tools) {
    return json::Value(json::Object{{"connectorId", id},
                                    {"name", name},
                                    {"tools", json::Value(std::move(tools))},
                                    {"enabled", true},
                                    {"registered", true},
                                    {"status", "enabled"}});
}

}  // namespace

json::Value catalogue_tool_descriptor(const json::Value& entry) {
    const auto& function = tool_arg_member(entry, "function");
    return json::Value(json::Object{{"name", tool_arg_member(function, "name")},
                                    {"description", tool_arg_member(function, "description")},
                                    {"inputSchema", tool_arg_member(function, "parameters")}});
}

json::Array builtin_connector_entries() {
    const auto entries = all_entries();
    json::Array out;
    json::Array data_input;
    for (auto wanted : kDataInputTools)
        for (const auto& entry : entries)
            if (name_of(entry) == wanted) data_input.push_back(catalogue_tool_descriptor(entry));
    out.push_back(connector("builtin-data-input", "文件 / 在线数据 / 数据库", std::move(data_input)));
    for (const auto& c : kPrefixConnectors) {
        json::Array tools;
        for (const auto& entry : entries)
            if (name_of(entry).starts_with(c.prefix)) tools.push_back(catalogue_tool_descriptor(entry));
        out.push_back(connector(c.id, c.name, std::move(tools)));
    }
    return out;
}

}  // namespace tellan::headless_tools
