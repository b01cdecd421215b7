// The AI schedule store: agent-ai-schedules.sqlite with its schedules, runs and events, the
// loading and writing of one record, the module's gate and its flag of a running turn, and
// the seams through which runs reach the agent runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/agent_work_records.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::ai_schedules {

inline constexpr std::string_view kStoreFile = "agent-ai-schedules.sqlite";
inline constexpr std::string_view kStorageMessage = "AI 定时任务记录暂不可用";
inline constexpr std::string_view kRecordInvalid = "任务记录无效";

// GATE: serialises the claim, the final write of a run, cancel, retry, switching a schedule
// and the runtime's stop. Guards no data.
std::mutex& gate();
// ACTIVE: set while the worker executes a claimed run.
std::atomic<bool>& active();

// What one scheduled turn is started with.
struct AiTurn {
    std::string run_id;
    std::string owner_id;
    std::string conversation_id;
    std::string schedule_id;
    std::string input;
    json::Value history;
    records::RouteSnapshot route;
};
using AiTurnEvents = std::function<Result<void>(json::Value event)>;

// Managed state: how runs reach the agent runtime and the tool executor, and the clocks and
// limits of the module. Installed by the program's set-up; the defaults serve the commands.
struct AiScheduleEngine {
    // Runs the turn to its end (blocks), handing each event to `events` in order.
    std::function<Result<json::Value>(const AiTurn& turn, const AiTurnEvents& events)> run_turn;
    // Delivers a control or answer message to the live run (owner, run id).
    std::function<Result<void>(const std::string& owner, const std::string& run_id, json::Value message)> deliver;
    // Runs one tool of the conversation (conversation, tool, arguments, executor call id).
    std::function<Result<json::Value>(const std::string& conversation, const std::string& tool, json::Value arguments,
                                      const std::string& call_id)>
        execute_tool;
    Clock clock = UtcTime::now;
    std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
    std::chrono::milliseconds turn_limit = std::chrono::seconds(600);
    // The waits before each retry of a final write that failed.
    std::vector<std::chrono::milliseconds> final_write_retries{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                               std::chrono::seconds(2), std::chrono::seconds(4)};
};

// The managed engine, else one with no seams and the real clocks.
const AiScheduleEngine& engine_of(const app::ManagedState& state);

// AI_SCHEDULE_STORAGE "AI 定时任务记录暂不可用".
CommandError storage_error();
// AI_SCHEDULE_STORAGE "任务记录无效".
CommandError record_invalid();

// Whole seconds since 1970, the fraction dropped (next_at, scheduled_at).
std::int64_t unix_seconds(UtcTime t);

// Opens the store in the application-data folder, creating the schema when missing.
Result<sqlite::Database> ai_schedules_open(const app::ManagedState& state);

Result<records::AiSchedule> ai_schedule_load(sqlite::Database& db, const std::string& id, const std::string& owner);
Result<records::AiRun> ai_run_load(sqlite::Database& db, const std::string& id, const std::string& owner);
// Writes the run's state column and body; a run without a row is left without one.
Result<void> ai_run_update_state(sqlite::Database& db, const records::AiRun& run);
// The owner's enabled schedules across all conversations.
Result<std::int64_t> count_enabled_ai_schedules(sqlite::Database& db, const std::string& owner);

// Ends the run of the row whose record cannot be read, so that it blocks nothing: "failed" in
// its state column and in its body, which also names the run by its id and holds the error
// {code, message} of record_invalid() (a body that is no JSON object is replaced by one made
// from the row's columns). AI_SCHEDULE_STORAGE when no row changed.
Result<void> ai_run_mark_unreadable(sqlite::Database& db, std::int64_t rowid);
// Switches off the schedule of the row whose record cannot be read: `enabled` off in its
// column and in its body, which also names the schedule by its id and holds the error
// {code, message} of record_invalid() (a body that is no JSON object is replaced by one made
// from the row's columns). AI_SCHEDULE_STORAGE when no row changed.
Result<void> ai_schedule_mark_unreadable(sqlite::Database& db, std::int64_t rowid);

// Stores one event of a run, or skips heartbeats and deltas; AI_EVENT_LIMIT above 2 MiB.
Result<void> ai_run_event_append(const app::ManagedState& state, const std::string& run_id, const json::Value& event);

// Whether the object's member `key` is the text `text`.
bool member_text_is(const json::Value& v, std::string_view key, std::string_view text);

// A stored error {code, message}.
json::Value error_value(const CommandError& error);

}  // namespace tellan::ai_schedules
