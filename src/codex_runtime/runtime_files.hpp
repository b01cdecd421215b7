// The files every runtime home receives: the host modules, the tool catalogue (or the
// worker list of an isolated task), and the host fingerprint that decides host reuse.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::codex_runtime {

// The files of host/, by name, as built into the program.
std::span<const std::pair<std::string_view, std::string_view>> embedded_host_files();

// One embedded file's text; empty when there is none of that name.
std::string_view embedded_host_file(std::string_view name);

// The 76 built-in tools, and the three tools of an isolated worker.
std::string_view tool_catalogue();
std::string_view worker_tool_catalogue();

// The module that prepares Codex's home, imported by the agent host and by the background
// commands' host.
inline constexpr const char* kHomeModule = "codex-home.mjs";
// The host's preload, which starts Codex while Node.js loads the host.
inline constexpr const char* kStartModule = "codex-start.mjs";

// Writes that module into `dir`; false when it cannot.
bool write_home_module(const std::filesystem::path& dir);

struct RuntimeFiles {
    std::filesystem::path host_script;
    std::filesystem::path tools_file;
    std::string fingerprint;
};

// SHA-256 over the modules, the tool list, the capabilities and the plug-in hooks, joined by
// line feeds.
std::string host_fingerprint(bool isolated, const json::Value& capabilities, const json::Value& plugin_hooks);

// The same over the texts `file` gives by name.
std::string host_fingerprint_over(const std::function<std::string_view(std::string_view)>& file, bool isolated,
                                  const json::Value& capabilities, const json::Value& plugin_hooks);

// Writes the modules and the tool list into `home`; the first failure stops with
// CODEX_STORAGE_ERROR and that file's message.
Result<RuntimeFiles> write_runtime_files(const std::filesystem::path& home, bool isolated,
                                         const json::Value& capabilities, const json::Value& plugin_hooks);

}  // namespace tellan::codex_runtime
