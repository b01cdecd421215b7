// tasks.sqlite: rows, events, run updates, the run registry and the start-up recovery.
#include "agent_tasks/task_store.hpp"

#include <cstdio>

#include "app/account.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::agent_tasks {
namespace {

namespace stdfs = std::filesystem;

// The history index keeps an append's trim to the task's own events however long the other
// tasks' histories grow.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS tasks(owner TEXT,id TEXT PRIMARY KEY,conversation TEXT,"
    "parent_directory TEXT,execution_key TEXT,fingerprint TEXT,data TEXT,UNIQUE(owner,conversation,execution_key));"
    "CREATE TABLE IF NOT EXISTS events(id TEXT,sequence INTEGER PRIMARY KEY AUTOINCREMENT,data TEXT);"
    "CREATE INDEX IF NOT EXISTS events_task ON events(id,sequence);";

// Shifts only the bytes 'A' to 'Z' and leaves the rest alone, so UTF-8 text passes through intact
// and the locale has no say. The event filter uses it to find "delta" in a method name in whatever
// case it is written.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Used when the owner's task does exist but its conversation or folder does not match. A task
// missing for the owner gets a different text under the same AGENT_NOT_FOUND code.
constexpr std::string_view kNotInWorkspace = "子任务不属于当前会话与工作区";

// Null stands for three cases at once: not an object, no such member, or a member of another type.
// The pointer leads into `v`, so it must not outlive that value.
const json::Value* string_member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m : nullptr;
}

// Loads, changes and saves one record; the caller holds the store lock.
template <class Change>
Result<records::AgentTaskRecord> save_changed(const app::ManagedState& state, const std::string& owner,
                                              const std::string& task_id, Change change) {
    // The record is rewritten whole, so two overlapping calls would each save their own copy and
    // the later save would undo the earlier change. That is why the store lock has to span the
    // load as well as the save.
    TELLAN_TRY(auto db, agent_task_store_open(state));
    TELLAN_TRY(auto loaded, agent_task_load(db, owner, task_id));
    records::AgentTaskRecord record = std::move(loaded.first);
    change(record);
    // Stamped after the change has run, so the time of this save wins over whatever the change put
    // there.
    record.updatedAt = records::task_time_stamp(UtcTime::now());
    // Only the data column is replaced. The conversation, folder and execution key columns keep
    // the values the row was made with.
    TELLAN_TRY(auto st, stored(db.prepare("UPDATE tasks SET data=? WHERE owner=? AND id=?"), "子任务记录保存失败"));
    st.bind(1, json::to_text(record)).bind(2, owner).bind(3, task_id);
    TELLAN_RETURN_IF_ERROR(stored(st.run(), "子任务记录保存失败"));
    // Reached only after the update ran without an error, so callers get the record as it was
    // saved.
    return record;
}

}  // namespace

CommandError storage_error(std::string_view message) { return CommandError("AGENT_STORAGE", std::string(message)); }

CommandError storage_error(std::string_view message, const sqlite::Error& cause) {
    // A string_view need not end in a zero byte, so its length is passed as the precision, which
    // printf takes as an int.
    std::fprintf(stderr, "Tellan agent tasks: %.*s (SQLite %d: %s)\n", static_cast<int>(message.size()), message.data(),
                 cause.code, cause.message.c_str());
    return storage_error(message);
}

// Built on the first call, which the language makes safe between threads. That covers the
// construction only: reading or changing `tasks` needs the registry's own lock.
RunningAgentTasks& running_agent_tasks() {
    static RunningAgentTasks registry;
    return registry;
}

// Separate from the registry's lock and not recursive. Code that already holds it must not call
// the record updates below, such as agent_task_finish, because they take it themselves.
std::mutex& agent_task_store_lock() {
    static std::mutex lock;
    return lock;
}

std::size_t agent_tasks_running_count() {
    auto& registry = running_agent_tasks();
    std::lock_guard hold(registry.lock);
    // The count is right at the moment of reading. Once the lock is released a run may start or
    // end, so a caller that decides by it cannot treat it as a reservation.
    return registry.tasks.size();
}

Result<stdfs::path> agent_tasks_dir(const app::ManagedState& state) {
    // An absent application state and an empty data folder are both answered with an error. Going
    // on with an empty path would put the store relative to the current folder.
    auto* app = state.try_get<app::AppState>();
    if (!app || app->data_dir.empty()) return std::unexpected(storage_error("子任务目录不可用"));
    stdfs::path dir = app->data_dir / "agent-tasks";
    if (!fs::create_private_directories(dir)) return std::unexpected(storage_error("子任务目录创建失败"));
    return dir;
}

Result<sqlite::KeptDatabase> agent_task_store_open(const app::ManagedState& state) {
    TELLAN_TRY(auto dir, agent_tasks_dir(state));
    // Static, so one options object serves each call. The setup function captures nothing and
    // works only on the connection it is handed.
    static const sqlite::KeptOptions options{
        .open = {.busy_timeout_ms = 10'000, .private_file = true},
        .setup = [](sqlite::Database& db, bool) -> sqlite::Expected<void> {
            // Another connection switching a new file to WAL at the same time is waited for.
            if (auto wal = sqlite::enable_wal(db, 10'000); !wal) return wal;
            // Every statement is IF NOT EXISTS, so running it against an existing file changes
            // nothing. For the same reason an edit to a column in kSchema does not reach tables
            // that are already there.
            return db.exec(kSchema);
        },
    };
    return stored(sqlite::kept_database_open(dir / "tasks.sqlite", options), "子任务记录不可用");
}

Result<std::pair<records::AgentTaskRecord, std::string>> agent_task_load(sqlite::Database& db, const std::string& owner,
                                                                         const std::string& task_id) {
    // The owner is part of the lookup, so a task id of another account looks the same as an id
    // that does not exist.
    TELLAN_TRY(auto st,
               stored(db.cached("SELECT data,parent_directory FROM tasks WHERE owner=? AND id=?"), "子任务记录读取失败"));
    st.bind(1, owner).bind(2, task_id);
    TELLAN_TRY(auto row, stored(st.step(), "子任务记录读取失败"));
    if (!row) return std::unexpected(CommandError("AGENT_NOT_FOUND", "未找到当前账号的子任务"));
    // The columns are declared TEXT but may still hold NULL or a blob. The types are checked
    // before the text is read, and such a row is a storage error rather than a missing task.
    if (st.column_type(0) != sqlite::ColumnType::text || st.column_type(1) != sqlite::ColumnType::text)
        return std::unexpected(storage_error("子任务记录读取失败"));
    auto record = json::from_text<records::AgentTaskRecord>(st.column_text(0));
    if (!record) return std::unexpected(storage_error("子任务记录无效"));
    return std::pair{std::move(*record), st.column_text(1)};
}

Result<std::pair<std::string, WorkspaceSettings>> agent_task_context(const app::ManagedState& state,
                                                                     const std::string& conversation_id) {
    // The user is resolved first, so without a signed-in user the call ends before the workspace
    // settings are read.
    TELLAN_TRY(auto owner, app::signed_in_user_id(state));
    TELLAN_TRY(auto settings, app::load_workspace_settings(state.get<app::AppState>(), state, conversation_id));
    return std::pair{std::move(owner), std::move(settings)};
}

Result<std::pair<std::string, records::AgentTaskRecord>> agent_task_load_checked(const app::ManagedState& state,
                                                                                 const std::string& conversation_id,
                                                                                 const std::string& task_id) {
    TELLAN_TRY(auto context, agent_task_context(state, conversation_id));
    TELLAN_TRY(auto db, agent_task_store_open(state));
    TELLAN_TRY(auto loaded, agent_task_load(db, context.first, task_id));
    // The owner was already matched by the load; this adds the conversation and the folder. The
    // folders are compared as exact strings, so a task drops out of reach when its conversation is
    // bound to another folder and comes back when the old one is bound again.
    if (loaded.first.conversationId != conversation_id || loaded.second != context.second.directory)
        return std::unexpected(CommandError("AGENT_NOT_FOUND", std::string(kNotInWorkspace)));
    return std::pair{std::move(context.first), std::move(loaded.first)};
}

Result<void> agent_task_event_append(const app::ManagedState& state, const std::string& task_id,
                                     const json::Value& event) {
    // A filtered event returns success, here and in the two checks below, so the caller cannot
    // tell a dropped event from a stored one. These checks run before the store is opened and cost
    // no database work.
    if (const json::Value* type = string_member(event, "type");
        type && (type->as_string() == "heartbeat" || type->as_string() == "delta"))
        return {};
    // Matches "delta" at any position and in any case, so a method such as "item/textDelta" is
    // dropped. The type check above compares whole values instead.
    if (const json::Value* method = string_member(event, "method");
        method && lower_ascii(method->as_string()).find("delta") != std::string::npos)
        return {};
    const std::string text = json::to_text(event);
    // Measured in bytes of the serialized text: 262,144 bytes are stored and 262,145 are dropped
    // whole, never cut, since a cut text would no longer parse as JSON.
    if (text.size() > kMaxEventBytes) return {};
    TELLAN_TRY(auto db, agent_task_store_open(state));
    // The insert and the trim commit together: one write of the log instead of two.
    TELLAN_TRY(auto transaction, stored(sqlite::Transaction::begin_immediate(db), "子任务事件保存失败"));
    TELLAN_TRY(auto insert, stored(db.cached("INSERT INTO events(id,data) VALUES(?,?)"), "子任务事件保存失败"));
    insert.bind(1, task_id).bind(2, text);
    TELLAN_RETURN_IF_ERROR(stored(insert.run(), "子任务事件保存失败"));
    // Everything from the 401st newest event down, found by walking the history index.
    TELLAN_TRY(auto trim, stored(db.cached("DELETE FROM events WHERE id=?1 AND sequence<=(SELECT sequence FROM events "
                                           "WHERE id=?1 ORDER BY sequence DESC LIMIT 1 OFFSET 400)"),
                                 "子任务事件整理失败"));
    trim.bind(1, task_id);
    TELLAN_RETURN_IF_ERROR(stored(trim.run(), "子任务事件整理失败"));
    TELLAN_RETURN_IF_ERROR(stored(transaction.commit(), "子任务事件保存失败"));
    return {};
}

Result<records::AgentTaskRecord> agent_task_mark_running(const app::ManagedState& state, const std::string& owner,
                                                         const std::string& task_id) {
    std::lock_guard hold(agent_task_store_lock());
    // The status is set whatever it was before; deciding whether the task may start is up to the
    // caller.
    return save_changed(state, owner, task_id, [](records::AgentTaskRecord& r) { r.status = "running"; });
}

Result<records::AgentTaskRecord> agent_task_set_thread(const app::ManagedState& state, const std::string& owner,
                                                       const std::string& task_id, const json::Value& message) {
    std::lock_guard hold(agent_task_store_lock());
    const json::Value* thread = string_member(message, "threadId");
    // A message without a string threadId gives an empty optional, which clears a thread id saved
    // earlier.
    std::optional<std::string> value = thread ? std::optional(thread->as_string()) : std::nullopt;
    return save_changed(state, owner, task_id, [&](records::AgentTaskRecord& r) { r.threadId = value; });
}

Result<records::AgentTaskRecord> agent_task_request_cancel(const app::ManagedState& state, const std::string& owner,
                                                           const std::string& task_id) {
    std::lock_guard hold(agent_task_store_lock());
    // Sets the flag in the saved record only. The `cancel` flag of a live run sits in the registry
    // and is not touched here.
    return save_changed(state, owner, task_id, [](records::AgentTaskRecord& r) { r.cancelRequested = true; });
}

Result<records::AgentTaskRecord> agent_task_finish(const app::ManagedState& state, const std::string& owner,
                                                   const std::string& task_id, const std::string& status,
                                                   const TaskOutcome& outcome) {
    std::lock_guard hold(agent_task_store_lock());
    return save_changed(state, owner, task_id, [&](records::AgentTaskRecord& r) {
        r.status = status;
        // The kind of outcome decides which field is written: a value fills `result`, a text fills
        // `error`, and the other field keeps what it had. The status comes from the caller and is
        // not derived from the outcome.
        if (const auto* value = std::get_if<json::Value>(&outcome)) {
            const json::Value* member = string_member(*value, "text");
            // A value without a string "text" clears the result. Longer text is cut to its first
            // 32,000 characters.
            r.result = member ? std::optional(std::string(text::first_chars(member->as_string(), kMaxResultChars))) : std::nullopt;
        } else {
            r.error = std::get<std::string>(outcome);
        }
    });
}

Result<std::size_t> agent_tasks_mark_interrupted(const app::ManagedState& state, const ReceiptCloser& close_receipt) {
    TELLAN_TRY(auto db, agent_task_store_open(state));
    // Rows that are not JSON are read too, so that they can be reported and skipped instead
    // of failing the whole query.
    TELLAN_TRY(auto select, stored(db.prepare("SELECT id,owner,data FROM tasks WHERE CASE WHEN json_valid(data) THEN "
                                              "json_extract(data,'$.status') IN('queued','running') ELSE 1 END"),
                                   "子任务恢复失败"));
    struct Unfinished {
        std::string id, owner, run;
    };
    // All rows are collected before one is changed, so the updates do not alter the table while
    // the query is still walking it.
    std::vector<Unfinished> rows;
    while (true) {
        TELLAN_TRY(auto row, stored(select.step(), "子任务恢复失败"));
        if (!row) break;
        const std::string id = select.column_text(0);
        auto record = select.column_type(2) == sqlite::ColumnType::text
                          ? json::from_text<records::AgentTaskRecord>(select.column_text(2))
                          : std::unexpected(std::string("no record"));
        // Valid JSON can still fail to read as a record, so this catches more than the query's own
        // check.
        if (!record || select.column_type(1) != sqlite::ColumnType::text) {
            std::fprintf(stderr, "Tellan agent task %s: unreadable record left as it is\n", id.c_str());
            continue;
        }
        rows.push_back({id, select.column_text(1), record->runId});
    }
    // Gives up the finished query before the updates begin, so no open read on this connection
    // overlaps them.
    select = sqlite::Statement();
    const std::string now = records::task_time_stamp(UtcTime::now());
    std::size_t marked = 0;
    for (const auto& task : rows) {
        // The receipt is closed before the row is updated. If closing fails the row stays queued
        // or running, so the next recovery finds it again; the other order would leave a receipt
        // open with no row pointing to it.
        if (auto closed = close_receipt(task.owner, task.run, "interrupted"); !closed) {
            std::fprintf(stderr, "Tellan agent task %s: receipt not closed (%s)\n", task.id.c_str(),
                         closed.error().code.c_str());
            continue;
        }
        // json_set changes three members and keeps the rest of the stored record. The status is
        // tested again, so a task that left queued or running after the query is not overwritten.
        // Unlike a receipt that will not close, a database error ends the whole sweep.
        TELLAN_TRY(auto update,
                   stored(db.cached("UPDATE tasks SET data=json_set(data,'$.status','interrupted','$.updatedAt',?,"
                                    "'$.error',?) WHERE id=? AND json_extract(data,'$.status') IN('queued','running')"),
                          "子任务恢复失败"));
        update.bind(1, now).bind(2, records::kTaskInterruptedError).bind(3, task.id);
        TELLAN_RETURN_IF_ERROR(stored(update.run(), "子任务恢复失败"));
        ++marked;
    }
    return marked;
}

std::vector<json::Value> stored_values(sqlite::Statement& statement) {
    std::vector<json::Value> out;
    while (true) {
        auto row = statement.step();
        // A failed step ends the list just as the last row does, so the caller gets the values
        // read up to then, in the query's order.
        if (!row || !*row) break;
        if (statement.is_null(0)) continue;
        if (auto value = json::parse(statement.column_text(0))) out.push_back(std::move(*value));
    }
    return out;
}

}  // namespace tellan::agent_tasks
