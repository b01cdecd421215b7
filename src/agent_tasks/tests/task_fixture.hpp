// A process state for agent task tests: a private data folder, a signed-in account that a test
// can switch, a conversation bound to a workspace folder, and task engines whose turns a test
// scripts.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent_tasks/task_commands.hpp"
#include "agent_tasks/task_store.hpp"
#include "agent_tasks/worker.hpp"
#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::agent_tasks::testing {

namespace stdfs = std::filesystem;

// A scripted engine: the turn runs the test's script; delivered messages are kept.
struct ScriptedEngine : TaskEngine {
    // Guards messages, which the worker's side fills through deliver while a test may be counting
    // them.
    std::mutex lock;
    std::condition_variable delivered;
    std::vector<json::Value> messages;
    // Raised by the reset callback; tests read it after the task has finished.
    int resets = 0;

    // Takes the lock itself, so it must not be called by code that already holds it. A message
    // without a type is passed over before it is indexed.
    std::size_t count(std::string_view type) {
        std::lock_guard hold(lock);
        std::size_t n = 0;
        for (const auto& m : messages)
            if (m.find("type") && m["type"].as_string() == type) ++n;
        return n;
    }
    // Waits for `n` messages of `type`; false when they do not come within the limit.
    bool wait_for(std::string_view type, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock hold(lock);
        // The predicate is checked before the first sleep, so messages that came before the call
        // count too. It repeats the loop of count() because calling count() here would lock the
        // same mutex twice.
        return delivered.wait_for(hold, limit, [&] {
            std::size_t seen = 0;
            for (const auto& m : messages)
                if (m.find("type") && m["type"].as_string() == type) ++seen;
            return seen >= n;
        });
    }
};

using TurnScript = std::function<Result<json::Value>(const TaskTurn&, const TurnEvents&, ScriptedEngine&)>;

// Replaces an existing file, since ofstream truncates by default. The temporary stream is closed
// at the end of the statement, so a reader that follows sees all the bytes.
inline void write_bytes(const stdfs::path& path, std::string_view bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class TaskHarness {
public:
    // Sets up the folders, the account source and the engines before bind, which needs the app and
    // its state to save the workspace settings.
    explicit TaskHarness(WorkspacePermission permission = WorkspacePermission::fullAccess) {
        harness_.app().data_dir = folder_ / "data";
        stdfs::create_directories(folder_ / "data");
        stdfs::create_directories(workspace_);
        // The account is looked up at each call, so sign_in takes effect for the next command. An
        // empty name stands for being signed out and gives AUTH_REQUIRED.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard hold(user_lock_);
            if (user_.empty()) return std::unexpected(CommandError("AUTH_REQUIRED", "请先登录 Tellan"));
            return user_;
        }});
        auto engines = std::make_shared<AgentTaskEngines>();
        // The callbacks below hold a raw pointer to their own engine: a shared_ptr stored inside
        // the engine's own functions would be a cycle that never frees it. The engine is also kept
        // in engines_, so the pointer stays good for the harness's life.
        engines->make = [this](const stdfs::path& folder, const std::string&) -> std::shared_ptr<TaskEngine> {
            auto engine = std::make_shared<ScriptedEngine>();
            engine_folders.push_back(folder);
            engine->run_turn = [this, raw = engine.get()](const TaskTurn& turn, const TurnEvents& events) {
                // The script is copied under the lock and run after the lock is released. A script
                // that blocks on a promise would otherwise hold up script() and the turns of other
                // tasks.
                std::unique_lock hold(script_lock_);
                started_.notify_all();
                auto script = script_;
                hold.unlock();
                return script(turn, events, *raw);
            };
            // Stores the message and wakes wait_for, which rechecks its count under the same lock.
            engine->deliver = [raw = engine.get()](const std::string&, const std::string&, json::Value message) {
                std::lock_guard hold(raw->lock);
                raw->messages.push_back(std::move(message));
                raw->delivered.notify_all();
                return Result<void>{};
            };
            engine->reset = [raw = engine.get()] { ++raw->resets; };
            // The position in this list is the index that engine(i) takes, so the first spawned
            // engine is engine(0).
            engines_.push_back(engine);
            return engine;
        };
        // Each closed receipt becomes one "owner:run:status" string that a test can compare
        // directly. The list shares user_lock_ with the account name.
        engines->close_receipt = [this](const std::string& owner, const std::string& run, const std::string& status) {
            std::lock_guard hold(user_lock_);
            closed_receipts.push_back(owner + ":" + run + ":" + status);
            return Result<void>{};
        };
        // Short waits keep a retry test quick: 50 + 100 + 200 + 400 gives 750 ms in all.
        engines->final_write_retries = {std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                        std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
        harness_.state().manage<AgentTaskEngines>(engines);
        bind(conversation, workspace_, permission);
        // By default a turn completes at once with a text.
        script([](const TaskTurn&, const TurnEvents&, ScriptedEngine&) -> Result<json::Value> {
            return json::object({{"status", json::Value("completed")}, {"text", json::Value("done")}});
        });
    }
    ~TaskHarness() {
        // Workers must be gone before anything is torn down, because the engine callbacks capture
        // this and the task files lie in the folder removed next.
        EXPECT_TRUE(wait_agent_tasks_idle(std::chrono::seconds(20)));
        std::error_code ec;
        stdfs::remove_all(folder_, ec);
    }

    // Applies to turns that start later; a running turn keeps the copy it took.
    void script(TurnScript s) {
        std::lock_guard hold(script_lock_);
        script_ = std::move(s);
    }
    void sign_in(std::string user) {
        std::lock_guard hold(user_lock_);
        user_ = std::move(user);
    }
    // Returns void because ASSERT_TRUE can only be used in a function without a result.
    void bind(const std::string& conv, const stdfs::path& dir, WorkspacePermission permission) {
        stdfs::create_directories(dir);
        auto path = app::workspace_settings_path(harness_.app(), state(), conv).value();
        // Drops the settings saved earlier for this conversation, so the new binding starts from
        // none. A file that is not there is no error for remove.
        stdfs::remove(path);
        ASSERT_TRUE(app::save_workspace_settings(harness_.app(), state(), conv, dir.string(), permission));
    }
    records::AgentTaskDraft draft(std::string prompt = "summarise the inputs", bool read_only = true,
                                  std::vector<std::string> inputs = {}) {
        return records::AgentTaskDraft{"summary", std::move(prompt), std::move(inputs), read_only};
    }
    // Spawns and gives the new record; fails the test when refused.
    records::AgentTaskRecord spawn(const records::AgentTaskDraft& d, const std::string& key = random_uuid_v4()) {
        // The default key is drawn anew for each call, so two spawns are separate requests unless
        // a test passes the same key.
        auto made = agent_tasks_spawn(state(), conversation, key, d);
        EXPECT_TRUE(made) << (made ? "" : made.error().code + " " + made.error().message);
        // A refused spawn has already failed the test; the empty record avoids reading a value
        // that is not there.
        if (!made) return {};
        return json::from_value<records::AgentTaskRecord>(*made).value();
    }
    // Looks the task up for the account signed in now, so after sign_in a task of the former
    // account is not found and value() throws.
    records::AgentTaskRecord load(const std::string& id) {
        auto db = agent_task_store_open(state()).value();
        return agent_task_load(db, user(), id).value().first;
    }
    // The record once its worker has left the registry.
    records::AgentTaskRecord finished(const std::string& id) {
        // Waits for the workers of all tasks, not just this one, so a script still held at a gate
        // makes this time out.
        EXPECT_TRUE(wait_agent_tasks_idle(std::chrono::seconds(20)));
        return load(id);
    }
    std::string user() {
        std::lock_guard hold(user_lock_);
        return user_;
    }
    // Spells out the folder layout by hand: the first 16 characters of the account's hash, then
    // the task id.
    stdfs::path task_workspace(const std::string& id) {
        return folder_ / "data" / "agent-tasks" / sha256_hex(user()).substr(0, 16) / id / "workspace";
    }
    // Uses at(), so asking for an engine that was never made throws.
    std::shared_ptr<ScriptedEngine> engine(std::size_t i) { return engines_.at(i); }
    app::ManagedState& state() { return harness_.state(); }
    const stdfs::path& workspace() const { return workspace_; }
    const stdfs::path& folder() const { return folder_; }

    const std::string conversation = "conversation-1";
    std::vector<stdfs::path> engine_folders;
    std::vector<std::string> closed_receipts;

private:
    app::testing::AppHarness harness_;
    // Comes before workspace_, whose initialiser reads it.
    stdfs::path folder_ = stdfs::temp_directory_path() / ("tellan-agent-tasks-" + random_uuid_v4());
    stdfs::path workspace_ = folder_ / "workspace";
    std::mutex user_lock_;
    // Tests write this name out when they call the store directly, so changing it breaks their
    // expectations.
    std::string user_ = "user-1";
    std::mutex script_lock_;
    std::condition_variable started_;
    TurnScript script_;
    std::vector<std::shared_ptr<ScriptedEngine>> engines_;
};

}  // namespace tellan::agent_tasks::testing
