// The agent commands' table entries against their vocabulary rows, and the commands that
// need no runtime.
#include "app/command_vocabulary.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "codex_stream/run_stream.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace {

TEST(CodexCommands, MatchTheirVocabularyRows) {
    app::CommandTable table;
    add_codex_commands(table);
    for (const char* name : {"codex_turn", "codex_fork", "codex_conversation_stop", "codex_conversation_status",
                             "codex_available", "codex_run_reconnect", "codex_command", "codex_followup_send",
                             "codex_followup_status", "codex_callback_claim"}) {
        const auto* entry = table.find(name);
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
    auto stop = world.call("codex_conversation_stop", json::object({{"conversationId", kConversation}})).get();
    EXPECT_EQ(stop.json, R"({"busy":false,"runId":null,"stopping":false})");
    // A run id that is not a UUID is recorded as a failed run and answered with the launch's error.
    auto bad = world.call("codex_turn", world.turn_args("not-a-uuid", 1)).get();
    EXPECT_EQ(bad.json, R"({"code":"CODEX_INPUT_INVALID","message":"对话输入无效或过长"})");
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

}  // namespace
}  // namespace tellan::codex_runtime::testing
