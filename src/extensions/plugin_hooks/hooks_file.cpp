/*
 * Turns the hooks a plug-in declares into a flat, ordered list of groups, refusing the whole
 * declaration at the first part it does not support. Sources are inline objects or paths to files
 * in the package, and both go through the same checks. Within a source the path runs from event to
 * matcher group to handler, and a group is stored once its handlers have passed.
 */
#include "extensions/plugin_hooks/hooks_file.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "extensions/plugin_package/plugin_declarations.hpp"
#include "tellan/base/text.hpp"

namespace tellan::plugins {
namespace {

// Event names are compared exactly, so "stop" is refused where "Stop" passes.
constexpr std::string_view kEvents[] = {"Interrupt",  "PermissionRequest", "PostCompact",   "PostToolUse",
                                        "PreCompact", "PreToolUse",        "SessionEnd",    "SessionStart",
                                        "Stop",       "SubagentStart",     "SubagentStop",  "UserPromptSubmit"};
// Both spellings of the Windows command are accepted and may appear together; neither is allowed
// in an MCP handler.
constexpr std::string_view kCommandKeys[] = {"type",    "command", "commandWindows", "command_windows",
                                             "async",   "timeout", "statusMessage",  "additionalContextLimit"};
constexpr std::string_view kMcpKeys[] = {"type", "server", "tool", "input", "timeout", "statusMessage"};

std::unexpected<CommandError> refuse(std::string message) { return std::unexpected(hook_invalid_error(std::move(message))); }

template <std::size_t N>
bool keys_within(const json::Object& object, const std::string_view (&allowed)[N]) {
    return std::ranges::all_of(object, [&](const auto& m) { return std::ranges::find(allowed, m.first) != std::end(allowed); });
}

// TOML has no null and its integers are signed 64-bit, so a null at any depth fails and so does
// 9223372036854775808, one above the largest signed value. Empty arrays and objects pass.
bool toml_compatible(const json::Value& v) {
    if (v.is_null()) return false;
    if (v.kind() == json::Kind::unsigned_integer &&
        v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    if (v.is_array()) return std::ranges::all_of(v.as_array(), toml_compatible);
    if (v.is_object()) return std::ranges::all_of(v.as_object(), [](const auto& m) { return toml_compatible(m.second); });
    return true;
}

// Both integer kinds are tested because a number of zero or more may be held as either. Other
// kinds, such as a string "5", fail.
bool non_negative_integer(const json::Value& v) {
    return v.kind() == json::Kind::unsigned_integer ||
           (v.kind() == json::Kind::signed_integer && v.as_i64() >= 0);
}

// The limit counts bytes, not characters: 100 characters of three bytes each make 300 and are
// refused. Names of blanks alone, or with a NUL or line break, fail too.
bool name_text(const json::Value* v) {
    if (!v || !v->is_string()) return false;
    const std::string& s = v->as_string();
    if (s.size() > 256 || text::trim(s).empty()) return false;
    return s.find('\0') == std::string::npos && s.find('\n') == std::string::npos && s.find('\r') == std::string::npos;
}

// Checks the type first, since it decides which keys are allowed. Unknown keys are refused instead
// of dropped, so a declaration never loses a setting silently.
Result<void> handler_check(const json::Value& handler, std::string_view event) {
    if (!handler.is_object()) return refuse("自动化操作须为对象");
    const json::Object& object = handler.as_object();
    const json::Value* type = handler.find("type");
    // A missing or non-string type becomes an empty string and ends in the unsupported-type error
    // below.
    const std::string kind = type && type->is_string() ? type->as_string() : std::string();
    if (kind != "command" && kind != "mcp_tool")
        return fail("PLUGIN_COMPONENT_UNSUPPORTED", "当前插件自动化支持 command 和 mcp_tool；prompt 和 agent Handler 尚未接入");
    if (kind == "command") {
        if (!keys_within(object, kCommandKeys)) return refuse("自动化命令包含尚未支持的字段");
        const json::Value* command = handler.find("command");
        if (!command || !command->is_string() || text::trim(command->as_string()).empty() ||
            command->as_string().find('\0') != std::string::npos)
            return refuse("自动化命令不能为空或包含无效字符");
        // Unlike the optional fields checked further down, async may not be null: it is either
        // left out or a boolean.
        if (const json::Value* async = handler.find("async"); async && !async->is_bool())
            return refuse("自动化 async 须为布尔值");
    } else {
        if (event == "SessionEnd")
            return fail("PLUGIN_COMPONENT_UNSUPPORTED", "配套 Codex 引擎暂不支持 SessionEnd 的 MCP 自动化");
        if (!keys_within(object, kMcpKeys)) return refuse("MCP 自动化包含尚未支持的字段");
        if (!name_text(handler.find("server")) || !name_text(handler.find("tool")))
            return refuse("MCP 自动化须填写有效的服务和工具名称");
        if (const json::Value* input = handler.find("input"); input && (!input->is_object() || !toml_compatible(*input)))
            return refuse("MCP 自动化 input 须为兼容 TOML 的对象，不能包含 null");
    }
    // This loop and the next serve both handler types. For an MCP handler the key check has
    // already refused the fields that belong to commands, leaving statusMessage and timeout to be
    // tested here. Null counts as left out.
    for (const char* key : {"commandWindows", "command_windows", "statusMessage"})
        if (const json::Value* v = handler.find(key); v && !v->is_null() && !v->is_string())
            return refuse("自动化命令和提示文字须为字符串");
    for (const char* key : {"timeout", "additionalContextLimit"})
        if (const json::Value* v = handler.find(key); v && !v->is_null() && !non_negative_integer(*v))
            return refuse("自动化时间和内容限制须为非负整数");
    return {};
}

// Appends the groups of one source to the shared list. Groups added before an error stay in it,
// which does no harm because the caller then returns the error in place of the list.
Result<void> read_source(const json::Value& source, const FileSet& files, std::vector<records::HookGroup>& groups) {
    json::Value loaded;
    // Points at the inline source or at the loaded file, so the code below handles both alike;
    // loaded must live as long as this pointer is used.
    const json::Value* hooks_object = &source;
    if (source.is_string()) {
        auto path = plugin_reference_path_check(source.as_string());
        if (!path) return std::unexpected(path.error());
        auto value = plugin_config_json_read(files, *path);
        if (!value) return std::unexpected(value.error());
        loaded = std::move(*value);
        hooks_object = &loaded;
    }
    if (!hooks_object->is_object()) return refuse("自动化配置须为对象或包内文件路径");
    for (const auto& [key, _] : hooks_object->as_object())
        if (key != "description" && key != "hooks") return refuse("自动化配置包含尚未支持的字段");
    const json::Value* events = hooks_object->find("hooks");
    if (!events || !events->is_object()) return refuse("自动化配置缺少 hooks 对象");
    for (const auto& [event, list] : events->as_object()) {
        if (std::ranges::find(kEvents, event) == std::end(kEvents))
            return refuse("自动化事件不属于当前 Codex 引擎支持的生命周期");
        if (!list.is_array()) return refuse("自动化事件须包含匹配组数组");
        for (const auto& group : list.as_array()) {
            if (!group.is_object()) return refuse("自动化匹配组须为对象");
            for (const auto& [key, _] : group.as_object())
                if (key != "matcher" && key != "hooks") return refuse("自动化匹配组包含尚未支持的字段");
            records::HookGroup out{event, std::nullopt, {}};
            if (const json::Value* matcher = group.find("matcher"); matcher && !matcher->is_null()) {
                if (!matcher->is_string()) return refuse("自动化 matcher 须为字符串");
                out.matcher = matcher->as_string();
            }
            const json::Value* handlers = group.find("hooks");
            if (!handlers || !handlers->is_array()) return refuse("自动化匹配组缺少 hooks 数组");
            for (const auto& handler : handlers->as_array())
                if (auto checked = handler_check(handler, event); !checked) return checked;
            // A group without handlers is dropped and takes no position: of three groups with the
            // second empty, the first and third end up at 0 and 1. Those positions are later given
            // out as groupIndex.
            if (handlers->as_array().empty()) continue;
            out.handlers = handlers->as_array();
            groups.push_back(std::move(out));
        }
    }
    return {};
}

}  // namespace

CommandError hook_invalid_error(std::string message) { return CommandError("PLUGIN_HOOK_INVALID", std::move(message)); }

Result<std::vector<records::HookGroup>> plugin_hooks_read(const json::Value& section, const FileSet& files) {
    std::vector<records::HookGroup> groups;
    json::Array sources;
    // The default file is consulted when the section has no hooks key at all. An empty array
    // therefore means no hooks, even if hooks/hooks.json exists, and a null is taken as a source
    // and refused.
    if (const json::Value* hooks = section.is_object() ? section.find("hooks") : nullptr) {
        if (hooks->is_array()) sources = hooks->as_array();
        else sources.push_back(*hooks);
    } else if (files.contains("hooks/hooks.json")) {
        // Pushed as a path string, so the default file passes the same path check and reader as a
        // declared one.
        sources.push_back(json::Value("./hooks/hooks.json"));
    }
    // Sources are read in declared order, which fixes the order of the groups.
    for (const auto& source : sources)
        if (auto read = read_source(source, files, groups); !read) return std::unexpected(read.error());
    return groups;
}

// A handler that is no object, or whose server is missing or not a string, counts as undeclared.
bool hook_server_declared(const json::Value& handler, const std::vector<std::string>& server_names) {
    const json::Value* server = handler.is_object() ? handler.find("server") : nullptr;
    return server && server->is_string() && std::ranges::find(server_names, server->as_string()) != server_names.end();
}

}  // namespace tellan::plugins
