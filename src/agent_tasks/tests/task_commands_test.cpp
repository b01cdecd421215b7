// The task operations: spawn checks, replay, capacity, snapshots, listing, detail and cancel.
#include <gtest/gtest.h>

#include <future>

#include "base/tests/helpers/private_tree.hpp"
#include "agent_tasks/task_files.hpp"
#include "agent_tasks/tests/task_fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::agent_tasks {
namespace {

using testing::ScriptedEngine;
using testing::TaskHarness;
using testing::write_bytes;
namespace stdfs = std::filesystem;

// An accepted call gives a default CommandError. A spawn that should have been refused then fails
// the comparison, where calling error() on a success would be undefined.
CommandError refused(const Result<json::Value>& r) { return r ? CommandError() : r.error(); }

// A turn that waits until the test lets it end.
struct Gate {
    // Must be declared before `opened`, which is initialised from it: members are built in the
    // order of their declaration. The value can be set only once, so a gate serves one opening.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    testing::TurnScript script() {
        // Each script holds its own copy of the shared future, so several turns can wait on one
        // gate and all go on when it opens.
        return [f = opened](const TaskTurn&, const TurnEvents&, ScriptedEngine&) -> Result<json::Value> {
            f.wait();
            // Carries a status but no text, so a task ended this way has no result.
            return json::object({{"status", json::Value("completed")}});
        };
    }
};

TEST(TaskCommands, SpawnChecksItsInput) {
    // This permission is what the last case needs: a task that may write is refused under it,
    // while read-only tasks are accepted.
    TaskHarness h(WorkspacePermission::confirmEach);
    const std::vector<std::string> seventeen(17, "a.txt");
    struct Case {
        records::AgentTaskDraft draft;
        std::string key;
        const char* code;  // none: accepted
    };
    // The limits are tested from both sides: a name of 160 characters passes and 161 does not, a
    // prompt of 50,000 passes and 50,001 does not. The blank name includes U+3000, the ideographic
    // space, so trimming must know more than ASCII blanks. Each case has a key of its own, so none
    // is taken for a replay of another.
    const Case cases[] = {
        {{std::string(160, 'n'), "p", {}, true}, "k1", nullptr},
        {{std::string(161, 'n'), "p", {}, true}, "k2", "AGENT_INPUT"},
        {{" \t\u3000", "p", {}, true}, "k3", "AGENT_INPUT"},
        {{"n", std::string(50'000, 'p'), {}, true}, "k4", nullptr},
        {{"n", std::string(50'001, 'p'), {}, true}, "k5", "AGENT_INPUT"},
        {{"n", "  ", {}, true}, "k6", "AGENT_INPUT"},
        {{"n", "p", seventeen, true}, "k7", "AGENT_INPUT"},
        {{"n", "p", {}, true}, "", "AGENT_INPUT"},
        {{"n", "p", {}, true}, std::string(257, 'k'), "AGENT_INPUT"},
        {{"n", "p", {}, false}, "k8", "AGENT_PERMISSION"},
    };
    for (const auto& c : cases) {
        auto r = agent_tasks_spawn(h.state(), h.conversation, c.key, c.draft);
        // Two cases are accepted, which stays below the three tasks that may run at once, so no
        // case can fail for lack of capacity.
        if (!c.code) {
            EXPECT_TRUE(r) << c.key << " " << refused(r).message;
        } else {
            EXPECT_EQ(refused(r).code, c.code) << c.key;
        }
    }
    // The accepted tasks run in the background and must end before the harness they use goes away.
    ASSERT_TRUE(wait_agent_tasks_idle(std::chrono::seconds(10)));
    // Case k8 was the only one that asked to write, so no such entry in the list means that its
    // refusal left no row behind.
    EXPECT_EQ(json::to_text(agent_tasks_list(h.state(), h.conversation).value()["tasks"]).find("\"readOnly\":false"),
              std::string::npos);
    // A malformed conversation id is reported as an error, not as an empty list.
    EXPECT_EQ(refused(agent_tasks_list(h.state(), "bad id!")).code, "WORKSPACE_INVALID");
}

TEST(TaskCommands, ToolArgumentsReadAsADraft) {
    struct Case {
        const char* arguments;
        bool draft;
    };
    // The third case is an object written inside a JSON string, which is not unpacked. The last
    // two lack a required member and carry an unknown one.
    const Case cases[] = {
        {R"({"name":"n","prompt":"p"})", true},
        {R"({"name":"n","prompt":"p","inputFiles":["a.csv"],"readOnly":false})", true},
        {R"("{\"name\":\"n\",\"prompt\":\"p\"}")", false},
        {R"({"name":"n"})", false},
        {R"({"name":"n","prompt":"p","extra":1})", false},
    };
    for (const auto& c : cases) {
        auto draft = agent_task_draft_input_error(json::parse(c.arguments).value());
        EXPECT_EQ(bool(draft), c.draft) << c.arguments;
        if (!draft) {
            // One fixed error covers every malformed draft, so the caller does not learn which
            // member was wrong.
            EXPECT_EQ(draft.error(), CommandError("AGENT_INPUT", "子任务参数无效"));
        }
    }
    // Leaving out readOnly gives the restricted kind of task; writing has to be asked for.
    EXPECT_TRUE(agent_task_draft_input_error(json::parse(R"({"name":"n","prompt":"p"})").value()).value().readOnly);
}

TEST(TaskCommands, ReplayConflictAndCapacity) {
    TaskHarness h;
    Gate gate;
    // The turns wait at the gate, so each task below still counts as running when the next spawn
    // is checked.
    h.script(gate.script());
    auto first = h.spawn(h.draft(), "key-1");
    // Same key and same draft: the first task is answered again and no second run starts.
    auto again = h.spawn(h.draft(), "key-1");
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(h.engine_folders.size(), 1u);  // one run started
    // The key alone does not make a replay. A changed prompt, or in the next check a changed
    // readOnly, conflicts with the stored task.
    EXPECT_EQ(refused(agent_tasks_spawn(h.state(), h.conversation, "key-1", h.draft("another prompt"))),
              CommandError("AGENT_CONFLICT", "同一执行编号已用于不同子任务"));
    EXPECT_EQ(refused(agent_tasks_spawn(h.state(), h.conversation, "key-1", h.draft("summarise the inputs", false))).code,
              "AGENT_CONFLICT");
    // With key-1 still running, key-2 and key-3 fill the three places; the replay of key-1 took
    // none. So key-4 is the first to be refused.
    const auto second = h.spawn(h.draft(), "key-2");
    h.spawn(h.draft(), "key-3");
    EXPECT_EQ(agent_tasks_running_count(), 3u);
    EXPECT_EQ(refused(agent_tasks_spawn(h.state(), h.conversation, "key-4", h.draft())),
              CommandError("AGENT_CAPACITY", "当前已有三个子任务运行，请等待或取消其中一个"));
    // All three places are taken here, so a stored key has to be looked up before capacity is
    // checked.
    EXPECT_EQ(h.spawn(h.draft(), "key-2").id, second.id);  // a replay still answers
    // The same key after the conversation moved to another folder is another task.
    h.bind(h.conversation, h.folder() / "elsewhere", WorkspacePermission::fullAccess);
    // The folder is not part of the key that must be unique, which is owner, conversation and
    // execution key. The stored task is therefore found and its folder differs, which gives a
    // conflict and not a second task.
    EXPECT_EQ(refused(agent_tasks_spawn(h.state(), h.conversation, "key-1", h.draft())).code, "AGENT_CONFLICT");
    // Must come before the wait: until the gate opens, none of the three turns can end.
    gate.open.set_value();
    ASSERT_TRUE(wait_agent_tasks_idle(std::chrono::seconds(10)));
    EXPECT_EQ(agent_tasks_running_count(), 0u);
}

TEST(TaskCommands, SnapshotAndBindingOfTheTaskWorkspace) {
    // Declared before the harness so that the folders made below are created under this umask.
    tellan::testing::DesktopUmask umask;
    TaskHarness h;
    write_bytes(h.workspace() / "data" / "in.csv", "a,b\n1,2\n");
    // The file is named relative to the conversation's folder, and the same relative path is read
    // back from the task's own workspace below.
    auto task = h.spawn(h.draft("read it", false, {"data/in.csv"}));
    // Waiting for the end ensures that the folders checked next have all been made.
    EXPECT_EQ(h.finished(task.id).status, "completed");
    // The tasks' folder, the owner's, the task's, its workspace and the inputs copied into it.
    EXPECT_EQ(tellan::testing::wider_than_private(h.folder() / "data" / "agent-tasks"), std::vector<std::string>{});
    EXPECT_EQ(json::to_text(agent_tasks_read_file(h.state(), h.conversation, task.id, "data/in.csv").value()),
              R"({"path":"data/in.csv","text":"a,b\n1,2\n"})");
    // The task id serves as a conversation id here: the task has a binding of its own, to its
    // private workspace and not to the folder of the conversation that spawned it.
    auto bound = app::load_workspace_settings(h.state().get<app::AppState>(), h.state(), task.id).value();
    EXPECT_EQ(bound.directory, stdfs::canonical(h.task_workspace(task.id)).string());
    EXPECT_EQ(bound.permission, WorkspacePermission::fullAccess);

    // A spawn refused after its folder was made leaves neither the folder nor a binding.
    write_bytes(h.workspace() / "big.bin", std::string(kSnapshotLimit, 'x'));
    // Lists folders and files whose names start with "workspace-", the two things a spawn could
    // leave behind. Other files, such as the database's, are left out because they may change on a
    // refusal too. Sorting is needed since the order of a directory walk is not fixed.
    auto made = [&h] {
        std::vector<std::string> out;
        for (const auto& e : stdfs::recursive_directory_iterator(h.folder() / "data"))
            if (e.is_directory() || e.path().filename().string().starts_with("workspace-")) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before = made();
    // The small file comes first in the list, so the refusal falls on the second input.
    EXPECT_EQ(refused(agent_tasks_spawn(h.state(), h.conversation, "k-big", h.draft("p", true, {"data/in.csv", "big.bin"}))),
              CommandError("AGENT_FILE_LIMIT", "文件超过读取限制"));
    EXPECT_EQ(refused(agent_tasks_spawn(h.state(), h.conversation, "k-missing", h.draft("p", true, {"nothing.txt"}))).code,
              "AGENT_FILE_MISSING");
    // Holds for both refusals at once, the one over the limit and the one for a missing file.
    EXPECT_EQ(made(), before);
}

TEST(TaskCommands, ListGetAndCancel) {
    TaskHarness h;
    auto done = h.spawn(h.draft());
    h.finished(done.id);
    // These events have neither type nor method, so the append filter lets them through, and 150
    // is below the 400 at which older ones are trimmed.
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(agent_task_event_append(h.state(), done.id, json::object({{"n", json::Value::integer(i)}})));
    auto detail = agent_tasks_get(h.state(), h.conversation, done.id).value();
    const auto& events = detail["events"].as_array();
    // The detail gives the newest 100 events, oldest first: of 0 to 149 these are 50 to 149. The
    // events of the run itself are older and fall outside.
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(json::to_text(events.front()), R"({"n":50})");
    EXPECT_EQ(json::to_text(events.back()), R"({"n":149})");
    EXPECT_EQ(detail["execution"].as_string(), "isolated-workspace-file-tools");
    EXPECT_EQ(detail["task"]["status"].as_string(), "completed");

    // A finished task is answered unchanged.
    auto unchanged = agent_tasks_cancel(h.state(), h.conversation, done.id).value();
    // The cancel call succeeds, yet the flag stays false because the task had already ended.
    EXPECT_FALSE(unchanged["cancelRequested"].as_bool());
    // A queued task that runs in no worker here is only marked.
    auto db = agent_task_store_open(h.state()).value();
    // Written straight to the database to get a queued row with no worker behind it, as an earlier
    // process would leave one. The update needs no WHERE because this harness holds a single task.
    ASSERT_TRUE(db.exec("UPDATE tasks SET data=json_set(data,'$.status','queued')"));
    auto marked = agent_tasks_cancel(h.state(), h.conversation, done.id).value();
    EXPECT_TRUE(marked["cancelRequested"].as_bool());
    // Only the request is recorded; no worker is there to move the status on.
    EXPECT_EQ(marked["status"].as_string(), "queued");

    // Another owner, another conversation, another folder: not found.
    h.bind("conversation-2", h.workspace(), WorkspacePermission::fullAccess);
    EXPECT_EQ(refused(agent_tasks_get(h.state(), "conversation-2", done.id)).message, "子任务不属于当前会话与工作区");
    h.bind(h.conversation, h.folder() / "moved", WorkspacePermission::fullAccess);
    EXPECT_EQ(refused(agent_tasks_get(h.state(), h.conversation, done.id)).message, "子任务不属于当前会话与工作区");
    // Listing filters by folder and gives an empty list, where asking for the single task is an
    // error.
    EXPECT_TRUE(agent_tasks_list(h.state(), h.conversation).value()["tasks"].as_array().empty());
    h.sign_in("user-2");
    // Binds the original folder again for the second user, so the owner is the only thing left
    // that differs.
    h.bind(h.conversation, h.workspace(), WorkspacePermission::fullAccess);
    // The text differs from the two above because the owner is part of the row lookup: the search
    // ends there, before conversation and folder are compared.
    EXPECT_EQ(refused(agent_tasks_get(h.state(), h.conversation, done.id)).message, "未找到当前账号的子任务");
    auto list = agent_tasks_list(h.state(), h.conversation).value();
    EXPECT_EQ(json::to_text(list), R"({"background":true,"maximumConcurrent":3,"tasks":[]})");
}

}  // namespace
}  // namespace tellan::agent_tasks
