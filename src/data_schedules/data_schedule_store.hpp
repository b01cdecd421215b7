// The data-schedule store: the tables `data_schedules` and `data_schedule_runs` in the
// ledger file, the process-wide gate of every data-schedule operation, the timing and
// workspace rules and the run-state mapping that the commands and the runner share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_schedules/data_schedule_records.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::data_schedules {

inline constexpr std::string_view kStorage = "DATA_SCHEDULE_STORAGE";
inline constexpr std::string_view kScheduleNotFound = "当前账号没有此定时任务";
inline constexpr std::string_view kRunNotFound = "当前账号没有此运行记录";
inline constexpr std::string_view kOtherWorkspace = "定时任务属于另一个工作区，请在当前工作区重新创建";
inline constexpr std::string_view kLiveStates = "'queued','waiting_confirmation','running','cancelling'";
inline constexpr std::string_view kScheduleColumns =
    "SELECT id,conversation_id,template_task_id,name,enabled,next_run_at,repeat_seconds FROM data_schedules";
inline constexpr std::string_view kRunColumns =
    "SELECT id,schedule_id,conversation_id,scheduled_at,state,task_id,error,updated_at FROM data_schedule_runs";

// The lock of every data-schedule operation in this process. It guards no data; a holder
// that fails, by an error or an exception, releases it like any other.
std::mutex& gate();

// Whether this process is the background runtime (its records say `appMustBeRunning` false).
bool in_background_runtime();

CommandError data_schedule_storage_error(const sqlite::Error& error);
CommandError data_schedule_json_error(std::string_view message);
CommandError data_schedule_io_error(std::string_view message);

// A connection with both tables and their indexes present.
Result<sqlite::Database> data_schedules_open(const std::filesystem::path& ledger_path);

// A row of the schedule columns, or of the run columns.
Result<DataSchedule> data_schedule_from_row(const sqlite::Statement& row);
Result<DataScheduleRun> data_schedule_run_from_row(const sqlite::Statement& row);

// Every remaining row of a bound statement, read by `read`; the first failure ends the read.
template <class Record>
Result<std::vector<Record>> data_schedule_rows(sqlite::Statement& statement,
                                               Result<Record> (*read)(const sqlite::Statement&)) {
    std::vector<Record> out;
    for (;;) {
        auto row = statement.step();
        if (!row) return std::unexpected(data_schedule_storage_error(row.error()));
        if (!*row) return out;
        auto record = read(statement);
        if (!record) return std::unexpected(record.error());
        out.push_back(std::move(*record));
    }
}

Result<DataSchedule> data_schedule_load(sqlite::Database& db, std::string_view schedule_id, std::string_view owner);
Result<DataScheduleRun> data_schedule_run_load(sqlite::Database& db, std::string_view run_id, std::string_view owner);
Result<std::string> data_schedule_request_json(sqlite::Database& db, std::string_view schedule_id);
Result<std::int64_t> data_schedule_created_at(sqlite::Database& db, std::string_view schedule_id);

// The first run time within [now - 60 s, now + 3660 days], a repeat within 60 s to 365 days.
Result<void> data_schedule_validate_timing(UtcTime next_run_at, std::optional<std::uint32_t> repeat_seconds,
                                           UtcTime now);

// WORKSPACE_DENIED unless the schedule's stored workspace is the current one, both canonical.
Result<void> data_schedule_workspace_check(sqlite::Database& db, std::string_view schedule_id,
                                           const std::filesystem::path& current_workspace);

// Writes state, error and the time in whole seconds while the run is live; no such row is
// not an error.
Result<void> data_schedule_run_set_state(sqlite::Database& db, std::string_view run_id, std::string_view state,
                                         const std::optional<std::string>& error, UtcTime now);

// The run state for a task status; "start" for a pending task when the workspace grants
// full access.
std::string_view data_schedule_run_state(std::string_view task_status, bool full_access);

bool is_live_run_state(std::string_view state);

}  // namespace tellan::data_schedules
