// A process state for AI schedule tests: a private data folder, a signed-in account a test
// can switch, a conversation bound to a workspace folder, a clock the test sets, and an
// engine whose turns, deliveries and tools a test scripts.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ai_schedules/ai_run_execution.hpp"
#include "ai_schedules/ai_schedule_claim.hpp"
#include "ai_schedules/ai_schedule_commands.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::ai_schedules::testing {

namespace stdfs = std::filesystem;

// A text that does not parse makes value() throw, so a mistyped time ends the test at once.
inline UtcTime at(std::string_view text) { return parse_rfc3339(text).value(); }
inline json::Value parsed(std::string_view text) { return json::parse(text).value(); }

using TurnScript = std::function<Result<json::Value>(const AiTurn&, const AiTurnEvents&)>;
using ToolScript = std::function<Result<json::Value>(const std::string& tool, const json::Value& arguments,
                                                     const std::string& call_id)>;

// The engine's callbacks may run on other threads than the test, so lock_ guards the account, the
// clocks, the turn script and each addition to turns and delivered. The public members are used
// without the lock: set tool_script before a turn starts, and read the two lists after it has
// ended.
class ScheduleHarness {
public:
    // The order matters: the folders and the account source come first, then the engine is filled
    // in and handed to the state, and only then is the conversation bound, as that saves settings
    // through the state.
    ScheduleHarness() {
        harness_.app().data_dir = folder_ / "data";
        stdfs::create_directories(folder_ / "data");
        stdfs::create_directories(folder_ / "workspace");
        // The user is read at each call, so sign_in takes effect even in the middle of a turn. An
        // empty name stands for signed out.
        state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard hold(lock_);
            if (user_.empty()) return std::unexpected(CommandError("AUTH_REQUIRED", "请先登录 Tellan"));
            return user_;
        }});
        engine_ = std::make_shared<AiScheduleEngine>();
        // A clock set by a test runs while lock_ is held. It must not call the harness's locking
        // methods, such as now(), or it would wait for itself.
        engine_->clock = [this] {
            std::lock_guard hold(lock_);
            return clock_ ? clock_() : now_;
        };
        // Starts at zero and moves only through advance_monotonic, so a ten-minute limit can be
        // tested without waiting.
        engine_->monotonic = [this] {
            std::lock_guard hold(lock_);
            return std::chrono::steady_clock::time_point(elapsed_);
        };
        // The script is copied under the lock but called after its release, because scripts
        // themselves use sign_in, cancel runs or wait for deliveries, all of which need the lock.
        engine_->run_turn = [this](const AiTurn& turn, const AiTurnEvents& events) {
            TurnScript script;
            {
                std::lock_guard hold(lock_);
                turns.push_back(turn);
                script = turn_script_;
            }
            return script(turn, events);
        };
        // Keeps the owner and run beside the message so a test can check where it was sent, then
        // wakes wait_delivered.
        engine_->deliver = [this](const std::string& owner, const std::string& run, json::Value message) {
            std::lock_guard hold(lock_);
            delivered.push_back(json::object({{"owner", json::Value(owner)}, {"run", json::Value(run)}, {"message", message}}));
            delivered_cv_.notify_all();
            return Result<void>{};
        };
        // Looks tool_script up at each call, so a script that a test assigns later replaces the
        // default. The first argument is dropped.
        engine_->execute_tool = [this](const std::string&, const std::string& tool, json::Value arguments,
                                       const std::string& call_id) { return tool_script(tool, arguments, call_id); };
        // One retry after a millisecond: a final write gets two attempts, and a store that keeps
        // refusing costs the tests no real time.
        engine_->final_write_retries = {std::chrono::milliseconds(1)};
        state().manage<AiScheduleEngine>(engine_);
        bind(conversation);
        turn_script([](const AiTurn&, const AiTurnEvents&) -> Result<json::Value> {
            return parsed(R"({"status":"completed","text":"done"})");
        });
        tool_script = [](const std::string&, const json::Value&, const std::string&) -> Result<json::Value> {
            return parsed(R"({"ok":true})");
        };
    }
    ~ScheduleHarness() {
        // The error_code form keeps a failed clean-up from throwing out of the destructor.
        std::error_code ec;
        stdfs::remove_all(folder_, ec);
    }

    app::ManagedState& state() { return harness_.state(); }
    // The same engine that the state holds, so a test can change a setting such as turn_limit
    // before it starts a run.
    AiScheduleEngine& engine() { return *engine_; }
    const stdfs::path& folder() const { return folder_; }

    // A separate function because ASSERT returns from its caller and so can't stand in a
    // constructor.
    void bind(const std::string& conv) {
        ASSERT_TRUE(app::save_workspace_settings(harness_.app(), state(), conv, (folder_ / "workspace").string(),
                                                 WorkspacePermission::fullAccess));
    }
    void sign_in(std::string user) {
        std::lock_guard hold(lock_);
        user_ = std::move(user);
    }
    std::string user() {
        std::lock_guard hold(lock_);
        return user_;
    }
    // Also drops a clock given by set_clock; otherwise that one would go on hiding the new time.
    void set_now(UtcTime t) {
        std::lock_guard hold(lock_);
        now_ = t;
        clock_ = {};
    }
    void set_clock(Clock c) {
        std::lock_guard hold(lock_);
        clock_ = std::move(c);
    }
    // Gives the time last set by set_now, even while a set_clock function supplies the engine with
    // another.
    UtcTime now() {
        std::lock_guard hold(lock_);
        return now_;
    }
    void advance_monotonic(std::chrono::milliseconds by) {
        std::lock_guard hold(lock_);
        elapsed_ += by;
    }
    void turn_script(TurnScript s) {
        std::lock_guard hold(lock_);
        turn_script_ = std::move(s);
    }
    // Waits for a delivered message of `type`; false when none comes within the limit.
    bool wait_delivered(std::string_view type, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The wait lets go of the lock so that deliver can add its message. The list is searched
        // before the first wait too, so a message that came earlier is found.
        std::unique_lock hold(lock_);
        return delivered_cv_.wait_for(hold, limit, [&] {
            for (const auto& d : delivered)
                if (d["message"]["type"].as_string() == type) return true;
            return false;
        });
    }

    // The default execution id is made anew for each call, so two plain calls never share one.
    Result<json::Value> create(const std::string& name, UtcTime next, std::optional<std::uint32_t> repeat,
                               const std::string& execution_id = random_uuid_v4(), json::Value history = {},
                               const std::string& prompt = "summarise the news") {
        return ai_schedules_create(state(), conversation, name, prompt, next, repeat, execution_id, history);
    }
    // A refused creation is reported with its code and message, and the test goes on with an empty
    // record.
    records::AiSchedule made(const std::string& name, UtcTime next, std::optional<std::uint32_t> repeat) {
        auto made = create(name, next, repeat);
        EXPECT_TRUE(made) << (made ? "" : made.error().code + " " + made.error().message);
        return made ? json::from_value<records::AiSchedule>(*made).value() : records::AiSchedule{};
    }
    // Holds the gate for the whole claim. user() has released the harness lock by the time the
    // claim begins, so the claim is free to read the engine's clock or account.
    Result<std::optional<ClaimedRun>> claim() {
        std::lock_guard hold(gate());
        return ai_schedule_claim_due(state(), user());
    }
    sqlite::Database db() { return ai_schedules_open(state()).value(); }
    // A trigger created here stays in the database file after this connection closes, and so acts
    // on the connections that the engine opens later, until it is dropped.
    void exec(std::string_view sql) {
        auto d = db();
        ASSERT_TRUE(d.exec(sql)) << sql;
    }
    records::AiSchedule schedule(const std::string& id) {
        auto d = db();
        return ai_schedule_load(d, id, user()).value();
    }
    // Loads for the user signed in now; after a switch of account, value() throws for a run that
    // can't be loaded for the new user.
    records::AiRun run(const std::string& id) {
        auto d = db();
        return ai_run_load(d, id, user()).value();
    }
    // Every run body of the store, ordered by due time.
    std::vector<records::AiRun> runs() {
        auto d = db();
        // The id settles the order of runs with the same due time, so indexes into the list are
        // stable within a test.
        auto stmt = d.prepare("SELECT body FROM ai_runs ORDER BY scheduled_at,id").value();
        std::vector<records::AiRun> out;
        while (stmt.step().value()) out.push_back(json::from_text<records::AiRun>(stmt.column_text(0)).value());
        return out;
    }
    // Writes the row past the commands, so a test can begin from any state. The columns repeat
    // members of the body and are filled from the same record to keep the two in step.
    void put_run(const records::AiRun& run) {
        auto d = db();
        auto stmt = d.prepare("INSERT INTO ai_runs VALUES(?1,?2,?3,?4,?5,?6,?7)").value();
        stmt.bind(1, run.runId).bind(2, run.scheduleId).bind(3, run.ownerId).bind(4, run.conversationId);
        stmt.bind(5, run.state).bind(6, run.scheduledAt.seconds).bind(7, json::to_text(run));
        ASSERT_TRUE(stmt.run());
    }
    // Only builds the record, as a first attempt of the given schedule; it is not in the store
    // until put_run is called.
    records::AiRun run_of(const records::AiSchedule& s, std::string state, UtcTime scheduled) {
        records::AiRun r;
        r.runId = random_uuid_v4();
        r.scheduleId = s.scheduleId;
        r.ownerId = s.ownerId;
        r.conversationId = s.conversationId;
        r.name = s.name;
        r.scheduledAt = scheduled;
        r.state = std::move(state);
        r.attempt = 1;
        return r;
    }

    const std::string conversation = "conversation-1";
    std::vector<AiTurn> turns;
    std::vector<json::Value> delivered;
    ToolScript tool_script;

private:
    app::testing::AppHarness harness_;
    // The random part keeps tests that run side by side out of each other's database.
    stdfs::path folder_ = stdfs::temp_directory_path() / ("tellan-ai-schedules-" + random_uuid_v4());
    std::shared_ptr<AiScheduleEngine> engine_;
    std::mutex lock_;
    std::condition_variable delivered_cv_;
    std::string user_ = "user-1";
    // Begins 200 ms past a whole second, so times derived from it carry a fraction unless
    // something removes it.
    UtcTime now_ = at("2026-03-01T09:00:00.200Z");
    // While empty, the engine's clock falls back to now_.
    Clock clock_;
    std::chrono::steady_clock::duration elapsed_{};
    TurnScript turn_script_;
};

}  // namespace tellan::ai_schedules::testing
