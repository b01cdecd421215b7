// The download task view, its progress, and the lookups over finished outputs.
#include <gtest/gtest.h>

#include "tellan/records/download_task.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::from_value_text;
using testing::value_error;
using testing::value_text;

// A pending task with no manifest, error or diagnostic, so a test can add these and watch the
// written form change. `kind` is set by hand and has to match the alternative held in `request`;
// assigning the request does not update it.
DataDownloadTask sample_task() {
    DataDownloadTask t;
    t.id = "task-1";
    t.conversationId = "conv-1";
    t.kind = "tiles3d";
    t.title = "City";
    t.status = "pending";
    t.planHash = "ph";
    t.request = Tiles3dSpec{};
    t.outputDir = "/w/out";
    // Positional values in the order phase, completed, total, bytes, cache hits, failures. The 4
    // is therefore the total; reordering the members would silently shift these numbers.
    t.progress = {"queued", 0, 4, 0, 0, 0};
    t.createdAt = "2026-01-05T08:30:00Z";
    t.updatedAt = "2026-01-05T08:31:00Z";
    return t;
}

// The task is written in declared order as text and in ascending key order as a value. An absent
// manifest and error become null, but an absent diagnostic is left out.
TEST(DownloadTask, WrittenForms) {
    DataDownloadTask t = sample_task();
    EXPECT_EQ(json::to_text(t),
              R"({"id":"task-1","conversationId":"conv-1","kind":"tiles3d","title":"City","status":"pending","cleaned":false,)"
              R"("planHash":"ph","request":{"kind":"tiles3d","spec":{"tilesetUrl":"","bounds":null}},"outputDir":"/w/out",)"
              R"("progress":{"phase":"queued","completed":0,"total":4,"bytes":0,"cacheHits":0,"failures":0},"manifest":null,)"
              R"("error":null,"createdAt":"2026-01-05T08:30:00Z","updatedAt":"2026-01-05T08:31:00Z"})");
    EXPECT_EQ(value_text(t),
              R"({"cleaned":false,"conversationId":"conv-1","createdAt":"2026-01-05T08:30:00Z","error":null,"id":"task-1",)"
              R"("kind":"tiles3d","manifest":null,"outputDir":"/w/out","planHash":"ph",)"
              R"("progress":{"bytes":0,"cacheHits":0,"completed":0,"failures":0,"phase":"queued","total":4},)"
              R"("request":{"kind":"tiles3d","spec":{"bounds":null,"tilesetUrl":""}},"status":"pending","title":"City",)"
              R"("updatedAt":"2026-01-05T08:31:00Z"})");

    t.status = "failed";
    t.error = "下载失败";
    // `warnings` is put in first and yet written after `assets`, since a JSON object gives its
    // keys in ascending order.
    t.manifest = json::object({{"warnings", json::array({})}, {"assets", json::array({})}});
    t.diagnostic = core::new_acquisition_diagnostic();
    const std::string text = json::to_text(t);
    // The fragment runs from the manifest to `createdAt`, which pins the diagnostic's place right
    // after the error. Its content comes from its own writer, so this check doesn't depend on what
    // a new diagnostic contains.
    EXPECT_NE(text.find(R"("manifest":{"assets":[],"warnings":[]},"error":"下载失败","diagnostic":)" +
                        core::write_acquisition_diagnostic_text(*t.diagnostic) + R"(,"createdAt")"),
              std::string::npos)
        << text;
}

// Progress passes over unknown keys such as `x`, but all its own members are required. The
// negative and fractional counts are reported ahead of the members those texts lack.
TEST(DownloadTask, ProgressReading) {
    EXPECT_EQ(from_value_text<DataProgress>(R"({"phase":"verifying","completed":1,"total":2,"bytes":3,"cacheHits":4,"failures":5,"x":0})"),
              (DataProgress{"verifying", 1, 2, 3, 4, 5}));
    EXPECT_EQ(from_value_text<DataProgress>(R"(["downloading",1,2,3,4,5])"), (DataProgress{"downloading", 1, 2, 3, 4, 5}));
    EXPECT_EQ(value_error<DataProgress>(R"({"phase":"p","completed":1,"total":2,"bytes":3,"cacheHits":4})"), "missing field `failures`");
    EXPECT_EQ(value_error<DataProgress>(R"({"completed":-1})"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(value_error<DataProgress>(R"({"completed":1.5})"), "invalid type: floating point `1.5`, expected u64");
}

// Only a non-empty array under `failures` makes the outcome partial. An empty object there, a
// manifest that is null or an array, and one with nothing but warnings all count as completed.
TEST(DownloadTask, OutcomeStatus) {
    const struct {
        std::string_view manifest;
        std::string_view label;
    } cases[] = {
        {R"({"failures":[]})", "completed"},   {R"({"failures":[{}]})", "partial"}, {R"({"failures":{}})", "completed"},
        {R"({"warnings":["w"]})", "completed"}, {R"(null)", "completed"},          {R"([[1]])", "completed"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_status_label(*json::parse(c.manifest)), c.label) << c.manifest;
}

TEST(DownloadTask, PreviewLookups) {
    // The first four entries must be passed over without an error: a bare number, a capitalised
    // kind, a missing kind and a numeric kind. Of the two that match, the earlier one, `c`, is
    // returned.
    auto entries = json::parse(
        R"([7,{"kind":"Preview","path":"a"},{"path":"b"},{"kind":1},{"kind":"preview","path":"c"},{"kind":"preview","path":"d"}])");
    ASSERT_TRUE(entries);
    const json::Value* found = find_entry_by_kind(entries->as_array(), "preview");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["path"], json::Value("c"));
    EXPECT_EQ(find_entry_by_kind(json::Array{}, "preview"), nullptr);

    std::vector<Asset> assets{{"a", "Preview", 1, "s"}, {"b", "preview", 2, "s"}, {"c", "preview", 3, "s"}};
    ASSERT_NE(find_preview_entry(assets), nullptr);
    EXPECT_EQ(find_preview_entry(assets)->path, "b");
    // Leaves just the asset whose kind is `Preview` with a capital, so the lookup must come back
    // null. Pointers from the earlier lookup are no longer valid after this erase.
    assets.erase(assets.begin() + 1, assets.end());
    EXPECT_EQ(find_preview_entry(assets), nullptr);
}

}  // namespace
}  // namespace tellan::records
