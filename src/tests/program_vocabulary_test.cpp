// The command table the desktop program builds, with every set-up step's and the window
// shell's registrations, against the command vocabulary.
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/command_vocabulary.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "desktop_program.hpp"
#include "desktop_shell/desktop_window.hpp"

namespace tellan {
namespace {

TEST(ProgramVocabulary, EveryRegistrationFollowsItsRow) {
    app::ManagedState state;
    app::CommandTable table;
    const app::WindowShell shell{desktop_shell::register_desktop_shell, desktop_shell::run_desktop_window};
    app::CommandTable app_only;
    app::add_app_commands(app_only);
    app::add_program_commands(table, desktop_setup_steps(), state, &shell);
    // More than the application's own commands: the set-up steps' and the shell's are here.
    EXPECT_GT(table.names().size(), app_only.names().size());
    for (const auto& name : table.names()) {
        SCOPED_TRACE(name);
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr) << "a registered command must be a name of the vocabulary";
        const auto* entry = table.find(name);
        if (row->role != app::VocabularyRole::command) {
            // Control names are answered by handlers of their own, never by a typed body.
            EXPECT_EQ(entry->kind, app::CommandKind::custom);
            continue;
        }
        EXPECT_EQ(entry->kind, row->kind);
        auto params = app::vocabulary_params(*row);
        ASSERT_TRUE(params) << "the row must give the command's parameters";
        EXPECT_TRUE(app::testing::MatchesRow(entry->params, *params));
    }
}

// Every command the vocabulary names is one the program serves (routed ones through the
// background runtime).
TEST(ProgramVocabulary, EveryCommandOfTheVocabularyIsRegistered) {
    app::ManagedState state;
    app::CommandTable table;
    const app::WindowShell shell{desktop_shell::register_desktop_shell, desktop_shell::run_desktop_window};
    app::add_program_commands(table, desktop_setup_steps(), state, &shell);
    std::vector<std::string> missing;
    for (const auto& row : app::command_vocabulary())
        if (row.role == app::VocabularyRole::command && !row.routed && !table.find(row.name))
            missing.emplace_back(row.name);
    EXPECT_EQ(missing, std::vector<std::string>{});
}

}  // namespace
}  // namespace tellan
