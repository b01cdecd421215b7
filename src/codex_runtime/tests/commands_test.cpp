// The agent commands' table entries against their vocabulary rows, and the commands that
// need no runtime.
#include "app/command_vocabulary.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "codex_stream/run_stream.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace {

// Compares kind and parameters of each listed command in the registered table with its vocabulary
// row. The names are written out by hand, so a new command is covered only after it has been added
// here.
TEST(CodexCommands, MatchTheirVocabularyRows) {
    app::CommandTable table;
    add_codex_commands(table);
    for (const char* name : {"codex_turn", "codex_fork", "codex_conversation_stop", "codex_conversation_status",
                             "codex_available", "codex_run_reconnect", "codex_command", "codex_followup_send",
                             "codex_followup_status", "codex_callback_claim"}) {
        const auto* entry = table.find(name);
        // Asserted, as entry is dereferenced below. A command that was not registered ends the
        // test with its name and not with a crash.
        ASSERT_NE(entry, nullptr) << name;
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(entry->kind, row->kind) << name;
        auto params = app::vocabulary_params(*row);
        ASSERT_TRUE(params) << name;
        EXPECT_TRUE(app::testing::MatchesRow(entry->params, *params)) << name;
    }
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

TEST(CodexCommands, AvailabilityAndAnIdleConversationsStatus) {
    World world("available");
    auto available = world.call("codex_available", json::object({})).get();
    EXPECT_TRUE(available.ok);
    EXPECT_EQ(available.json,
              R"({"available":true,"bundled":true,"development":false,"requiredVersion":"0.159.2","runtime":"codex"})");
    auto status = world.call("codex_conversation_status", json::object({{"conversationId", kConversation}})).get();
    EXPECT_EQ(status.json, R"({"busy":false,"runId":null,"stopping":false})");
    // Stopping an idle conversation is no error: it gives the same answer as asking for its
    // status.
    auto stop = world.call("codex_conversation_stop", json::object({{"conversationId", kConversation}})).get();
    EXPECT_EQ(stop.json, R"({"busy":false,"runId":null,"stopping":false})");
    // A run id that is not a UUID is recorded as a failed run and answered with the launch's error.
    auto bad = world.call("codex_turn", world.turn_args("not-a-uuid", 1)).get();
    EXPECT_EQ(bad.json, R"({"code":"CODEX_INPUT_INVALID","message":"对话输入无效或过长"})");
    // That the replay succeeds at all shows the run was stored. With the id refused, no host had
    // to be started for it.
    auto replay = codex_stream::run_stream_replay(*world.codex->run_streams, "user-1", "not-a-uuid", kConversation, 0,
                                                  [](const json::Value&) -> Result<void> { return {}; });
    ASSERT_TRUE(replay);
    EXPECT_EQ((*replay)["status"].as_string(), "failed");
    // Signed out: the commands answer the account services' error.
    ASSERT_TRUE(services::delete_account_tokens(*world.services, world.gateway.origin()));
    auto signed_out = world.call("codex_conversation_status", json::object({{"conversationId", kConversation}})).get();
    EXPECT_FALSE(signed_out.ok);
    EXPECT_NE(signed_out.json.find("AUTH_REQUIRED"), std::string::npos) << signed_out.json;
}

// The account's images of the request and of the history's user messages are checked before
// the run is recorded: a refused one leaves no run, and one that passes reaches the launch
// (which refuses the run id that is no UUID, after recording it).
TEST(CodexCommands, ATurnsImagesAreCheckedBeforeItsRunIsRecorded) {
    World world("turn-checks");
    const json::Value bad_user_image =
        json::array({json::object({{"role", "user"}, {"images", json::array({json::object({{"id", "bad"}})})}})});
    // Three forms the check passes over: an image in an assistant message, entries that are no
    // object with a string id, and an "images" that is no list. Each uses "bad" or 7, which would
    // be refused if it were looked at.
    const json::Value skipped = json::array(
        {json::object({{"role", "assistant"}, {"images", json::array({json::object({{"id", "bad"}})})}}),
         json::object({{"role", "user"}, {"images", json::array({json::object({{"id", 7}}), "bad"})}}),
         json::object({{"role", "user"}, {"images", "bad"}})});
    const std::string refused = R"({"code":"IMAGE_NOT_FOUND","message":"图片标识无效"})";
    const std::string launched = R"({"code":"CODEX_INPUT_INVALID","message":"对话输入无效或过长"})";
    // Each case has a run id of its own, so a run recorded by one case can't be found by another.
    // None is a UUID, so even the accepted ones end at the launch and no host is needed.
    const struct {
        const char* run;
        json::Value history;
        json::Value images;
        std::string answer;
        bool recorded;
    } cases[] = {
        {"run-images", json::Value(json::Array{}), json::array({"bad"}), refused, false},
        {"run-history", bad_user_image, json::Value(), refused, false},
        {"run-history-object", json::object({{"images", json::array({json::object({{"id", "bad"}})})}}), json::Value(),
         launched, true},
        {"run-skipped", skipped, json::Value(json::Array{}), launched, true},
    };
    for (const auto& c : cases) {
        json::Value args = world.turn_args(c.run, 1);
        args["history"] = c.history;
        args["images"] = c.images;
        // The answer alone tells which check refused the turn. The replay below adds whether the
        // run had been stored by then.
        EXPECT_EQ(world.call("codex_turn", args).get().json, c.answer) << c.run;
        auto replay = codex_stream::run_stream_replay(*world.codex->run_streams, "user-1", c.run, kConversation, 0,
                                                      [](const json::Value&) -> Result<void> { return {}; });
        if (c.recorded) {
            ASSERT_TRUE(replay) << c.run << ": " << replay.error();
            EXPECT_EQ((*replay)["status"].as_string(), "failed") << c.run;
        } else {
            ASSERT_FALSE(replay) << c.run;
            // The code is compared as well, since a replay could fail for other reasons than a run
            // that was never recorded.
            EXPECT_EQ(replay.error().code, "CODEX_RUN_NOT_FOUND") << c.run;
        }
    }
}

TEST(CodexCommands, AReplayToAPageThatIsGoneAnswersViewClosed) {
    World world("view-closed");
    const std::string run = "00000000-0000-4000-8000-0000000000c1";
    // Opens a run directly in the store, without a turn or host. The sink it returns is the entry
    // point for events, and the callback given here stands for a first page that accepts
    // everything.
    auto sink = codex_stream::run_stream_begin(*world.codex->run_streams, "user-1", run, kConversation,
                                               [](const json::Value&) -> Result<void> { return {}; });
    ASSERT_TRUE(sink) << sink.error();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*sink)(json::object({{"type", "stage"}, {"n", i}})));
    // Reconnects after sequence 0, so each call asks for the run from its first event. Only the
    // channel differs between the two calls.
    auto replay = [&](std::uint32_t channel) {
        return world
            .call("codex_run_reconnect", json::object({{"runId", run},
                                                       {"conversationId", kConversation},
                                                       {"afterSequence", 0},
                                                       {"events", "__CHANNEL__:" + std::to_string(channel)}}))
            .get();
    };
    world.pages.close(5);
    auto closed = replay(5);
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.json, R"({"code":"CODEX_VIEW_CLOSED","message":"消息连接尚未恢复"})");
    // Three events were waiting but only one send was refused, so the replay gave up at the first
    // refusal.
    EXPECT_EQ(world.pages.refused(5), 1);
    // A live page gets the three events and the run stays live.
    auto open = replay(6);
    ASSERT_TRUE(open.ok) << open.json;
    // All three arrive although an earlier replay failed, so a refused replay uses up none of the
    // stored events.
    EXPECT_EQ(world.pages.events(6).size(), 3u);
}

}  // namespace
}  // namespace tellan::codex_runtime::testing
