/*
 * Runs small commands through a Dispatcher and checks how each call is answered: with a result, a
 * coded error, a plain text rejection or the uncertain error. DispatchTest adds these commands to
 * the harness's table, while the tests of missing state and routing build a ManagedState and
 * CommandTable of their own. Replies come through a callback, so tests that count them call
 * drain() before reading the counters. The remaining tests take the parts alone: the thread limit
 * of BlockingPool, the one value per type in ManagedState and the JSON form of CommandError.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/blocking_pool.hpp"
#include "app/call_router.hpp"
#include "app_fixture.hpp"

namespace tellan::app {
namespace {

using testing::Rejected;
using testing::Resolved;

// Serves as a command result and also as a state type: DispatchTest never registers it, and
// ManagedStateTest registers it twice.
struct Sum {
    std::int64_t total = 0;
};
// Makes total the one key of the record, so Sum{5} is written as {"total":5}.
constexpr auto json_record(json::tag<Sum>) {
    using namespace json::decl;
    return record<Sum>("Sum", rejecting, field("total", &Sum::total));
}

// A null or absent b counts as 0, so a = 2 with b = null gives 2.
Result<Sum> add(CommandContext&, std::int64_t a, std::optional<std::int64_t> b) { return Sum{a + b.value_or(0)}; }
// Returns its failure, so the code and message reach the caller unchanged; crash below throws, and
// its caller learns only that the outcome is uncertain.
Result<std::nullptr_t> refuse(CommandContext&) { return fail("PLAN_STALE", "计划已过期"); }
Result<std::nullptr_t> crash(CommandContext&) { throw std::runtime_error("boom"); }
// Sum is private to this file, so the harness cannot have registered it; get() throws and the
// return is never reached.
Result<std::nullptr_t> needs_unregistered_state(CommandContext& ctx) {
    (void)ctx.state.get<Sum>();
    return nullptr;
}
Result<Sum> slow_add(CommandContext&, std::int64_t a) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Sum{a};
}

// Blocks until `kRendezvous` calls of it are running at once (or a long time has passed).
constexpr int kRendezvous = 64;
// Counts up and is never set back, so the rendezvous only tests anything the first time in a
// process: a second round would find 64 already reached.
std::atomic<int> rendezvous_started{0};
// With fewer than 64 threads available, the first calls would hold them all until the 30 seconds
// are over and answer false, so the test fails instead of hanging.
Result<bool> rendezvous(CommandContext&) {
    ++rendezvous_started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rendezvous_started.load() < kRendezvous && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read again because the loop also ends at the deadline; only the count tells the two endings
    // apart.
    return rendezvous_started.load() >= kRendezvous;
}

// A command that answers, then fails: its call must not be answered a second time.
void answer_then_crash(CommandContext&, const Responder& responder) {
    // The reply is passed as finished JSON text, here the number 1.
    responder.resolve("1");
    throw std::runtime_error("late failure");
}
// A command whose own task fails without answering.
void lose_in_task(CommandContext& ctx, const Responder& responder) {
    // The task takes its own copy of the responder, because it may run after this function has
    // returned and the reference is gone.
    ctx.pool.submit([responder] { throw std::runtime_error("task failure"); });
}

// Adds the commands above to a harness table under short names, so each test can call them as a
// client would.
class DispatchTest : public ::testing::Test {
protected:
    // The lists give the JSON keys of the parameters after the context, in the order of the C++
    // parameters. crash is added as a synchronous and as an asynchronous command to cover both
    // paths. The two functions that take a Responder are added without a wrapper, since they
    // answer for themselves.
    DispatchTest() {
        auto& t = harness_.table();
        t.add("add", sync_command(&add, {"a", "b"}));
        t.add("refuse", sync_command(&refuse, {}));
        t.add("crash", sync_command(&crash, {}));
        t.add("crash_async", async_command(&crash, {}));
        t.add("missing_state", sync_command(&needs_unregistered_state, {}));
        t.add("slow_add", async_command(&slow_add, {"a"}));
        t.add("answer_then_crash", answer_then_crash);
        t.add("lose_in_task", lose_in_task);
        t.add("rendezvous", sync_command(&rendezvous, {}));
    }
    testing::AppHarness harness_;
};

TEST_F(DispatchTest, CallsByNameGiveResultsAndCodedErrors) {
    EXPECT_TRUE(Resolved(harness_.call_json("add", R"({"a":2,"b":3})"), R"({"total":5})"));
    EXPECT_TRUE(Resolved(harness_.call_json("add", R"({"a":2,"b":null})"), R"({"total":2})"));
    EXPECT_TRUE(Resolved(harness_.call_json("slow_add", R"({"a":7})"), R"({"total":7})"));
    EXPECT_TRUE(Rejected(harness_.call("refuse"), "PLAN_STALE", "计划已过期"));
}

TEST_F(DispatchTest, UnknownNameIsCommandNotFound) {
    EXPECT_TRUE(Rejected(harness_.call("no_such_command"), "COMMAND_NOT_FOUND", "当前版本未提供这个本机操作"));
}

TEST_F(DispatchTest, ArgumentsThatCannotBeReadAreRejectedAsText) {
    struct Case {
        const char* args;
        const char* rejection;
    };
    // One case each for a missing key, a wrong type in a required argument and a wrong type in an
    // optional one. Each rejection is a JSON string, quotes included, and not an object with code
    // and message.
    const Case cases[] = {
        {R"({})", R"("invalid args `a` for command `add`: command add missing required key a")"},
        {R"({"a":"2"})", R"("invalid args `a` for command `add`: invalid type: string \"2\", expected i64")"},
        {R"({"a":1,"b":true})", R"("invalid args `b` for command `add`: invalid type: boolean `true`, expected i64")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto reply = harness_.call_json("add", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, c.rejection);
    }
    // A byte payload has no keys at all, so the first parameter is the one reported.
    auto bytes = harness_.call("add", RawBytes{{1, 2, 3}});
    EXPECT_FALSE(bytes.ok);
    EXPECT_EQ(bytes.json,
              R"("invalid args `a` for command `add`: command add expected a value for key a but the IPC call used a bytes payload")");
}

TEST_F(DispatchTest, FailingCommandsAreAnsweredUncertain) {
    const std::string_view uncertain = "本机操作的执行结果尚未确认，请核对原任务状态；未自动重试。";
    // Four ways to lose an answer: a throw in a synchronous command, a throw in an asynchronous
    // one, a lookup of unregistered state, and a pool task that throws after the command itself
    // returned normally.
    for (const char* name : {"crash", "crash_async", "missing_state", "lose_in_task"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Rejected(harness_.call(name), "LOCAL_COMMAND_UNCERTAIN", uncertain));
    }
}

// Commands declare their state up front: without it they are rejected by key and name,
// before their JSON arguments are read.
TEST(DeclaredState, CommandsWithoutTheirStateAreRejectedBeforeTheirArguments) {
    // Left empty on purpose; the harness would bring its own state, and these rejections would not
    // occur.
    ManagedState state;
    CommandTable table;
    add_app_commands(table);
    Dispatcher dispatcher(state, table, false);
    auto call = [&](std::string_view name, std::string_view args) {
        std::promise<InvokeReply> reply;
        // The future is taken before the call, and get() below waits for the answer, so the
        // promise on this stack frame is still there when the callback sets it.
        auto answered = reply.get_future();
        dispatcher.invoke(name, json::parse(args).value(), [&reply](InvokeReply r) { reply.set_value(std::move(r)); });
        return answered.get();
    };
    struct Case {
        const char* command;
        const char* args;
        const char* key;
    };
    const Case cases[] = {
        {"jobs_list", "{}", "state"},
        {"boundaries_list", R"({"conversationId":"c1"})", "state"},
        {"workspace_get", R"({"conversationId":"c1"})", "state"},
        {"sources_get", R"({"sourceId":"s1"})", "state"},
        {"map_preview_tile", R"({"z":1,"x":0,"y":0})", "state"},
        // Arguments that cannot be read still meet the missing state first.
        {"jobs_events", R"({"jobId":5,"afterSeq":"x"})", "state"},
        {"workspace_set", "{}", "state"},
        {"artifact_raster", R"({"jobId":[]})", "state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok);
        // The escaped quotes at both ends belong to the expected text, since the rejection is a
        // JSON string.
        EXPECT_EQ(reply.json, "\"state not managed for field `" + std::string(c.key) + "` on command `" + c.command +
                                  "`. You must call `.manage()` before using this command\"");
    }
    dispatcher.drain();
}

TEST_F(DispatchTest, CallIsAnsweredExactlyOnce) {
    // Counts the answers apart from the promise, so that a second one would be seen and not lost.
    std::atomic<int> answers{0};
    std::promise<InvokeReply> first;
    // Through a dispatcher of its own, so that drain() waits for the late failure too.
    {
        Dispatcher dispatcher(harness_.state(), harness_.table(), false);
        dispatcher.invoke("answer_then_crash", json::Value(json::Object{}), [&](InvokeReply r) {
            // Only the first answer sets the promise, because setting it twice would throw inside
            // the callback and hide what the test is after.
            if (answers.fetch_add(1) == 0) first.set_value(std::move(r));
        });
        // Waits until the command has ended, its throw after the answer included; counting earlier
        // could miss a second answer.
        dispatcher.drain();
    }
    EXPECT_EQ(answers.load(), 1);
    EXPECT_TRUE(Resolved(first.get_future().get(), "1"));
}

TEST_F(DispatchTest, ManyCallsRunInParallel) {
    Dispatcher dispatcher(harness_.state(), harness_.table(), false);
    // The callbacks hold this counter by reference, so drain() must come before it is read and
    // before it goes out of scope.
    std::atomic<int> resolved{0};
    for (int i = 0; i < 64; ++i)
        dispatcher.invoke("add", json::parse(R"({"a":1})").value(), [&](InvokeReply r) { resolved += r.ok ? 1 : 0; });
    dispatcher.drain();
    EXPECT_EQ(resolved.load(), 64);

    // Blocking calls never wait behind each other: each sees all the others running.
    std::atomic<int> met{0};
    for (int i = 0; i < kRendezvous; ++i)
        dispatcher.invoke("rendezvous", json::Value(json::Object{}), [&](InvokeReply r) { met += r.ok && r.json == "true"; });
    dispatcher.drain();
    // A call adds to met only if it saw all 64 started, so 64 here means that they were all inside
    // the command together.
    EXPECT_EQ(met.load(), kRendezvous);
}

// Holds five tasks at a pool of two threads, then lets them go and waits for the idle threads to
// end after their 50 milliseconds.
TEST(BlockingPoolTest, ThreadsStayWithinTheLimitAndIdleOnesEnd) {
    BlockingPool pool(2, std::chrono::milliseconds(50));
    std::promise<void> release;
    // Shared, so that each task can wait on its own copy and one set_value releases all five.
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)
        pool.submit([&, released] {
            released.wait();
            ++ran;
        });
    // Read while no task can finish: two of the five hold the threads and the other three have to
    // wait.
    EXPECT_EQ(pool.threads(), 2u);
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for both conditions, as the threads outlast the last task by the idle time. The
    // deadline turns a stuck pool into a failed check.
    while ((ran.load() < 5 || pool.threads() > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(pool.threads(), 0u);
    // A pool whose threads all ended starts one again for the next task.
    std::promise<void> done;
    pool.submit([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Calls one routed name and two background names through two dispatchers that share the state and
// the table and differ only in their last argument.
TEST(DispatchRouting, RoutedNamesNeverReachTheLocalTable) {
    ManagedState state;
    CommandTable table;
    std::atomic<int> local{0};
    table.add("jobs_start", [&](CommandContext&, const Responder& r) {
        ++local;
        r.resolve("\"local\"");
    });
    std::vector<std::string> forwarded, background;
    std::mutex m;
    // The three functions are, in order, the test for a routed name, the handler for routed calls
    // and the handler for background calls. Each handler answers with a text of its own, so a
    // reply shows which path the call took.
    state.emplace<CallRouter>(CallRouter{
        [](std::string_view name) { return name == "jobs_start"; },
        [&](InvokeCall call, const Responder& r) {
            std::lock_guard lock(m);
            forwarded.push_back(call.command);
            r.resolve("\"routed\"");
        },
        [&](InvokeCall call, const Responder& r) {
            std::lock_guard lock(m);
            background.push_back(call.command);
            r.resolve("\"background\"");
        },
    });
    auto call = [&](Dispatcher& d, const char* name) {
        std::promise<InvokeReply> p;
        d.invoke(name, RawBytes{}, [&](InvokeReply r) { p.set_value(std::move(r)); });
        return p.get_future().get();
    };
    // With false, jobs_start goes to the router although the table holds a command of that name.
    Dispatcher desktop(state, table, false);
    EXPECT_TRUE(Resolved(call(desktop, "jobs_start"), "\"routed\""));
    EXPECT_TRUE(Resolved(call(desktop, "background_status"), "\"background\""));
    // With true the same name runs from the local table, while background names still go to the
    // background handler.
    Dispatcher daemon(state, table, true);
    EXPECT_TRUE(Resolved(call(daemon, "jobs_start"), "\"local\""));
    EXPECT_TRUE(Resolved(call(daemon, "background_stop"), "\"background\""));
    EXPECT_EQ(local.load(), 1);
    // One forwarded call and one local run show that neither dispatcher used both paths.
    EXPECT_EQ(forwarded, std::vector<std::string>{"jobs_start"});
    EXPECT_EQ(background, (std::vector<std::string>{"background_status", "background_stop"}));
}

// A second value of the same type is refused with false and the first one stays, so the total is
// still 1.
TEST(ManagedStateTest, OneValuePerTypeAndNamedLookupFailure) {
    ManagedState state;
    EXPECT_TRUE(state.manage(std::make_shared<Sum>(Sum{1})));
    EXPECT_FALSE(state.manage(std::make_shared<Sum>(Sum{2})));
    EXPECT_EQ(state.get<Sum>().total, 1);
    // The failure has to name the missing type with its namespaces, as the message is what tells
    // which registration is absent.
    try {
        (void)state.get<AppState>();
        FAIL() << "lookup of an unregistered type must fail";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("tellan::app::AppState"), std::string::npos) << e.what();
    }
}

TEST(CommandErrorForm, CodeThenMessageOnly) {
    // Compared as text to fix the order of the keys and to show that nothing besides code and
    // message is written.
    EXPECT_EQ(json::to_text(CommandError("COMMAND_NOT_FOUND", "x")), R"({"code":"COMMAND_NOT_FOUND","message":"x"})");
}

}  // namespace
}  // namespace tellan::app
