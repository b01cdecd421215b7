/*
 * Checks claims on callbacks, recorded replies and follow-up messages against a real SQLite file
 * in the temporary directory. A test usually begins a run, sends events through its sink where the
 * expected state depends on them, and then compares the JSON answers and counts rows with plain
 * SQL. A run has to be begun first, because claims and follow-ups are checked against its owner,
 * id and conversation. Whether a run is live depends on the registry inside the fixture's store,
 * so taking a run out of it stands for a restart. The runs are begun without a forwarder, so their
 * events are only stored.
 */
#include "codex_stream/callbacks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::codex_stream {
namespace callbacks_test {

namespace stdfs = std::filesystem;

// GoogleTest makes a new fixture for each test, so the registry and the secret replies in memory
// start empty. The directory can be removed after `store_` is constructed because the store only
// keeps the path until something opens it.
class CallbackStoreTest : public ::testing::Test {
protected:
    // Clears what an earlier process with the same id may have left behind. remove_all is no error
    // when the directory does not exist.
    void SetUp() override { stdfs::remove_all(dir_); }
    void TearDown() override { stdfs::remove_all(dir_); }
    // For queries that give one number in one row. value_or(false) makes a failed step and a
    // missing row fail the same check.
    std::int64_t count(const std::string& sql) {
        auto db = open_stream_db(store_.path());
        auto row = db->prepare(sql);
        EXPECT_TRUE(row && row->step().value_or(false));
        return row->column_int64(0);
    }
    // The process id keeps test processes that run at the same time apart. This member must stay
    // above `store_`, whose initialiser uses it.
    stdfs::path dir_ = stdfs::temp_directory_path() / ("tellan-callbacks-" + std::to_string(::getpid()));
    RunStreamStore store_{dir_ / "run-streams.sqlite"};
};

TEST_F(CallbackStoreTest, AClaimIsTakenOnceAndAReplyAnswersEveryLaterClaim) {
    ASSERT_TRUE(run_stream_begin(store_, "u1", "r1", "c1", nullptr));
    EXPECT_EQ(json::to_text(*run_callback_claim(store_, "u1", "r1", "c1", "q1")), R"({"state":"claimed"})");
    // No event was stored for q1, so nothing shows that it can be asked again. The second claim
    // therefore gets "outcome-unknown" and not a second "claimed".
    EXPECT_EQ(json::to_text(*run_callback_claim(store_, "u1", "r1", "c1", "q1")), R"({"state":"outcome-unknown"})");
    // The two replies differ only in their value, which shows below which of them a later claim
    // gets.
    const json::Value first = json::object({{"type", "response"}, {"requestId", "q1"}, {"value", 1}});
    const json::Value second = json::object({{"type", "response"}, {"requestId", "q1"}, {"value", 2}});
    ASSERT_TRUE(run_reply_record(store_, "u1", "r1", "q1", first));
    ASSERT_TRUE(run_reply_record(store_, "u1", "r1", "q1", second));
    // The later reply wins, with value 2. The comparison is of text, so member order counts:
    // requestId is expected before type although the reply was built the other way round.
    EXPECT_EQ(json::to_text(*run_callback_claim(store_, "u1", "r1", "c1", "q1")),
              R"({"response":{"requestId":"q1","type":"response","value":2},"state":"replied"})");
    // Recording a second reply to q1 must not add a second row.
    EXPECT_EQ(count("SELECT count(*) FROM stream_replies WHERE request = 'q1'"), 1);
    // A reply without a claim: the later claim answers "replied".
    ASSERT_TRUE(run_reply_record(store_, "u1", "r1", "q2", first));
    EXPECT_EQ((*run_callback_claim(store_, "u1", "r1", "c1", "q2"))["state"].as_string(), "replied");
    // The replay lists both as replied.
    auto replay = run_stream_replay(store_, "u1", "r1", "c1", 0, [](const json::Value&) -> Result<void> { return {}; });
    ASSERT_TRUE(replay);
    // q2 is listed although its reply was recorded before anyone claimed it.
    EXPECT_EQ(json::to_text((*replay)["repliedRequestIds"]), R"(["q1","q2"])");
}

TEST_F(CallbackStoreTest, AUserStepTakenBeforeAReloadIsOfferedAgainWhileATakenToolIsOfUnknownOutcome) {
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", nullptr);
    ASSERT_TRUE(sink);
    // Both "request" events below wait for a person, for input or for an approval, so asking again
    // after a reload does no harm.
    ASSERT_TRUE((*sink)(json::object({{"type", "request"}, {"requestId", "input"}, {"method", "item/tool/requestUserInput"}})));
    ASSERT_TRUE((*sink)(json::object(
        {{"type", "request"}, {"requestId", "approval"}, {"method", "item/commandExecution/requestApproval"}})));
    // A tool event without userStep: the tool may already have run when the page went away, so it
    // must not be offered a second time.
    ASSERT_TRUE((*sink)(json::object({{"type", "tool"}, {"requestId", "start"}, {"tool", "jobs_start"}})));
    // The host's tool calls reach the store as their members, written as they came.
    std::vector<StreamEntry> written;
    written.push_back(StreamEntry::of_members(R"("type":"tool","requestId":"ask","tool":"ask_user","arguments":{},"userStep":true)"));
    // A desktop step the user completes in a form of the window.
    written.push_back(StreamEntry::of_members(
        R"("type":"tool","requestId":"form","tool":"source_configure","arguments":{"id":"s1"},"userStep":true)"));
    ASSERT_TRUE(sink->all(std::move(written)));
    struct Case {
        const char* request;
        const char* again;
    };
    // `again` is the state expected from the second claim. "never-sent" has no event at all and is
    // treated like the tool that may have run.
    for (const Case& c : {Case{"input", "claimed"}, Case{"approval", "claimed"}, Case{"ask", "claimed"},
                          Case{"form", "claimed"}, Case{"start", "outcome-unknown"},
                          Case{"never-sent", "outcome-unknown"}}) {
        // The first claim succeeds for every case, even the one without an event. The request id
        // after the check names the case that failed.
        EXPECT_EQ((*run_callback_claim(store_, "u1", "r1", "c1", c.request))["state"].as_string(), "claimed") << c.request;
        // The page that took it was reloaded: the next one asks.
        EXPECT_EQ((*run_callback_claim(store_, "u1", "r1", "c1", c.request))["state"].as_string(), c.again) << c.request;
    }
    // Answered once, the question is no longer asked; a refusal keeps its code.
    const json::Value answer = json::object({{"type", "response"}, {"requestId", "ask"}, {"value", json::object({{"answers", json::Value(json::Array{})}})}});
    // A refusal is recorded like any other reply, so a later claim must give back its error and
    // errorCode unchanged.
    const json::Value refused = json::object(
        {{"type", "response"}, {"requestId", "start"}, {"error", "当前工作区要求确认下载计划"}, {"errorCode", "APPROVAL_REQUIRED"}});
    ASSERT_TRUE(run_reply_record(store_, "u1", "r1", "ask", answer));
    ASSERT_TRUE(run_reply_record(store_, "u1", "r1", "start", refused));
    // The whole reply is compared and not just its state, so a member lost on the way to disk and
    // back would show.
    for (const auto* reply : {&answer, &refused}) {
        const std::string request = (*reply)["requestId"].as_string();
        auto claim = run_callback_claim(store_, "u1", "r1", "c1", request);
        ASSERT_TRUE(claim) << request;
        EXPECT_EQ((*claim)["state"].as_string(), "replied") << request;
        EXPECT_EQ(json::to_text((*claim)["response"]), json::to_text(*reply)) << request;
    }
}

TEST_F(CallbackStoreTest, ASecretAnswerIsLeftOutOnDiskWhileTheRunIsLiveAndAfterItLeft) {
    const auto question = [](const char* id, bool secret) {
        return json::object({{"id", id}, {"header", id}, {"question", id}, {"isSecret", secret}});
    };
    // One answer may be stored and one may not. Both are in the same reply, so leaving out the
    // entire reply would fail the test as well.
    const json::Value answers = json::object(
        {{"answers", json::object({{"who", json::object({{"answers", json::Value(json::Array{json::Value("visible-name")})}})},
                                   {"pin", json::object({{"answers", json::Value(json::Array{json::Value("pin-secret")})}})}})}});
    const json::Value reply = json::object({{"type", "response"}, {"requestId", "ask"}, {"value", answers}});
    // The request says which answers are secret, and it has to be found in two ways: a live run
    // has it in memory, while for a run that left only the stored events remain.
    for (const bool live : {true, false}) {
        const std::string run = live ? "live" : "left";
        auto sink = run_stream_begin(store_, "u1", run, "c1", nullptr);
        ASSERT_TRUE(sink);
        // Tool events before and after the request: the reply finds the request among them.
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE((*sink)(json::object({{"type", "tool"}, {"requestId", "t" + std::to_string(i)}})));
        // Only "pin" is marked as secret; "who" is the visible counterpart.
        ASSERT_TRUE((*sink)(json::object(
            {{"type", "request"}, {"requestId", "ask"}, {"method", "item/tool/requestUserInput"},
             {"params", json::object({{"questions", json::Value(json::Array{question("who", false), question("pin", true)})}})}})));
        ASSERT_TRUE((*sink)(json::object({{"type", "tool"}, {"requestId", "t-last"}})));
        if (!live) {
            // Finishing takes the run out of the registry, so the reply below is recorded with no
            // live run.
            ASSERT_TRUE(run_stream_finish(store_, "u1", run, json::object({{"status", "completed"}})));
        }
        ASSERT_TRUE(run_reply_record(store_, "u1", run, "ask", reply)) << run;
        // This request id belongs to a tool event and not to a question, so there is no list of
        // secrets to apply. The reply also has no requestId of its own; the argument names the
        // request.
        ASSERT_TRUE(run_reply_record(store_, "u1", run, "t-last", json::object({{"type", "response"}, {"value", 1}}))) << run;
        auto db = open_stream_db(store_.path());
        auto row = db->prepare("SELECT response FROM stream_callbacks WHERE run = ?1 AND request = 'ask'");
        ASSERT_TRUE(row && row->bind(1, run).step().value_or(false)) << run;
        const std::string stored = row->column_text(0);
        // Searches the whole stored text, so the check holds whatever form the left-out answer
        // takes on disk.
        EXPECT_EQ(stored.find("pin-secret"), std::string::npos) << run;
        EXPECT_NE(stored.find("visible-name"), std::string::npos) << run;
        // One row for "ask" and one for "t-last". The other tool events were never answered.
        EXPECT_EQ(count("SELECT count(*) FROM stream_replies WHERE run = '" + run + "'"), 2) << run;
    }
    // The live run keeps the whole answer in memory for a reload.
    const json::Value claimed = *run_callback_claim(store_, "u1", "live", "c1", "ask");
    EXPECT_EQ(json::to_text(claimed["response"]), json::to_text(reply));
}

TEST_F(CallbackStoreTest, AClaimOnAnotherConversationOrAnUnknownRunInsertsNothing) {
    ASSERT_TRUE(run_stream_begin(store_, "u1", "r1", "c1", nullptr));
    struct Case {
        const char *owner, *run, *conversation;
    };
    // Each case gets exactly one thing wrong: the conversation, the run, the owner. All three must
    // give the same error, so the answer does not tell which one it was.
    for (const Case& c : {Case{"u1", "r1", "c2"}, Case{"u1", "r9", "c1"}, Case{"u2", "r1", "c1"}}) {
        auto claim = run_callback_claim(store_, c.owner, c.run, c.conversation, "q1");
        ASSERT_FALSE(claim) << c.owner << c.run << c.conversation;
        EXPECT_EQ(claim.error(), CommandError("CODEX_RUN_CONFLICT", "工具请求与当前会话不匹配"));
    }
    // The check has to come before the insert: a refused claim that left a row would make a later,
    // proper claim look taken.
    EXPECT_EQ(count("SELECT count(*) FROM stream_callbacks"), 0);
}

TEST_F(CallbackStoreTest, FollowUpsAreRecordedOnceAndConflictsRefused) {
    ASSERT_TRUE(run_stream_begin(store_, "u1", "r1", "c1", nullptr));
    json::Value body = json::object({{"text", "also the river"}, {"displayText", "also the river"}});
    body["imageIds"] = json::Value(json::Array{});
    body["documentIds"] = json::Value(json::Array{});
    // True means newly recorded. The same submission again gives false without an error, so a
    // client can repeat a request whose answer it lost.
    EXPECT_EQ(followup_submit(store_, "u1", "r1", "c1", "f1", body), Result<bool>(true));
    EXPECT_EQ(followup_submit(store_, "u1", "r1", "c1", "f1", body), Result<bool>(false));
    json::Value changed = body;
    changed["text"] = "also the rivers";
    struct Case {
        const char *run, *conversation;
        const json::Value* body;
    };
    // The id f1 stays the same while the text, the run or the conversation differs. Each is a
    // conflict, as the id already stands for something else.
    for (const Case& c : {Case{"r1", "c1", &changed}, Case{"r2", "c1", &body}, Case{"r1", "c2", &body}}) {
        auto again = followup_submit(store_, "u1", c.run, c.conversation, "f1", *c.body);
        ASSERT_FALSE(again) << c.run << c.conversation;
        EXPECT_EQ(again.error(), CommandError("CODEX_FOLLOWUP_CONFLICT", "消息标识已用于其他内容，未重复提交"));
    }
    auto status = followup_status(store_, "u1", "c1", "f1");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["state"].as_string(), "sending");
    // Until an event or a failure replaces it, the result is the submitted body itself.
    EXPECT_EQ(json::to_text((*status)["result"]), json::to_text(body));
    auto other = followup_status(store_, "u1", "c2", "f1");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), CommandError("CODEX_FOLLOWUP_CONFLICT", "消息记录与当前会话不匹配"));
    // An unknown id is an ordinary answer and no error, which tells the client that it may submit
    // the message.
    EXPECT_EQ(json::to_text(*followup_status(store_, "u1", "c1", "never")),
              R"({"clientRequestId":"never","state":"not-submitted"})");
}

// A store that refuses a write answers with its fixed message; SQLite's own reason is logged.
TEST_F(CallbackStoreTest, AStorageFailureKeepsItsMessageAndLogsSqlitesReason) {
    ASSERT_TRUE(run_stream_begin(store_, "u1", "r1", "c1", nullptr));
    {
        // The trigger makes every insert into stream_followups fail with a text of our choosing,
        // while the rest of the store goes on working. The block ends the use of this connection
        // before the submission.
        auto db = open_stream_db(store_.path());
        ASSERT_TRUE(db && db->exec("CREATE TRIGGER refused BEFORE INSERT ON stream_followups "
                                   "BEGIN SELECT RAISE(ABORT, 'the disk says no'); END"));
    }
    ::testing::internal::CaptureStderr();
    auto submitted = followup_submit(store_, "u1", "r1", "c1", "f1", json::object({{"text", "x"}}));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // The caller sees only the fixed message. SQLite's reason must not appear in it.
    EXPECT_EQ(submitted, Result<bool>(std::unexpected(CommandError("CODEX_STREAM_STORAGE", "无法保存会话恢复记录"))));
    // 1811 is SQLite's extended code for a constraint raised by a trigger: the basic code 19 plus
    // 7 times 256.
    EXPECT_EQ(logged, "Tellan run stream: 无法保存会话恢复记录 (SQLite 1811: the disk says no)\n");
}

TEST_F(CallbackStoreTest, TheFingerprintFollowsTheMembersNotTheirOrder) {
    // The two objects get the same members in opposite order. If the order counted, a client that
    // writes its members differently would get a conflict when it repeats a message.
    json::Value a = json::object({});
    a["text"] = "x";
    a["displayText"] = "y";
    json::Value b = json::object({});
    b["displayText"] = "y";
    b["text"] = "x";
    EXPECT_EQ(followup_fingerprint(a), followup_fingerprint(b));
    EXPECT_EQ(followup_fingerprint(a).size(), 64u);
    // The sizes and names stay the same and one character differs, so the fingerprint has to
    // depend on the values too.
    b["text"] = "z";
    EXPECT_NE(followup_fingerprint(a), followup_fingerprint(b));
}

TEST_F(CallbackStoreTest, AFollowUpsStateFollowsTheRunsEventsFailuresAndFinish) {
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", nullptr);
    ASSERT_TRUE(sink);
    const json::Value body = json::object({{"text", "t"}});
    // One follow-up for each way to end, named after it. All five start as "sending".
    for (const char* id : {"accepted", "refused", "lost", "sent", "pending"})
        ASSERT_TRUE(followup_submit(store_, "u1", "r1", "c1", id, body));
    // The first two are settled by events: storing an event also updates the follow-up with the
    // same request id.
    ASSERT_TRUE((*sink)(json::object({{"type", "steered"}, {"requestId", "accepted"}})));
    ASSERT_TRUE((*sink)(json::object(
        {{"type", "commandError"}, {"commandType", "steer"}, {"requestId", "refused"}, {"outcomeUnknown", false}})));
    // The error code decides the state. A lost process may have taken the message already, so its
    // outcome is unknown, while a turn that was no longer active never received it and the
    // follow-up has simply failed.
    ASSERT_TRUE(followup_fail(store_, "u1", "lost", CommandError("CODEX_PROCESS_ERROR", "Codex 进程不可用")));
    ASSERT_TRUE(followup_fail(store_, "u1", "sent", CommandError("CODEX_TURN_NOT_ACTIVE", "当前回复已结束，消息尚未提交")));
    // Still live: a "sending" follow-up answers as such.
    EXPECT_EQ((*followup_status(store_, "u1", "c1", "pending"))["state"].as_string(), "sending");
    // Takes the run from the registry without finishing it, so its row still says "running".
    store_.remove("u1", "r1");
    // The run is gone (a restart): answered "outcome-unknown", the row unchanged.
    EXPECT_EQ((*followup_status(store_, "u1", "c1", "pending"))["state"].as_string(), "outcome-unknown");
    // Only "pending" is left; the other four were settled above.
    EXPECT_EQ(count("SELECT count(*) FROM stream_followups WHERE state = 'sending'"), 1);
    // Works although the run is no longer registered, and now changes the row itself from
    // "sending" to "outcome-unknown".
    ASSERT_TRUE(run_stream_finish(store_, "u1", "r1", json::object({{"status", "completed"}})));
    struct Case {
        const char *id, *state, *result;
    };
    // Finishing changes only the state, so "pending" still has its body as the result. The two
    // failed submissions have their error there instead.
    for (const Case& c : {Case{"pending", "outcome-unknown", R"({"text":"t"})"},
                          Case{"lost", "outcome-unknown", R"({"code":"CODEX_PROCESS_ERROR","message":"Codex 进程不可用"})"},
                          Case{"sent", "failed", R"({"code":"CODEX_TURN_NOT_ACTIVE","message":"当前回复已结束，消息尚未提交"})"}}) {
        auto status = followup_status(store_, "u1", "c1", c.id);
        ASSERT_TRUE(status) << c.id;
        EXPECT_EQ((*status)["state"].as_string(), c.state) << c.id;
        EXPECT_EQ(json::to_text((*status)["result"]), c.result) << c.id;
    }
    auto accepted = *followup_status(store_, "u1", "c1", "accepted");
    EXPECT_EQ(accepted["state"].as_string(), "accepted");
    // The result is now the stored event, stamps included. Only its type is compared, as emittedAt
    // differs from one test run to the next.
    EXPECT_EQ(accepted["result"]["type"].as_string(), "steered");
    EXPECT_EQ((*followup_status(store_, "u1", "c1", "refused"))["state"].as_string(), "failed");
}

}  // namespace callbacks_test
}  // namespace tellan::codex_stream
