// Plug-in and marketplace records: defaults of older records, every member written, the
// compact stage metadata and the value forms.
#include <gtest/gtest.h>

#include "tellan/records/extension_records.hpp"
#include "tellan/records/plugin_records.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::from_value_text;
using testing::text_error;
using testing::value_error;

// Holds only the members that have no default. connectorIds stands last so that the first test can
// cut it off.
constexpr std::string_view kRequired =
    R"({"id":"p1","owner":"u1","name":"roads","displayName":"Roads","description":"d","version":"1.0",)"
    R"("format":"codex","sha256":"h","installedAt":"2026-01-01T00:00:00Z","skillIds":[],"connectorIds":["c1"]})";

// Members absent from the older text are filled with defaults, and writing then spells out each of
// them, so a record gains the newer members once it is saved.
TEST(PluginRecords, OlderPluginRecordReadsWithDefaultsAndWritesEveryMember) {
    auto plugin = json::from_text<PluginRecord>(kRequired);
    ASSERT_TRUE(plugin) << plugin.error();
    EXPECT_FALSE(plugin->hooksEnabled);
    EXPECT_EQ(plugin->source, std::nullopt);
    EXPECT_EQ(json::to_text(*plugin),
              R"({"id":"p1","owner":"u1","name":"roads","displayName":"Roads","description":"d","version":"1.0",)"
              R"("format":"codex","sha256":"h","installedAt":"2026-01-01T00:00:00Z","skillIds":[],"connectorIds":["c1"],)"
              R"("mcpServerIds":{},"registeredApps":[],"source":null,"hooks":[],"hooksEnabled":false,)"
              R"("hooksReviewedSha256":null,"resourceSha256":{},"disabledConnectorIds":[]})");
    // Erasing from the comma before connectorIds to the end also removes the closing brace, which
    // is put back before reading.
    std::string without_connectors(kRequired);
    without_connectors.erase(without_connectors.find(R"(,"connectorIds")"));
    // Compares just the beginning, because an error from the text reader goes on with a position.
    EXPECT_TRUE(text_error<PluginRecord>(without_connectors + "}").starts_with("missing field `connectorIds`"));

    // A handler is kept as free-form JSON, so members such as z and a survive, though sorted by
    // name on output.
    auto group = from_value_text<HookGroup>(R"({"event":"PreToolUse","handlers":[{"type":"mcp_tool","z":1,"a":2}]})");
    EXPECT_EQ(json::to_text(group), R"({"event":"PreToolUse","matcher":null,"handlers":[{"a":2,"type":"mcp_tool","z":1}]})");
    // Writing the record directly keeps its own member order, with matcher before handlers. Going
    // through a JSON value sorts the names, so handlers comes first.
    EXPECT_EQ(json::to_text(json::to_value(group)),
              R"({"event":"PreToolUse","handlers":[{"a":2,"type":"mcp_tool","z":1}],"matcher":null})");
    EXPECT_EQ(value_error<HookGroup>(R"({"event":"Stop"})"), "missing field `handlers`");
}

// Covers marketplace entries and their files, then the stage metadata, and ends with a whole store
// written and read back.
TEST(PluginRecords, MarketplacesEntriesAndStageMetadata) {
    auto entry = from_value_text<MarketplaceEntry>(
        R"({"name":"roads","description":"d","category":"gis","components":["skills"],"files":[{"path":"a","size":0,"mode":"100644","sha":"x"}]})");
    // A missing displayName becomes an empty string, while a missing files list is an error.
    EXPECT_EQ(entry.displayName, "");
    EXPECT_EQ(entry.files.at(0).size, 0u);
    EXPECT_EQ(value_error<MarketplaceEntry>(R"({"name":"n","description":"d","category":"c","components":[]})"),
              "missing field `files`");
    // File sizes are unsigned integers: zero is accepted above, a negative number is out of range
    // and a fraction is the wrong type.
    EXPECT_EQ(value_error<RepoFile>(R"({"path":"a","size":-1,"mode":"m"})"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(value_error<RepoFile>(R"({"path":"a","size":1.5,"mode":"m"})"), "invalid type: floating point `1.5`, expected u64");

    // The members are filled by position. The two empty braces before the entry list are commit
    // and refreshedAt, which the text below shows as null.
    MarketplaceRecord market{"u1", "m1", "org/repo", "main", "market", "Market", true, {}, {}, {entry}};
    auto text = json::to_text(market);
    EXPECT_NE(text.find(R"("commit":null,"refreshedAt":null)"), std::string::npos);
    EXPECT_EQ(json::from_text<MarketplaceRecord>(text).value(), market);

    const StageMetadata stage{"u1", "roads", {"org/repo", "abc", "plugins/roads", "market"}};
    // The compact text keeps the order of the record's members, unlike the value form that
    // follows, where they are sorted by name.
    EXPECT_EQ(json::to_text(stage),
              R"({"owner":"u1","pluginName":"roads","source":{"repository":"org/repo","commit":"abc","path":"plugins/roads","marketplace":"market"}})");
    EXPECT_EQ(json::to_text(json::to_value(stage.source)),
              R"({"commit":"abc","marketplace":"market","path":"plugins/roads","repository":"org/repo"})");

    // The store combines a plug-in read with defaults and the marketplace built above, so an equal
    // result shows that both lists survive writing and reading.
    ExtensionStore store;
    store.plugins.push_back(json::from_text<PluginRecord>(kRequired).value());
    store.pluginMarketplaces.push_back(market);
    EXPECT_EQ(read_extension_store_text(write_extension_store_text(store)).value(), store);
}

}  // namespace
}  // namespace tellan::records
