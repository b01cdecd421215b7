// The built-in connectors' tool lists: every connector-only tool of the executor's table is
// described, every described tool is one the executor knows, and the schemas keep to the
// keywords the catalogue uses.
#include <gtest/gtest.h>

#include <set>

#include "codex_runtime/runtime_files.hpp"
#include "headless_tools/connector_catalogue.hpp"
#include "headless_tools/executor.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools {
namespace {

// Collects the function names from a catalogue text. The parsed value is held in a local because
// the loop walks an array inside it. A set is returned, so order and repeated names do not count
// in the comparisons.
std::set<std::string> names_in(std::string_view text) {
    std::set<std::string> out;
    const auto parsed = json::parse(text).value();
    for (const auto& entry : parsed.as_array()) out.insert(entry["function"]["name"].as_string());
    return out;
}

TEST(ConnectorCatalogue, BuiltInConnectorsListTheirTools) {
    const auto entries = builtin_connector_entries();
    std::vector<std::pair<std::string, std::size_t>> shape;
    // Each connector is paired with its number of tools in listing order, so the check below pins
    // the order as well as the counts. Adding a tool to a connector, or moving a connector, means
    // changing the expected list.
    for (const auto& e : entries) shape.emplace_back(e["connectorId"].as_string(), e["tools"].as_array().size());
    EXPECT_EQ(shape, (std::vector<std::pair<std::string, std::size_t>>{{"builtin-data-input", 10},
                                                                       {"builtin-agent-memory", 3},
                                                                       {"builtin-agent-tasks", 5},
                                                                       {"builtin-background-commands", 6},
                                                                       {"builtin-ai-schedules", 6},
                                                                       {"builtin-data-downloads", 9},
                                                                       {"builtin-schedules", 4}}));
    for (const auto& e : entries) {
        EXPECT_EQ(e["status"], json::Value("enabled"));
        for (const auto& tool : e["tools"].as_array())
            EXPECT_EQ(tool.as_object().size(), 3u) << json::to_text(tool) << " is {name, description, inputSchema}";
    }
}

// This test ties three sources together: the executor's table, the runtime's catalogue and the
// connector catalogue.
TEST(ConnectorCatalogue, ConnectorOnlyToolsAreExactlyTheTableNamesTheCatalogueLacks) {
    std::set<std::string> table;
    for (const auto& entry : tool_table()) table.emplace(entry.name);
    std::set<std::string> lacking;
    const auto catalogue = names_in(codex_runtime::tool_catalogue());
    for (const auto& name : table)
        if (!catalogue.contains(name)) lacking.insert(name);
    // Equality of the sets checks both directions. A table tool described in neither catalogue
    // fails here, and so does a connector tool that the table lacks or that the runtime's
    // catalogue already describes.
    EXPECT_EQ(names_in(connector_tool_catalogue()), lacking);
}

TEST(ConnectorCatalogue, SchemasUseTheCataloguesKeywords) {
    // A schema that needs a further keyword has to have it added here. The set is matched against
    // the keywords written directly on a property, such as "type" or "maxItems".
    const std::set<std::string> allowed = {"type",      "properties", "required",  "additionalProperties",
                                           "items",     "enum",       "minimum",   "maximum",
                                           "minItems",  "maxItems",   "maxLength", "default", "anyOf"};
    const auto parsed = json::parse(connector_tool_catalogue()).value();
    for (const auto& entry : parsed.as_array()) {
        const auto name = entry["function"]["name"].as_string();
        const auto& schema = entry["function"]["parameters"];
        EXPECT_EQ(schema["type"], json::Value("object")) << name;
        // Each tool must close its parameter object, so an argument outside the schema does not
        // conform to it.
        EXPECT_EQ(schema["additionalProperties"], json::Value(false)) << name;
        const auto& properties = schema["properties"].as_object();
        // The required list may be absent. Where it is present, each name in it must also be
        // declared under properties, or no call could satisfy a closed schema.
        if (const auto* required = schema.find("required"))
            for (const auto& key : required->as_array())
                EXPECT_TRUE(properties.contains(key.as_string())) << name << " requires " << key.as_string();
        // The outer loop walks the parameters and the inner one the keywords of each, so a failure
        // names the tool, the parameter and the keyword.
        for (const auto& [key, property] : properties)
            for (const auto& [keyword, value] : property.as_object())
                EXPECT_TRUE(allowed.contains(keyword)) << name << "." << key << " uses " << keyword;
    }
}

}  // namespace
}  // namespace tellan::headless_tools
