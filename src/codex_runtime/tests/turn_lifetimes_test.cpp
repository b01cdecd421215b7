// What outlives a turn, in real turns (the program, Node.js running the host, Codex 0.159.2
// and the gateway fixture): the receipt of a turn that fails, the model request that still
// streams, the pooled hosts, and the processes a command left behind.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "codex_runtime/receipt_writers.hpp"
#include "codex_runtime/turn.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "helpers/process_state.hpp"
#include "services/account.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and the test would go on.
#define SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE()                                                       \
    if (sandbox_hides_build_tree())                                                                         \
    GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it"

using namespace std::chrono_literals;

bool alive(pid_t pid) { return tellan::testing::process_running(pid); }
bool ends_within(pid_t pid, std::chrono::milliseconds limit) { return tellan::testing::process_ends_within(pid, limit); }

// An event without a type, or with one that isn't text, is simply not a match, so the callers can
// scan mixed events.
bool is_type(const json::Value& event, std::string_view type) {
    const json::Value* t = event.find("type");
    return t && t->is_string() && t->as_string() == type;
}

// Rows of one query on a store, each row's columns joined by "|".
std::vector<std::string> rows(const stdfs::path& store, const std::string& sql) {
    // A store that can't be opened or a query that can't be prepared, say on a table not made yet,
    // gives no rows instead of a failure. A test can therefore poll before the table exists, but
    // an empty result alone doesn't prove that the table is empty.
    auto db = sqlite::Database::open(store);
    std::vector<std::string> out;
    if (!db) return out;
    auto st = db->prepare(sql);
    if (!st) return out;
    // A failing step reads as the end of the rows, so the rows read before it are still returned.
    while (st->step().value_or(false)) {
        std::string line;
        for (int i = 0; i < st->column_count(); ++i) {
            // A row of "run-1" and a null column becomes "run-1|NULL"; a stored text "NULL" would
            // look the same.
            if (i) line += "|";
            line += st->is_null(i) ? "NULL" : st->column_text(i);
        }
        out.push_back(line);
    }
    return out;
}

TurnRequest start_request(const std::string& run, const std::string& input = "check the workspace") {
    TurnRequest request;
    request.run_id = run;
    request.conversation_id = kConversation;
    request.input = input;
    return request;
}

// A turn that fails once its receipt was begun (here: the host cannot start) ends the receipt.
TEST(TurnLifetimes, ATurnThatFailsAfterItsReceiptEndsIt) {
    World world("receipt-ended");
    const auto resources = stdfs::path(TELLAN_TEST_RESOURCE_DIR);
    // The Node.js path names a file that this world never makes, so the start of the host fails
    // after the receipt was begun.
    const TurnRuntime runtime{TELLAN_TEST_CODEX_EXE, world.root / "no-node-here", resources / "tellan-codex-reaper"};
    auto ended = run_turn(world.state, *world.codex, runtime, world.codex->folder, start_request(uuid(200)));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, "CODEX_NODE_UNAVAILABLE");
    // The one row proves both halves: a turn refused before its receipt would leave no row, and
    // one that forgot to end it would leave "running".
    EXPECT_EQ(rows(world.codex->receipts_path, "SELECT run_id,status FROM ai_receipt_runs"),
              std::vector<std::string>{uuid(200) + "|failed"});
}

// A start ends the receipts that a program which died left running; a live writer's stay.
TEST(TurnLifetimes, AStartEndsTheReceiptsADeadProgramLeftRunning) {
    World world("receipt-sweep");
    const auto store = world.codex->receipts_path;
    process::Launch launch;
    // The command exits at once, and the wait below reaps it. Without the wait it would stay a
    // zombie whose process id is still taken, and its writer might pass for alive.
    launch.argv = {"true"};
    auto gone = process::Child::start(launch);
    ASSERT_TRUE(gone);
    const pid_t dead = gone->pid();
    gone->wait();
    // Four receipts cover the cases of the sweep: a writer that is dead, one that is alive, one
    // never noted, and a run already finished.
    ASSERT_TRUE(execution_receipts::receipt_run_begin(store, "user-1", "run-dead", kConversation, "w"));
    ASSERT_TRUE(execution_receipts::receipt_run_begin(store, "user-1", "run-live", kConversation, "w"));
    ASSERT_TRUE(execution_receipts::receipt_run_begin(store, "user-1", "run-unknown", kConversation, "w"));
    ASSERT_TRUE(execution_receipts::receipt_run_begin(store, "user-1", "run-done", kConversation, "w"));
    ASSERT_TRUE(execution_receipts::receipt_run_finish(store, "user-1", "run-done", "completed"));
    {
        // The braces close this connection before the set-up steps work on the same store.
        auto db = sqlite::Database::open(store).value();
        // The writers are noted by hand, with this test's own process as the live one. run-unknown
        // and run-done get no writer row on purpose.
        ASSERT_TRUE(db.exec("CREATE TABLE IF NOT EXISTS ai_receipt_writers(owner TEXT,run_id TEXT,pid INTEGER,start INTEGER,"
                            "PRIMARY KEY(owner,run_id));"
                            "INSERT INTO ai_receipt_writers VALUES('user-1','run-dead'," + std::to_string(dead) + ",0),"
                            "('user-1','run-live'," + std::to_string(::getpid()) + ",0)"));
    }
    // The program's set-up, as a new start runs it.
    app::ManagedState next;
    app::SetupSteps steps;
    add_setup_steps(steps);
    // The steps run in their order against a fresh state, with just the world's application state
    // handed in, and the first failing step ends the test.
    for (const auto& step : steps.managed_state) ASSERT_TRUE(step.run(next, world.state.get<app::AppState>()));
    // A receipt without a writer is treated like one whose writer died. The finished run keeps its
    // status although it has no writer either.
    EXPECT_EQ(rows(store, "SELECT run_id,status FROM ai_receipt_runs ORDER BY run_id"),
              (std::vector<std::string>{"run-dead|interrupted", "run-done|completed", "run-live|running",
                                        "run-unknown|interrupted"}));
}

// A receipt begins "running" only together with its writer: when the writer cannot be noted,
// another process reading the store (a start's sweep) finds no running receipt at all.
TEST(TurnLifetimes, AReceiptBeginsRunningOnlyWithItsWriter) {
    World world("receipt-writer");
    const auto store = world.codex->receipts_path;
    // This receipt is begun without a writer: it shows that the refusal below leaves other rows
    // alone, and it gives the sweep at the end something to interrupt.
    ASSERT_TRUE(execution_receipts::receipt_run_begin(store, "user-1", "run-other", kConversation, "w"));
    {
        auto db = sqlite::Database::open(store).value();
        // The trigger refuses inserts into the writers table alone, so the receipt row itself
        // could still be written. That is the case in which a receipt without a writer could be
        // left behind.
        ASSERT_TRUE(db.exec("CREATE TABLE IF NOT EXISTS ai_receipt_writers(owner TEXT,run_id TEXT,pid INTEGER,start INTEGER,"
                            "PRIMARY KEY(owner,run_id));"
                            "CREATE TRIGGER refuse_writer BEFORE INSERT ON ai_receipt_writers "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    auto refused = receipt_run_begin_written(store, "user-1", "run-1", kConversation, "w");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "RECEIPT_STORAGE");
    // run-1 has no row at all, not even a failed one: the receipt and its writer are stored
    // together or not at all.
    EXPECT_EQ(rows(store, "SELECT run_id,status FROM ai_receipt_runs ORDER BY run_id"),
              std::vector<std::string>{"run-other|running"});

    // With the trigger gone the same run id works, so the refused attempt left nothing in its way.
    ASSERT_TRUE(sqlite::Database::open(store).value().exec("DROP TRIGGER refuse_writer"));
    ASSERT_TRUE(receipt_run_begin_written(store, "user-1", "run-1", kConversation, "w"));
    // The join gives a row just when both records exist, and the process id is the one a later
    // sweep will check.
    EXPECT_EQ(rows(store, "SELECT r.status,w.pid FROM ai_receipt_runs r JOIN ai_receipt_writers w USING(owner,run_id)"),
              std::vector<std::string>{"running|" + std::to_string(::getpid())});
    // A run id belongs to the conversation it was begun for; the same id with another conversation
    // is refused, and the row stays as it was.
    auto conflict = receipt_run_begin_written(store, "user-1", "run-1", "another-conversation", "w");
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code, "RECEIPT_CONFLICT");
    // The sweep of a start leaves the live writer's receipt running.
    ASSERT_TRUE(receipt_runs_end_orphaned(store));
    // run-1 is kept because its writer is this very process, and run-other is ended because none
    // was noted for it.
    EXPECT_EQ(rows(store, "SELECT run_id,status FROM ai_receipt_runs ORDER BY run_id"),
              (std::vector<std::string>{"run-1|running", "run-other|interrupted"}));
}

// A model request still streaming when its turn ended holds the services it streams with: the
// state the turn came from can go, and the request still finishes and is receipted.
TEST(TurnLifetimes, AModelRequestThatOutlivesItsTurnHoldsWhatItUses) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("outlives");
    // The answer has to stream for longer than the interrupt takes, or the request would be over
    // before the state is dropped.
    world.gateway.script_generation(text_answer(std::string(300, 'o'), 300, 25));
    // The turn gets a state of its own, which can be destroyed while the world lives on.
    // Everything in it is shared with the world except the service state, so that is the object
    // whose lifetime can be watched.
    auto turn_state = std::make_unique<app::ManagedState>();
    turn_state->manage(world.state.shared<app::AppState>());
    turn_state->manage(world.state.shared<app::AccountSource>());
    turn_state->manage(world.channels);
    auto own = std::make_shared<services::ServiceState>(
        world.root / "agent-services.json", std::make_shared<platform::MemoryCredentialStore>(),
        [](const std::string&) -> std::expected<void, std::string> { return {}; });
    // The separate service state needs its own sign-in as user-1 at the fixture gateway. The
    // tokens last 3600 seconds, far beyond the 150 seconds that the waits below can add up to.
    ASSERT_TRUE(services::store_account_tokens(
        *own, services::Tokens{world.gateway.origin(), services::testing::ServiceFixture::token('a', 9),
                               services::testing::ServiceFixture::token('r', 9), "user-1",
                               services::unix_now_secs() + 3600}));
    turn_state->manage(own);
    // The weak pointer doesn't keep the services alive. Once the test's own pointer is dropped, it
    // expires when the state and the running request have both let go.
    const std::weak_ptr<services::ServiceState> held = own;
    own.reset();

    const std::string run = uuid(201);
    // The turn runs on another thread because this one has to interrupt it. The lambda borrows the
    // state, so the state may be dropped only after the turn's result was taken.
    auto turn = std::async(std::launch::async, [&] { return codex_run_turn(*turn_state, *world.codex, start_request(run)); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The request's row shows that the model request was begun; an interrupt before that would end
    // the turn with nothing left streaming.
    while (rows(world.codex->receipts_path, "SELECT state FROM ai_receipt_requests").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // The row is written before the answer is complete, so the stream gets a moment to be under
    // way.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(deliver_interrupt(*world.codex, "user-1", run));
    ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
    auto ended = turn.get();
    ASSERT_TRUE(ended) << ended.error();
    // An interrupted turn is a result with a status, not an error.
    EXPECT_EQ((*ended)["status"].as_string(), "interrupted");
    // The turn is over and its state gone while its request still streams.
    turn_state.reset();
    // Still "requested" after the turn has ended: the request wasn't closed along with its turn.
    EXPECT_EQ(rows(world.codex->receipts_path, "SELECT state FROM ai_receipt_requests"),
              std::vector<std::string>{"requested"});
    // The state is gone by now, so whatever keeps the services alive is the request itself.
    EXPECT_FALSE(held.expired()) << "the request's thread lost the services it streams with";
    // The wait has a limit, so a request that never ends fails the test instead of hanging it.
    const auto finished = std::chrono::steady_clock::now() + 60s;
    while (!held.expired() && std::chrono::steady_clock::now() < finished) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(held.expired()) << "the request's thread never ended";
    // Which final state the request reaches is left open; it must merely have left "requested".
    EXPECT_NE(rows(world.codex->receipts_path, "SELECT state FROM ai_receipt_requests"),
              std::vector<std::string>{"requested"});
}

// The host pool has a size and an idle time: the least recently used host goes when the pool
// is full, and a host left unused ends.
TEST(TurnLifetimes, ThePoolKeepsAtMostItsSizeAndEndsHostsLeftIdle) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("pool");
    // With room for two, the third conversation's host has to push one out.
    world.codex->host_pool_size = 2;
    const std::string conversations[] = {kConversation, "7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a12",
                                         "7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a13"};
    std::vector<pid_t> hosts;
    // The turns run one after another, so the first conversation's host is the least recently used
    // one when the third arrives.
    for (int i = 0; i < 3; ++i) {
        world.bind(conversations[i]);
        world.gateway.script_generation(text_answer("answer " + std::to_string(i)));
        auto reply = world.call("codex_turn", world.turn_args(uuid(210 + i), static_cast<std::uint32_t>(i + 1),
                                                              "hello", conversations[i]))
                         .get();
        ASSERT_TRUE(reply.ok) << reply.json;
        // The process id is taken now, because the pool may have dropped the host by the time it
        // is checked.
        hosts.push_back(world.host_pid(conversations[i]));
        ASSERT_TRUE(alive(hosts.back()));
    }
    // Zero means that the conversation has no pooled host. Leaving the pool and ending the process
    // are checked apart, as a host could be dropped and still run.
    EXPECT_EQ(world.host_pid(conversations[0]), 0);
    EXPECT_TRUE(ends_within(hosts[0], 5s)) << "the least recently used host still runs";
    EXPECT_TRUE(alive(hosts[1]));
    EXPECT_TRUE(alive(hosts[2]));

    // The limit is lowered only now; set earlier, it could end hosts between the turns and blur
    // the check of the pool's size. No further turn is started, so the hosts must end without one.
    world.codex->host_idle_limit = 300ms;
    EXPECT_TRUE(ends_within(hosts[1], 10s)) << "an idle host still runs";
    EXPECT_TRUE(ends_within(hosts[2], 10s)) << "an idle host still runs";
    // The pool is shared with the program's own threads, so it is read under its mutex.
    std::lock_guard lock(world.codex->hosts->mutex);
    EXPECT_TRUE(world.codex->hosts->hosts.empty());
}

// Approves each command approval the run's page is asked for, until `done` is ready.
template <class Reply>
void approve_until(World& world, const std::string& run, std::uint32_t channel, std::future<Reply>& done) {
    // Each poll reads the page's events again from the start, so the ids already answered are kept
    // to avoid a second answer to the same request.
    std::set<std::string> answered;
    while (done.wait_for(50ms) != std::future_status::ready) {
        for (const auto& event : world.pages.events(channel)) {
            if (!is_type(event, "request") || answered.contains(event["requestId"].as_string())) continue;
            answered.insert(event["requestId"].as_string());
            auto approved = world.call("codex_command",
                                       json::object({{"runId", run},
                                                     {"command", json::object({{"type", "response"},
                                                                               {"requestId", event["requestId"]},
                                                                               {"value", json::object({{"decision", "accept"}})}})}}))
                                .get();
            EXPECT_TRUE(approved.ok) << approved.json;
        }
        // Returns after the first pass that approved something, even though the turn still runs,
        // so that the caller can stop it midway.
        if (!answered.empty()) return;
    }
}

// The model runs, with the user's approval outside the sandbox, a command that leaves a setsid
// daemon; the turn then ends or is stopped. Either way the daemon goes with the turn.
TEST(TurnLifetimes, WhatACommandLeftBehindEndsWithTheTurn) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    // Each round has a world of its own, so hosts, scripts and call outputs of one don't show up
    // in the other.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "ended");
        World world(stopped ? "leftovers-stopped" : "leftovers-ended");
        // setsid puts the sleep into a session of its own, out of reach of a signal to the
        // command's process group. The echo prints its process id, which is how the test learns
        // it, and 300 seconds outlast the checks by far.
        const json::Value arguments = json::object({{"cmd", "setsid sleep 300 & echo daemon=$!"},
                                                    {"sandbox_permissions", "require_escalated"},
                                                    {"justification", "start the helper"}});
        // The arguments are JSON text inside the call, so they are encoded once by themselves and
        // once more with the list.
        const std::string call = json::to_text(json::Value(json::Array{json::object(
            {{"id", "call_1"},
             {"function", json::object({{"name", "exec_command"}, {"arguments", json::to_text(arguments)}})}})}));
        world.gateway.script_generation({{"generation", generation_record("", call), 0}});
        // The turn to be stopped gets a long, slow answer, so that the stop arrives while the turn
        // is still running.
        world.gateway.script_generation(stopped ? text_answer(std::string(400, 's'), 400, 25) : text_answer("done"));
        const std::string run = uuid(stopped ? 221 : 220);
        auto turn = world.call("codex_turn", world.turn_args(run, 1));
        approve_until(world, run, 1, turn);
        if (stopped) {
            // Text of the second answer shows that the command has run and its output went back to
            // the model, so the daemon exists before the stop.
            ASSERT_TRUE(world.pages.wait_for(1, [](const json::Value& e) {
                const json::Value* m = e.find("method");
                return m && m->is_string() && m->as_string() == "item/agentMessage/delta";
            }));
            auto stop = world.call("codex_conversation_stop", json::object({{"conversationId", kConversation}})).get();
            ASSERT_TRUE(stop.ok) << stop.json;
        }
        auto reply = turn.get();
        ASSERT_TRUE(reply.ok) << reply.json;
        std::smatch found;
        const auto outputs = call_outputs(world);
        // With no outputs the search runs on an empty string and fails the assertion, where back()
        // on an empty list would be undefined.
        const std::string output = outputs.empty() ? std::string() : outputs.back();
        ASSERT_TRUE(std::regex_search(output, found, std::regex("daemon=([0-9]+)"))) << output;
        // The first group holds the digits alone: "daemon=4711" gives 4711.
        const pid_t daemon = static_cast<pid_t>(std::stol(found[1]));
        // The sleep would last 300 seconds, so an end within three can't be its own.
        EXPECT_TRUE(ends_within(daemon, 3s)) << "the daemon outlived the turn";
        // The cleanup must spare the host: after a normal end it stays for the conversation's next
        // turn. Nothing is claimed about the host of a stopped turn.
        if (!stopped) EXPECT_TRUE(alive(world.host_pid())) << "a turn that ended keeps its host";
    }
}

}  // namespace
}  // namespace tellan::codex_runtime::testing
