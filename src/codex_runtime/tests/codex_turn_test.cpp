// Real turns: the program, Node.js running the host, Codex 0.159.2 and the gateway fixture.
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <fstream>
#include <thread>

#include "codex_runtime/threads.hpp"
#include "codex_runtime/turn.hpp"
#include "codex_runtime/turn_attachments.hpp"
#include "codex_stream/run_stream.hpp"
#include "helpers/process_state.hpp"
#include "tellan/base/process/child.hpp"
#include "services/account.hpp"
#include "services/setup.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace {

// Expands to an unbraced if around GTEST_SKIP, which returns from the enclosing function. It
// therefore has to stand directly in a void test body, ahead of the World, so that a skipped test
// starts nothing.
#define SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE()                                                       \
    if (sandbox_hides_build_tree())                                                                         \
    GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it"

// The lookup goes through find and checks the kind first, because the predicate is run over every
// event of a stream: one without a "type", or with a type that is no string, is simply no match.
bool is_type(const json::Value& event, std::string_view type) {
    const json::Value* t = event.find("type");
    return t && t->is_string() && t->as_string() == type;
}

// Codex notifications arrive wrapped as type "event" with the method beside it, so a "stage" or
// "model" event is rejected even before its method is looked at.
bool is_method(const json::Value& event, std::string_view method) {
    const json::Value* m = event.find("method");
    return is_type(event, "event") && m && m->is_string() && m->as_string() == method;
}

// Joins the deltas in the order given and neither sorts nor removes repeats, so comparing the
// result with the whole answer also catches a lost, doubled or misplaced piece.
std::string streamed_text(const std::vector<json::Value>& events) {
    std::string text;
    for (const auto& event : events)
        if (is_method(event, "item/agentMessage/delta")) text += event["params"]["delta"].as_string();
    return text;
}

bool alive(pid_t pid) { return tellan::testing::process_running(pid); }

TEST(CodexTurn, AnswersFromTheGatewayStreamAsNumberedEventsAndReusesTheHost) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("answer");
    // The answer is scripted before the command is sent, as the turn asks the gateway for its
    // generation on its own. Here the text is cut into 4 pieces, which streamed_text puts together
    // again below.
    world.gateway.script_generation(text_answer("The fixture says hello", 4));
    // The second argument of turn_args is the page channel that receives the events, the number
    // later given to pages.events. The future is ready when the whole turn has ended, so get()
    // here also waits for the last event.
    auto first = world.call("codex_turn", world.turn_args(uuid(1), 1)).get();
    ASSERT_TRUE(first.ok) << first.json;
    const json::Value result = reply_value(first);
    EXPECT_EQ(result["status"].as_string(), "completed");
    EXPECT_EQ(result["text"].as_string(), "The fixture says hello");

    const auto events = world.pages.events(1);
    ASSERT_FALSE(events.empty());
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Sequences start at 1 and have no gaps: the event at index 0 carries 1, the one at index
        // 1 carries 2. A reconnecting page relies on this when it names the last number it saw.
        EXPECT_EQ(events[i]["sequence"].as_u64(), i + 1);
        EXPECT_EQ(events[i]["runId"].as_string(), uuid(1));
        EXPECT_EQ(events[i]["conversationId"].as_string(), kConversation);
    }
    EXPECT_TRUE(is_type(events.front(), "stage"));
    EXPECT_EQ(streamed_text(events), "The fixture says hello");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return is_type(e, "model"); }));

    // The gateway got the model request with the account's token and the live task state.
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    // An assertion and not an expectation, since bodies[0] is read below. It also shows that a
    // plain answer costs one model request.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(world.gateway.last_bearer("POST /api/agent/codex/generations/stream"),
              services::testing::ServiceFixture::token('a', 9));
    const json::Value body = json::parse(bodies[0]).value();
    EXPECT_EQ(body["conversationId"].as_string(), kConversation);
    EXPECT_NE(bodies[0].find("[Tellan live imagery task state]"), std::string::npos);

    // The stored run replays the same events and its final status.
    Pages replayed;
    // The 0 is the sequence to replay after. As numbering starts at 1, it asks for the complete
    // run, which is why the replayed count must equal the live one.
    auto replay = codex_stream::run_stream_replay(*world.codex->run_streams, "user-1", uuid(1), kConversation, 0,
                                                  [&](const json::Value& e) -> Result<void> {
                                                      replayed.channels[0].push_back(e);
                                                      return {};
                                                  });
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ((*replay)["status"].as_string(), "completed");
    EXPECT_EQ(replayed.channels[0].size(), events.size());

    // Codex keeps the fresh thread out of the memories it builds.
    {
        // The state database lies in a folder keyed by account and conversation joined with a
        // colon. The block ends the test's use of the database before the next turn resumes the
        // same thread.
        auto state = sqlite::Database::open(sqlite_home(world.codex->folder, "user-1:" + std::string(kConversation)) /
                                            "state_5.sqlite");
        ASSERT_TRUE(state);
        auto row = state->prepare("SELECT memory_mode FROM threads WHERE id = ?1");
        ASSERT_TRUE(row);
        // The step has to yield a row before column 0 is read, so a thread missing from the table
        // fails here and not as a wrong memory mode.
        ASSERT_TRUE(*row->bind(1, result["threadId"].as_string()).step());
        EXPECT_EQ(row->column_text(0), "disabled");
    }

    // The next turn reuses the host and resumes the thread.
    const pid_t host = world.host_pid();
    ASSERT_TRUE(alive(host));
    world.gateway.script_generation(text_answer("Second answer", 2));
    auto second = world.call("codex_turn", world.turn_args(uuid(2), 2, "again")).get();
    ASSERT_TRUE(second.ok) << second.json;
    EXPECT_EQ(reply_value(second)["threadId"], result["threadId"]);
    EXPECT_EQ(world.host_pid(), host);
    // Two turns, two capability requests: they are asked for on each turn even when the host is
    // reused. That is how a change of model can be noticed between turns.
    EXPECT_EQ(world.gateway.count("GET /api/agent/capabilities"), 2);

    // A used run id is refused before anything runs.
    auto again = world.call("codex_turn", world.turn_args(uuid(1), 3)).get();
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.json.find("CODEX_RUN_CONFLICT"), std::string::npos);
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

// A long answer: 400 pieces, one every 25 ms.
std::vector<StreamEvent> long_answer() { return text_answer(std::string(400, 'z'), 400, 25); }

TEST(CodexTurn, StopEndsALongAnswerWithinThreeSecondsAndDropsTheHost) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("stop");
    world.gateway.script_generation(long_answer());
    // The future is kept without get(), so the turn goes on streaming while the stop is sent. At
    // 400 pieces and 25 ms each the answer needs about 10 seconds, so it can't end by itself
    // within the time allowed below.
    auto turn = world.call("codex_turn", world.turn_args(uuid(10), 1));
    // The first delta proves that the host is up and the model is answering. Without this wait the
    // pid below could be read before there is a host, and the stop could come before the turn is
    // under way.
    ASSERT_TRUE(world.pages.wait_for(1, [](const json::Value& e) { return is_method(e, "item/agentMessage/delta"); }));
    const pid_t host = world.host_pid();
    const auto asked = std::chrono::steady_clock::now();
    auto stop = world.call("codex_conversation_stop", json::object({{"conversationId", kConversation}})).get();
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(stop.ok) << stop.json;
    // The stop's reply already shows an idle conversation, so the command answers after the run is
    // over and not merely after the request was passed on.
    EXPECT_EQ(stop.json, R"({"busy":false,"runId":null,"stopping":false})");
    // Three seconds as the test's name says, with half a second to spare, and still far below the
    // 10 seconds of the full answer.
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    // A stopped turn is a successful reply with its own status, unlike a turn whose host died,
    // which comes back as an error.
    EXPECT_EQ(reply_value(ended)["status"].as_string(), "interrupted");
    // An honoured stop drops the host; a host that answered "interrupted" itself stays pooled.
    if (world.host_pid() == 0) {
        // The process may need a moment to go after the pool has let go of it, so it is polled for
        // up to 50 x 100 ms, or 5 seconds.
        for (int i = 0; i < 50 && alive(host); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(alive(host));
    }
    // The conversation takes the next turn at once.
    auto next = world.call("codex_turn", world.turn_args(uuid(11), 2)).get();
    EXPECT_TRUE(next.ok) << next.json;
}

// A host's start removes the memory folders of dead hosts beside its own, so hosts of tests
// running meanwhile would take a killed host's folder: this test's hosts keep theirs in a
// private folder of the same memory file system.
struct PrivateRuntimeDir {
    // Stays empty when the folder could not be made, which the test asserts against and the
    // destructor checks. The object owns the folder: a copy would delete it a second time, and
    // earlier than expected.
    stdfs::path path;
    PrivateRuntimeDir() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct statfs volume{};
        // XDG_RUNTIME_DIR is used only if it is set, can be examined and is a tmpfs. In the other
        // cases the folder goes under /dev/shm, so that it lies in memory either way.
        const bool in_memory = runtime && ::statfs(runtime, &volume) == 0 && volume.f_type == TMPFS_MAGIC;
        std::string name = std::string(in_memory ? runtime : "/dev/shm") + "/tellan-test-runtime-XXXXXX";
        // mkdtemp overwrites the six X characters in the string it is given, so name must be a
        // writable buffer and holds the real path only after the call succeeded.
        if (::mkdtemp(name.data())) path = name;
    }
    ~PrivateRuntimeDir() {
        // The error_code form reports a failed removal without throwing, which matters in a
        // destructor, where an exception would end the test program.
        std::error_code ignored;
        if (!path.empty()) stdfs::remove_all(path, ignored);
    }
};

TEST(CodexTurn, AHostKilledMidTurnFailsTheTurnAndTheNextStartsANewOne) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    // Declared ahead of the World so that it is destroyed after it: locals go in reverse order,
    // and the folder has to exist for as long as the World's hosts may use it.
    PrivateRuntimeDir runtime;
    ASSERT_FALSE(runtime.path.empty());
    // Has to be in place before the World starts a host, since the host's memory folder is created
    // under the runtime directory of that moment.
    ScopedEnv own_runtime("XDG_RUNTIME_DIR", runtime.path.string());
    World world("killed");
    world.gateway.script_generation(long_answer());
    auto turn = world.call("codex_turn", world.turn_args(uuid(20), 1));
    ASSERT_TRUE(world.pages.wait_for(1, [](const json::Value& e) { return is_method(e, "item/agentMessage/delta"); }));
    const pid_t host = world.host_pid();
    const stdfs::path db = conversation_sqlite_home(world);
    // Resolved now and kept, because the same lookup gives another folder once the next host has
    // linked its own. The test needs the old path to see it stay after the kill and go at the next
    // start.
    const stdfs::path left = memory_log_folder(db);
    // Proves that the host took up the private directory. Otherwise a test running in parallel
    // could remove the folder and spoil the checks below.
    ASSERT_EQ(left.parent_path(), runtime.path);
    // SIGKILL can't be caught, so the host gets no chance to clean up. The folder it leaves behind
    // is what the next start has to deal with.
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    auto ended = turn.get();
    ASSERT_FALSE(ended.ok);
    EXPECT_EQ(ended.json, R"({"code":"CODEX_TURN_FAILED","message":"Codex 进程已退出"})");
    // A pid of 0 means that no host is pooled: the dead one was dropped when its turn failed, so
    // the next turn can't be handed to it.
    EXPECT_EQ(world.host_pid(), 0);
    EXPECT_TRUE(stdfs::exists(left)) << "a killed host leaves its memory folder";
    auto next = world.call("codex_turn", world.turn_args(uuid(21), 2)).get();
    ASSERT_TRUE(next.ok) << next.json;
    EXPECT_NE(world.host_pid(), host);
    // The next host's start removed it and links a folder of its own.
    EXPECT_FALSE(stdfs::exists(left));
    const stdfs::path own = memory_log_folder(db);
    EXPECT_NE(own, left);
    EXPECT_TRUE(stdfs::is_directory(own)) << own;
}

TEST(CodexTurn, ACapabilityChangeStartsANewHost) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("capabilities");
    ASSERT_TRUE(world.call("codex_turn", world.turn_args(uuid(30), 1)).get().ok);
    const pid_t first = world.host_pid();
    // Changed between two turns of one conversation. The second turn reads the capabilities before
    // it settles on a host, finds another model and can't use the running one.
    world.gateway.capabilities =
        R"({"model":"other-model","contextWindow":64000,"maxOutputTokens":4096,"inputModalities":["text"]})";
    auto second = world.call("codex_turn", world.turn_args(uuid(31), 2)).get();
    ASSERT_TRUE(second.ok) << second.json;
    EXPECT_NE(world.host_pid(), first);
    // back() is the request of the second turn. The model sits in the inner "request" object, next
    // to fields such as conversationId in the outer body.
    const auto request = json::parse(world.gateway.bodies("POST /api/agent/codex/generations/stream").back()).value();
    EXPECT_EQ(request["request"]["model"].as_string(), "other-model");
}

TEST(CodexTurn, APageReloadedMidTurnCatchesUpWithoutGapOrRepeat) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("reload");
    // 120 pieces at 20 ms take about 2.4 seconds, which leaves time to close one page and connect
    // another while the run is still going.
    world.gateway.script_generation(text_answer(std::string(120, 'r'), 120, 20));
    auto turn = world.call("codex_turn", world.turn_args(uuid(40), 1));
    ASSERT_TRUE(world.pages.wait_for(1, [](const json::Value& e) { return is_method(e, "item/agentMessage/delta"); }));
    // The reload: the old page is gone, its channel refuses what is sent after.
    world.pages.close(1);
    // Taken after the close, so nothing can be added to this page any more and the last entry is
    // the exact point to resume from. The wait above ensures that there is at least one event.
    const auto seen = world.pages.events(1);
    const std::uint64_t last = seen.back()["sequence"].as_u64();
    // The new page takes over on channel 2 and names the last sequence it knows. With a last of 7,
    // for example, the first event it gets must be 8.
    auto reconnect = world
                         .call("codex_run_reconnect", json::object({{"runId", uuid(40)},
                                                                    {"conversationId", kConversation},
                                                                    {"afterSequence", last},
                                                                    {"events", "__CHANNEL__:2"}}))
                         .get();
    ASSERT_TRUE(reconnect.ok) << reconnect.json;
    EXPECT_EQ(reply_value(reconnect)["status"].as_string(), "running");
    ASSERT_TRUE(turn.get().ok);
    // The first refused send dropped the old page's forwarder; the run went on to the end.
    EXPECT_LE(world.pages.refused(1), 1);
    // The new page gets every event after the one it saw last, once, in order, to the end. The
    // old page received nothing after it was gone: its events stay a gapless prefix.
    const auto old_page = world.pages.events(1);
    EXPECT_EQ(old_page.size(), seen.size());
    const auto new_page = world.pages.events(2);
    ASSERT_FALSE(new_page.empty());
    std::uint64_t expected = new_page.front()["sequence"].as_u64();
    // The first number is checked by itself, since the loop below only compares each event with
    // the one before it and would accept a list that starts too late.
    EXPECT_EQ(expected, last + 1);
    for (const auto& e : new_page) EXPECT_EQ(e["sequence"].as_u64(), expected++);
    expected = old_page.front()["sequence"].as_u64();
    for (const auto& e : old_page) EXPECT_EQ(e["sequence"].as_u64(), expected++);
    EXPECT_GE(old_page.back()["sequence"].as_u64(), last);
    EXPECT_LT(old_page.back()["sequence"].as_u64(), new_page.back()["sequence"].as_u64());
    // Only events up to the resume point are taken from the old page, so that text delivered to
    // both pages could not be counted twice. The two parts together must give exactly 120 letters:
    // a gap makes fewer, a repeat more.
    std::vector<json::Value> before_reload;
    for (const auto& e : old_page)
        if (e["sequence"].as_u64() <= last) before_reload.push_back(e);
    EXPECT_EQ(streamed_text(before_reload) + streamed_text(new_page), std::string(120, 'r'));
}

TEST(CodexTurn, SignOutStopsTheRuntime) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("signout");
    ASSERT_TRUE(world.call("codex_turn", world.turn_args(uuid(50), 1)).get().ok);
    const pid_t host = world.host_pid();
    ASSERT_TRUE(alive(host));
    // The account commands live in a table of their own and run through a second dispatcher on the
    // same state. Through that shared state the logout reaches the runtime that holds the host.
    app::CommandTable table;
    services::add_service_commands(table);
    app::Dispatcher services_calls(world.state, table, false);
    std::promise<app::InvokeReply> reply;
    // The callback holds the local promise by reference, so the test has to wait for the reply on
    // the next line before the promise goes out of scope.
    services_calls.invoke("auth_logout", json::object({}), [&](app::InvokeReply r) { reply.set_value(std::move(r)); });
    ASSERT_TRUE(reply.get_future().get().ok);
    // There is no polling here, unlike after a stop: when the logout answers, the host must
    // already be out of the pool and its process ended.
    EXPECT_EQ(world.host_pid(), 0);
    EXPECT_FALSE(alive(host));
}

TEST(CodexTurn, AForkBranchesTheThreadIntoANewConversation) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("fork");
    const std::string target = uuid(61);
    world.bind(target);
    // The AI channels' seam: hosted routes, each resolve's own (named by its number), and the
    // copies of the model selection it is asked for.
    std::vector<std::string> selections;
    int resolves = 0;
    world.state.manage(std::make_shared<ModelRoutes>(ModelRoutes{
        [&](const std::string& owner, const std::string& conversation) -> Result<std::optional<ModelRoute>> {
            ModelRoute route;
            route.owner = owner;
            route.billing_scope = "hosted";
            route.snapshot = records::RouteSnapshot{};
            // The owner field serves as a label that tells one resolve from another: the third
            // resolve, made for conversation c, gives "c#3". A copied selection can then be traced
            // to the very resolve it came from.
            route.snapshot->ownerId = conversation + "#" + std::to_string(++resolves);
            return route;
        },
        [&](const records::RouteSnapshot& route, const std::string& to) -> Result<void> {
            // Each entry joins the route's label and the target, as in "c#3>target", so one string
            // shows both which selection was copied and where to.
            selections.push_back(route.ownerId + ">" + to);
            return {};
        }}));
    // A source without a thread is refused and nothing is copied.
    auto early = world.call("codex_fork", json::object({{"sourceConversationId", kConversation}, {"conversationId", target}})).get();
    ASSERT_FALSE(early.ok);
    EXPECT_EQ(early.json, R"({"code":"CODEX_THREAD_NOT_FOUND","message":"原会话还没有可分支的引擎记录"})");
    EXPECT_TRUE(selections.empty()) << "a refused fork keeps the target's selection";

    auto first = world.call("codex_turn", world.turn_args(uuid(60), 1)).get();
    ASSERT_TRUE(first.ok) << first.json;
    // A turn resolves routes too, and the test does not fix how often. Counting from here leaves
    // just the resolves made by the fork.
    const int resolved_before = resolves;
    auto forked =
        world.call("codex_fork", json::object({{"sourceConversationId", kConversation}, {"conversationId", target}})).get();
    ASSERT_TRUE(forked.ok) << forked.json;
    const json::Value fork = reply_value(forked);
    EXPECT_EQ(fork["sourceThreadId"], reply_value(first)["threadId"]);
    EXPECT_TRUE(fork["threadId"].is_string());
    EXPECT_NE(fork["threadId"], fork["sourceThreadId"]);
    // The request names no images, so the reply carries an empty list and not a null.
    EXPECT_EQ(json::to_text(fork["images"]), "[]");
    // The selection copied is that of the route the fork resolved for its source, which it reads once.
    EXPECT_EQ(resolves, resolved_before + 1);
    // If the turn before took one resolve, the fork's is number 2 and the single entry reads
    // "source#2>target". The refused attempt at the start must have left nothing in front of it.
    EXPECT_EQ(selections,
              std::vector<std::string>{std::string(kConversation) + "#" + std::to_string(resolved_before + 1) + ">" + target});

    // The branch takes a turn of its own on the forked thread; forking again is a conflict.
    auto branch = world.call("codex_turn", world.turn_args(uuid(62), 2, "on the branch", target)).get();
    ASSERT_TRUE(branch.ok) << branch.json;
    // The fork's result was stored for the target: its first turn continues the forked thread and
    // doesn't open a new one.
    EXPECT_EQ(reply_value(branch)["threadId"], fork["threadId"]);
    auto twice =
        world.call("codex_fork", json::object({{"sourceConversationId", kConversation}, {"conversationId", target}})).get();
    ASSERT_FALSE(twice.ok);
    EXPECT_NE(twice.json.find("CODEX_FORK_CONFLICT"), std::string::npos);
    // Still the one entry from the successful fork, so the conflict was found before the selection
    // was copied again.
    EXPECT_EQ(selections.size(), 1u);
    // An attachment copy that does not complete fails the fork that ran.
    world.state.manage(std::make_shared<TurnAttachments>(TurnAttachments{
        nullptr, [](const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
                    const std::vector<std::string>&) -> Result<json::Value> { throw std::runtime_error("disk"); }}));
    const std::string third = uuid(63);
    world.bind(third);
    auto uncopied = world.call("codex_fork", json::object({{"sourceConversationId", kConversation},
                                                           {"conversationId", third},
                                                           {"imageIds", json::array({"img"})}}))
                        .get();
    EXPECT_EQ(uncopied.json, R"({"code":"CODEX_STORAGE_ERROR","message":"分支图片处理失败"})");
    // The source has a thread by now, so the refusal can only come from source and target being
    // the same conversation.
    auto same = world.call("codex_fork", json::object({{"sourceConversationId", target}, {"conversationId", target}})).get();
    EXPECT_EQ(same.json, R"({"code":"CODEX_INPUT_INVALID","message":"会话分支标识无效"})");
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

// Run by the test below as a program of its own: starts a long turn, writes the pids of its
// reaper, Node.js and Codex, and waits to be killed.
TEST(CodexTurnHelper, HoldsALongTurn) {
    // The variable is set only by the test that launches this one. Without it the helper skips, so
    // that an ordinary run of all tests doesn't sit here for five minutes.
    const char* out = std::getenv("TELLAN_TEST_HELPER_OUT");
    if (!out) GTEST_SKIP() << "run by KillingTheProgramLeavesNoChild";
    World world("helper");
    // 2000 pieces at 50 ms stream for about 100 seconds, so the turn is still busy when the
    // launching test kills this process.
    world.gateway.script_generation(text_answer(std::string(2000, 'h'), 2000, 50));
    auto turn = world.call("codex_turn", world.turn_args(uuid(70), 1));
    ASSERT_TRUE(world.pages.wait_for(1, [](const json::Value& e) { return is_method(e, "item/agentMessage/delta"); }));
    // The pid the World reports is the reaper's. Node.js is its child and Codex a child of
    // Node.js, hence the two nested walks below.
    const pid_t reaper = world.host_pid();
    std::vector<pid_t> pids{reaper};
    // The arguments in /proc/<pid>/cmdline are separated by NUL bytes. The whole file is read into
    // one string, so that find can look past the first argument.
    auto command_line = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (pid_t node : children_of(reaper)) {
        pids.push_back(node);
        for (pid_t codex : children_of(node))
            if (command_line(codex).find("app-server") != std::string::npos) pids.push_back(codex);
    }
    {
        // Written under another name and renamed when complete, since the launching test starts
        // reading as soon as the final name exists. The block closes the stream first, so the
        // rename never exposes a partly written list.
        std::ofstream file(std::string(out) + ".tmp");
        for (pid_t pid : pids) file << pid << "\n";
    }
    stdfs::rename(std::string(out) + ".tmp", out);
    std::this_thread::sleep_for(std::chrono::minutes(5));
}

TEST(CodexTurn, KillingTheProgramLeavesNoChild) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    const auto dir = fresh_dir("kill-9");
    const auto out = dir / "pids";
    process::Launch launch;
    // /proc/self/exe leads to this very test binary, and the filter restricts the new process to
    // the helper test.
    launch.argv = {stdfs::read_symlink("/proc/self/exe").string(), "--gtest_filter=CodexTurnHelper.HoldsALongTurn"};
    launch.keep_env = {"HOME", "PATH", "TMPDIR", "LANG"};
    launch.env = {{"TELLAN_TEST_HELPER_OUT", out.string()}};
    launch.err = process::Stream::Inherit;
    auto helper = process::Child::start(launch);
    ASSERT_TRUE(helper) << helper.error();
    // Waits up to 600 x 100 ms, one minute, as the helper has to start a host and receive the
    // first delta before it writes the file.
    for (int i = 0; i < 600 && !stdfs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(stdfs::exists(out));
    std::vector<pid_t> pids;
    std::ifstream in(out);
    long pid;
    while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
    // Pids that are already dead are dropped before counting. Otherwise the check that nothing
    // survives could pass for a process that was gone before the kill.
    std::erase_if(pids, [](pid_t p) { return !alive(p); });
    ASSERT_GE(pids.size(), 3u) << "reaper, Node.js and Codex";
    // Rebuilds the path that the helper's World chose: its pid, a dash and the name "helper",
    // beside this test's own folder. It has to change together with the way World names its
    // folders.
    const stdfs::path helper_data = dir.parent_path() / (std::to_string(helper->pid()) + "-helper") / "data";
    // Looked up while the helper still runs, because the folder is expected to vanish with the
    // host and must be known beforehand to be checked.
    const stdfs::path memory =
        memory_log_folder(sqlite_home(helper_data / "codex-runtime", "user-1:" + std::string(kConversation)));
    ASSERT_TRUE(stdfs::is_directory(memory)) << memory;
    ::kill(helper->pid(), SIGKILL);
    // Collects the killed helper, so it doesn't remain as a zombie. Its descendants are not
    // children of this test and can only be polled.
    helper->wait();
    for (pid_t p : pids) {
        // Each process gets up to 100 x 50 ms, 5 seconds, as the reaper first lets the host shut
        // down in order.
        for (int i = 0; i < 100 && alive(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(alive(p)) << "process " << p << " outlived the program";
    }
    // The reaper let the host end by itself: its memory folder went with it.
    EXPECT_FALSE(stdfs::exists(memory));
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

// The model runs `cmd` through Codex's exec_command; gives what the command printed, as the
// next model request carried it back.
std::string model_runs(World& world, const std::string& cmd, int run) {
    // The command sits in a JSON string inside another JSON string, so quotes and backslashes are
    // escaped twice. A quote becomes \\\" in the text, which the outer parse turns into \" and the
    // inner one into a plain quote. Other characters pass unchanged, so cmd must not contain line
    // breaks or control characters.
    std::string escaped;
    for (char c : cmd) {
        if (c == '"' || c == '\\') escaped += "\\\\\\";
        escaped += c;
    }
    const std::string call = "[{\"id\":\"call_1\",\"function\":{\"name\":\"exec_command\",\"arguments\":\"{\\\"cmd\\\":\\\"" +
                             escaped + "\\\"}\"}}]";
    // Two generations make one turn: the first asks for the command, the second ends the turn. The
    // command's output travels in the request for the second, so both are queued before the call.
    world.gateway.script_generation({{"generation", generation_record("", call), 0}});
    world.gateway.script_generation(text_answer("done"));
    // The number serves as run id and as page channel, so a caller must pass one that its World
    // has not used yet.
    auto reply = world.call("codex_turn", world.turn_args(uuid(run), static_cast<std::uint32_t>(run))).get();
    EXPECT_TRUE(reply.ok) << reply.json;
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    if (bodies.empty()) return "";
    const json::Value request = json::parse(bodies.back()).value()["request"];
    // Takes the first output found in the last request. That is the right one as long as a World
    // runs a single command, as the callers do.
    for (const auto& item : request["input"].as_array()) {
        const json::Value* type = item.find("type");
        if (type && type->is_string() && type->as_string() == "function_call_output") {
            // The output may be a string or a structured value. The latter is given as JSON text,
            // in which callers can still search for a fragment.
            const json::Value& output = item["output"];
            return output.is_string() ? output.as_string() : json::to_text(output);
        }
    }
    // Recorded as a failure here because callers check that certain text is absent from the
    // output, and an empty string would pass such checks.
    ADD_FAILURE() << "no command output reached the model";
    return "";
}

TEST(CodexTurnSafety, CommandsTheModelRunsDoNotSeeTheBridgeToken) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("environment");
    const std::string output = model_runs(world, "env", 80);
    // Shows that the command ran and printed its environment. Without it, the missing token on the
    // next line would prove nothing.
    EXPECT_NE(output.find("PATH="), std::string::npos) << output;
    EXPECT_EQ(output.find("TELLAN_CODEX_BRIDGE_TOKEN"), std::string::npos) << output;

    // Nor can any process of the user read it from Codex: not in its environment, and the file
    // Codex took it from is gone.
    auto command_line = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::vector<pid_t> codex;
    for (pid_t node : children_of(world.host_pid()))
        for (pid_t child : children_of(node))
            if (command_line(child).find("app-server") != std::string::npos) codex.push_back(child);
    ASSERT_EQ(codex.size(), 1u);
    // The kernel shows here the environment the process was started with. CODEX_HOME is looked for
    // first, to be sure that the file could be read and belongs to Codex.
    std::ifstream environ("/proc/" + std::to_string(codex[0]) + "/environ");
    const std::string variables(std::istreambuf_iterator<char>(environ), {});
    EXPECT_NE(variables.find("CODEX_HOME="), std::string::npos);
    EXPECT_EQ(variables.find("TELLAN_CODEX_BRIDGE_TOKEN"), std::string::npos);
    const stdfs::path home = conversation_home(account_home(world.codex->folder, "user-1"), kConversation);
    // Finding config.toml confirms that this is the home Codex really uses, so the absence of a
    // token file in the loop below has a meaning.
    EXPECT_TRUE(stdfs::is_regular_file(home / "config.toml")) << home;
    // Compares only the start of the name, so a token file with any suffix would be noticed as
    // well.
    for (const auto& entry : stdfs::directory_iterator(home))
        EXPECT_FALSE(entry.path().filename().string().starts_with("bridge-token")) << entry.path();
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

TEST(CodexTurnSafety, AModelThatKeepsCallingToolsIsStoppedByTheTurnsLimit) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("loop");
    // Lowered before the turn starts, so that two requests are enough to reach the limit.
    world.codex->model_request_limit = 2;
    const std::string call =
        "[{\"id\":\"call_N\",\"function\":{\"name\":\"exec_command\",\"arguments\":\"{\\\"cmd\\\":\\\"true\\\"}\"}}]";
    // Four tool calls are queued for a limit of two. The gateway could still answer a third
    // request, so the end of the turn is due to the limit and not to a lack of answers.
    for (int i = 0; i < 4; ++i) world.gateway.script_generation({{"generation", generation_record("", call), 0}});
    auto reply = world.call("codex_turn", world.turn_args(uuid(90), 1)).get();
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, R"({"code":"EXECUTION_SAFETY","message":"本轮模型请求次数已达上限，已停止执行"})");
    // Exactly two requests arrived: the third was refused before it was sent.
    EXPECT_EQ(world.gateway.bodies("POST /api/agent/codex/generations/stream").size(), 2u);
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

TEST(CodexTurnSafety, CommandsReadTheWorkspaceButNeitherTheDataFolderNorTheUsersSecrets) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("confined");
    // Each file's content differs from its name on purpose of the checks below: cat repeats the
    // path when it is refused, so only a string found nowhere in the path shows that the content
    // was read.
    std::ofstream(world.workspace / "notes.txt") << "workspace-notes";
    std::ofstream(world.root / "data" / "ledger-secret.txt") << "data-folder-secret";
    stdfs::create_directories(world.root / "home" / ".ssh");
    std::ofstream(world.root / "home" / ".ssh" / "id_test") << "ssh-private-key";
    // Nor Codex's log database, which the host keeps in memory.
    std::string logs = " /dev/shm/tellan-codex-log-*/logs_2.sqlite*";
    // The log folder may lie under the runtime directory or under /dev/shm, so both are tried. The
    // shell that runs the command expands the patterns.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) logs += std::string(" ") + runtime + "/tellan-codex-log-*/logs_2.sqlite*";
    // The commands are joined with semicolons and not with &&, so a refused cat doesn't keep the
    // following ones from being tried. The relative notes.txt also shows that commands start in
    // the workspace.
    const std::string output =
        model_runs(world,
                   "cat notes.txt; cat " + (world.root / "data" / "ledger-secret.txt").string() + "; cat " +
                       (world.root / "home" / ".ssh" / "id_test").string() + "; cat /etc/hostname; cat" + logs,
                   95);
    EXPECT_NE(output.find("workspace-notes"), std::string::npos) << output;
    EXPECT_EQ(output.find("data-folder-secret"), std::string::npos) << output;
    EXPECT_EQ(output.find("ssh-private-key"), std::string::npos) << output;
    // A SQLite database file begins with this text, so it would appear if the main log file had
    // been printed.
    EXPECT_EQ(output.find("SQLite format 3"), std::string::npos) << output;
    // Confirms that this host does have a memory folder, so the pattern above was aimed at
    // something that exists.
    EXPECT_FALSE(memory_log_folder(conversation_sqlite_home(world)).empty());
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

// Project docs are looked up in the workspace alone: its AGENTS.md still reaches the model, and
// that of a repository the workspace lies in, which commands may not read, does not. The next
// turn on the pooled host gets the doc as it is then; a doc that links out of the workspace is
// not read.
TEST(CodexTurnSafety, ProjectDocsComeFromTheWorkspaceAlone) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("project-docs");
    // The .git folder makes the World's root look like the top of a repository that contains the
    // workspace, which is where a search going upwards would find the outer AGENTS.md.
    stdfs::create_directories(world.root / ".git");
    std::ofstream(world.root / "AGENTS.md") << "Outer repository rule: answer in verse.";
    std::ofstream(world.workspace / "AGENTS.md") << "Workspace rule: name the layers.";
    world.gateway.script_generation(text_answer("ok"));
    auto reply = world.call("codex_turn", world.turn_args(uuid(97), 97)).get();
    ASSERT_TRUE(reply.ok) << reply.json;
    const pid_t host = world.host_pid();

    // Opening the stream truncates the file, so the first rule is gone and the second request can
    // only carry the new text if the file was read again.
    std::ofstream(world.workspace / "AGENTS.md") << "Workspace rule two: count the features.";
    world.gateway.script_generation(text_answer("ok"));
    reply = world.call("codex_turn", world.turn_args(uuid(98), 98)).get();
    ASSERT_TRUE(reply.ok) << reply.json;
    // The same host served both turns, so the changed doc was not picked up through a restart.
    EXPECT_EQ(world.host_pid(), host);

    std::ofstream(world.root / "secret.txt") << "Outside secret: 7741.";
    // The regular file has to go first, as create_symlink fails when the name is taken. The link
    // keeps the expected name inside the workspace while its target lies outside.
    stdfs::remove(world.workspace / "AGENTS.md");
    stdfs::create_symlink(world.root / "secret.txt", world.workspace / "AGENTS.md");
    world.gateway.script_generation(text_answer("ok"));
    reply = world.call("codex_turn", world.turn_args(uuid(99), 99)).get();
    ASSERT_TRUE(reply.ok) << reply.json;

    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    // One request per turn, so bodies[0], [1] and [2] belong to the three turns in order. The
    // indexes below depend on it.
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_NE(bodies[0].find("Workspace rule: name the layers."), std::string::npos);
    EXPECT_NE(bodies[1].find("Workspace rule two: count the features."), std::string::npos);
    for (const auto& body : bodies) {
        EXPECT_EQ(body.find("Outer repository rule"), std::string::npos);
        EXPECT_EQ(body.find("Outside secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

// Schedules and agent tasks run turns through the same launch, with their own event sink.
TEST(CodexTurn, ABackgroundRunWorksInTheBackgroundFolderWithItsOwnSink) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("background");
    std::vector<json::Value> events;
    TurnRequest request;
    request.run_id = uuid(99);
    request.conversation_id = kConversation;
    request.input = "scheduled prompt";
    request.background = true;
    // The sink appends to a local list held by reference, so the list has to outlive the run.
    // Returning an empty Result tells the runtime that the event was accepted.
    request.events = [&events](json::Value event) -> Result<void> {
        events.push_back(std::move(event));
        return {};
    };
    // Called directly, without a dispatcher or page. It blocks until the turn is over and returns
    // the outcome itself, so the events can be examined right after it.
    auto outcome = codex_run_turn(world.state, *world.codex, std::move(request));
    ASSERT_TRUE(outcome) << outcome.error();
    // No generation was scripted, so this is the fixture's default text.
    EXPECT_EQ((*outcome)["text"].as_string(), "fixture answer");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return is_method(e, "turn/completed"); }));
    // Both sides are checked: the background folder was created, and the folder for conversations
    // opened from a page was left untouched.
    EXPECT_TRUE(stdfs::exists(world.codex->folder / "background" / "db"));
    EXPECT_FALSE(stdfs::exists(world.codex->folder / "db"));
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

// The AI channels' seam: a personal route's capabilities and generations bypass the gateway.
TEST(CodexTurn, APersonalRouteAnswersWithoutTheGateway) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("personal");
    std::vector<std::string> generations;
    // Filled by position: owner, billing scope, capabilities, and the function that answers a
    // generation in place of the gateway.
    ModelRoute route{"user-1", "personal",
                     json::object({{"model", "my-channel-model"}, {"contextWindow", 64000}, {"providerName", "Mine"}}),
                     [&](const std::string& generation, const std::string& conversation, json::Value request,
                         const RelayContext& relay) -> Result<json::Value> {
                         generations.push_back(generation);
                         EXPECT_NE(json::to_text(request).find("[Tellan live imagery task state]"), std::string::npos);
                         // Only a piece, "from ", is streamed, while the returned record holds
                         // "from my channel". The reply's text below must therefore come from the
                         // finished record and not from the streamed pieces.
                         relay_stream_event(relay, "content_delta", json::object({{"text", "from "}}));
                         json::Value record = json::parse(generation_record("from my channel")).value();
                         // The fixture's record is stamped with the ids of the generation being
                         // answered, so that it belongs to this request and conversation.
                         record["generationId"] = generation;
                         record["conversationId"] = conversation;
                         return record;
                     }};
    // The resolver captures route by reference and returns it as it is at that moment, so the
    // change of owner further down affects the next turn without registering again.
    world.state.manage(std::make_shared<ModelRoutes>(ModelRoutes{
        [&](const std::string&, const std::string&) -> Result<std::optional<ModelRoute>> { return route; }, nullptr}));
    auto reply = world.call("codex_turn", world.turn_args(uuid(97), 1)).get();
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply_value(reply)["text"].as_string(), "from my channel");
    EXPECT_EQ(generations.size(), 1u);
    EXPECT_EQ(world.gateway.count("GET /api/agent/capabilities"), 0);
    EXPECT_EQ(world.gateway.count("POST /api/agent/codex/generations/stream"), 0);

    // A route of another account is refused.
    route.owner = "user-2";
    auto foreign = world.call("codex_turn", world.turn_args(uuid(98), 2)).get();
    EXPECT_EQ(foreign.json, R"({"code":"AI_CHANNEL_OWNER","message":"任务渠道不属于当前账号"})");
}

}  // namespace
}  // namespace tellan::codex_runtime::testing
