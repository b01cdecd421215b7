// The tools of the program's own connectors as the agent's extension listing shows them:
// taken from the built-in tool catalogue, and for the tools that the catalogue does not
// list (memory, background commands, AI schedules, online services) from a second text
// that only this listing reads.
#pragma once

#include <string_view>

#include "tellan/base/json/value.hpp"

namespace tellan::headless_tools {

// The embedded descriptors of the connector-only tools, in the catalogue's own form.
std::string_view connector_tool_catalogue();

// The embedded records of the agent's tools (tool-records.json): each tool's name, the
// catalogue of its schema, the executor's table that knows it, whether only the desktop takes
// it, its built-in connector, its policy class, its titles and its schema.
std::string_view tool_records();

// {name, description, inputSchema} of one catalogue entry.
json::Value catalogue_tool_descriptor(const json::Value& entry);

// The seven catalogue-built connectors {connectorId, name, tools, enabled, registered,
// status}, in listing order.
json::Array builtin_connector_entries();

}  // namespace tellan::headless_tools
