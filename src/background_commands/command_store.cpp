// The background-command table: creation, start-up recovery, reads and single-row updates.
#include "background_commands/command_store.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <system_error>
#include <vector>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::background_commands {
namespace {

// Keeps background commands as rows of one SQLite table, with the JSON record in a text column and
// the two output streams in blob columns beside it. Opening the store prepares the folder and the
// table and closes off rows whose run cannot have outlived its process. Later changes go through
// update_row, which reads, edits and writes one row in a single transaction, so that output and
// status changes from different threads do not overwrite one another. Each of these steps opens
// its own connection; what threads share is the store handle and its registry of running commands.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS background_commands(id TEXT PRIMARY KEY,user_id TEXT NOT NULL,conversation_id TEXT NOT "
    "NULL,idempotency_key TEXT NOT NULL,record TEXT NOT NULL,stdout BLOB NOT NULL DEFAULT X'',stderr BLOB NOT NULL "
    "DEFAULT X'',UNIQUE(user_id,conversation_id,idempotency_key));";
// The user and the conversation are matched along with the id, so a command that belongs to
// someone else looks the same as one that does not exist.
constexpr std::string_view kSelectRecord =
    "SELECT record FROM background_commands WHERE id=? AND user_id=? AND conversation_id=?";
constexpr std::string_view kSelectWithOutput =
    "SELECT record,stdout,stderr FROM background_commands WHERE id=? AND user_id=? AND conversation_id=?";
// Matches by id alone: update_row has checked the owner in the same transaction, and recovery
// works across users.
constexpr std::string_view kUpdateRecord = "UPDATE background_commands SET record=? WHERE id=?";

// The process's handle, made once.
struct StoreCell {
    // Held through the whole creation, so two first callers end with one and the same handle.
    std::mutex init;
    std::shared_ptr<BackgroundCommandStore> handle;
};

CommandError not_found() { return {"COMMAND_NOT_FOUND", "此会话中不存在该后台命令"}; }

// These statuses need a live process behind them. A planned command is not among them and so
// survives a restart.
bool unfinished(std::string_view status) { return status == "queued" || status == "running" || status == "stopping"; }

json::Value interrupted_error() {
    return json::object(
        {{"code", "COMMAND_INTERRUPTED"}, {"message", "后台已退出，命令中断。请核对已有文件后重新运行。"}});
}

Result<std::shared_ptr<BackgroundCommandStore>> create_store(const app::AppState& app) {
    auto store = std::make_shared<BackgroundCommandStore>();
    store->db_path = app.ledger_path;
    store->dir = app.data_dir / "background-commands";
    // Private as the rest of the data folder, also when an older start made it wider.
    if (!tellan::fs::create_private_directories(store->dir) || !tellan::fs::narrow_to_private(store->dir))
        return std::unexpected(command_storage_error());

    auto db = open_commands_db(store->db_path);
    if (!db || !db->exec(kSchema)) return std::unexpected(command_storage_error());
    // The rows are copied out and the select ends with its block, so no read cursor is open on the
    // table while the loop below updates it.
    std::vector<std::pair<std::string, std::string>> rows;
    {
        // The status lies inside the JSON text, not in a column, so every row has to be read and
        // parsed to find the unfinished ones.
        auto select = db->prepare("SELECT id,record FROM background_commands");
        if (!select) return std::unexpected(command_storage_error());
        while (true) {
            auto row = select->step();
            if (!row) return std::unexpected(command_storage_error());
            if (!*row) break;
            rows.emplace_back(select->column_text(0), select->column_text(1));
        }
    }
    // One transaction for the whole recovery: a failure leaves no row half-way between two starts.
    // DEFERRED takes the write lock at the first update, so a start with nothing to recover does
    // not need it.
    if (!db->exec("BEGIN DEFERRED")) return std::unexpected(command_storage_error());
    // SQLite may already have ended the transaction after some errors, and a ROLLBACK would then
    // fail itself, hence the test.
    auto rollback = [&] {
        if (db->in_transaction()) (void)db->exec("ROLLBACK");
        return std::unexpected(command_storage_error());
    };
    for (const auto& [id, text] : rows) {
        auto record = json::from_text<BackgroundCommandRecord>(text);
        if (!record) {
            // One unreadable row must not keep the runtime from starting.
            std::string line = "Background command record " + id + " cannot be read; left unchanged\n";
            std::fputs(line.c_str(), stderr);
            continue;
        }
        if (!unfinished(record->status)) continue;
        record->status = "interrupted";
        // The time of this start, since the real end is unknown. The update leaves stdout and
        // stderr alone, so output saved before the exit stays readable.
        record->finishedAt = command_time_now();
        record->error = interrupted_error();
        auto update = db->prepare(kUpdateRecord);
        if (!update) return rollback();
        update->bind(1, json::to_text(*record)).bind(2, id);
        if (!update->run()) return rollback();
    }
    if (!db->exec("COMMIT")) return rollback();
    return store;
}

// Reads the row in a BEGIN IMMEDIATE transaction, lets `change` edit it, writes it back.
struct Row {
    BackgroundCommandRecord record;
    // Filled and written back when update_row runs with output; otherwise both stay empty,
    // whatever the columns hold.
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// An error from `change` is passed on as it is and nothing is written. The returned record is the
// edited one, so callers can answer with the saved state without a second read.
Result<BackgroundCommandRecord> update_row(const std::filesystem::path& db_path, const CommandKey& key,
                                           bool with_output, const std::function<Result<void>(Row&)>& change) {
    auto db = open_commands_db(db_path);
    if (!db) return std::unexpected(command_storage_error());
    // IMMEDIATE takes the write lock before the read. In a deferred transaction two writers could
    // both read the old row, and one would then fail when it tried to write.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(command_storage_error());
    Row row;
    {
        auto select = db->prepare(with_output ? kSelectWithOutput : kSelectRecord);
        if (!select) return std::unexpected(command_storage_error());
        select->bind(1, key.command_id).bind(2, key.user_id).bind(3, key.conversation_id);
        auto found = select->step();
        if (!found) return std::unexpected(command_storage_error());
        if (!*found) return std::unexpected(not_found());
        auto record = json::from_text<BackgroundCommandRecord>(select->column_text(0));
        if (!record) return std::unexpected(command_storage_error());
        row.record = std::move(*record);
        if (with_output) {
            row.stdout_bytes = select->column_blob(1);
            row.stderr_bytes = select->column_blob(2);
        }
    }
    if (auto changed = change(row); !changed) return std::unexpected(changed.error());
    auto update = db->prepare(with_output ? "UPDATE background_commands SET record=?,stdout=?,stderr=? WHERE id=?"
                                          : kUpdateRecord);
    if (!update) return std::unexpected(command_storage_error());
    update->bind(1, json::to_text(row.record));
    // The id is parameter 4 when the outputs are written and parameter 2 when they are not.
    if (with_output) update->bind_blob(2, row.stdout_bytes).bind_blob(3, row.stderr_bytes).bind(4, key.command_id);
    else update->bind(2, key.command_id);
    if (!update->run() || !tx->commit()) return std::unexpected(command_storage_error());
    return row.record;
}

}  // namespace

CommandError command_storage_error() { return {"COMMAND_STORAGE_FAILED", "后台命令记录无法读取或保存"}; }

// Success is kept in the cell, failure is not: while AppState is absent or create_store fails, the
// handle stays null and the next call tries again.
Result<std::shared_ptr<BackgroundCommandStore>> background_commands_store_open(app::ManagedState& state) {
    auto& cell = state.emplace<StoreCell>();
    std::lock_guard hold(cell.init);
    if (cell.handle) return cell.handle;
    auto* app = state.try_get<app::AppState>();
    if (!app) return std::unexpected(command_storage_error());
    auto store = create_store(*app);
    if (!store) return store;
    cell.handle = *store;
    return cell.handle;
}

// Looks for the cell without opening the store, so asking for the count creates no folder or
// table. The first lock is released before running_lock is taken, and the shared pointer keeps the
// store alive in between.
std::uint64_t active_count(const app::ManagedState& state) {
    auto* cell = state.try_get<StoreCell>();
    if (!cell) return 0;
    std::shared_ptr<BackgroundCommandStore> store;
    {
        std::lock_guard hold(cell->init);
        store = cell->handle;
    }
    if (!store) return 0;
    std::lock_guard hold(store->running_lock);
    return store->running.size();
}

sqlite::Expected<sqlite::Database> open_commands_db(const std::filesystem::path& db_path) {
    sqlite::OpenOptions options;
    // A connection waits up to ten seconds for another writer's lock before the call fails.
    options.busy_timeout_ms = 10000;
    return sqlite::Database::open(db_path, options);
}

Result<BackgroundCommandRecord> load_command(const std::filesystem::path& db_path, std::string_view user_id,
                                             std::string_view conversation_id, std::string_view command_id,
                                             bool with_output) {
    auto db = open_commands_db(db_path);
    if (!db) return std::unexpected(command_storage_error());
    auto select = db->prepare(kSelectWithOutput);
    if (!select) return std::unexpected(command_storage_error());
    select->bind(1, command_id).bind(2, user_id).bind(3, conversation_id);
    auto found = select->step();
    if (!found) return std::unexpected(command_storage_error());
    if (!*found) return std::unexpected(not_found());
    auto record = json::from_text<BackgroundCommandRecord>(select->column_text(0));
    if (!record) return std::unexpected(command_storage_error());
    if (with_output) {
        // The columns hold raw bytes and are decoded here as a whole, because the cap or the end
        // of a chunk may split a multi-byte character.
        record->stdout_text = decode_command_output(select->column_blob(1));
        record->stderr_text = decode_command_output(select->column_blob(2));
    } else {
        record->stdout_text.reset();
        record->stderr_text.reset();
    }
    return *record;
}

// The old status is not tested here: the caller must have settled under the store's gate that the
// command is still planned.
Result<BackgroundCommandRecord> mark_command_queued(const std::filesystem::path& db_path, const CommandKey& key) {
    return update_row(db_path, key, false, [](Row& row) -> Result<void> {
        row.record.status = "queued";
        row.record.startedAt = command_time_now();
        return {};
    });
}

Result<BackgroundCommandRecord> mark_command_running(const std::filesystem::path& db_path, const CommandKey& key) {
    return update_row(db_path, key, false, [](Row& row) -> Result<void> {
        // A stop may come in after the queueing. The status is then stopping and must remain so;
        // the call still succeeds, and the returned record shows which case it was.
        if (row.record.status == "queued") row.record.status = "running";
        return {};
    });
}

Result<void> append_command_output(const std::filesystem::path& db_path, const CommandKey& key,
                                   std::string_view stream, std::string_view bytes, bool cap_reached) {
    if (stream != "stdout" && stream != "stderr") return std::unexpected(command_storage_error());
    auto updated = update_row(db_path, key, true, [&](Row& row) -> Result<void> {
        std::string& column = stream == "stdout" ? row.stdout_bytes : row.stderr_bytes;
        // With 10 bytes left and 25 arriving, room is 10, so 10 are appended and 15 dropped. The
        // size test comes first because the unsigned subtraction would wrap for a column beyond
        // the cap.
        std::size_t room = column.size() >= kOutputCap ? 0 : kOutputCap - column.size();
        column.append(bytes.substr(0, std::min(room, bytes.size())));
        // Filling the column exactly is no truncation by itself. The flag is shared by both
        // streams and is not cleared here.
        if (cap_reached || bytes.size() > room) row.record.outputTruncated = true;
        return {};
    });
    if (!updated) return std::unexpected(updated.error());
    return {};
}

Result<BackgroundCommandRecord> finish_command(const std::filesystem::path& db_path, const CommandKey& key,
                                               const Result<json::Value>& outcome, bool stop_requested) {
    return update_row(db_path, key, false, [&](Row& row) -> Result<void> {
        auto& record = row.record;
        record.finishedAt = command_time_now();
        // The run broke off without a final message, so exitCode is not touched. The error is kept
        // even after a stop request, while the status then says cancelled.
        if (!outcome) {
            record.error = json::object({{"code", outcome.error().code}, {"message", outcome.error().message}});
            record.status = stop_requested ? "cancelled" : "failed";
            return {};
        }
        const json::Value& done = *outcome;
        // Emptied first, so a missing or non-integer code leaves no number behind, and such a
        // command cannot count as completed below.
        record.exitCode.reset();
        if (const json::Value* result = done.find("result")) {
            const json::Value* code = result->find("exitCode");
            if (code && code->kind() == json::Kind::signed_integer) record.exitCode = code->as_i64();
            // An unsigned 3 is stored as 3; a value above INT64_MAX is left out instead of
            // wrapping to a negative code.
            if (code && code->kind() == json::Kind::unsigned_integer && code->as_u64() <= INT64_MAX)
                record.exitCode = static_cast<std::int64_t>(code->as_u64());
        }
        const json::Value* error = done.find("error");
        record.error = error ? *error : json::Value();
        const json::Value* cancelled = done.find("cancelled");
        // The order matters: a stop wins even over exit code 0, and an error does too. Exit code 3
        // or no code at all ends as failed.
        if (stop_requested || (cancelled && cancelled->is_bool() && cancelled->as_bool())) record.status = "cancelled";
        else if (!error && record.exitCode == 0) record.status = "completed";
        else record.status = "failed";
        return {};
    });
}

// A queued or running command may still have a run behind it, so its end is left to
// finish_command. In other statuses the record is returned as it is, which makes a repeated stop
// harmless to finishedAt.
Result<BackgroundCommandRecord> mark_command_stopped(const std::filesystem::path& db_path, const CommandKey& key) {
    return update_row(db_path, key, false, [](Row& row) -> Result<void> {
        auto& record = row.record;
        if (record.status == "planned") {
            record.status = "cancelled";
            record.finishedAt = command_time_now();
        } else if (record.status == "running" || record.status == "queued") {
            record.status = "stopping";
        }
        return {};
    });
}

Result<void> ensure_signed_in_user(const app::ManagedState& state, std::string_view user_id) {
    // A failure to learn the current user keeps its own code, so ACCOUNT_CHANGED means that a
    // different user is known.
    auto current = app::signed_in_user_id(state);
    if (!current) return std::unexpected(current.error());
    if (*current != user_id) return fail("ACCOUNT_CHANGED", "账号已切换，请在当前会话重新操作");
    return {};
}

}  // namespace tellan::background_commands
