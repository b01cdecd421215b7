// The command bodies over the store.
#include "ai_schedules/ai_schedule_commands.hpp"

#include "ai_channels/channel_store.hpp"
#include "ai_channels/routes.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::ai_schedules {
namespace {

using records::AiRun;
using records::AiSchedule;

constexpr std::int64_t kStartWindowSeconds = 31'622'400;  // 366 days
constexpr std::size_t kHistoryLimit = 2'097'152;
constexpr std::int64_t kEnabledLimit = 100;

std::unexpected<CommandError> invalid_arguments() {
    return fail("AI_SCHEDULE_INVALID", "请核对名称、指令、开始时间和重复频率");
}
std::unexpected<CommandError> invalid_start() { return fail("AI_SCHEDULE_INVALID", "开始时间无效"); }

// Both ends are inside the window: a start equal to now passes, and so does now plus exactly
// 31,622,400 seconds; one second more fails.
bool start_in_window(UtcTime start, UtcTime now) {
    return !(start < now) && !(now.plus_seconds(kStartWindowSeconds) < start);
}

// Whether a stored schedule answers the same creation request.
bool same_request(const AiSchedule& s, const std::string& conversation_id, std::string_view name,
                  std::string_view prompt, UtcTime next_run_at, std::optional<std::uint32_t> repeat_seconds,
                  const json::Value& history) {
    // Compares with the first start time, because a claim moves nextRunAt on: an hourly schedule
    // created for 09:00 holds 10:00 once its first run is claimed at 09:00, and the repeated
    // request still says 09:00. A record without initialNextRunAt falls back to nextRunAt.
    return s.conversationId == conversation_id && s.name == name && s.prompt == prompt &&
           s.initialNextRunAt.value_or(s.nextRunAt) == next_run_at && s.repeatSeconds == repeat_seconds &&
           s.history == history;
}

// The enabled and next_at columns repeat what the body says: the claim selects by the columns,
// while the commands answer from the body, so one statement writes both.
Result<void> write_schedule(sqlite::Database& db, const AiSchedule& s) {
    auto stmt = db.prepare("UPDATE ai_schedules SET enabled=?1,next_at=?2,body=?3 WHERE id=?4 AND owner=?5");
    if (!stmt) return std::unexpected(storage_error());
    stmt->bind(1, s.enabled ? 1 : 0)
        .bind(2, unix_seconds(s.nextRunAt))
        .bind(3, json::to_text(s))
        .bind(4, s.scheduleId)
        .bind(5, s.ownerId);
    if (!stmt->run()) return std::unexpected(storage_error());
    return {};
}

// Each row's body of a bound statement, read as a JSON value; `invalid` names a body that is not.
Result<json::Array> read_bodies(sqlite::Statement& stmt, std::string_view invalid) {
    json::Array out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(storage_error());
        if (!*row) break;
        // Parsed as plain JSON and not as a record, so a body that is valid JSON but no valid
        // schedule or run is still listed. A body that does not parse fails the whole read.
        auto value = json::parse(stmt.column_text(0));
        if (!value) return fail("AI_SCHEDULE_STORAGE", std::string(invalid));
        out.push_back(std::move(*value));
    }
    return out;
}

// The bodies of one listing query.
Result<json::Value> bodies(sqlite::Database& db, std::string_view table, std::string_view order,
                           const std::string& owner, const std::string& conversation) {
    // SQL parameters cannot stand for a table name or a sort order, so both become part of the
    // text and must stay constants, as ai_schedules_list passes them; owner and conversation are
    // bound.
    const std::string sql = "SELECT body FROM " + std::string(table) +
                            " WHERE owner=?1 AND conversation=?2 ORDER BY " + std::string(order) + " LIMIT 100";
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(storage_error());
    stmt->bind(1, owner).bind(2, conversation);
    auto out = read_bodies(*stmt, "记录无效");
    if (!out) return std::unexpected(out.error());
    return json::Value(std::move(*out));
}

}  // namespace

// The same owner, conversation and execution id give the same id, which is how a repeated creation
// finds its first row; the result is "ai-" and 64 hex digits, 67 characters.
std::string ai_schedule_id(const std::string& owner, const std::string& conversation, const std::string& execution_id) {
    return "ai-" + sha256_hex(owner + ":" + conversation + ":" + execution_id);
}

Result<json::Value> ai_schedules_create(app::ManagedState& state, const std::string& conversation_id,
                                        const std::string& name, const std::string& prompt, UtcTime next_run_at,
                                        std::optional<std::uint32_t> repeat_seconds, const std::string& execution_id,
                                        const json::Value& history) {
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    // Loaded only for its error: a conversation whose settings cannot be loaded gets no schedule.
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversation_id);
    if (!settings) return std::unexpected(settings.error());

    const std::string_view trimmed_name = text::trim(name);
    const std::string_view trimmed_prompt = text::trim(prompt);
    // The limits are taken on the untrimmed texts, the name in characters and the prompt in bytes:
    // 60,000 bytes hold 20,000 Chinese characters of three bytes. The repeat runs from one minute
    // to 365 days (31,536,000 seconds).
    if (trimmed_name.empty() || text::char_count(name) > 120 || trimmed_prompt.empty() || prompt.size() > 60'000 ||
        execution_id.empty() || execution_id.size() > 200 ||
        (repeat_seconds && (*repeat_seconds < 60 || *repeat_seconds > 31'536'000)))
        return invalid_arguments();

    // Null becomes the empty array before the comparison with a stored schedule, so a request sent
    // once with null and once with [] counts as the same.
    json::Value stored_history = history.is_null() ? json::Value(json::Array{}) : history;
    if (!stored_history.is_array() || json::to_text(stored_history).size() > kHistoryLimit)
        return fail("AI_HISTORY_INVALID", "会话上下文过长或格式无效");

    const std::string id = ai_schedule_id(*owner, conversation_id, execution_id);
    auto db = ai_schedules_open(state);
    if (!db) return std::unexpected(storage_error());
    // The write lock is taken before the lookup, so the answer "no such id" and the count of
    // enabled schedules still hold when the row is inserted.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(storage_error());

    // Looked up before the time window and the limit are checked, so a repeated request gets its
    // stored schedule even when the start has passed or the limit is reached. A load that fails
    // goes on as a new request.
    if (auto existing = ai_schedule_load(*db, id, *owner)) {
        if (same_request(*existing, conversation_id, trimmed_name, trimmed_prompt, next_run_at, repeat_seconds,
                         stored_history))
            return json::to_value(*existing);
        return fail("AI_IDEMPOTENCY_CONFLICT", "相同执行标识对应了不同的定时指令");
    }

    const Clock& clock = engine_of(state).clock;
    if (!start_in_window(next_run_at, clock())) return invalid_start();
    auto enabled = count_enabled_ai_schedules(*db, *owner);
    if (!enabled) return std::unexpected(storage_error());
    if (*enabled >= kEnabledLimit) return fail("AI_SCHEDULE_LIMIT", "请先暂停部分定时任务");

    // Fixed at creation and copied into the runs claimed later. Left empty when AiChannels is not
    // registered, and the claim then takes the hosted route.
    std::optional<records::RouteSnapshot> route;
    if (const auto* channels = state.try_get<ai_channels::AiChannels>()) {
        auto active = ai_channels::active_routes_for_conversation(*channels, *owner, conversation_id);
        if (!active) return std::unexpected(active.error());
        route = std::move(*active);
    }

    AiSchedule schedule;
    schedule.scheduleId = id;
    schedule.ownerId = *owner;
    schedule.conversationId = conversation_id;
    schedule.name = std::string(trimmed_name);
    schedule.prompt = std::string(trimmed_prompt);
    schedule.history = std::move(stored_history);
    schedule.enabled = true;
    schedule.nextRunAt = next_run_at;
    schedule.initialNextRunAt = next_run_at;
    schedule.repeatSeconds = repeat_seconds;
    schedule.createdAt = clock();
    schedule.modelRoute = std::move(route);

    // A row already under this id is left as it is, and the reload after the commit answers with
    // what the table holds, or with the error of reading it.
    auto insert = db->prepare(
        "INSERT OR IGNORE INTO ai_schedules(id,owner,conversation,enabled,next_at,body) VALUES (?1,?2,?3,1,?4,?5)");
    if (!insert) return std::unexpected(storage_error());
    insert->bind(1, id).bind(2, *owner).bind(3, conversation_id).bind(4, unix_seconds(next_run_at)).bind(5,
                                                                                                        json::to_text(schedule));
    if (!insert->run()) return std::unexpected(storage_error());
    if (!tx->commit()) return std::unexpected(storage_error());
    auto stored = ai_schedule_load(*db, id, *owner);
    if (!stored) return std::unexpected(stored.error());
    return json::to_value(*stored);
}

Result<json::Value> ai_schedules_list(app::ManagedState& state, const std::string& conversation_id) {
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    auto db = ai_schedules_open(state);
    if (!db) return std::unexpected(db.error());
    auto schedules = bodies(*db, "ai_schedules", "next_at", *owner, conversation_id);
    if (!schedules) return std::unexpected(schedules.error());
    auto runs = bodies(*db, "ai_runs", "scheduled_at DESC,id DESC", *owner, conversation_id);
    if (!runs) return std::unexpected(runs.error());
    return json::object({{"schedules", std::move(*schedules)}, {"runs", std::move(*runs)}, {"windowRequired", false}});
}

// Read and written under GATE in one immediate transaction, so that a claim moving the
// schedule on is never undone by a copy read before it.
Result<json::Value> ai_schedules_set_enabled(app::ManagedState& state, const std::string& schedule_id, bool enabled,
                                             std::optional<UtcTime> next_run_at) {
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    std::lock_guard hold(gate());
    auto db = ai_schedules_open(state);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(storage_error());
    auto schedule = ai_schedule_load(*db, schedule_id, *owner);
    // A schedule whose record cannot be read can never run again: switching it off removes it.
    if (!schedule && schedule.error() == record_invalid() && !enabled) {
        // Only the schedule row goes. A run of it still queued stays until a claim finds its
        // schedule gone and ends it "failed".
        auto removed = db->prepare("DELETE FROM ai_schedules WHERE id=?1 AND owner=?2");
        if (!removed) return std::unexpected(storage_error());
        removed->bind(1, schedule_id).bind(2, *owner);
        if (!removed->run() || !tx->commit()) return std::unexpected(storage_error());
        return json::object({{"scheduleId", schedule_id}, {"enabled", false}, {"removed", true}});
    }
    if (!schedule) return std::unexpected(schedule.error());
    const Clock& clock = engine_of(state).clock;
    if (next_run_at) {
        if (!start_in_window(*next_run_at, clock())) return invalid_start();
        schedule->nextRunAt = *next_run_at;
    }
    // A one-time schedule needs a start still to come. A repeating one may be switched on with a
    // past time: hourly with 09:00, switched on and claimed at 11:30, it gets one run for 09:00
    // and the claim moves it to 12:00.
    if (enabled && !schedule->repeatSeconds && schedule->nextRunAt < clock())
        return fail("AI_SCHEDULE_INVALID", "再次运行需设置新的开始时间");
    schedule->enabled = enabled;
    if (auto written = write_schedule(*db, *schedule); !written) return std::unexpected(written.error());
    if (!tx->commit()) return std::unexpected(storage_error());
    return json::to_value(*schedule);
}

Result<json::Value> ai_schedules_run_events(app::ManagedState& state, const std::string& run_id) {
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    auto db = ai_schedules_open(state);
    if (!db) return std::unexpected(db.error());
    // The events are selected by run id alone, so this load with the owner is what refuses another
    // account's run.
    auto run = ai_run_load(*db, run_id, *owner);
    if (!run) return std::unexpected(run.error());
    auto stmt = db->prepare("SELECT body FROM ai_events WHERE run=?1 ORDER BY seq LIMIT 2000");
    if (!stmt) return std::unexpected(storage_error());
    stmt->bind(1, run_id);
    auto events = read_bodies(*stmt, "执行记录无效");
    if (!events) return std::unexpected(events.error());
    return json::object({{"run", json::to_value(*run)}, {"events", json::Value(std::move(*events))}});
}

Result<json::Value> ai_schedules_cancel_run(app::ManagedState& state, const std::string& run_id) {
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    std::lock_guard hold(gate());
    auto db = ai_schedules_open(state);
    if (!db) return std::unexpected(db.error());
    auto run = ai_run_load(*db, run_id, *owner);
    if (!run) return std::unexpected(run.error());
    // A finished run is given back unchanged, so a second cancel succeeds without touching
    // finishedAt. "interrupted" and "waiting_input" are not among these states and can still be
    // cancelled.
    if (run->state == "failed" || run->state == "succeeded" || run->state == "cancelled") return json::to_value(*run);
    run->state = "cancelled";
    run->finishedAt = engine_of(state).clock();
    // Stored before the interrupt is sent, so the turn's final write finds "cancelled" and keeps
    // it, and ai_run_stream_event refuses further events even if the interrupt is not delivered.
    if (auto written = ai_run_update_state(*db, *run); !written) return std::unexpected(written.error());
    // A run without a live turn has nothing to interrupt.
    if (const auto& deliver = engine_of(state).deliver)
        (void)deliver(*owner, run_id, json::object({{"type", json::Value("interrupt")}}));
    return json::to_value(*run);
}

Result<json::Value> ai_schedules_retry_run(app::ManagedState& state, const std::string& run_id) {
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    std::lock_guard hold(gate());
    auto db = ai_schedules_open(state);
    if (!db) return std::unexpected(db.error());
    auto run = ai_run_load(*db, run_id, *owner);
    if (!run) return std::unexpected(run.error());
    // "cancelled" and "succeeded" are final, and a queued or running run is still under way, so
    // none of them goes back to the queue.
    if (run->state != "waiting_input" && run->state != "interrupted" && run->state != "failed")
        return fail("AI_RUN_CONFLICT", "仅失败、需要输入或中断的执行可以重试");
    // The same row is used again: attempt stays until the claim raises it, say from 1 to 2, which
    // brings in the retry notice, and scheduledAt keeps its old place in the claim order.
    run->state = "queued";
    // Cleared because final_write sets only the result or only the error: an old error would
    // otherwise stand beside the result of a successful retry.
    run->result.reset();
    run->error.reset();
    run->finishedAt.reset();
    if (auto written = ai_run_update_state(*db, *run); !written) return std::unexpected(written.error());
    return json::to_value(*run);
}

}  // namespace tellan::ai_schedules
