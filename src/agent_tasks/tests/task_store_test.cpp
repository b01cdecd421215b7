// The task store: event history, run updates, loads and the start-up recovery.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "agent_tasks/tests/task_fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::agent_tasks {
namespace {

using testing::TaskHarness;

// Drives the task store through a TaskHarness and then reads its SQLite tables directly, so the
// tests see what was really kept and not only what a call returned. Queries go through texts,
// which gives the first column of each row as a string, with NULL spelled out, so a table's
// content compares as a list. Each test has a harness of its own and therefore an empty store.
// Failures are provoked in the database itself, with a trigger or a malformed row.
std::vector<std::string> texts(TaskHarness& h, const std::string& sql) {
    auto db = agent_task_store_open(h.state()).value();
    auto st = db.prepare(sql).value();
    std::vector<std::string> out;
    while (st.step().value()) out.push_back(st.is_null(0) ? "NULL" : st.column_text(0));
    return out;
}

// Throws on malformed JSON, so a typing slip in a test stops it instead of storing something else.
json::Value event(std::string_view text) { return json::parse(text).value(); }

TEST(TaskStore, EventFilters) {
    TaskHarness h;
    struct Case {
        const char* event;
        bool stored;
    };
    // The type is matched exactly, which is why "Heartbeat" is stored, while a method's "delta"
    // ending is matched in any letter case, which is why "outputDELTA" is dropped. A method that
    // is not a string cannot match and is stored.
    const Case cases[] = {
        {R"({"type":"heartbeat"})", false},
        {R"({"type":"delta","text":"x"})", false},
        {R"({"type":"Heartbeat"})", true},
        {R"({"type":"event","method":"item/agentMessage/delta"})", false},
        {R"({"type":"event","method":"command/exec/outputDELTA"})", false},
        {R"({"type":"event","method":7})", true},
        {R"({"type":"event","method":"item/completed"})", true},
    };
    for (const auto& c : cases) {
        // Append reports success for a dropped event too, so only the row count tells the two
        // apart.
        const auto before = texts(h, "SELECT COUNT(*) FROM events").front();
        ASSERT_TRUE(agent_task_event_append(h.state(), "t1", event(c.event)));
        EXPECT_EQ(texts(h, "SELECT COUNT(*) FROM events").front() != before, c.stored) << c.event;
    }
    // 262,144 bytes of JSON text are stored; one more is dropped without an error.
    const std::string overhead = R"({"t":""})";
    // The empty shell {"t":""} takes 8 bytes, so 262,144 - 8 = 262,136 letters bring the text to
    // the limit exactly.
    json::Value exact = json::object({{"t", json::Value(std::string(kMaxEventBytes - overhead.size(), 'x'))}});
    json::Value over = json::object({{"t", json::Value(std::string(kMaxEventBytes - overhead.size() + 1, 'x'))}});
    ASSERT_TRUE(agent_task_event_append(h.state(), "big", exact));
    ASSERT_TRUE(agent_task_event_append(h.state(), "big", over));
    // One row of the full size proves both halves: the first event was stored and the larger one
    // was not.
    EXPECT_EQ(texts(h, "SELECT length(data) FROM events WHERE id='big'"), std::vector<std::string>{"262144"});
}

// A store that refuses a write answers with its fixed message; SQLite's own reason is logged.
TEST(TaskStore, AStorageFailureKeepsItsMessageAndLogsSqlitesReason) {
    TaskHarness h;
    auto db = agent_task_store_open(h.state()).value();
    // Only inserts into events are refused, so the store still opens and reads normally.
    ASSERT_TRUE(db.exec("CREATE TRIGGER refused BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'the disk says no'); END"));
    ::testing::internal::CaptureStderr();
    auto appended = agent_task_event_append(h.state(), "t1", event(R"({"n":1})"));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(appended, Result<void>(std::unexpected(CommandError("AGENT_STORAGE", "子任务事件保存失败"))));
    // 1811 is SQLite's extended code for a constraint raised by a trigger: 19 + 7 * 256.
    EXPECT_EQ(logged, "Tellan agent tasks: 子任务事件保存失败 (SQLite 1811: the disk says no)\n");
}

TEST(TaskStore, HistoryKeepsTheNewest400OfEachTask) {
    TaskHarness h;
    // Stored before all the others, so trimming by age across tasks would remove it first; it has
    // to survive.
    ASSERT_TRUE(agent_task_event_append(h.state(), "other", event(R"({"n":-1})")));
    // Numbers 0 to 400 make 401 events, one too many, so only number 0 goes and the oldest left is
    // 1.
    for (int i = 0; i < 401; ++i)
        ASSERT_TRUE(agent_task_event_append(h.state(), "t1", json::object({{"n", json::Value::integer(i)}})));
    EXPECT_EQ(texts(h, "SELECT COUNT(*) FROM events WHERE id='t1'").front(), "400");
    EXPECT_EQ(texts(h, "SELECT data FROM events WHERE id='t1' ORDER BY sequence LIMIT 1").front(), R"({"n":1})");
    EXPECT_EQ(texts(h, "SELECT data FROM events WHERE id='other'"), std::vector<std::string>{R"({"n":-1})"});
}

// The window process and the background runtime append to one store at once, each through the
// connections it keeps (the child of fork() leaves the ones it inherited alone).
TEST(TaskStore, TwoProcessesAppendAtOnce) {
    TaskHarness h;
    // Opens the store before the fork, so the child really does inherit connections that it must
    // not use.
    ASSERT_TRUE(agent_task_event_append(h.state(), "seed", event(R"({"n":0})")));
    constexpr int kEvents = 200;
    // Reports failure by its return value, because a failed assertion in the child would not reach
    // the parent's test result.
    auto append = [&](const std::string& task) {
        for (int i = 0; i < kEvents; ++i)
            if (!agent_task_event_append(h.state(), task, json::object({{"n", json::Value::integer(i)}}))) return false;
        return true;
    };
    // The pipe is a starting gate: the child blocks in read until the parent writes a byte, so the
    // two loops overlap.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // While the child held its own copy of the write end, read could never see the end of the
        // pipe if the parent went away.
        close(go[1]);
        char byte;
        (void)!read(go[0], &byte, 1);
        // Leaves the process here. Returning would run the remaining tests a second time in the
        // child, and the harness destructor would delete the folder the parent is still using;
        // exit does not destroy local objects.
        std::exit(append("child") ? 0 : 1);
    }
    close(go[0]);
    (void)!write(go[1], "x", 1);
    EXPECT_TRUE(append("parent"));
    close(go[1]);
    int status = 0;
    // The child must have ended before the rows are counted, or some of its events could still be
    // on the way.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // With 200 events each, both tasks stay below the 400 kept per task, so a lower count means a
    // lost write and not trimming.
    EXPECT_EQ(texts(h, "SELECT id||':'||COUNT(*) FROM events GROUP BY id ORDER BY id"),
              (std::vector<std::string>{"child:200", "parent:200", "seed:1"}));
}

TEST(TaskStore, RunUpdatesAndLoads) {
    TaskHarness h;
    h.script([](const TaskTurn&, const TurnEvents&, testing::ScriptedEngine&) -> Result<json::Value> {
        return json::object({{"status", json::Value("completed")}, {"text", json::Value("first")}});
    });
    auto task = h.spawn(h.draft());
    EXPECT_EQ(h.finished(task.id).result, "first");
    // An error keeps the earlier result; a value without a text clears it.
    auto failed = agent_task_finish(h.state(), "user-1", task.id, "failed", std::string("broke")).value();
    EXPECT_EQ(failed.result, "first");
    EXPECT_EQ(failed.error, "broke");
    // A text that is not a string counts as no text.
    auto cleared = agent_task_finish(h.state(), "user-1", task.id, "interrupted", event(R"({"text":5})")).value();
    EXPECT_EQ(cleared.result, std::nullopt);
    std::string long_text;
    for (int i = 0; i < 40'000; ++i) long_text += "字";
    // The cut is made by characters, not bytes. Each 字 takes 3 bytes in UTF-8, so 40,000 of them
    // (120,000 bytes) are shortened to 32,000 characters, or 96,000 bytes, without splitting one.
    auto cut = agent_task_finish(h.state(), "user-1", task.id, "completed", json::object({{"text", json::Value(long_text)}}));
    EXPECT_EQ(cut.value().result, long_text.substr(0, 32'000 * 3));
    EXPECT_EQ(agent_task_set_thread(h.state(), "user-1", task.id, event(R"({"threadId":"th-1"})")).value().threadId, "th-1");
    // A thread id that is not a string clears the one stored just before.
    EXPECT_EQ(agent_task_set_thread(h.state(), "user-1", task.id, event(R"({"threadId":1})")).value().threadId, std::nullopt);

    auto db = agent_task_store_open(h.state()).value();
    // The owner is part of the lookup: another account's task looks the same as one that does not
    // exist.
    EXPECT_EQ(agent_task_load(db, "user-2", task.id).error(), CommandError("AGENT_NOT_FOUND", "未找到当前账号的子任务"));
    // The stored text is the record with all thirteen members.
    EXPECT_EQ(texts(h, "SELECT json_extract(data,'$.modelRoute') IS NULL AND json_type(data,'$.modelRoute')='null' FROM tasks"),
              std::vector<std::string>{"1"});
    // Valid JSON that is not a complete record must give an error, not a half-filled task.
    ASSERT_TRUE(db.exec("UPDATE tasks SET data='{\"id\":1}'"));
    EXPECT_EQ(agent_task_load(db, "user-1", task.id).error(), CommandError("AGENT_STORAGE", "子任务记录无效"));
}

TEST(TaskStore, RecoverySkipsWhatItCannotCloseAndMarksTheRest) {
    TaskHarness h;
    auto db = agent_task_store_open(h.state()).value();
    // Writes rows directly, which leaves tasks marked as running with no worker behind them, as
    // after a process that stopped midway.
    auto row = [&](const std::string& owner, const std::string& id, const std::string& status) {
        records::AgentTaskRecord r{id, "conversation-1", "n", true, status, "t0", "t0", "run-" + id};
        auto st = db.prepare("INSERT INTO tasks VALUES(?,?,'conversation-1','/w',?,'f',?)").value();
        st.bind(1, owner).bind(2, id).bind(3, "key-" + id).bind(4, json::to_text(r));
        ASSERT_TRUE(st.run());
    };
    row("user-1", "a", "running");
    row("user-2", "b", "queued");
    row("user-1", "c", "completed");
    row("user-1", "d", "running");  // its receipt cannot be closed
    // An unreadable row must neither stop the pass nor be changed by it.
    ASSERT_TRUE(db.exec("INSERT INTO tasks VALUES('user-1','e','conversation-1','/w','key-e','f','not json')"));
    std::vector<std::string> closed;
    auto marked = agent_tasks_mark_interrupted(h.state(), [&](const std::string& owner, const std::string& run,
                                                                const std::string& status) -> Result<void> {
        // A task whose receipt cannot be closed keeps its status, so a later pass finds it again.
        if (run == "run-d") return std::unexpected(CommandError("AGENT_STORAGE", "执行回执不可用"));
        closed.push_back(owner + ":" + run + ":" + status);
        return {};
    });
    ASSERT_TRUE(marked);
    // Counts a and b only: c had already ended, d was refused and e cannot be read.
    EXPECT_EQ(*marked, 2u);
    EXPECT_EQ(closed, (std::vector<std::string>{"user-1:run-a:interrupted", "user-2:run-b:interrupted"}));
    // json_valid leaves row e out, because json_extract fails the whole query on malformed text.
    EXPECT_EQ(texts(h, "SELECT id||':'||COALESCE(json_extract(data,'$.status'),'') FROM tasks WHERE json_valid(data) ORDER BY id"),
              (std::vector<std::string>{"a:interrupted", "b:interrupted", "c:completed", "d:running"}));
    // Tasks marked in one pass share one timestamp, even across accounts.
    EXPECT_EQ(texts(h, "SELECT COUNT(DISTINCT json_extract(data,'$.updatedAt')) FROM tasks WHERE id IN('a','b')").front(), "1");
    EXPECT_EQ(texts(h, "SELECT json_extract(data,'$.error') FROM tasks WHERE id='a'").front(), records::kTaskInterruptedError);
    EXPECT_EQ(texts(h, "SELECT data FROM tasks WHERE id='e'").front(), "not json");
    // The next start closes the receipt it could not close before, and then nothing is left.
    auto close_all = [](const std::string&, const std::string&, const std::string&) { return Result<void>{}; };
    // Only d is still open. The second call finds nothing, so the pass can be repeated without
    // harm.
    EXPECT_EQ(agent_tasks_mark_interrupted(h.state(), close_all).value(), 1u);
    EXPECT_EQ(agent_tasks_mark_interrupted(h.state(), close_all).value(), 0u);
    EXPECT_EQ(texts(h, "SELECT json_extract(data,'$.status') FROM tasks WHERE id='d'").front(), "interrupted");
}

}  // namespace
}  // namespace tellan::agent_tasks
