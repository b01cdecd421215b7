// The run's turn, its event handler, the final write and the recovery.
#include "ai_schedules/ai_run_execution.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ai_channels/routes.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::ai_schedules {
namespace {

using records::AiRun;

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::string text_or_empty(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m && m->is_string() ? m->as_string() : std::string();
}

json::Value member_or_null(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m ? *m : json::Value();
}

bool person_needed(const json::Value& outcome) {
    const json::Value* error = member(outcome, "error");
    if (!error) return false;
    return member_text_is(*error, "code", "VIEW_REQUIRED") || member_text_is(*error, "code", "USER_INPUT_REQUIRED") ||
           member_text_is(*error, "code", "APPROVAL_REQUIRED");
}

// A hook call's result event names the code itself.
bool hook_person_needed(const json::Value& event) {
    const std::string code = text_or_empty(event, "error");
    return code == "VIEW_REQUIRED" || code == "USER_INPUT_REQUIRED" || code == "APPROVAL_REQUIRED";
}

Result<void> execute_tool_call(AiRunContext& context, const json::Value& event) {
    const auto& engine = engine_of(context.state);
    const std::string tool = text_or_empty(event, "tool");
    // Ties the engine's call to this run: run "r1" and callId "c7" give "ai:r1:c7".
    const std::string call_id = "ai:" + context.run_id + ":" + text_or_empty(event, "callId");
    Result<json::Value> executed =
        engine.execute_tool
            ? engine.execute_tool(context.conversation_id, tool, member_or_null(event, "arguments"), call_id)
            : Result<json::Value>(fail("BACKGROUND_TOOL_UNSUPPORTED", "后台尚未接入工具 " + tool));
    // A failed tool does not end the turn: its error becomes the outcome {"error": ...}, which is
    // logged and sent to the agent like a result.
    json::Value outcome =
        executed ? std::move(*executed) : json::object({{"error", error_value(executed.error())}});
    // Set before the outcome is stored or delivered, so the run still ends "waiting_input" when
    // either of those steps fails.
    if (person_needed(outcome)) context.needs_input->store(true);
    json::Value logged = json::object({{"type", json::Value("toolResult")},
                                       {"tool", json::Value(tool)},
                                       {"callId", member_or_null(event, "callId")},
                                       {"result", outcome}});
    if (auto stored = ai_run_event_append(context.state, context.run_id, logged); !stored) return stored;
    if (!engine.deliver) return fail("CODEX_RUN_NOT_FOUND", "原执行不存在或属于其他账号");
    return engine.deliver(context.owner_id, context.run_id,
                          json::object({{"type", json::Value("response")},
                                        {"requestId", member_or_null(event, "requestId")},
                                        {"value", json::object({{"result", std::move(outcome)}})}}));
}

// Interrupts the turn once the limit has passed without the turn ending; events need not come.
class TurnTimer {
public:
    TurnTimer(std::chrono::milliseconds limit, std::function<void()> expire)
        : thread_([this, limit, expire = std::move(expire)] {
              std::unique_lock hold(lock_);
              // The predicate is tested before the first sleep, so a turn that ends before this
              // thread starts waiting is not missed, and a spurious wake does not count as the
              // limit.
              if (ended_.wait_for(hold, limit, [this] { return done_; })) return;
              // Set ahead of the interrupt, so that once the turn returns because of it, expired()
              // already says true.
              expired_ = true;
              hold.unlock();
              expire();
          }) {}
    // Wakes a waiting thread and joins it; an interrupt already being sent is waited for, so
    // expire does not run once the timer is gone.
    ~TurnTimer() {
        {
            std::lock_guard hold(lock_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    bool expired() {
        std::lock_guard hold(lock_);
        return expired_;
    }

private:
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    bool expired_ = false;
    // Declared last: members are built in this order, and the thread uses the lock, condition and
    // flags as soon as it starts.
    std::thread thread_;
};

CommandError timeout_error() { return {"AI_RUN_TIMEOUT", "定时执行超过十分钟，请检查记录后继续"}; }

bool completed(const Result<json::Value>& outcome) { return outcome && member_text_is(*outcome, "status", "completed"); }

// One attempt of the final write, under GATE. A run that is gone, unreadable or cancelled
// keeps what it has.
Result<void> final_write(const app::ManagedState& state, AiRun run, const Result<json::Value>& outcome,
                         bool needs_input) {
    // Taken for one attempt only, so the waits between attempts leave the gate free.
    // ai_schedules_cancel_run writes under the same gate, so a cancellation cannot slip in between
    // the load and the update below.
    std::lock_guard hold(gate());
    auto db = ai_schedules_open(state);
    if (!db) return std::unexpected(db.error());
    auto stored = ai_run_load(*db, run.runId, run.ownerId);
    if (!stored) {
        // Success here means there is nothing left to write: ai_run_execute stops instead of
        // trying again. Other errors go back and are retried.
        if (stored.error().code == "AI_SCHEDULE_NOT_FOUND" || stored.error() == record_invalid()) return {};
        return std::unexpected(stored.error());
    }
    if (stored->state == "cancelled") return {};
    run.finishedAt = engine_of(state).clock();
    // The flag outranks the outcome: a turn that completed after a tool asked for approval still
    // ends "waiting_input", which ai_schedules_retry_run accepts. A turn that returns another
    // status ends "failed" with a result and no error.
    run.state = needs_input ? "waiting_input" : completed(outcome) ? "succeeded" : "failed";
    if (outcome) run.result = *outcome;
    else run.error = error_value(outcome.error());
    return ai_run_update_state(*db, run);
}

}  // namespace

std::string ai_run_input(const records::AiSchedule& schedule, const records::AiRun& run) {
    // The claim raises attempt from 0 to 1 before the first turn, which gets the bare prompt; a
    // retried run is claimed with 2 and gets the notice, a newline and the prompt.
    if (run.attempt <= 1) return schedule.prompt;
    return std::string(kRetryNotice) + "\n" + schedule.prompt;
}

Result<void> ai_run_stream_event(AiRunContext& context, json::Value event) {
    const auto& engine = engine_of(context.state);
    // Checked per event besides the timer, so the turn also ends if the interrupt was not taken.
    // Exactly turn_limit still passes.
    if (engine.monotonic() - context.started > engine.turn_limit) return std::unexpected(timeout_error());
    auto user = app::signed_in_user_id(context.state);
    if (!user) return fail("AUTH_REQUIRED", "账号连接已失效");
    if (*user != context.owner_id) return fail("AI_OWNER_CHANGED", "账号已切换，执行已停止");
    {
        auto db = ai_schedules_open(context.state);
        if (!db) return fail("AI_SCHEDULE_STORAGE", "记录不可用");
        auto run = ai_run_load(*db, context.run_id, context.owner_id);
        if (!run) return fail("AI_SCHEDULE_STORAGE", "执行记录不可用");
        if (run->state == "cancelled") return fail("AI_RUN_CANCELLED", "执行已取消");
    }
    if (auto stored = ai_run_event_append(context.state, context.run_id, event); !stored) return stored;
    // A request cannot be answered in this turn: the error ends it, while the flag turns what
    // would be "failed" into "waiting_input".
    if (member_text_is(event, "type", "request")) {
        context.needs_input->store(true);
        return fail("AI_USER_INPUT_REQUIRED", "执行需要人工输入或确认，请打开运行记录");
    }
    // The code may sit in error.code or be the text of error itself. Here the turn goes on and
    // only its final state changes.
    if (member_text_is(event, "type", "pluginHookMcpResult") && (person_needed(event) || hook_person_needed(event)))
        context.needs_input->store(true);
    if (!member_text_is(event, "type", "tool")) return {};
    return execute_tool_call(context, event);
}

bool ai_run_execute(app::ManagedState& state, ClaimedRun claimed) {
    const auto& engine = engine_of(state);
    const AiRun& run = claimed.run;
    AiTurn turn;
    turn.run_id = run.runId;
    turn.owner_id = run.ownerId;
    turn.conversation_id = run.conversationId;
    turn.schedule_id = claimed.schedule.scheduleId;
    turn.input = ai_run_input(claimed.schedule, run);
    turn.history = claimed.schedule.history;
    // A retried run keeps the route stored in its own record, even if the schedule's differs; the
    // hosted route is the last resort.
    turn.route = run.modelRoute       ? *run.modelRoute
                 : claimed.schedule.modelRoute ? *claimed.schedule.modelRoute
                                               : ai_channels::hosted_route_snapshot(run.ownerId);

    AiRunContext context{state, run.runId, run.ownerId, run.conversationId, engine.monotonic()};
    Result<json::Value> outcome = fail("CODEX_UNAVAILABLE", "未找到 Codex 引擎");
    {
        // The timer refers to engine and run, which outlive this block; leaving the block joins
        // its thread, so no interrupt follows the turn.
        TurnTimer timer(engine.turn_limit, [&engine, &run] {
            if (engine.deliver) (void)engine.deliver(run.ownerId, run.runId, json::object({{"type", json::Value("interrupt")}}));
        });
        if (engine.run_turn)
            outcome = engine.run_turn(turn, [&context](json::Value event) {
                return ai_run_stream_event(context, std::move(event));
            });
        // A turn that completed just as the limit passed keeps its result; another ending is
        // reported as a timeout. Asked inside the block, while the timer still exists.
        if (timer.expired() && !completed(outcome)) outcome = std::unexpected(timeout_error());
    }

    const bool needs_input = context.needs_input->load();
    const auto& waits = engine.final_write_retries;
    // With n waits there are n + 1 attempts: two waits mean write, wait, write, wait, write, and
    // the third failure gives false.
    for (std::size_t attempt = 0;; ++attempt) {
        auto written = final_write(state, run, outcome, needs_input);
        if (written) return true;
        if (attempt == waits.size()) {
            std::fprintf(stderr, "AI scheduled run %s: final state not saved\n", run.runId.c_str());
            return false;
        }
        std::this_thread::sleep_for(waits[attempt]);
    }
}

Result<void> ai_runs_recover_interrupted(const app::ManagedState& state) {
    auto db = ai_schedules_open(state);
    if (!db) return std::unexpected(db.error());
    struct Row {
        std::int64_t rowid;
        std::string id, owner, body;
    };
    // Rows are collected in full, so the select is finished before the updates change the state it
    // filters on.
    std::vector<Row> rows;
    {
        // Takes running rows whatever their owner, and a turn that is still live would be taken
        // too, so this belongs before the first claim of the process.
        auto stmt = db->prepare("SELECT rowid,id,owner,body FROM ai_runs WHERE state='running'");
        if (!stmt) return std::unexpected(storage_error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(storage_error());
            if (!*row) break;
            rows.push_back(Row{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3)});
        }
    }
    std::optional<CommandError> first;
    const UtcTime now = engine_of(state).clock();
    for (const auto& row : rows) {
        Result<void> written;
        auto run = json::from_text<AiRun>(row.body);
        // A body naming another run or owner would leave its row running: it is as unreadable.
        if (run && run->runId == row.id && run->ownerId == row.owner) {
            run->state = "interrupted";
            run->finishedAt = now;
            run->error = json::object({{"code", json::Value("BACKGROUND_INTERRUPTED")},
                                       {"message", json::Value("后台意外退出；请核对执行记录后重试，已启动的下载单独恢复")}});
            written = ai_run_update_state(*db, *run);
        } else {
            std::fprintf(stderr, "AI scheduled run %s failed: its record cannot be read\n", row.id.c_str());
            written = ai_run_mark_unreadable(*db, row.rowid);
        }
        if (!written && !first) first = written.error();
    }
    if (first) return std::unexpected(*first);
    return {};
}

}  // namespace tellan::ai_schedules
