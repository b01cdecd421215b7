// The lifecycle hooks a plug-in package declares: read from its hooks file or manifest,
// checked event by event and handler by handler, and kept as ordered groups whose positions
// name a handler in later MCP hook calls.
#pragma once

#include <vector>

#include "extensions/plugin_package/package_files.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/plugin_records.hpp"

namespace tellan::plugins {

// The groups of the Codex section's `hooks`, or of hooks/hooks.json when it names none.
Result<std::vector<records::HookGroup>> plugin_hooks_read(const json::Value& section, const FileSet& files);

// Whether the handler's `server` is one of the declared server names.
bool hook_server_declared(const json::Value& handler, const std::vector<std::string>& server_names);

CommandError hook_invalid_error(std::string message);

}  // namespace tellan::plugins
