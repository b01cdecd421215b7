// The agent task operations.
#include "agent_tasks/task_commands.hpp"

#include <filesystem>

#include "agent_tasks/task_files.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "agent_tasks/task_store.hpp"
#include "agent_tasks/worker.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::agent_tasks {
namespace {

namespace stdfs = std::filesystem;

// Limits on names, prompts and keys count bytes, not characters: 53 Chinese characters of three
// bytes each take 159 bytes and fit, 54 take 162 and do not.
constexpr std::size_t kMaxNameBytes = 160;
constexpr std::size_t kMaxPromptBytes = 50'000;
constexpr std::size_t kMaxInputFiles = 16;
constexpr std::size_t kMaxExecutionKeyBytes = 256;

// Trimming serves just the test for blank text. The sizes are those of the untrimmed strings, so
// surrounding spaces count towards the limits.
bool draft_valid(const records::AgentTaskDraft& draft, const std::string& key) {
    return !text::trim(draft.name).empty() && draft.name.size() <= kMaxNameBytes && !text::trim(draft.prompt).empty() &&
           draft.prompt.size() <= kMaxPromptBytes && draft.inputFiles.size() <= kMaxInputFiles && !key.empty() &&
           key.size() <= kMaxExecutionKeyBytes;
}

// Computes the path without creating anything. It must name the same "workspace" subfolder that
// agent_tasks_spawn makes, or get and read_file would look in the wrong place.
Result<stdfs::path> task_workspace(const app::ManagedState& state, const std::string& owner, const std::string& task_id) {
    TELLAN_TRY(auto root, agent_tasks_dir(state));
    TELLAN_TRY(auto folder, agent_task_folder(root, owner, task_id));
    return folder / "workspace";
}

// What a spawn made before it failed: the task folder and the task's workspace binding.
class SpawnLeftovers {
public:
    SpawnLeftovers(const app::ManagedState& state, std::string task_id) : state_(state), task_id_(std::move(task_id)) {}
    SpawnLeftovers(const SpawnLeftovers&) = delete;
    SpawnLeftovers& operator=(const SpawnLeftovers&) = delete;
    // Runs on every early return of the spawn after its construction. Errors go into ec and are
    // dropped, since the caller is already returning the failure that matters.
    ~SpawnLeftovers() {
        if (kept_) return;
        std::error_code ec;
        // An empty path means the spawn failed before it knew its folder, so there is nothing to
        // remove.
        if (!folder_.empty()) stdfs::remove_all(folder_, ec);
        if (bound_)
            if (auto binding = app::workspace_settings_path(state_.get<app::AppState>(), state_, task_id_))
                stdfs::remove(*binding, ec);
    }
    void folder(stdfs::path folder) { folder_ = std::move(folder); }
    void bound() { bound_ = true; }
    void keep() { kept_ = true; }

private:
    const app::ManagedState& state_;
    std::string task_id_;
    stdfs::path folder_;
    bool bound_ = false;
    bool kept_ = false;
};

}  // namespace

Result<records::AgentTaskDraft> agent_task_draft_input_error(const json::Value& arguments) {
    auto draft = json::from_value<records::AgentTaskDraft>(arguments);
    if (!draft) return std::unexpected(CommandError("AGENT_INPUT", "子任务参数无效"));
    return std::move(*draft);
}

// Works in a fixed order: validate, look for an earlier spawn with the same key, check capacity,
// build the folder and engine, insert the row, register the task, start the worker. Failures
// before the insert are undone by SpawnLeftovers. Calling again with the same key and an equal
// draft returns the stored task instead of making a second one.
Result<json::Value> agent_tasks_spawn(app::ManagedState& state, const std::string& conversation_id,
                                      const std::string& execution_key, const records::AgentTaskDraft& draft) {
    if (!draft_valid(draft, execution_key))
        return std::unexpected(CommandError("AGENT_INPUT", "子任务名称、指令或输入无效"));
    TELLAN_TRY(auto context, agent_task_context(state, conversation_id));
    const auto& [owner, workspace] = context;
    // A task that may write is given full access to its own workspace below, so the conversation
    // must hold that permission itself.
    if (!draft.readOnly && workspace.permission != WorkspacePermission::fullAccess)
        return std::unexpected(CommandError("AGENT_PERMISSION", "写入子任务需要当前工作区完全访问权限"));
    // Hashes the whole draft as JSON, so a change in any serialized field, even one input file,
    // makes a reused key a conflict.
    const std::string fingerprint = sha256_hex(json::to_text(draft));

    // Held until the function returns. Two spawns with the same key therefore cannot both miss the
    // lookup and insert, and two spawns cannot both take the last free place.
    std::lock_guard hold(agent_task_store_lock());
    TELLAN_TRY(auto db, agent_task_store_open(state));
    {
        TELLAN_TRY(auto lookup, stored(db.cached("SELECT id,fingerprint,parent_directory FROM tasks WHERE owner=? AND "
                                                 "conversation=? AND execution_key=?"),
                                       "子任务记录不可读"));
        lookup.bind(1, owner).bind(2, conversation_id).bind(3, execution_key);
        TELLAN_TRY(auto row, stored(lookup.step(), "子任务记录不可读"));
        if (row) {
            if (lookup.column_type(0) != sqlite::ColumnType::text || lookup.column_type(1) != sqlite::ColumnType::text ||
                lookup.column_type(2) != sqlite::ColumnType::text)
                return std::unexpected(storage_error("子任务记录不可读"));
            const std::string id = lookup.column_text(0);
            // The parent directory is compared as well: the same key and draft sent after the
            // conversation moved to another workspace would mean different input files, so it
            // counts as a conflict.
            if (lookup.column_text(1) != fingerprint || lookup.column_text(2) != workspace.directory)
                return std::unexpected(CommandError("AGENT_CONFLICT", "同一执行编号已用于不同子任务"));
            // Lets go of the finished lookup before agent_task_load uses the same connection.
            lookup = sqlite::Statement();
            TELLAN_TRY(auto existing, agent_task_load(db, owner, id));
            return json::to_value(existing.first);
        }
    }
    // Checked after the lookup, so a repeated call for an existing task is answered even when all
    // places are taken.
    if (agent_tasks_running_count() >= kMaxRunningTasks)
        return std::unexpected(CommandError("AGENT_CAPACITY", "当前已有三个子任务运行，请等待或取消其中一个"));

    const std::string task_id = random_uuid_v4();
    // Must be declared before anything is created, so that each later return passes through its
    // destructor.
    SpawnLeftovers leftovers(state, task_id);
    TELLAN_TRY(auto root, agent_tasks_dir(state));
    auto folder = agent_task_folder(root, owner, task_id);
    if (!folder) return std::unexpected(folder.error());
    const stdfs::path own_workspace = *folder / "workspace";
    // Registered before the folders are made, so a creation that fails halfway is cleaned up too.
    leftovers.folder(*folder);
    // The owner's folder, the task's and its workspace are the user's alone.
    if (!fs::create_private_directories(own_workspace)) return std::unexpected(storage_error("子任务工作区创建失败"));

    // The task works on copies taken now; later edits in the conversation's workspace do not reach
    // it.
    if (auto copied = snapshot_inputs(workspace.directory, own_workspace, draft.inputFiles); !copied)
        return std::unexpected(copied.error());
    // The settings are saved under the task id, as if it were a conversation, and bind it to its
    // own workspace. A read-only task gets confirmEach and a writing one fullAccess.
    auto bound = app::save_workspace_settings(state.get<app::AppState>(), state, task_id, app::path_text(own_workspace),
                                              draft.readOnly ? WorkspacePermission::confirmEach
                                                             : WorkspacePermission::fullAccess);
    if (!bound) return std::unexpected(bound.error());
    leftovers.bound();

    std::optional<records::RouteSnapshot> route;
    if (const auto* routes = state.try_get<TaskRouteSource>(); routes && routes->route) {
        // A failed route lookup ends the spawn, while a missing source just leaves the route
        // empty.
        TELLAN_TRY(auto inherited, routes->route(owner, conversation_id));
        route = std::move(inherited);
    }
    const auto* engines = state.try_get<AgentTaskEngines>();
    if (!engines || !engines->make) return std::unexpected(CommandError("AGENT_STORAGE", "子任务执行环境不可用"));
    // The engine's folder sits beside the workspace, not inside it, so its files do not show up in
    // the task's file listing.
    auto engine = engines->make(*folder / "engine", owner);
    if (!engine) return std::unexpected(CommandError("AGENT_STORAGE", "子任务执行环境不可用"));

    records::AgentTaskRecord record;
    record.id = task_id;
    record.conversationId = conversation_id;
    record.name = draft.name;
    record.readOnly = draft.readOnly;
    record.status = "queued";
    record.createdAt = records::task_time_stamp(UtcTime::now());
    record.updatedAt = record.createdAt;
    record.runId = random_uuid_v4();
    record.modelRoute = std::move(route);
    // The values go in by position, so the seven binds below must follow the column order of the
    // tasks table.
    TELLAN_TRY(auto insert, stored(db.prepare("INSERT INTO tasks VALUES(?,?,?,?,?,?,?)"), "子任务保存失败"));
    insert.bind(1, owner).bind(2, task_id).bind(3, conversation_id).bind(4, workspace.directory);
    insert.bind(5, execution_key).bind(6, fingerprint).bind(7, json::to_text(record));
    TELLAN_RETURN_IF_ERROR(stored(insert.run(), "子任务保存失败"));
    // From here the stored row refers to the folder and binding, so they must survive whatever
    // happens next.
    leftovers.keep();

    // The registry entry and the worker share one cancel flag and one engine, which is how
    // agent_tasks_cancel reaches a running task.
    RunningAgentTask entry{owner, record.runId, engine, std::make_shared<std::atomic<bool>>(false)};
    {
        auto& registry = running_agent_tasks();
        std::lock_guard registry_hold(registry.lock);
        // The entry goes in before the worker starts, so a cancel arriving right after the start
        // finds it.
        registry.tasks[task_id] = entry;
    }
    start_agent_task_worker(state, WorkerLaunch{owner, record, draft.prompt, engine, entry.cancel});
    return json::to_value(record);
}

// Returns the 50 most recently inserted tasks, newest first. Tasks spawned while the conversation
// had another workspace directory are left out.
Result<json::Value> agent_tasks_list(app::ManagedState& state, const std::string& conversation_id) {
    TELLAN_TRY(auto context, agent_task_context(state, conversation_id));
    TELLAN_TRY(auto db, agent_task_store_open(state));
    TELLAN_TRY(auto st, stored(db.prepare("SELECT data FROM tasks WHERE owner=? AND conversation=? AND "
                                          "parent_directory=? ORDER BY rowid DESC LIMIT 50"),
                               "子任务列表不可读"));
    st.bind(1, context.first).bind(2, conversation_id).bind(3, context.second.directory);
    return json::object({{"background", true},
                         {"maximumConcurrent", static_cast<std::uint64_t>(kMaxRunningTasks)},
                         {"tasks", json::Value(json::Array(stored_values(st)))}});
}

// The ownership check comes first because the events query below filters by task id alone.
Result<json::Value> agent_tasks_get(app::ManagedState& state, const std::string& conversation_id,
                                    const std::string& task_id) {
    TELLAN_TRY(auto checked, agent_task_load_checked(state, conversation_id, task_id));
    auto workspace = task_workspace(state, checked.first, task_id);
    if (!workspace) return std::unexpected(workspace.error());
    TELLAN_TRY(auto db, agent_task_store_open(state));
    TELLAN_TRY(auto st,
               stored(db.prepare("SELECT data FROM events WHERE id=? ORDER BY sequence DESC LIMIT 100"), "子任务事件不可读"));
    st.bind(1, task_id);
    auto events = stored_values(st);
    // The query takes the newest 100 events in descending order, and reversing them gives reading
    // order: of events 1 to 250 it fetches 250 down to 151 and returns 151 up to 250.
    std::reverse(events.begin(), events.end());
    auto files = list_task_files(*workspace);
    if (!files) return std::unexpected(files.error());
    return json::object({{"events", json::Value(json::Array(std::move(events)))},
                         {"execution", json::Value("isolated-workspace-file-tools")},
                         {"files", json::to_value(*files)},
                         {"task", json::to_value(checked.second)}});
}

// Signals the live run if there is one, then records the request in the store. The second step
// also covers a task that has no registry entry, such as one whose process has since restarted.
Result<json::Value> agent_tasks_cancel(app::ManagedState& state, const std::string& conversation_id,
                                       const std::string& task_id) {
    TELLAN_TRY(auto checked, agent_task_load_checked(state, conversation_id, task_id));
    const auto& [owner, record] = checked;
    // A task in any other state is returned unchanged, so cancelling twice or after the end is
    // harmless.
    if (record.status != "queued" && record.status != "running") return json::to_value(record);
    {
        auto& registry = running_agent_tasks();
        std::lock_guard hold(registry.lock);
        auto it = registry.tasks.find(task_id);
        if (it != registry.tasks.end()) {
            if (it->second.owner != owner) return std::unexpected(CommandError("AGENT_NOT_FOUND", "子任务不存在"));
            // Set before the interrupt is sent, so the request is on record even if no run is live
            // to receive it.
            it->second.cancel->store(true);
            // The result is ignored because the run may not have started or may have just ended.
            // Delivery takes the live-run mutex while the registry lock is held, so code holding
            // that mutex must not wait for the registry.
            if (auto engine = std::static_pointer_cast<TaskEngine>(it->second.engine); engine && engine->deliver)
                (void)engine->deliver(owner, it->second.runId, json::object({{"type", json::Value("interrupt")}}));
        }
    }
    TELLAN_TRY(auto saved, agent_task_request_cancel(state, owner, task_id));
    return json::to_value(saved);
}

Result<json::Value> agent_tasks_read_file(app::ManagedState& state, const std::string& conversation_id,
                                          const std::string& task_id, const std::string& path) {
    TELLAN_TRY(auto checked, agent_task_load_checked(state, conversation_id, task_id));
    // The path is resolved against the task's own workspace, so the conversation's files cannot be
    // read through this call.
    TELLAN_TRY(auto workspace, task_workspace(state, checked.first, task_id));
    return read_task_text_file(workspace, path);
}

}  // namespace tellan::agent_tasks
