// The task worker: statuses, cancellation, tool calls and requests for a person.
#include <gtest/gtest.h>

#include <future>

#include "agent_tasks/tests/task_fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::agent_tasks {
namespace {

using testing::ScriptedEngine;
using testing::TaskHarness;
namespace stdfs = std::filesystem;

// Runs whole tasks with scripted turns and checks what is left behind: the final record, the event
// history, the closed receipt, the files and the messages sent to the engine. A test sets its
// script, spawns a task, and the worker runs the script, which feeds events back through the
// callback it is given. Since that happens beside the test's own code, promises hold a turn until
// the test has changed what it wants to change. Results are read after finished or an idle wait,
// when the worker is done.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Reads the history through the public command, so the account and the conversation must still
// match. Events come back as JSON text in their listed order, and those without a type are passed
// over.
std::vector<std::string> logged(TaskHarness& h, const std::string& id, std::string_view type) {
    auto detail = agent_tasks_get(h.state(), h.conversation, id).value();
    std::vector<std::string> out;
    for (const auto& e : detail["events"].as_array())
        if (e.find("type") && e["type"].as_string() == type) out.push_back(json::to_text(e));
    return out;
}

TEST(TaskWorker, FinalStatusFollowsTheTurn) {
    struct Case {
        const char* name;
        Result<json::Value> outcome;
        const char* status;
        std::optional<std::string> result;
        std::optional<std::string> error;
    };
    // Only the exact status "completed" completes a task. Any other status, or none, ends as
    // interrupted and keeps the text if there is one; an error from the turn ends as failed, with
    // its message but not its code in the record.
    const Case cases[] = {
        {"completed", parsed(R"({"status":"completed","text":"all done"})"), "completed", "all done", std::nullopt},
        {"other status", parsed(R"({"status":"aborted","text":"half"})"), "interrupted", "half", std::nullopt},
        {"no status", parsed(R"({})"), "interrupted", std::nullopt, std::nullopt},
        {"error", std::unexpected(CommandError("CODEX_UNAVAILABLE", "运行时不可用")), "failed", std::nullopt, "运行时不可用"},
    };
    for (const auto& c : cases) {
        // A new harness for each case, so engine(0) and the receipt list belong to that case
        // alone.
        TaskHarness h;
        h.script([&c](const TaskTurn&, const TurnEvents&, ScriptedEngine&) { return c.outcome; });
        auto task = h.spawn(h.draft());
        auto done = h.finished(task.id);
        EXPECT_EQ(done.status, c.status) << c.name;
        EXPECT_EQ(done.result, c.result) << c.name;
        EXPECT_EQ(done.error, c.error) << c.name;
        // The receipt is closed exactly once, with the same status as the record.
        EXPECT_EQ(h.closed_receipts, std::vector<std::string>{"user-1:" + task.runId + ":" + c.status}) << c.name;
        EXPECT_EQ(h.engine(0)->resets, 1) << c.name;
    }
}

TEST(TaskWorker, CancelMidTurnInterruptsUntilTheTurnEnds) {
    TaskHarness h;
    std::promise<void> started;
    h.script([&started](const TaskTurn& turn, const TurnEvents& events, ScriptedEngine& engine) -> Result<json::Value> {
        // Sent before started is set, so the thread id has been handled by the time the test
        // cancels.
        EXPECT_TRUE(events(json::object({{"type", json::Value("thread")}, {"threadId", json::Value("th-9")}})));
        started.set_value();
        // The turn ends once it has been asked to stop three times.
        EXPECT_TRUE(engine.wait_for("interrupt", 3));
        // A tool call that still arrives is not run.
        EXPECT_TRUE(events(parsed(R"({"type":"tool","requestId":"r1","tool":"worker_file_write","arguments":{"path":"a.txt","text":"x"}})")));
        return json::object({{"status", json::Value("completed")}, {"text", json::Value("partial " + turn.prompt)}});
    });
    // The task is writable, so the write refused later is refused because of the cancel and not
    // for being read-only.
    auto task = h.spawn(h.draft("go", false));
    // Cancelling earlier could stop the task before its turn begins, which is the case of the next
    // test.
    started.get_future().wait();
    auto asked = agent_tasks_cancel(h.state(), h.conversation, task.id).value();
    EXPECT_TRUE(asked["cancelRequested"].as_bool());
    auto done = h.finished(task.id);
    // The turn itself reported "completed", but a requested cancel decides the status. The text is
    // still kept as the result.
    EXPECT_EQ(done.status, "cancelled");
    EXPECT_EQ(done.result, "partial go");
    EXPECT_EQ(done.threadId, "th-9");
    EXPECT_TRUE(done.cancelRequested);
    EXPECT_FALSE(stdfs::exists(h.task_workspace(task.id) / "a.txt"));
    // The history gets a toolResult even for a call that was not run, and its unused members are
    // null instead of absent.
    EXPECT_EQ(logged(h, task.id, "toolResult"),
              std::vector<std::string>{R"({"bytes":null,"error":"AGENT_CANCELLED","path":null,"requestId":"r1","saved":null,"tool":"worker_file_write","type":"toolResult"})"});
    // The engine gets an answer as well, so a tool call is not left hanging after the cancel.
    auto responses = h.engine(0)->messages;
    EXPECT_NE(std::find(responses.begin(), responses.end(),
                        parsed(R"({"type":"response","requestId":"r1","value":{"result":{"error":"AGENT_CANCELLED"}}})")),
              responses.end());
}

TEST(TaskWorker, CancelBeforeTheWorkerStartsRunsNoTurn) {
    TaskHarness h;
    auto task = h.spawn(h.draft());
    h.finished(task.id);
    // The same task handed to a worker whose cancel flag is already set.
    auto db = agent_task_store_open(h.state()).value();
    // Puts the finished task back to queued and clears its result, so the text of the first run
    // cannot be mistaken for one from the second.
    ASSERT_TRUE(db.exec("UPDATE tasks SET data=json_set(data,'$.status','queued','$.result',NULL)"));
    bool ran = false;
    auto engine = std::make_shared<TaskEngine>();
    engine->run_turn = [&ran](const TaskTurn&, const TurnEvents&) -> Result<json::Value> {
        ran = true;
        return json::object({});
    };
    int resets = 0;
    engine->reset = [&resets] { ++resets; };
    // Already true when the worker gets it, which stands for a cancel that arrives between spawn
    // and start.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    {
        // The worker is called directly here, so the test has to make the registry entry itself.
        // The inner braces release the lock before the worker runs on this same thread.
        auto& registry = running_agent_tasks();
        std::lock_guard hold(registry.lock);
        registry.tasks[task.id] = RunningAgentTask{"user-1", task.runId, engine, cancel};
    }
    // Runs on the test's own thread and returns when the task is closed, so no idle wait is needed
    // before loading it.
    agent_task_worker(h.state(), WorkerLaunch{"user-1", h.load(task.id), "p", engine, cancel});
    auto done = h.load(task.id);
    EXPECT_FALSE(ran);
    EXPECT_EQ(done.status, "cancelled");
    EXPECT_EQ(done.result, std::nullopt);
    EXPECT_EQ(done.error, std::nullopt);
    // The engine is reset even though it never ran a turn.
    EXPECT_EQ(resets, 1);
    // The worker takes its own entry out of the registry, on this early way out too.
    EXPECT_EQ(agent_tasks_running_count(), 0u);
}

TEST(TaskWorker, ToolCallsUseTheTaskWorkspaceOnly) {
    TaskHarness h;
    // The call without a tool name and the one that leaves the workspace are answered with errors,
    // but the events callback still succeeds, so the turn goes on and the task completes. A
    // callback failure would be passed on and fail the task.
    h.script([](const TaskTurn&, const TurnEvents& events, ScriptedEngine&) -> Result<json::Value> {
        for (std::string_view e : {
                 R"({"type":"tool","requestId":"w1","tool":"worker_file_write","arguments":{"path":"out/result.md","text":"# 结果"}})",
                 R"({"type":"tool","requestId":"l1","tool":"worker_files_list"})",
                 R"({"type":"tool","requestId":"x1","arguments":{}})",
                 R"({"type":"tool","requestId":"w2","tool":"worker_file_write","arguments":{"path":"../escape.md","text":"x"}})",
                 R"({"type":"heartbeat"})",
                 R"({"type":"event","method":"item/agentMessage/delta"})"})
            if (auto handled = events(json::parse(e).value()); !handled) return std::unexpected(handled.error());
        return json::object({{"status", json::Value("completed")}, {"text", json::Value("written")}});
    });
    auto task = h.spawn(h.draft("write", false));
    EXPECT_EQ(h.finished(task.id).status, "completed");
    EXPECT_EQ(json::to_text(agent_tasks_read_file(h.state(), h.conversation, task.id, "out/result.md").value()),
              R"({"path":"out/result.md","text":"# 结果"})");
    // The file went into the task's own workspace; the folder bound to the conversation is
    // untouched.
    EXPECT_FALSE(stdfs::exists(h.workspace() / "out"));
    // "# 结果" is 8 bytes: two ASCII characters and two of 3 bytes each. The refused calls carry the
    // code and message as an object, and the listing records no file content of its own.
    EXPECT_EQ(logged(h, task.id, "toolResult"),
              (std::vector<std::string>{
                  R"({"bytes":8,"error":null,"path":"out/result.md","requestId":"w1","saved":true,"tool":"worker_file_write","type":"toolResult"})",
                  R"({"bytes":null,"error":null,"path":null,"requestId":"l1","saved":null,"tool":"worker_files_list","type":"toolResult"})",
                  R"({"bytes":null,"error":{"code":"AGENT_TOOL_NOT_ALLOWED","message":"子任务没有此执行工具"},"path":null,"requestId":"x1","saved":null,"tool":null,"type":"toolResult"})",
                  R"({"bytes":null,"error":{"code":"AGENT_FILE_SCOPE","message":"文件路径必须属于子任务工作区"},"path":null,"requestId":"w2","saved":null,"tool":"worker_file_write","type":"toolResult"})"}));
    EXPECT_EQ(logged(h, task.id, "heartbeat").size(), 0u);
    const auto& messages = h.engine(0)->messages;
    // Answers follow the order of the calls, so index 1 belongs to the listing, and it already
    // sees the file saved by the call before it.
    EXPECT_EQ(json::to_text(messages[1]),
              R"({"requestId":"l1","type":"response","value":{"result":{"files":[{"bytes":8,"path":"out/result.md"}],"readOnly":false}}})");
}

TEST(TaskWorker, ARequestForAPersonEndsTheTaskUnanswered) {
    TaskHarness h;
    h.script([](const TaskTurn&, const TurnEvents& events, ScriptedEngine&) -> Result<json::Value> {
        // The callback returns an error for such a request. The script hands it back as the
        // outcome of its turn, and its message becomes the task's error.
        if (auto handled = events(parsed(R"({"type":"request","requestId":"q1","method":"item/commandExecution/requestApproval"})"));
            !handled)
            return std::unexpected(handled.error());
        return json::object({{"status", json::Value("completed")}});
    });
    auto task = h.spawn(h.draft("p", false));
    const auto done = h.finished(task.id);
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.error, std::optional<std::string>("子任务需要人工确认，已停止执行"));
    // The request is kept in the history although nobody answers it, so the reason for the stop
    // can be looked up.
    EXPECT_EQ(logged(h, task.id, "request").size(), 1u);
    EXPECT_TRUE(h.engine(0)->messages.empty()) << "nothing answers the request";
}

TEST(TaskWorker, WritesNeedAWritableTaskAndFullAccessAtCallTime) {
    TaskHarness h;
    std::promise<void> go;
    // Two turns wait on this gate, and a script must be copyable to fit in a std::function, so a
    // shared future is used.
    auto gate = go.get_future().share();
    h.script([gate](const TaskTurn&, const TurnEvents& events, ScriptedEngine&) -> Result<json::Value> {
        gate.wait();
        (void)events(json::parse(R"({"type":"tool","requestId":"w","tool":"worker_file_write","arguments":{"path":"a.md","text":"x"}})").value());
        return json::object({{"status", json::Value("completed")}});
    });
    // Both tasks are spawned while the conversation still has full access. One is refused for its
    // own read-only flag, the other only for the access lost afterwards.
    auto read_only = h.spawn(h.draft("p", true));
    auto writable = h.spawn(h.draft("p", false));
    // The conversation loses full access while the writable task runs.
    ASSERT_TRUE(app::save_workspace_settings(h.state().get<app::AppState>(), h.state(), h.conversation,
                                             h.workspace().string(), WorkspacePermission::confirmEach));
    // Opened after the settings have changed, so both tool calls meet the new permission.
    go.set_value();
    ASSERT_TRUE(wait_agent_tasks_idle(std::chrono::seconds(10)));
    // The same message answers both tasks, whichever of the two conditions failed.
    for (const auto& id : {read_only.id, writable.id})
        EXPECT_NE(logged(h, id, "toolResult").front().find("此子任务仅可读取文件"), std::string::npos);
}

TEST(TaskWorker, AFailedFinalWriteIsRetried) {
    TaskHarness h;
    std::promise<void> go;
    auto gate = go.get_future().share();
    h.script([gate](const TaskTurn&, const TurnEvents&, ScriptedEngine&) -> Result<json::Value> {
        // Holds the turn until the trigger and the hook below are in place, so the final write is
        // sure to meet them.
        gate.wait();
        return json::object({{"status", json::Value("completed")}, {"text", json::Value("kept")}});
    });
    auto task = h.spawn(h.draft());
    // The store refuses every change of a task until the first refusal of the final write has been
    // seen; without a retry the task would stay "running".
    const auto store = h.folder() / "data" / "agent-tasks" / "tasks.sqlite";
    // A connection of its own is enough, because a trigger is stored in the database file and so
    // applies to the worker's connections too.
    auto refuser = sqlite::Database::open(store).value();
    // Only updates of tasks are refused; new events can still be appended.
    ASSERT_TRUE(refuser.exec("CREATE TRIGGER refuse BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT,'refused'); END"));
    std::vector<std::size_t> refusals;
    // Must be set before the gate opens. It is told the number of the refused attempt, counted
    // from 0, and removes the trigger so that the next attempt can succeed.
    h.state().get<AgentTaskEngines>().final_write_refused = [&](std::size_t attempt) {
        refusals.push_back(attempt);
        EXPECT_TRUE(sqlite::Database::open(store).value().exec("DROP TRIGGER refuse"));
    };
    go.set_value();
    auto done = h.finished(task.id);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.result, "kept");
    // A single refusal at attempt 0 shows that the first retry was enough and that no further
    // write was refused.
    EXPECT_EQ(refusals, std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace tellan::agent_tasks
