// The custom definitions file: prompts, resources and tools an operator adds in YAML.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "definitions/records.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/command_error.hpp"

namespace movrel::definitions {

namespace json = tellan::json;

struct PromptDefinition {
    std::string name, description;
    std::vector<ArgumentDef> arguments;
    std::vector<MessageDef> messages;
};

struct ResourceDefinition {
    std::string uri, name, description, mimeType, type, sql;
    std::optional<json::Value> data;  // absent or null: none
};

struct ToolProperty {
    std::string type, description;
    std::optional<json::Value> default_value;
    std::vector<std::string> enum_values;
    std::shared_ptr<ToolProperty> items;
};

struct ToolInputSchema {
    std::string type;
    std::map<std::string, ToolProperty> properties;
    std::vector<std::string> required;
};

struct ToolDefinition {
    std::string name, description, type;
    ToolInputSchema input_schema;
    std::string sql, language, code, returns, timeout;
};

struct Definitions {
    std::vector<PromptDefinition> prompts;
    std::vector<ResourceDefinition> resources;
    std::vector<ToolDefinition> tools;
};

tellan::Result<Definitions> LoadDefinitions(const std::string& path);
// The first problem found, if any; fills in the default MIME type of resources.
tellan::Result<void> ValidateDefinitions(Definitions& defs);

}  // namespace movrel::definitions
