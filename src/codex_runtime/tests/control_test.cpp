// Control commands and follow-ups against a live run whose host is a pipe the test reads.
#include <fcntl.h>
#include <poll.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "codex_runtime/control.hpp"
#include "codex_runtime/turn.hpp"
#include "codex_stream/callbacks.hpp"
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace control_test {

// A live run registered as a turn would register it, its host's input a pipe.
struct PipeRun {
    // Sets up the pipe and enters the run in both places a command looks: the live_runs map and
    // the run_streams store. `review` and `waits` have member initialisers, so they exist before
    // the map entry takes them, and a test that changes them through the fixture changes what the
    // registered run sees.
    PipeRun(World& world, const std::string& run, const std::string& owner = "user-1",
            const std::string& conversation = kConversation)
        : world(world), run(run), owner(owner) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // The read end is made non-blocking, so lines() can drain whatever is there and return. A
        // blocking read would hang the test, because `writer` keeps the other end open and
        // end-of-file does not come.
        read_fd = fds[0];
        ::fcntl(read_fd, F_SETFL, O_NONBLOCK);
        // Room for the longest follow-up's line, which the test reads only afterwards.
        ::fcntl(read_fd, F_SETPIPE_SZ, 1 << 20);
        // The write end is handed to the HostWriter; the destructor below closes only `read_fd`.
        writer = std::make_shared<HostWriter>(fds[1]);
        stop = std::make_shared<std::atomic<bool>>(false);
        // Held to the end of the constructor, so the map entry and the stream appear together to
        // code that takes this mutex. end() removes both under the same lock.
        std::lock_guard lock(world.codex->live_runs->mutex);
        world.codex->live_runs->runs[run] =
            LiveRun{owner, conversation, owner + ":" + conversation, writer, stop, review, waits};
        // ASSERT macros return from the function and cannot be used in a constructor, so a failure
        // is only recorded here. The guard below then keeps an empty result from being
        // dereferenced and leaves `sink` unset.
        auto begun = codex_stream::run_stream_begin(*world.codex->run_streams, owner, run, conversation, nullptr);
        EXPECT_TRUE(begun);
        if (begun) sink = std::move(*begun);
    }
    // The run is taken out of the map before the read end closes, so no later command finds it and
    // writes into a pipe without a reader. A test may have called end() already; erasing a key
    // that is gone changes nothing.
    ~PipeRun() {
        end();
        ::close(read_fd);
    }
    // Makes the run look finished while the World lives on: later commands are answered
    // CODEX_RUN_NOT_FOUND, and follow-ups are recorded as failed with CODEX_TURN_NOT_ACTIVE.
    void end() {
        std::lock_guard lock(world.codex->live_runs->mutex);
        world.codex->live_runs->runs.erase(run);
        world.codex->run_streams->remove(owner, run);
    }
    // Every whole line the host received so far.
    std::vector<json::Value> lines() {
        char buffer[65536];
        for (;;) {
            auto n = ::read(read_fd, buffer, sizeof buffer);
            // Covers both ways the data can run out: -1 when the non-blocking pipe is empty and 0
            // when the write end is closed.
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        // Only text up to a newline is parsed. A line cut off by the end of the read stays in
        // `pending` and is completed by a later call.
        std::size_t at;
        while ((at = pending.find('\n')) != std::string::npos) {
            received.push_back(json::parse(pending.substr(0, at)).value());
            pending.erase(0, at + 1);
        }
        // The result is cumulative over the fixture's life, not just what is new. A test that sees
        // size 1, does something and sees size 1 again has shown that nothing more was sent.
        return received;
    }

    // A reference, so the World must outlive the fixture; the tests declare it first, and it is
    // destroyed last.
    World& world;
    std::string run, owner;
    std::shared_ptr<ExecutionReview> review = std::make_shared<ExecutionReview>();
    std::shared_ptr<UserWaits> waits = std::make_shared<UserWaits>();
    int read_fd = -1;
    std::string pending;
    std::vector<json::Value> received;
    std::shared_ptr<HostWriter> writer;
    std::shared_ptr<std::atomic<bool>> stop;
    // Puts events into the run's stream as a turn would. The secret-answer test uses it to place
    // the requests before their replies.
    codex_stream::EventSink sink;
};

// Waits for the reply, so when this returns the command has been answered and the test can read
// the pipe without a race against it.
app::InvokeReply command(World& world, const std::string& run, json::Value command) {
    return world.call("codex_command", json::object({{"runId", run}, {"command", std::move(command)}})).get();
}

// Two runs are live at once, one of the caller and one of user-2, each with its own pipe, so a
// command that reached the wrong host would show up in the other fixture's lines.
TEST(ControlCommands, ReachOnlyTheOwnersLiveRunAndTheHostGetsOneInterrupt) {
    World world("control");
    PipeRun mine(world, uuid(1));
    PipeRun theirs(world, uuid(2), "user-2");
    struct Case {
        std::string run;
        json::Value command;
        const char* answer;
    };
    // The first four name the caller's own live run, so only the shape of the command can be the
    // reason for the refusal. uuid(9) is registered nowhere and uuid(2) belongs to user-2; both
    // get the same code and text, so the answer does not reveal that another user's run exists.
    const Case cases[] = {
        {uuid(1), json::object({{"type", "background"}}), R"({"code":"CODEX_COMMAND_INVALID","message":"无效的 Codex 响应"})"},
        {uuid(1), json::object({{"requestId", "x"}}), R"({"code":"CODEX_COMMAND_INVALID","message":"无效的 Codex 响应"})"},
        // A member its line does not declare.
        {uuid(1), json::object({{"type", "response"}, {"requestId", "x"}, {"answer", 1}}),
         R"({"code":"CODEX_COMMAND_INVALID","message":"无效的 Codex 响应"})"},
        {uuid(1), json::object({{"type", "interrupt"}, {"reason", "x"}}),
         R"({"code":"CODEX_COMMAND_INVALID","message":"无效的 Codex 响应"})"},
        {uuid(9), json::object({{"type", "interrupt"}}), R"({"code":"CODEX_RUN_NOT_FOUND","message":"本轮对话已结束"})"},
        {uuid(2), json::object({{"type", "interrupt"}}), R"({"code":"CODEX_RUN_NOT_FOUND","message":"本轮对话已结束"})"},
    };
    for (const auto& c : cases) {
        auto reply = command(world, c.run, c.command);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, c.answer) << json::to_text(c.command);
    }
    // Checked before the interrupts are sent, so the single line counted afterwards can only come
    // from them.
    EXPECT_TRUE(mine.lines().empty());
    EXPECT_TRUE(theirs.lines().empty());

    // Both rounds are answered with null, though only the first produces a line for the host:
    // repeating an interrupt is accepted without being sent twice. The runId inside the command
    // names no run here and must not be passed on.
    for (int i = 0; i < 2; ++i) {
        auto reply = command(world, uuid(1), json::object({{"type", "interrupt"}, {"runId", "forged"}}));
        EXPECT_TRUE(reply.ok) << reply.json;
        EXPECT_EQ(reply.json, "null");
    }
    const auto lines = mine.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The run's own id has replaced "forged", so the outer runId decides what the host reads.
    EXPECT_EQ(json::to_text(lines[0]), R"({"runId":")" + uuid(1) + R"(","type":"interrupt"})");
    EXPECT_TRUE(mine.stop->load());
    // The command that follows is sent after the run has left the map, so it is refused for the
    // missing run.
    mine.end();
    EXPECT_EQ(command(world, uuid(1), json::object({{"type", "userInputState"}, {"waiting", true}})).json,
              R"({"code":"CODEX_RUN_NOT_FOUND","message":"本轮对话已结束"})");
}

TEST(ControlCommands, ARepliedRequestIsRecordedBeforeItReachesTheHost) {
    World world("replies");
    PipeRun run(world, uuid(3));
    // The id is text, so this reply is recorded under "q1" as well as being written to the host;
    // the claims below read that record back.
    ASSERT_TRUE(command(world, uuid(3), json::object({{"type", "response"}, {"requestId", "q1"}, {"value", 7}})).ok);
    // Without a text request id: passed on, not recorded.
    ASSERT_TRUE(command(world, uuid(3), json::object({{"type", "response"}, {"requestId", 5}, {"value", 8}})).ok);
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["value"].as_u64(), 7u);
    EXPECT_EQ(lines[1]["value"].as_u64(), 8u);
    // A claim on an id that has a recorded reply hands the reply back. The stored response holds
    // the command's own members, without the runId that the host's line gets.
    auto claim = world.call("codex_callback_claim", json::object({{"runId", uuid(3)}, {"conversationId", kConversation}, {"requestId", "q1"}})).get();
    EXPECT_EQ(claim.json, R"({"response":{"requestId":"q1","type":"response","value":7},"state":"replied"})");
    // A claim changes state. The first one on an unseen id takes it and answers "claimed"; the
    // second, with no reply recorded in between, can only answer "outcome-unknown".
    auto fresh = world.call("codex_callback_claim", json::object({{"runId", uuid(3)}, {"conversationId", kConversation}, {"requestId", "q9"}})).get();
    EXPECT_EQ(fresh.json, R"({"state":"claimed"})");
    auto again = world.call("codex_callback_claim", json::object({{"runId", uuid(3)}, {"conversationId", kConversation}, {"requestId", "q9"}})).get();
    EXPECT_EQ(again.json, R"({"state":"outcome-unknown"})");
    // Replays from position 0 with a receiver that accepts each event; what matters here is the
    // summary returned at the end.
    auto replay = codex_stream::run_stream_replay(*world.codex->run_streams, "user-1", uuid(3), kConversation, 0,
                                                  [](const json::Value&) -> Result<void> { return {}; });
    ASSERT_TRUE(replay);
    // The numeric id 5 was not recorded, and q9 was claimed but not replied to, so neither is
    // listed.
    EXPECT_EQ(json::to_text((*replay)["repliedRequestIds"]), R"(["q1"])");
}

// A page pauses and re-arms the deadline of a desktop step the run handed it, and of nothing
// else: a question, a request the run never made (the model's, an ordinary tool call's) or a
// step already answered is refused and never reaches the host.
TEST(ControlCommands, AWaitingStateReachesTheHostOnlyForADesktopStepTheRunWaitsOn) {
    World world("waits");
    PipeRun run(world, uuid(4));
    {
        // The command handler reads the same object, so it is filled under its mutex. "question-1"
        // is open but is not a step, which separates the two conditions: being open alone is not
        // enough to pause a deadline.
        std::lock_guard lock(run.waits->mutex);
        run.waits->open = {"step-1", "question-1"};
        run.waits->steps = {"step-1"};
    }
    // A null request leaves the requestId member out altogether instead of sending null, which
    // lets the same helper build the case with no id.
    const auto state = [](json::Value request, bool waiting) {
        json::Value line = json::object({{"type", "userInputState"}, {"waiting", waiting}});
        if (!request.is_null()) line["requestId"] = std::move(request);
        return line;
    };
    const std::string refused = R"({"code":"CODEX_STEP_NOT_WAITING","message":"此请求不是等待你在桌面中完成的步骤，不能暂停它的时限"})";
    // Reads the run's own mark for the step: set by a state with waiting true and cleared by one
    // with waiting false.
    const auto shown = [&] {
        std::lock_guard lock(run.waits->mutex);
        return run.waits->shown.contains("step-1");
    };
    ASSERT_TRUE(command(world, uuid(4), state("step-1", true)).ok);
    EXPECT_TRUE(shown());
    for (const char* other : {"question-1", "model-request-1", "call-sources-list"})
        EXPECT_EQ(command(world, uuid(4), state(other, true)).json, refused) << other;
    // A missing id and a numeric one get the same refusal as an unknown step, not
    // CODEX_COMMAND_INVALID: the command's shape is accepted, but it names no waiting step.
    EXPECT_EQ(command(world, uuid(4), state(json::Value(), true)).json, refused);
    EXPECT_EQ(command(world, uuid(4), state(json::Value(7), true)).json, refused);
    ASSERT_TRUE(command(world, uuid(4), state("step-1", false)).ok);
    EXPECT_FALSE(shown());
    // The reply ends the step's wait, so the very state that was accepted at the start is refused
    // on the next call.
    ASSERT_TRUE(command(world, uuid(4), json::object({{"type", "response"}, {"requestId", "step-1"}, {"value", 1}})).ok);
    EXPECT_EQ(command(world, uuid(4), state("step-1", true)).json, refused) << "a step answered";
    const auto lines = run.lines();
    // Three of the nine commands got through: waiting true, waiting false and the response. The
    // six refusals left nothing in the pipe.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::to_text(lines[0]), R"({"requestId":"step-1","runId":")" + uuid(4) + R"(","type":"userInputState","waiting":true})");
    EXPECT_EQ(json::to_text(lines[1]), R"({"requestId":"step-1","runId":")" + uuid(4) + R"(","type":"userInputState","waiting":false})");
    EXPECT_EQ(lines[2]["type"].as_string(), "response");
}

// The bytes of the store's file and its write-ahead log.
std::string store_bytes(const std::filesystem::path& path) {
    std::string bytes;
    // Recent writes may still be only in the log and not yet in the main file, so reading one of
    // them could miss text that is on disk. If there is no log file, the stream does not open and
    // adds no bytes.
    for (const auto& file : {path, std::filesystem::path(path.string() + "-wal")}) {
        std::ifstream in(file, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
}

TEST(ControlCommands, SecretAnswersReachTheHostAndTheReplayButNeverTheDisk) {
    World world("secret-replies");
    // Held by pointer so the test can end the run halfway with reset() while the World and its
    // store stay in use.
    auto run = std::make_unique<PipeRun>(world, uuid(5));
    const auto question = [](const char* id, bool secret) {
        return json::object({{"id", id}, {"header", id}, {"question", id}, {"isSecret", secret}});
    };
    const auto request = [](const char* id, const char* method, json::Value params) {
        return json::object({{"type", "request"}, {"requestId", id}, {"method", method}, {"params", std::move(params)}});
    };
    // An empty format adds no format member, which makes a field without any mark of secrecy.
    const auto text_field = [](const char* format) {
        json::Value field = json::object({{"type", "string"}});
        if (*format) field["format"] = format;
        return field;
    };
    // The requests go into the stream before the replies because a reply carries no mark of its
    // own. Which parts are secret is stated only in the request: `isSecret` on a question, format
    // "password" or `writeOnly` on a form field.
    ASSERT_TRUE(run->sink(request("ask", "item/tool/requestUserInput",
                                  json::object({{"questions", json::Value(json::Array{question("who", false),
                                                                                      question("pin", true)})}}))));
    ASSERT_TRUE(run->sink(request(
        "form", "mcpServer/elicitation/request",
        json::object({{"mode", "form"},
                      {"requestedSchema",
                       json::object({{"properties", json::object({{"login", text_field("")},
                                                                  {"password", text_field("password")},
                                                                  {"key", json::object({{"type", "string"},
                                                                                        {"writeOnly", true}})}})}})}}))));
    ASSERT_TRUE(run->sink(request("plain", "item/tool/requestUserInput",
                                  json::object({{"questions", json::Value(json::Array{question("crs", false)})}}))));
    // Builds the shape a question's answer has, for example {"who":{"answers":["visible-name"]}}.
    // The "pin" entry is merged in below, so one reply carries an open and a secret answer
    // together.
    const auto answers = [](const char* id, const char* text) {
        return json::object({{id, json::object({{"answers", json::Value(json::Array{json::Value(text)})}})}});
    };
    json::Value ask_value = answers("who", "visible-name");
    ask_value["pin"] = answers("pin", "pin-4417-secret")["pin"];
    const struct {
        const char* id;
        json::Value value;
    } replies[] = {
        {"ask", json::object({{"answers", ask_value}})},
        {"form", json::object({{"action", "accept"},
                               {"content", json::object({{"login", "visible-login"},
                                                         {"password", "pw-9931-secret"},
                                                         {"key", "key-2208-secret"}})}})},
        {"plain", json::object({{"answers", answers("crs", "EPSG:4490-plain")}})},
    };
    for (const auto& reply : replies)
        ASSERT_TRUE(command(world, uuid(5), json::object({{"type", "response"}, {"requestId", reply.id}, {"value", reply.value}})).ok);

    const auto lines = run->lines();
    ASSERT_EQ(lines.size(), 3u);
    // The host needs the real answers, so each value must arrive unshortened and in the order
    // sent.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(json::to_text(lines[i]["value"]), json::to_text(replies[i].value));
    const auto claim = [&](const char* id) {
        return world.call("codex_callback_claim",
                          json::object({{"runId", uuid(5)}, {"conversationId", kConversation}, {"requestId", id}}))
            .get();
    };
    // The exact text of a claim that finds a reply, used both for the whole answers and for what
    // is left after the run ends.
    const auto replied = [&](const json::Value& value, const char* id) {
        return json::to_text(json::object({{"response", json::object({{"requestId", id}, {"type", "response"}, {"value", value}})},
                                           {"state", "replied"}}));
    };
    // Within the process a reload gets every answer whole.
    for (const auto& reply : replies) EXPECT_EQ(claim(reply.id).json, replied(reply.value, reply.id)) << reply.id;

    // Read while the run is still live, so the disk is checked at a time when the claims above
    // still return the secrets from the process.
    const std::string bytes = store_bytes(world.codex->run_streams->path());
    // A form's answers are left out whole, its unmarked fields too: Codex hands servers' forms
    // on without their fields' secrecy.
    for (const char* secret : {"pin-4417-secret", "pw-9931-secret", "key-2208-secret", "visible-login"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    // Shows that the search can find anything at all: these answers do appear as readable text in
    // the store, so the absence of the others means they were left out.
    for (const char* kept : {"visible-name", "EPSG:4490-plain"})
        EXPECT_NE(bytes.find(kept), std::string::npos) << kept;

    // Once the run has left (as after a restart) the record on disk is what is left: the
    // answers without their secret parts, the plain answer as it was.
    run.reset();
    // The secret question's entry disappears completely instead of being blanked, and the open one
    // beside it stays. The form loses its whole `content` member and keeps only the action.
    const json::Value ask_left = json::object({{"answers", answers("who", "visible-name")}});
    const json::Value form_left = json::object({{"action", "accept"}});
    EXPECT_EQ(claim("ask").json, replied(ask_left, "ask"));
    EXPECT_EQ(claim("form").json, replied(form_left, "form"));
    EXPECT_EQ(claim("plain").json, replied(replies[2].value, "plain"));
}

TEST(ControlCommands, AReviewAnswerOrAFailedReceiptGoesNoFurther) {
    World world("seams");
    PipeRun run(world, uuid(4));
    const std::string review = "execution-review-5d3f0c1e-2a4b-4c6d-8e9f-0a1b2c3d4e5f";
    // The review is placed directly as the run would hold it, still without a decision. Its reason
    // is budget, which is why a "continue" must also say how many credits to add.
    run.review->held = HeldReview{{}, review, execution_safety::ReviewReason::budget, std::nullopt};
    auto answer = [&](const std::string& id, json::Value value) {
        return command(world, uuid(4), json::object({{"type", "response"}, {"requestId", id}, {"value", std::move(value)}}));
    };
    struct Case {
        std::string id;
        std::string value;
        std::string reply;  // "null" when taken
    };
    // The order matters because the cases share one held review. The first three are refused and
    // leave it undecided; credits of 0 count the same as none. The fourth decides it, its exact
    // repeat is accepted again, and a different decision afterwards is refused as already handled.
    // The last id matches no held review and gets a different message.
    const Case cases[] = {
        {review, R"({"decision":"continue"})", R"({"code":"EXECUTION_SAFETY","message":"请输入追加的会话预算。"})"},
        {review, R"({"decision":"continue","additionalCredits":0})", R"({"code":"EXECUTION_SAFETY","message":"请输入追加的会话预算。"})"},
        {review, R"({"decision":"later"})", R"({"code":"EXECUTION_SAFETY","message":"请选择继续或停止执行。"})"},
        {review, R"({"decision":"continue","additionalCredits":5})", "null"},
        {review, R"({"decision":"continue","additionalCredits":5})", "null"},
        {review, R"({"decision":"stop"})", R"({"code":"EXECUTION_SAFETY","message":"这条执行确认已经处理。"})"},
        {"execution-review-gone", R"({"decision":"stop"})", R"({"code":"EXECUTION_SAFETY","message":"这条执行确认已失效，请使用当前确认卡。"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.id, json::parse(c.value).value()).json, c.reply) << c.value;
    ASSERT_TRUE(run.review->held->decision);
    EXPECT_EQ(run.review->held->decision->kind, execution_safety::ReviewDecision::Kind::continue_with_credits);
    // Still 5 after the answer was sent twice: the repeat is not added up to 10, and the refused
    // "stop" did not replace the decision.
    EXPECT_EQ(run.review->held->decision->additionalCredits, 5u);
    EXPECT_TRUE(run.lines().empty()) << "review answers never reach the host";

    // A forwarded tool request is settled once by its answer, which goes on to the host.
    execution_safety::observe_runtime_message(
        run.review->monitor, json::parse(R"({"type":"tool","requestId":"t1","tool":"plans_get","arguments":{"planId":"p"}})").value());
    // "t1" was made a pending tool call by the runtime message observed just above. The answer
    // removes it from `pendingToolCalls`, while `lastTool` keeps the name of the tool.
    ASSERT_EQ(answer("t1", json::object({{"plan", "p"}})).json, "null");
    EXPECT_TRUE(run.review->monitor.pendingToolCalls.empty());
    EXPECT_EQ(run.review->monitor.lastTool, "plans_get");
    EXPECT_EQ(run.lines().size(), 1u);

    // A receipt that cannot be written stops the answer before the run stream and the host.
    world.codex->receipts_path = world.root;
    // The receipts path now names a directory, so writing the receipt fails for this answer.
    auto refused = answer("tool", 1);
    EXPECT_EQ(refused.json, R"({"code":"RECEIPT_STORAGE","message":"无法保存模型执行凭据"})");
    EXPECT_EQ(run.lines().size(), 1u);
    // "claimed" is what a first claim gets. Had the failed answer been recorded in the run stream,
    // this would be "replied".
    auto claim = world.call("codex_callback_claim", json::object({{"runId", uuid(4)}, {"conversationId", kConversation}, {"requestId", "tool"}})).get();
    EXPECT_EQ(claim.json, R"({"state":"claimed"})");
}

// The smallest valid follow-up: the shown text equals the sent text and nothing is attached. Tests
// that need images overwrite `imageIds` in the result.
json::Value followup(const std::string& run, const std::string& id, const std::string& text,
                     const std::string& conversation = kConversation) {
    return json::object({{"runId", run},
                         {"conversationId", conversation},
                         {"clientRequestId", id},
                         {"text", text},
                         {"displayText", text},
                         {"imageIds", json::Value(json::Array{})},
                         {"documentIds", json::Value(json::Array{})}});
}

TEST(FollowUps, InputLimits) {
    World world("followup-limits");
    PipeRun run(world, uuid(5));
    struct Case {
        std::string id, text;
        bool accepted;
    };
    // Each limit is tried on both sides: an id of 160 characters passes while 161 and 0 fail, and
    // a text of 60000 passes while 60001 fails. Case "c" mixes a space, a tab and the ideographic
    // space U+3000, so blankness is not judged by ASCII spaces alone.
    const Case cases[] = {{std::string(160, 'a'), "more", true}, {"", "more", false},
                          {std::string(161, 'a'), "more", false}, {"b", std::string(60001, 'x'), false},
                          {"c", " \t\u3000 ", false}, {"d", std::string(60000, 'x'), true}};
    for (const auto& c : cases) {
        auto reply = world.call("codex_followup_send", followup(uuid(5), c.id, c.text)).get();
        if (c.accepted) {
            EXPECT_TRUE(reply.ok) << reply.json;
            EXPECT_EQ(reply_value(reply)["state"].as_string(), "sending") << reply.json.substr(0, 200);
        } else {
            EXPECT_EQ(reply.json, R"({"code":"CODEX_INPUT_INVALID","message":"对话输入无效或过长"})") << c.id.size();
        }
    }
    // Only the two accepted inputs arrive. The long one carries its 60000 characters twice, as
    // text and displayText, so its line exceeds 120000 bytes. Linux's usual 64 KiB pipe would fill
    // up and block the writer, since nothing is read until here.
    EXPECT_EQ(run.lines().size(), 2u);
}

TEST(FollowUps, ASteerIsDeliveredOnceAndAnEndedTurnRecordsTheRefusal) {
    World world("followups");
    PipeRun run(world, uuid(6));
    auto first = world.call("codex_followup_send", followup(uuid(6), "f1", "also the river")).get();
    ASSERT_TRUE(first.ok) << first.json;
    auto second = world.call("codex_followup_send", followup(uuid(6), "f1", "also the river")).get();
    // The repeat is answered from the first submission, byte for byte, and the single line below
    // shows it was not sent again.
    EXPECT_EQ(second.json, first.json);
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::to_text(lines[0]),
              R"({"displayText":"also the river","documentIds":[],"imageIds":[],"images":[],"requestId":"f1","runId":")" +
                  uuid(6) + R"(","text":"also the river","type":"steer"})");
    // The same id with other content.
    auto conflict = world.call("codex_followup_send", followup(uuid(6), "f1", "also the lake")).get();
    // An id is bound to its content: the same "f1" with the same text returned the first answer,
    // but with "lake" for "river" it is refused as an error.
    EXPECT_EQ(conflict.json, R"({"code":"CODEX_FOLLOWUP_CONFLICT","message":"消息标识已用于其他内容，未重复提交"})");
    // A turn that is over: the answer is the recorded failure, not the error.
    run.end();
    auto late = world.call("codex_followup_send", followup(uuid(6), "f2", "and the roads")).get();
    ASSERT_TRUE(late.ok) << late.json;
    EXPECT_EQ(late.json, R"({"clientRequestId":"f2","conversationId":")" + std::string(kConversation) +
                             R"(","result":{"code":"CODEX_TURN_NOT_ACTIVE","message":"当前回复已结束，消息尚未提交"},"runId":")" +
                             uuid(6) + R"(","state":"failed"})");
    // "f1" was written to the host, but the run ended without any result for it, so neither
    // success nor failure can be claimed. "f9" below has no record at all, which is a different
    // answer.
    auto status = world.call("codex_followup_status", json::object({{"conversationId", kConversation}, {"clientRequestId", "f1"}})).get();
    EXPECT_EQ(reply_value(status)["state"].as_string(), "outcome-unknown");
    auto never = world.call("codex_followup_status", json::object({{"conversationId", kConversation}, {"clientRequestId", "f9"}})).get();
    EXPECT_EQ(never.json, R"({"clientRequestId":"f9","state":"not-submitted"})");
}

TEST(FollowUps, ImagesAreRefusedForAModelWithoutImageInputAndTheRunOfAnotherConversation) {
    World world("followup-images");
    PipeRun run(world, uuid(7));
    const auto image = add_image(world, 60);
    json::Value args = followup(uuid(7), "i1", "see this");
    args["imageIds"] = json::Value(json::Array{json::Value(image.id)});
    auto reply = world.call("codex_followup_send", args).get();
    ASSERT_TRUE(reply.ok) << reply.json;
    // The call itself succeeds and the refusal sits inside the recorded result, as with a
    // follow-up to an ended turn.
    EXPECT_EQ(reply_value(reply)["result"]["code"].as_string(), "CHANNEL_IMAGE_UNSUPPORTED");
    // Refused, it is still the conversation's sent image.
    EXPECT_EQ(image_marker(world, image.id), kConversation);
    // A new id, since "i1" already has a recorded outcome. The model is still the one that refuses
    // images, yet the answer is IMAGE_NOT_FOUND, so ids are looked up before the model's abilities
    // are judged.
    args = followup(uuid(7), "i2", "see this");
    args["imageIds"] = json::Value(json::Array{json::Value("not-an-id")});
    EXPECT_EQ(reply_value(world.call("codex_followup_send", args).get())["result"]["code"].as_string(), "IMAGE_NOT_FOUND");
    const std::string other = "0f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a12";
    // The run is live and belongs to the caller, but under another conversation; that counts as no
    // active turn.
    auto elsewhere = world.call("codex_followup_send", followup(uuid(7), "o1", "hi", other)).get();
    EXPECT_EQ(reply_value(elsewhere)["result"]["code"].as_string(), "CODEX_TURN_NOT_ACTIVE");
    EXPECT_TRUE(run.lines().empty());
}

TEST(FollowUps, AModelThatReadsImagesIsSteeredWithThemAsDataUrls) {
    World world("followup-image-steer");
    // Set before the follow-up is sent. "image" among the input modalities is what turns the
    // refusal of the previous test into a delivery.
    world.gateway.capabilities = R"({"model":"deepseek-flash","contextWindow":128000,"inputModalities":["text","image"]})";
    PipeRun run(world, uuid(8));
    const auto first = add_image(world, 30);
    const auto second = add_image(world, 220);
    json::Value args = followup(uuid(8), "s1", "compare these");
    args["imageIds"] = json::Value(json::Array{json::Value(first.id), json::Value(second.id)});
    auto reply = world.call("codex_followup_send", args).get();
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply_value(reply)["state"].as_string(), "sending") << reply.json;
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The host gets the picture data in `images`, in the order of the ids, and the ids themselves
    // unchanged in `imageIds`. The two pictures differ, so a swapped order would fail here.
    EXPECT_EQ(lines[0]["images"], json::Value(json::Array{json::Value(image_url(world, first)),
                                                          json::Value(image_url(world, second))}));
    EXPECT_EQ(lines[0]["imageIds"], args["imageIds"]);
    EXPECT_EQ(image_marker(world, second.id), kConversation);
    // Nine images are more than one message carries.
    args = followup(uuid(8), "s2", "and these");
    // The same id nine times is enough: entries are counted as given, and repeats are not merged
    // before the limit applies.
    args["imageIds"] = json::to_value(std::vector<std::string>(9, first.id));
    EXPECT_EQ(reply_value(world.call("codex_followup_send", args).get())["result"]["code"].as_string(), "IMAGE_LIMIT");
    EXPECT_EQ(run.lines().size(), 1u);
}

TEST(BackgroundWaits, AnswerTheOutcomeUnderTheRequestIdAndStopWhenCancelled) {
    World world("waits");
    PipeRun run(world, uuid(8));
    std::atomic<bool> stop{false}, cancel{false};
    struct Case {
        json::Value line;
        bool cancelled;
        const char* error;
    };
    // Two lines that name no supported kind, one of them with a number where text belongs, and one
    // supported kind whose wait is already cancelled.
    const Case cases[] = {
        {json::object({{"kind", "vector"}, {"resourceId", "t1"}}), false, "BACKGROUND_WAIT_UNSUPPORTED"},
        {json::object({{"kind", 5}, {"resourceId", "t1"}}), false, "BACKGROUND_WAIT_UNSUPPORTED"},
        {json::object({{"kind", "imagery"}, {"resourceId", "job-1"}}), true, "BACKGROUND_WAIT_DETACHED"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Set before the call, which runs on this thread: the imagery wait must notice the flag
        // and return, or the test would sit in it.
        cancel = c.cancelled;
        const std::string id = "wait-" + std::to_string(++n);
        serve_background_wait(world.state, *run.writer, stop, "user-1", kConversation, c.line, id, cancel, nullptr);
        const auto lines = run.lines();
        // lines() accumulates, so after round n there must be exactly n responses: one answer for
        // each wait, also when it is refused or cancelled.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(lines.back()["type"].as_string(), "response");
        EXPECT_EQ(lines.back()["requestId"].as_string(), id);
        EXPECT_EQ(lines.back()["value"]["error"].as_string(), c.error) << json::to_text(lines.back());
        EXPECT_FALSE(lines.back()["value"]["verified"].as_bool());
    }
}

}  // namespace control_test
}  // namespace tellan::codex_runtime::testing
