// The built-in connectors' tool lists: the tools the records give each connector, described
// by the catalogue and the connector-only text.
#include "headless_tools/connector_catalogue.hpp"

#include <array>
#include <map>
#include <string>

#include "codex_runtime/runtime_files.hpp"
#include "headless_tools/tool_args.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools {
namespace {

struct ListedConnector {
    std::string_view id;
    std::string_view name;
};
// The connectors the listing shows, in its order; each shows the tools the records give it.
constexpr auto kListed = std::to_array<ListedConnector>({
    {"builtin-data-input", "文件 / 在线数据 / 数据库"},
    {"builtin-agent-memory", "偏好与记忆"},
    {"builtin-agent-tasks", "独立子任务 Agent"},
    {"builtin-background-commands", "后台命令"},
    {"builtin-ai-schedules", "AI 定时执行"},
    {"builtin-data-downloads", "矢量与三维数据下载"},
    {"builtin-schedules", "定时影像下载"},
});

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

std::string_view tool_records() { return codex_runtime::embedded_host_file("tool-records.json"); }

json::Array builtin_connector_entries() {
    const auto entries = all_entries();
    // Each tool's built-in connector, by name.
    std::map<std::string, std::string, std::less<>> owners;
    if (const auto records = json::parse(tool_records()); records && records->is_object())
        if (const json::Value* tools = records->find("tools"); tools && tools->is_array())
            for (const auto& tool : tools->as_array()) {
                const json::Value* name = tool.find("name");
                const json::Value* owner = tool.find("connector");
                if (name && name->is_string() && owner && owner->is_string()) owners.emplace(name->as_string(), owner->as_string());
            }
    json::Array out;
    for (const auto& c : kListed) {
        json::Array listed;
        for (const auto& entry : entries) {
            const auto owner = owners.find(name_of(entry));
            if (owner != owners.end() && owner->second == c.id) listed.push_back(catalogue_tool_descriptor(entry));
        }
        out.push_back(connector(c.id, c.name, std::move(listed)));
    }
    return out;
}

}  // namespace tellan::headless_tools
