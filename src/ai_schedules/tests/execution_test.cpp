// Executing claimed runs: the turn's input and route, the event rules, cancellation, the time
// limit with and without events, the final write and its retry, recovery and the worker.
#include <gtest/gtest.h>

#include <future>

#include "ai_schedules/ai_schedule_worker.hpp"
#include "ai_schedules/tests/schedule_fixture.hpp"

namespace tellan::ai_schedules {
namespace {

using testing::at;
using testing::parsed;
using testing::ScheduleHarness;

// A due schedule claimed and executed; gives the run as stored afterwards.
records::AiRun execute_one(ScheduleHarness& h, std::optional<std::uint32_t> repeat = 3600u) {
    // The clock is set from the stored nextRunAt, not from the time asked for, so the claim one
    // second later finds the slot due whatever form the store gave the time.
    auto s = h.made("s", h.now().plus_seconds(60), repeat);
    h.set_now(s.nextRunAt.plus_seconds(1));
    auto claimed = h.claim().value();
    EXPECT_TRUE(claimed);
    // A function that returns a value can't use ASSERT, so a missing claim is reported above and
    // an empty run returned before the optional is read.
    if (!claimed) return {};
    EXPECT_TRUE(ai_run_execute(h.state(), *claimed));
    return h.run(claimed->run.runId);
}

// Reads the events back through the command, not by SQL, so the tests compare what a caller is
// given and in the order given.
std::vector<json::Value> stored_events(ScheduleHarness& h, const std::string& run) {
    return ai_schedules_run_events(h.state(), run).value()["events"].as_array();
}

// Follows one run from schedule to stored result. The harness's default turn script answers
// "completed" with the text "done", so a state of "succeeded" and that same object as the result
// are expected.
TEST(AiRunExecution, TheTurnGetsThePromptHistoryAndRoute) {
    ScheduleHarness h;
    auto run = execute_one(h);
    ASSERT_EQ(h.turns.size(), 1u);
    const AiTurn& turn = h.turns[0];
    EXPECT_EQ(turn.input, "summarise the news");
    // The schedule was created with a default json::Value as its history, yet the turn must
    // receive an empty array.
    EXPECT_EQ(turn.history, json::Value(json::Array{}));
    // No route was given at creation. The snapshot then names the signed-in user with the "hosted"
    // scope and leaves its other three fields empty.
    EXPECT_EQ(turn.route, (records::RouteSnapshot{"user-1", "hosted", {}, {}, {}}));
    EXPECT_EQ(turn.run_id, run.runId);
    EXPECT_EQ(turn.schedule_id, run.scheduleId);
    EXPECT_EQ(run.state, "succeeded");
    EXPECT_EQ(json::to_text(*run.result), R"({"status":"completed","text":"done"})");
    // The test clock stands still during the turn, so the finishing time equals the time the
    // helper set.
    EXPECT_EQ(run.finishedAt, h.now());

    // Only the prompt and the attempt number are filled in, as nothing else is needed here.
    // Attempt 2 puts the retry notice and a line break before the prompt; the first attempt above
    // sent the bare prompt.
    records::AiSchedule schedule;
    schedule.prompt = "p";
    records::AiRun again;
    again.attempt = 2;
    EXPECT_EQ(ai_run_input(schedule, again), std::string(kRetryNotice) + "\np");
}

// Each case plays its events into the turn, then gives its outcome, and checks the stored state,
// error and result together. An expected error code of null means that the run must carry no error
// at all, even where it failed.
TEST(AiRunExecution, FinalStatesFollowTheTurnAndItsEvents) {
    struct Case {
        const char* label;
        std::vector<std::string> events;
        Result<json::Value> outcome;
        const char* state;
        const char* error_code;
    };
    // A turn that ends without an error still succeeds only with the status "completed";
    // "interrupted" or no status gives "failed". Waiting for input outranks a completed turn: a
    // request, a hook result with an approval or input code, or a tool that needs a view each give
    // "waiting_input". The hook's code is found both as error.code and as a plain error string,
    // while another code such as MCP_RESULT_INVALID leaves the run succeeded.
    const Case cases[] = {
        {"completed", {}, parsed(R"({"status":"completed"})"), "succeeded", nullptr},
        {"another status", {}, parsed(R"({"status":"interrupted"})"), "failed", nullptr},
        {"no status", {}, parsed(R"({})"), "failed", nullptr},
        {"turn error", {}, std::unexpected(CommandError("CODEX_TURN_FAILED", "x")), "failed", "CODEX_TURN_FAILED"},
        {"a request", {R"({"type":"request","requestId":"r"})"}, parsed(R"({"status":"completed"})"), "waiting_input",
         "AI_USER_INPUT_REQUIRED"},
        {"a hook needing approval", {R"({"type":"pluginHookMcpResult","error":{"code":"APPROVAL_REQUIRED"}})"},
         parsed(R"({"status":"completed"})"), "waiting_input", nullptr},
        {"a hook result naming its code", {R"({"type":"pluginHookMcpResult","error":"USER_INPUT_REQUIRED","success":false})"},
         parsed(R"({"status":"completed"})"), "waiting_input", nullptr},
        {"a hook result that failed otherwise", {R"({"type":"pluginHookMcpResult","error":"MCP_RESULT_INVALID","success":false})"},
         parsed(R"({"status":"completed"})"), "succeeded", nullptr},
        {"a tool needing a view", {R"({"type":"tool","tool":"plan_imagery","requestId":7})"},
         parsed(R"({"status":"completed"})"), "waiting_input", nullptr},
    };
    for (const auto& c : cases) {
        ScheduleHarness h;
        // Every tool is refused for want of a view. Only the last case sends a tool event, so the
        // others are not touched by it.
        h.tool_script = [](const std::string&, const json::Value&, const std::string&) -> Result<json::Value> {
            return std::unexpected(CommandError("VIEW_REQUIRED", "地图操作需要打开桌面窗口；后台没有地图视图"));
        };
        // A refused event ends the script with that refusal as the turn's own error; the case's
        // outcome is returned only once all its events were accepted.
        h.turn_script([&c](const AiTurn&, const AiTurnEvents& events) -> Result<json::Value> {
            for (const auto& e : c.events)
                if (auto handled = events(parsed(e)); !handled) return std::unexpected(handled.error());
            return c.outcome;
        });
        auto run = execute_one(h);
        EXPECT_EQ(run.state, c.state) << c.label;
        if (c.error_code) EXPECT_EQ((*run.error)["code"].as_string(), c.error_code) << c.label;
        else EXPECT_FALSE(run.error) << c.label;
        // The result is kept unless an error code is expected. An "interrupted" turn fails but
        // keeps its result, whereas the request case loses its "completed" one because the run
        // ends with AI_USER_INPUT_REQUIRED.
        EXPECT_EQ(run.result.has_value(), c.outcome.has_value() && !c.error_code) << c.label;
    }
}

// Eight events go in and four come out of the store: four are accepted but not kept, one tool
// event becomes two entries, and the last is refused for its size.
TEST(AiRunExecution, EventsAreStoredByTheirRulesAndToolsAnsweredInProcess) {
    ScheduleHarness h;
    std::vector<std::string> calls;
    h.tool_script = [&calls](const std::string& tool, const json::Value& args, const std::string& call_id) {
        calls.push_back(tool + " " + json::to_text(args) + " " + call_id);
        return Result<json::Value>(parsed(R"({"jobs":[]})"));
    };
    // The text is 22 bytes short of the limit because the braces, quotes, names and "item" around
    // it take 22. One more "x" makes 2,097,153 bytes, which must be refused.
    const std::string big_text(2'097'152 - 22, 'x');  // {"t":"…","type":"item"} is exactly 2 MiB
    std::vector<Result<void>> answers;
    h.turn_script([&](const AiTurn&, const AiTurnEvents& events) -> Result<json::Value> {
        // Heartbeats, the type "delta" and methods such as "item/agentMessage/delta" or
        // "reasoningDelta" leave nothing in the store. A method that is just "delta" is kept,
        // which marks the edge of that rule.
        for (const char* e : {R"({"type":"heartbeat"})", R"({"type":"delta","text":"a"})",
                              R"({"method":"item/agentMessage/delta"})", R"({"method":"reasoningDelta"})",
                              R"({"method":"delta"})", R"({"type":"tool","tool":"jobs_list","arguments":{"a":1},"requestId":"q"})"})
            answers.push_back(events(parsed(e)));
        answers.push_back(events(json::object({{"type", json::Value("item")}, {"t", json::Value(big_text)}})));
        answers.push_back(events(json::object({{"type", json::Value("item")}, {"t", json::Value(big_text + "x")}})));
        return parsed(R"({"status":"completed"})");
    });
    auto run = execute_one(h);
    // Six small events and two large ones must each have been answered before the answers are read
    // by index.
    ASSERT_EQ(answers.size(), 8u);
    // Events that are not stored are still answered with success, so a turn can't tell them from
    // stored ones.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(answers[i]) << i;
    ASSERT_FALSE(answers[7]);
    EXPECT_EQ(answers[7].error().code, "AI_EVENT_LIMIT");
    auto events = stored_events(h, run.runId);
    // What remains is the bare "delta" method, the tool event, the toolResult added right after
    // it, and the item of exactly 2 MiB.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(json::to_text(events[0]), R"({"method":"delta"})");
    EXPECT_EQ(events[1]["type"].as_string(), "tool");
    EXPECT_EQ(json::to_text(events[2]), R"({"callId":null,"result":{"jobs":[]},"tool":"jobs_list","type":"toolResult"})");
    EXPECT_EQ(events[3]["t"].as_string().size(), big_text.size());
    // The event has no callId, so the stored result holds null and the tool's call id ends at the
    // second colon, after the run id.
    EXPECT_EQ(calls, std::vector<std::string>{"jobs_list {\"a\":1} ai:" + run.runId + ":"});
    ASSERT_EQ(h.delivered.size(), 1u);
    // The event's requestId "q" comes back in the delivered response, which is how the turn
    // matches the answer to its tool request.
    EXPECT_EQ(json::to_text(h.delivered[0]["message"]), R"({"requestId":"q","type":"response","value":{"result":{"jobs":[]}}})");
    EXPECT_EQ(h.delivered[0]["run"].as_string(), run.runId);
}

// The conditions change while the turn is running, after the claim and the start, so it is the
// check made at the event that has to notice them.
TEST(AiRunExecution, EachEventChecksTimeAccountAndCancellation) {
    struct Case {
        const char* label;
        std::function<void(ScheduleHarness&, const std::string& run)> before;
        const char* refusal;
        const char* state;
    };
    // The limit is passed only beyond ten minutes: 600 s is accepted and 601 s is refused. A
    // refusal for time or account leaves the run "failed", a cancellation leaves it "cancelled".
    const Case cases[] = {
        {"600 s exactly", [](ScheduleHarness& h, const std::string&) { h.advance_monotonic(std::chrono::seconds(600)); },
         nullptr, "succeeded"},
        {"601 s", [](ScheduleHarness& h, const std::string&) { h.advance_monotonic(std::chrono::seconds(601)); },
         "AI_RUN_TIMEOUT", "failed"},
        {"another account", [](ScheduleHarness& h, const std::string&) { h.sign_in("user-2"); }, "AI_OWNER_CHANGED",
         "failed"},
        {"signed out", [](ScheduleHarness& h, const std::string&) { h.sign_in(""); }, "AUTH_REQUIRED", "failed"},
        {"cancelled", [](ScheduleHarness& h, const std::string& run) { ASSERT_TRUE(ai_schedules_cancel_run(h.state(), run)); },
         "AI_RUN_CANCELLED", "cancelled"},
    };
    for (const auto& c : cases) {
        ScheduleHarness h;
        Result<void> answer;
        h.turn_script([&](const AiTurn& turn, const AiTurnEvents& events) -> Result<json::Value> {
            c.before(h, turn.run_id);
            // A heartbeat is never stored, so this also shows that the checks apply to events that
            // leave no trace.
            answer = events(parsed(R"({"type":"heartbeat"})"));
            // The harness loads a run for whoever is signed in at that moment, so the owner must
            // be back before execute_one reads it.
            h.sign_in("user-1");
            if (!answer) return std::unexpected(answer.error());
            return parsed(R"({"status":"completed"})");
        });
        auto run = execute_one(h);
        if (c.refusal) EXPECT_EQ(answer.error().code, c.refusal) << c.label;
        else EXPECT_TRUE(answer) << c.label;
        EXPECT_EQ(run.state, c.state) << c.label;
    }
}

// A turn that sends nothing is interrupted once the limit has passed.
TEST(AiRunExecution, ASilentTurnIsInterruptedByTheTimer) {
    // The harness's monotonic clock does not move in this test and no event arrives to be checked,
    // so the interrupt has to come from a timer that waits 20 ms of real time.
    ScheduleHarness h;
    h.engine().turn_limit = std::chrono::milliseconds(20);
    h.turn_script([&h](const AiTurn&, const AiTurnEvents&) -> Result<json::Value> {
        // If no interrupt comes within ten seconds the turn reports "completed", and the check for
        // "failed" below then fails instead of the test hanging.
        if (!h.wait_delivered("interrupt")) return parsed(R"({"status":"completed"})");
        return parsed(R"({"status":"interrupted","text":""})");
    });
    auto run = execute_one(h);
    // The turn returned a value, not an error, yet the run must end with the time limit's code and
    // message.
    EXPECT_EQ(run.state, "failed");
    EXPECT_EQ(json::to_text(*run.error), R"({"code":"AI_RUN_TIMEOUT","message":"定时执行超过十分钟，请检查记录后继续"})");
    EXPECT_EQ(json::to_text(h.delivered.at(0)["message"]), R"({"type":"interrupt"})");
}

// The store refuses one particular finishing time, so the first final write fails and a later one
// can pass.
TEST(AiRunExecution, AFinalWriteTheStoreRefusesIsTriedAgain) {
    ScheduleHarness h;
    const UtcTime refused = at("2026-03-01T09:05:00Z");
    // The trigger compares finishedAt inside the body with the same text form, so the earlier
    // updates of the run, which carry another finishing time or none, go through.
    h.exec("CREATE TRIGGER refuse BEFORE UPDATE ON ai_runs WHEN json_extract(NEW.body,'$.finishedAt')='" +
           format_rfc3339(refused) + "' BEGIN SELECT RAISE(ABORT,'refused'); END");
    // Counts clock readings after the turn: -1 until the turn returns, then 0 for the first
    // reading, which gives the refused 09:05:00, and more for later ones, which give 09:05:01. The
    // start time is captured beforehand because the clock runs under the harness lock, and calling
    // now() inside it would lock the same mutex twice.
    std::atomic<int> after_turn{-1};
    h.turn_script([&](const AiTurn&, const AiTurnEvents&) -> Result<json::Value> {
        after_turn = 0;
        return parsed(R"({"status":"completed"})");
    });
    auto s = h.made("s", h.now().plus_seconds(60), 3600u);
    h.set_now(s.nextRunAt.plus_seconds(1));
    auto claimed = h.claim().value();
    ASSERT_TRUE(claimed);
    // The first attempt writes the refused time, the second the next one.
    h.set_clock([&, start = h.now()] { return after_turn < 0 ? start : after_turn++ == 0 ? refused : refused.plus_seconds(1); });
    EXPECT_TRUE(ai_run_execute(h.state(), *claimed));
    auto run = h.run(claimed->run.runId);
    EXPECT_EQ(run.state, "succeeded");
    // The later time shows that a retry reads the clock again and does not send the first
    // attempt's record a second time.
    EXPECT_EQ(run.finishedAt, refused.plus_seconds(1));
}

// One unreadable body and one refused update lie between two good runs, so a recovery that stopped
// at the first trouble would never reach the last.
TEST(AiRunRecovery, EveryRunningRunIsVisited) {
    ScheduleHarness h;
    auto s = h.made("s", h.now().plus_seconds(60), 60u);
    auto first = h.run_of(s, "running", s.nextRunAt);
    auto unreadable = h.run_of(s, "running", s.nextRunAt.plus_seconds(60));
    auto refused = h.run_of(s, "running", s.nextRunAt.plus_seconds(120));
    auto last = h.run_of(s, "running", s.nextRunAt.plus_seconds(180));
    // The last run belongs to someone who is not signed in; recovery must end it all the same.
    last.ownerId = "user-2";
    for (const auto* r : {&first, &unreadable, &refused, &last}) h.put_run(*r);
    // A lone brace is not JSON, so this row can be judged only by its columns.
    h.exec("UPDATE ai_runs SET body='{' WHERE id='" + unreadable.runId + "'");
    h.exec("CREATE TRIGGER refuse BEFORE UPDATE ON ai_runs WHEN NEW.id='" + refused.runId +
           "' BEGIN SELECT RAISE(ABORT,'refused'); END");
    auto recovered = ai_runs_recover_interrupted(h.state());
    // The refused update is reported as a storage error, but only after the remaining runs were
    // visited, as the checks below prove.
    EXPECT_EQ(recovered.error(), storage_error());
    auto db = h.db();
    for (const auto* r : {&first, &last}) {
        auto stored = ai_run_load(db, r->runId, r->ownerId).value();
        EXPECT_EQ(stored.state, "interrupted");
        EXPECT_EQ((*stored.error)["code"].as_string(), "BACKGROUND_INTERRUPTED");
        EXPECT_EQ(stored.finishedAt, h.now());
    }
    // The state column is read directly because loading every body would fail on the unreadable
    // one. In order of due time, that run is "failed" and the refused one is still "running".
    auto state = db.prepare("SELECT id,state FROM ai_runs ORDER BY scheduled_at").value();
    std::vector<std::string> states;
    while (state.step().value()) states.push_back(state.column_text(1));
    EXPECT_EQ(states, (std::vector<std::string>{"interrupted", "failed", "running", "interrupted"}));
}

// The same due slot is offered to three cycles. The first two, stopping and signed out, must leave
// it unclaimed, or the third would find nothing to run.
TEST(AiScheduleWorker, ClaimsForTheSignedInOwnerAndHoldsActiveWhileItRuns) {
    ScheduleHarness h;
    bool stopping = false;
    AiScheduleWorker worker(h.state(), [&stopping] { return stopping; });
    auto s = h.made("s", h.now().plus_seconds(60), 60u);
    // The clock stands exactly on the due time, which already counts as due.
    h.set_now(s.nextRunAt);
    std::vector<bool> seen_active;
    h.turn_script([&](const AiTurn&, const AiTurnEvents&) -> Result<json::Value> {
        // Read inside the turn, the only moment at which the flag should be up; it must be down
        // again once the cycle returns.
        seen_active.push_back(active().load());
        return parsed(R"({"status":"completed"})");
    });
    stopping = true;
    EXPECT_FALSE(worker.cycle());
    stopping = false;
    h.sign_in("");
    EXPECT_FALSE(worker.cycle());
    h.sign_in("user-1");
    EXPECT_TRUE(worker.cycle());
    EXPECT_EQ(seen_active, std::vector<bool>{true});
    EXPECT_FALSE(active().load());
    // The next slot is 60 s ahead and the clock has not moved, so there is nothing to claim.
    EXPECT_FALSE(worker.cycle());
    EXPECT_EQ(h.runs().at(0).state, "succeeded");
}

// Two ways to lose a run's end: the turn throws, or the store refuses the final state. The cycle
// returns true in both, since a run was claimed.
TEST(AiScheduleWorker, AnAbnormalEndOrALostFinalWriteEndsInterrupted) {
    ScheduleHarness h;
    AiScheduleWorker worker(h.state(), {});
    auto s = h.made("s", h.now().plus_seconds(60), 60u);
    h.set_now(s.nextRunAt);
    h.turn_script([](const AiTurn&, const AiTurnEvents&) -> Result<json::Value> { throw std::runtime_error("lost"); });
    EXPECT_TRUE(worker.cycle());
    EXPECT_FALSE(active().load());
    EXPECT_EQ(h.runs().at(0).state, "interrupted");
    // A run that was interrupted can still be cancelled.
    ASSERT_TRUE(ai_schedules_cancel_run(h.state(), h.runs().at(0).runId));

    // A final state the store keeps refusing leaves the run to the next cycle's recovery.
    h.turn_script([](const AiTurn&, const AiTurnEvents&) -> Result<json::Value> { return parsed(R"({"status":"completed"})"); });
    // Only the state "succeeded" is refused, so the run can be claimed and started but its end
    // can't be written.
    h.exec("CREATE TRIGGER refuse BEFORE UPDATE ON ai_runs WHEN NEW.state='succeeded' BEGIN SELECT RAISE(ABORT,'no'); END");
    h.set_now(s.nextRunAt.plus_seconds(60));
    EXPECT_TRUE(worker.cycle());
    EXPECT_EQ(h.runs().at(1).state, "running");
    h.exec("DROP TRIGGER refuse");
    // Recovery ends the lost run, yet the cycle returns false because it claimed nothing: the
    // slots at 0 and 60 s are used and the one at 120 s is not due.
    EXPECT_FALSE(worker.cycle());
    EXPECT_EQ(h.runs().at(1).state, "interrupted");
    // The interrupted runs wait for a retry; the schedule's next slot runs meanwhile.
    h.set_now(s.nextRunAt.plus_seconds(600));
    // At 600 s several slots have passed, and the one taken is the earliest unused, at 120 s.
    EXPECT_TRUE(worker.cycle());
    EXPECT_EQ(h.runs().at(2).state, "succeeded");
    EXPECT_EQ(h.runs().at(2).scheduledAt, s.nextRunAt.plus_seconds(120));
}

// A recovery that keeps failing is tried at every cycle, and claims go on meanwhile.
TEST(AiScheduleWorker, ARecoveryThatKeepsFailingHoldsNoClaimBack) {
    ScheduleHarness h;
    AiScheduleWorker worker(h.state(), {});
    // Neither schedule repeats, so each yields one run and the two can be told apart by schedule.
    auto lost = h.made("lost", h.now().plus_seconds(60), std::nullopt);
    auto next = h.made("next", h.now().plus_seconds(120), std::nullopt);
    // Both the final state and the recovery's "interrupted" are refused for the first schedule
    // alone; its claim and the second schedule are unaffected.
    h.exec("CREATE TRIGGER refuse BEFORE UPDATE ON ai_runs WHEN NEW.schedule='" + lost.scheduleId +
           "' AND NEW.state IN ('succeeded','interrupted') BEGIN SELECT RAISE(ABORT,'no'); END");
    h.set_now(lost.nextRunAt);
    EXPECT_TRUE(worker.cycle());
    h.set_now(next.nextRunAt);
    // The first run is still stuck here, so this claim shows that a failed recovery does not end
    // the cycle.
    EXPECT_TRUE(worker.cycle());
    const auto runs = h.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].state, "running");
    EXPECT_EQ(runs[1].scheduleId, next.scheduleId);
    EXPECT_EQ(runs[1].state, "succeeded");
    // Once the store takes it, the recovery ends the lost run.
    h.exec("DROP TRIGGER refuse");
    // Both single slots are used, so the cycle only recovers and reports no claim.
    EXPECT_FALSE(worker.cycle());
    EXPECT_EQ(h.runs().at(0).state, "interrupted");
}

}  // namespace
}  // namespace tellan::ai_schedules
