// The worker's file tools over the task's file scope.
#include "agent_tasks/worker_tools.hpp"

#include <sys/stat.h>

#include "agent_tasks/task_files.hpp"
#include "agent_tasks/task_store.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::agent_tasks {
namespace {

// Executes one file tool call of a task by first proving that the call still belongs to the
// account and directory stored with the task, then listing, reading or writing below the task's
// "workspace" folder. Context and task are loaded anew for each call, so nothing is remembered
// between calls. Those checks come before the tool name is examined, and paths are left to the
// task file helpers. A path argument that is missing or not a string reaches them as an empty
// string.
std::string text_argument(const json::Value& arguments, std::string_view key) {
    if (!arguments.is_object()) return {};
    const json::Value* v = arguments.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

Result<json::Value> worker_file_tool_execute(const app::ManagedState& state, const std::string& owner,
                                             const records::AgentTaskRecord& task, const std::string& tool,
                                             const json::Value& arguments) {
    TELLAN_TRY(auto context, agent_task_context(state, task.conversationId));
    TELLAN_TRY(auto db, agent_task_store_open(state));
    TELLAN_TRY(auto stored, agent_task_load(db, owner, task.id));
    if (context.first != owner || context.second.directory != stored.second)
        return std::unexpected(CommandError("AGENT_CONTEXT_CHANGED", "所属账号或工作区已变化"));
    TELLAN_TRY(auto root, agent_tasks_dir(state));
    auto folder = agent_task_folder(root, owner, task.id);
    if (!folder) return std::unexpected(folder.error());
    const auto workspace = *folder / "workspace";

    if (tool == "worker_file_read") return read_task_text_file(workspace, text_argument(arguments, "path"));
    if (tool == "worker_files_list") {
        auto files = list_task_files(workspace);
        if (!files) return std::unexpected(files.error());
        return json::object({{"files", json::to_value(*files)}, {"readOnly", task.readOnly}});
    }
    if (tool != "worker_file_write")
        return std::unexpected(CommandError("AGENT_TOOL_NOT_ALLOWED", "子任务没有此执行工具"));

    // readOnly comes from the record the worker was launched with, but permission was loaded for
    // this call, so a changed permission applies to the next write.
    if (task.readOnly || context.second.permission != WorkspacePermission::fullAccess)
        return std::unexpected(CommandError("AGENT_READ_ONLY", "此子任务仅可读取文件"));
    const json::Value* text = arguments.is_object() ? arguments.find("text") : nullptr;
    if (!text || !text->is_string()) return std::unexpected(CommandError("AGENT_FILE_FORMAT", "结果必须是文本"));
    // size() counts bytes, not characters: a text of exactly 1,048,576 bytes passes and one byte
    // more is refused.
    if (text->as_string().size() > kMaxResultFileBytes)
        return std::unexpected(CommandError("AGENT_FILE_LIMIT", "结果文件超过 1 MiB"));
    const std::string path = text_argument(arguments, "path");
    TELLAN_TRY(auto target, resolve_task_path(workspace, path, true));
    struct stat st {};
    // Only a target that cannot be found counts against the entry limit, so a full workspace still
    // allows an existing file to be overwritten.
    if (::fstatat(target.folder.get(), target.leaf.c_str(), &st, 0) != 0) {
        TELLAN_TRY(auto files, list_task_files(workspace));
        if (files.size() >= kMaxTaskEntries)
            return std::unexpected(CommandError("AGENT_FILE_LIMIT", "子任务文件数量超过 256"));
    }
    if (auto written = write_task_file(target, text->as_string(), CommandError("AGENT_FILE_WRITE", "结果文件保存失败"));
        !written)
        return std::unexpected(written.error());
    return json::object({{"bytes", static_cast<std::uint64_t>(text->as_string().size())},
                         {"path", json::Value(path)},
                         {"saved", true}});
}

}  // namespace tellan::agent_tasks
