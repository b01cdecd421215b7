// The store's opening, the record loads and writes, and event storage.
#include "ai_schedules/ai_schedule_store.hpp"

#include <sqlite3.h>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::ai_schedules {
namespace {

// The unique slot index keeps a schedule from making two runs of one due time, whatever
// rewrote its next time in between.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS ai_schedules(id TEXT PRIMARY KEY,owner TEXT NOT NULL,conversation TEXT NOT NULL,"
    "enabled INTEGER NOT NULL,next_at INTEGER NOT NULL,body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ai_runs(id TEXT PRIMARY KEY,schedule TEXT NOT NULL,owner TEXT NOT NULL,"
    "conversation TEXT NOT NULL,state TEXT NOT NULL,scheduled_at INTEGER NOT NULL,body TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ai_due ON ai_schedules(owner,enabled,next_at);"
    "CREATE TABLE IF NOT EXISTS ai_events(run TEXT NOT NULL,seq INTEGER NOT NULL,body TEXT NOT NULL,"
    "PRIMARY KEY(run,seq));"
    "CREATE UNIQUE INDEX IF NOT EXISTS ai_run_slot ON ai_runs(schedule,scheduled_at);"
    // The claim looks for queued runs first; without this it reads every run of the store.
    "CREATE INDEX IF NOT EXISTS ai_queued ON ai_runs(owner,scheduled_at) WHERE state='queued';";

// Counted in bytes of the event's JSON text. The check is strictly greater, so an event of exactly
// 2,097,152 bytes is still stored.
constexpr std::size_t kEventLimit = 2'097'152;

// Goes by the end of the method name, with case: "item/delta" and "outputDelta" match, a bare
// "delta" does not. An event without a text "method" is no delta.
bool is_delta_method(const json::Value& event) {
    const json::Value* v = event.is_object() ? event.find("method") : nullptr;
    if (!v || !v->is_string()) return false;
    const std::string& m = v->as_string();
    return (m.size() >= 6 && m.ends_with("/delta")) || (m.size() >= 5 && m.ends_with("Delta"));
}

// The statement must select the body as column 0 and take the id as ?1 and the owner as ?2. A row
// of another owner answers like a missing one. Only a body that does not parse as R gives
// record_invalid().
template <class R>
Result<R> load(sqlite::Database& db, std::string_view sql, const std::string& id, const std::string& owner) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(storage_error());
    stmt->bind(1, id).bind(2, owner);
    auto row = stmt->step();
    if (!row) return std::unexpected(storage_error());
    if (!*row) return fail("AI_SCHEDULE_NOT_FOUND", "当前账号没有此记录");
    auto record = json::from_text<R>(stmt->column_text(0));
    if (!record) return std::unexpected(record_invalid());
    return std::move(*record);
}

}  // namespace

// One mutex for each process. Claims made by other processes are not held by it; the store's
// unique slot index is what keeps those apart.
std::mutex& gate() {
    static std::mutex g;
    return g;
}

std::atomic<bool>& active() {
    static std::atomic<bool> a{false};
    return a;
}

const AiScheduleEngine& engine_of(const app::ManagedState& state) {
    // Static because a reference is returned. Its run_turn, deliver and execute_tool are empty,
    // and calling an empty std::function throws, so a caller tests a seam before using it.
    static const AiScheduleEngine fallback;
    const auto* engine = state.try_get<AiScheduleEngine>();
    return engine ? *engine : fallback;
}

CommandError storage_error() { return {"AI_SCHEDULE_STORAGE", std::string(kStorageMessage)}; }
CommandError record_invalid() { return {"AI_SCHEDULE_STORAGE", std::string(kRecordInvalid)}; }

std::int64_t unix_seconds(UtcTime t) { return t.seconds; }

// A value that is no object, a missing member and a member that is no text all give false, so any
// JSON may be passed.
bool member_text_is(const json::Value& v, std::string_view key, std::string_view text) {
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->is_string() && m->as_string() == text;
}

json::Value error_value(const CommandError& error) {
    return json::object({{"code", json::Value(error.code)}, {"message", json::Value(error.message)}});
}

// Each call opens a connection of its own, which the caller owns. Whatever step fails, the caller
// sees the one storage error.
Result<sqlite::Database> ai_schedules_open(const app::ManagedState& state) {
    const auto* app = state.try_get<app::AppState>();
    if (!app) return std::unexpected(storage_error());
    sqlite::OpenOptions options;
    // A connection that meets another's lock waits up to 5 seconds before it reports busy; the
    // worker, the commands and other processes share this one store.
    options.busy_timeout_ms = 5000;
    options.private_file = true;
    auto db = sqlite::Database::open(app->data_dir / kStoreFile, options);
    if (!db) return std::unexpected(storage_error());
    if (!sqlite::enable_wal(*db, options.busy_timeout_ms)) return std::unexpected(storage_error());
    // Runs at every opening, which the IF NOT EXISTS clauses make harmless. The unique index
    // cannot be built over a table that already holds two runs of one slot, and the opening then
    // fails.
    if (!db->exec(kSchema)) return std::unexpected(storage_error());
    return std::move(*db);
}

Result<records::AiSchedule> ai_schedule_load(sqlite::Database& db, const std::string& id, const std::string& owner) {
    return load<records::AiSchedule>(db, "SELECT body FROM ai_schedules WHERE id=?1 AND owner=?2", id, owner);
}

Result<records::AiRun> ai_run_load(sqlite::Database& db, const std::string& id, const std::string& owner) {
    return load<records::AiRun>(db, "SELECT body FROM ai_runs WHERE id=?1 AND owner=?2", id, owner);
}

Result<void> ai_run_update_state(sqlite::Database& db, const records::AiRun& run) {
    // State column and body change in one statement, so the claim, which finds queued runs by the
    // column, and a reader of the body cannot see different states. The slot columns stay as they
    // were inserted.
    auto stmt = db.prepare("UPDATE ai_runs SET state=?1,body=?2 WHERE id=?3 AND owner=?4");
    if (!stmt) return std::unexpected(storage_error());
    stmt->bind(1, run.state).bind(2, json::to_text(run)).bind(3, run.runId).bind(4, run.ownerId);
    if (!stmt->run()) return std::unexpected(storage_error());
    return {};
}

namespace {

// One statement over one row by its rowid: a statement that changes no row has set nothing
// aside, and a caller looking again would find the same row.
Result<void> set_aside(sqlite::Database& db, std::string_view sql, std::int64_t rowid) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(storage_error());
    // Bound as text; the statements wrap ?2 in json(), which stores the error as an object and not
    // as a quoted string.
    stmt->bind(1, rowid).bind(2, json::to_text(error_value(record_invalid())));
    // sqlite3_changes tells of the connection's latest completed change, so it has to be read
    // directly after the run.
    if (!stmt->run() || sqlite3_changes(db.handle()) != 1) return std::unexpected(storage_error());
    return {};
}

}  // namespace

Result<void> ai_run_mark_unreadable(sqlite::Database& db, std::int64_t rowid) {
    // The row is found by rowid because the id may be NULL or differ from the one in the body.
    // json_valid comes before json_type, which raises an error on malformed text. A body of '['
    // becomes an object of the row's schedule, owner and conversation, to which runId, state and
    // error are added.
    return set_aside(db,
                     "UPDATE ai_runs SET state='failed',body=json_set(CASE WHEN json_valid(body) AND "
                     "json_type(body)='object' THEN body ELSE json_object('scheduleId',schedule,'ownerId',owner,"
                     "'conversationId',conversation) END,'$.runId',id,'$.state','failed','$.error',json(?2)) "
                     "WHERE rowid=?1",
                     rowid);
}

Result<void> ai_schedule_mark_unreadable(sqlite::Database& db, std::int64_t rowid) {
    // json('false') stores a JSON boolean where a plain 0 would store a number. For a NULL id,
    // {"scheduleId":1,"enabled":true} turns into scheduleId null, enabled false and the error.
    return set_aside(db,
                     "UPDATE ai_schedules SET enabled=0,body=json_set(CASE WHEN json_valid(body) AND "
                     "json_type(body)='object' THEN body ELSE json_object('ownerId',owner,'conversationId',"
                     "conversation) END,'$.scheduleId',id,'$.enabled',json('false'),'$.error',json(?2)) "
                     "WHERE rowid=?1",
                     rowid);
}

Result<std::int64_t> count_enabled_ai_schedules(sqlite::Database& db, const std::string& owner) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM ai_schedules WHERE owner=?1 AND enabled=1");
    if (!stmt) return std::unexpected(storage_error());
    stmt->bind(1, owner);
    auto row = stmt->step();
    // COUNT(*) gives one row even when nothing matches, so a missing row is a failure and not a
    // zero.
    if (!row || !*row) return std::unexpected(storage_error());
    return stmt->column_int64(0);
}

Result<void> ai_run_event_append(const app::ManagedState& state, const std::string& run_id, const json::Value& event) {
    // Skipped events report success, and they are dropped before the size check, so an oversized
    // delta does not end in AI_EVENT_LIMIT.
    if (member_text_is(event, "type", "heartbeat") || member_text_is(event, "type", "delta") || is_delta_method(event))
        return {};
    const std::string text = json::to_text(event);
    if (text.size() > kEventLimit) return fail("AI_EVENT_LIMIT", "单项执行记录超过保存上限");
    auto db = ai_schedules_open(state);
    if (!db) return std::unexpected(db.error());
    // The number is taken inside the INSERT itself: a run's first event gets 1, and after 1 to 3
    // the next gets 4. Reading the maximum in a separate statement would let two connections pick
    // the same number, which the primary key refuses.
    auto stmt = db->prepare(
        "INSERT INTO ai_events(run,seq,body) VALUES (?1,(SELECT COALESCE(MAX(seq),0)+1 FROM ai_events WHERE run=?1),?2)");
    if (!stmt) return std::unexpected(storage_error());
    stmt->bind(1, run_id).bind(2, text);
    if (!stmt->run()) return std::unexpected(storage_error());
    return {};
}

}  // namespace tellan::ai_schedules
