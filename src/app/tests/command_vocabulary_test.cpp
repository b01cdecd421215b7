// The program's command table against the vocabulary.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/command_vocabulary.hpp"
#include "app_fixture.hpp"
#include "vocabulary_check.hpp"

namespace tellan::app {
namespace {

using testing::MatchesRow;
using testing::Rejected;

// Goes by index so that a row can be compared with the one before it and its address with what a
// lookup returns. The totals are fixed numbers, so adding, removing or re-kinding a row means
// changing them here too.
TEST(CommandVocabulary, HoldsEveryNameOnceWithItsKind) {
    auto vocabulary = command_vocabulary();
    std::map<CommandKind, int> kinds;
    int routed = 0, route_only = 0, control = 0;
    for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        const auto& e = vocabulary[i];
        // A strict less-than covers order and uniqueness together, since two equal names fail it
        // as well.
        if (i > 0) EXPECT_LT(vocabulary[i - 1].name, e.name) << "sorted and distinct";
        // Compares addresses: the lookup must give the table's own row, not an equal copy.
        EXPECT_EQ(vocabulary_entry(e.name), &e);
        // Kinds are counted for rows of the command role alone, so 159 + 13 + 80 = 252 leaves out
        // the route_only and control rows.
        if (e.role == VocabularyRole::command) ++kinds[e.kind];
        route_only += e.role == VocabularyRole::route_only;
        control += e.role == VocabularyRole::control;
        // Counted over all roles, so these 58 overlap the other totals and must not be added to
        // them.
        routed += e.routed;
    }
    // plans_free_space included: a plan's budget beside the free space of its output's disk.
    EXPECT_EQ(kinds[CommandKind::synchronous], 159);
    EXPECT_EQ(kinds[CommandKind::inline_command], 13);
    // artifact_tile included: the tiles of a bundle without a GeoTIFF, for the map.
    EXPECT_EQ(kinds[CommandKind::asynchronous], 80);
    EXPECT_EQ(route_only, 7);
    EXPECT_EQ(control, 3);
    EXPECT_EQ(routed, 58);
    EXPECT_TRUE(vocabulary_routed("jobs_get"));
    EXPECT_TRUE(vocabulary_routed("background_command_list"));
    EXPECT_FALSE(vocabulary_routed("background_status"));
    EXPECT_FALSE(vocabulary_routed("Jobs_get"));
    EXPECT_EQ(vocabulary_entry("jobs_get "), nullptr);
}

// Checks both directions: each registered command has a matching row, and each row without a
// registered command is refused by name.
TEST(CommandVocabulary, RegisteredCommandsFollowTheirRowsAndOtherNamesAreNotFound) {
    testing::AppHarness harness;
    const auto& table = harness.table();
    for (const auto& name : table.names()) {
        SCOPED_TRACE(name);
        const auto* row = vocabulary_entry(name);
        ASSERT_NE(row, nullptr) << "a registered command must be a name of the vocabulary";
        EXPECT_EQ(row->role, VocabularyRole::command);
        const auto* entry = table.find(name);
        EXPECT_EQ(entry->kind, row->kind);
        auto params = vocabulary_params(*row);
        ASSERT_TRUE(params) << "the row must give the command's parameters";
        EXPECT_TRUE(MatchesRow(entry->params, *params));
    }
    int not_found = 0;
    for (const auto& row : command_vocabulary()) {
        if (table.contains(row.name)) continue;
        SCOPED_TRACE(std::string(row.name));
        EXPECT_TRUE(Rejected(harness.call(row.name), "COMMAND_NOT_FOUND", "当前版本未提供这个本机操作"));
        ++not_found;
    }
    // Both groups together must fill the vocabulary exactly, so no row is skipped or counted
    // twice.
    EXPECT_EQ(not_found + static_cast<int>(table.names().size()), static_cast<int>(command_vocabulary().size()));
    // Names that differ from a command only in case or a trailing blank are unknown.
    for (const char* near : {"Network_get", "network_get ", "NETWORK_GET"})
        EXPECT_TRUE(Rejected(harness.call(near), "COMMAND_NOT_FOUND", "当前版本未提供这个本机操作"));
}

TEST(CommandVocabulary, RowParametersReadAsKeysAndTypes) {
    auto params = vocabulary_params(*vocabulary_entry("map_preview_tile"));
    ASSERT_TRUE(params);
    EXPECT_EQ(params->front(), (CommandParam{"state", "state AppState"}));
    EXPECT_EQ(params->back(), (CommandParam{"y", "u32"}));
    EXPECT_EQ(params->size(), 8u);
    // An empty list means a command without parameters; the next line expects no value at all,
    // which is a different answer.
    EXPECT_EQ(vocabulary_params(*vocabulary_entry("network_get")), std::vector<CommandParam>{});
    EXPECT_FALSE(vocabulary_params(*vocabulary_entry("background_command_get")));
}

}  // namespace
}  // namespace tellan::app
