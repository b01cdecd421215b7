// The agent commands' table entries against their vocabulary rows, and the commands that
// need no runtime.
#include "app/command_vocabulary.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace {

TEST(CodexCommands, MatchTheirVocabularyRows) {
    app::CommandTable table;
    add_codex_commands(table);
    for (const char* name : {"codex_turn", "codex_fork", "codex_conversation_stop", "codex_conversation_status",
                             "codex_available", "codex_run_reconnect"}) {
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
