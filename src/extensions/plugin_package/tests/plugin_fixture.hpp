// Hand-made plug-in packages written into a temporary folder beside a private extension store.
#pragma once

#include <fstream>
#include <map>
#include <string>

#include "extensions_fixture.hpp"
#include "mcp_peers.hpp"

namespace tellan::plugins::testing {

using extensions::testing::StoreFolder;

// Writes each path (with "/" separators) below `root` with its bytes.
inline fs::path write_package(const fs::path& root, const std::map<std::string, std::string>& files) {
    fs::create_directories(root);
    for (const auto& [path, bytes] : files) {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << bytes;
    }
    return root;
}

inline std::string skill_text(const std::string& name, const std::string& body = "Run ${PLUGIN_ROOT}/tool.py.") {
    return "---\nname: " + name + "\ndescription: Does " + name + ".\n---\n# " + name + "\n" + body + "\n";
}

// A package in the portable format: a skill, server-everything over stdio started from the
// package's own script, a second HTTP server declared off, and one hook of each kind.
inline std::map<std::string, std::string> roads_package() {
    return {
        {"plugin.json", R"({"name":"roads","description":"Road tools","version":"1.2.0",
            "extensions":{"com.openai":{"interface":{"displayName":"Roads"}}}})"},
        {"skills/trace/SKILL.md", skill_text("trace")},
        {"skills/trace/notes.txt", "notes"},
        {"mcp.json", R"({"mcpServers":{
            "everything":{"type":"stdio","command":"node","args":["${PLUGIN_ROOT}/start.mjs","stdio"],
                          "env":{"ROADS_TOKEN":"s3cret"},"env_vars":["ROADS_HOME"],"cwd":"./"},
            "remote":{"type":"http","url":"https://mcp.example.test/mcp","enabled":false,
                      "headers":{"X-Key":"k"},"bearer_token_env_var":"ROADS_BEARER"}}})"},
        {"start.mjs", "await import(" + std::string("'") + mcp::testing::everything_script() + "');\n"},
        {"hooks/hooks.json", R"({"hooks":{
            "Stop":[{"hooks":[{"type":"command","command":"echo stop"}]}],
            "PreToolUse":[{"matcher":"shell","hooks":[{"type":"mcp_tool","server":"everything","tool":"echo",
                                                       "input":{"message":"hi"},"timeout":5}]}]}})"},
        {".app.json", R"({"apps":{"everything":{"id":"app-1","category":" maps "}}})"},
        {".env", "SECRET=1"},
    };
}

}  // namespace tellan::plugins::testing
