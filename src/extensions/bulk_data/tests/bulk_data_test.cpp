/*
 * Pins down how bulk geometry is detected and summarised, and how a stored result or one field of
 * it is saved to the workspace. The summary tests build JSON values in memory and touch no disk,
 * while the export tests share a fixture that sets up a temporary workspace and a sample result.
 * Expected sizes and digests are recomputed from json::to_text, so they follow the serialiser
 * instead of a copied string. Failures are compared with a complete CommandError, so changing a
 * code or message there means changing it here too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "extensions/bulk_data/bulk_data.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::bulk_data {
namespace {

namespace fs = std::filesystem;

json::Value parse_json(const std::string& text) { return json::parse(text).value(); }

// A line of n points under `coordinates`.
json::Value line(int n) {
    // line(3) gives [116, 39.5], [117, 39.5], [118, 39.5]: one array level of pairs, with only the
    // first number changing.
    json::Array points;
    for (int i = 0; i < n; ++i) points.push_back(json::Array{116.0 + i, 39.5});
    return json::Object{{"type", "LineString"}, {"coordinates", std::move(points)}};
}

// The scan starts with an empty pointer and no member name, so the pointers it reports are
// relative to v itself.
std::vector<json::Value> fields_of(const json::Value& v) {
    std::vector<json::Value> out;
    scan_geometry_fields(v, "", nullptr, out);
    return out;
}

TEST(BulkSummary, BulkNeedsSixtyFourPointsOrAnEncodedPolyline) {
    EXPECT_FALSE(bulk_data_summary(line(63), "e1"));
    auto summary = bulk_data_summary(line(64), "e1");
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["geometryFields"].as_array()[0]["pointCount"], json::Value(64u));
    // The coordinates are replaced by a reference holding the execution id and pointer that
    // bulk_result_export takes to fetch them.
    EXPECT_EQ((*summary)["summary"]["coordinates"]["localDataRef"],
              json::Value(json::Object{{"executionId", "e1"}, {"jsonPointer", "/coordinates"}}));
    // Size and digest describe the full serialised result, not the shortened summary.
    const std::string whole = json::to_text(line(64));
    EXPECT_EQ((*summary)["bytes"], json::Value(static_cast<std::uint64_t>(whole.size())));
    EXPECT_EQ((*summary)["sha256"], json::Value(sha256_hex(whole)));
    EXPECT_EQ((*summary)["exportTool"], json::Value("mcp_result_export"));

    // An encoded polyline qualifies by its length: 512 characters are enough, 511 are not.
    EXPECT_TRUE(bulk_data_summary(json::Object{{"polyline", std::string(512, '_')}}, "e"));
    EXPECT_FALSE(bulk_data_summary(json::Object{{"polyline", std::string(511, '_')}}, "e"));
}

TEST(BulkSummary, GeometryFieldsAndTheirPointers) {
    auto point = fields_of(parse_json(R"({"type":"Point","coordinates":[116.4,39.9]})"));
    ASSERT_EQ(point.size(), 1u);
    EXPECT_EQ(point[0], json::Value(json::Object{{"jsonPointer", "/coordinates"}, {"encoding", "coordinateArray"},
                                                 {"pointCount", 1u}, {"bounds", json::Array{116.4, 39.9, 116.4, 39.9}}}));
    // [3] has a single number and is not counted as a point, while [4,5,6] is, so three entries
    // give 2.
    EXPECT_EQ(fields_of(parse_json(R"({"coordinates":[[1,2],[3],[4,5,6]]})"))[0]["pointCount"], json::Value(2u));
    // A known member name is not enough: a flat list of pairs counts under `coordinates` but not
    // under `rings` or `paths`.
    EXPECT_TRUE(fields_of(parse_json(R"({"rings":[[1,2],[3,4]],"paths":[[1,2]]})")).empty());
    EXPECT_TRUE(fields_of(parse_json(R"({"geometry":"1,2"})")).empty());
    EXPECT_EQ(fields_of(parse_json(R"({"path":"116.39,39.91;116.40,39.92"})"))[0]["pointCount"], json::Value(2u));
    EXPECT_TRUE(fields_of(parse_json(R"({"path":"116.39, 39.91"})")).empty());
    // JSON Pointer writes a slash inside a key as ~1 and a tilde as ~0; unescaped, "a/b" would
    // read as two steps.
    auto escaped = fields_of(parse_json(R"({"a/b":{"coordinates":[1,2]},"~x":{"coordinates":[3,4]}})"));
    EXPECT_EQ(escaped[0]["jsonPointer"], json::Value("/a~1b/coordinates"));
    EXPECT_EQ(escaped[1]["jsonPointer"], json::Value("/~0x/coordinates"));

    // Coordinates in an MCP content item's JSON text.
    const std::string inner = json::to_text(json::Value(json::Object{{"features", json::Array{json::Object{{"geometry", line(70)}}}}}));
    // The geometry sits inside a string here, so its pointer has to run through `text` into the
    // parsed JSON as if that were nested directly.
    const json::Value result = json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", inner}}}}};
    auto summary = bulk_data_summary(result, "e2");
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["geometryFields"].as_array()[0]["jsonPointer"],
              json::Value("/content/0/text/features/0/geometry/coordinates"));
    EXPECT_TRUE((*summary)["summary"]["content"].as_array()[0]["text"].is_string());

    // Each line has only 5 points, but 13 of them make 65, so the threshold of 64 is met by the
    // sum. Thirteen is also one more than kListedFields: the count still says 13 while the list
    // stops at 12.
    json::Object many;
    for (int i = 0; i < 13; ++i) many["f" + std::to_string(10 + i)] = line(5);
    auto thirteen = bulk_data_summary(many, "e");
    EXPECT_EQ((*thirteen)["geometryFieldCount"], json::Value(13u));
    EXPECT_EQ((*thirteen)["geometryFields"].as_array().size(), 12u);
    EXPECT_EQ((*thirteen)["fieldsListedCompletely"], json::Value(false));
}

TEST(BulkSummary, ALargeSummaryIsCompacted) {
    json::Object big;
    big["geo"] = line(80);
    big["note"] = std::string(400, 'x');
    // Forty strings of 200 characters come to over 8000 bytes, so the summary exceeds
    // kSummaryBytes even once the geometry is replaced.
    for (int i = 0; i < 40; ++i) big["k" + std::to_string(100 + i)] = json::Array{std::string(200, 'y'), 1, 2, 3};
    auto summary = bulk_data_summary(big, "e");
    ASSERT_TRUE(summary);
    const json::Value& copy = (*summary)["summary"];
    EXPECT_LE(json::to_text(copy).size(), kSummaryBytes);
    // 42 members go in and 20 remain.
    EXPECT_EQ(copy.as_object().size(), 20u);
    // Compaction also reaches the geometry reference: its four bounds numbers become an object
    // marked as a sample.
    EXPECT_EQ(copy["geo"]["coordinates"]["bounds"]["sampleOnly"], json::Value(true));
    // An empty array loses nothing, so it is not marked as a sample.
    EXPECT_EQ(compact_json_value(json::Array{}, 0),
              json::Value(json::Object{{"itemCount", 0u}, {"sampleOnly", false}, {"items", json::Array{}}}));
    EXPECT_EQ(compact_json_value(std::string(161, 'a'), 0)["totalChars"], json::Value(161u));
    // At depth 6 an object is cut down to its key names.
    EXPECT_EQ(compact_json_value(json::Object{{"a", 1}}, 6), json::Value(json::Object{{"keys", json::Array{"a"}}, {"metadataOnly", true}}));
}

class BulkExport : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps runs apart, since TearDown deletes the whole tree.
        root = fs::temp_directory_path() / ("bulk-export-" + std::to_string(std::random_device{}()));
        // The workspace is a subfolder, which leaves room under root for things outside it, such
        // as a link's destination.
        fs::create_directories(root / "work");
        target = {root / "work", true, "alice", "conv-1"};
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
    ExportTarget target;
    const std::string inner = R"({"features":[{"id":7}]})";
    // Holds one case per pointer rule: JSON inside text, a string that looks like a number, an
    // empty key and an array. Each call builds an equal value, which the reuse test depends on.
    json::Value result() { return json::Object{{"content", json::Array{json::Object{{"text", inner}}}}, {"n", "42"}, {"", 5},
                                               {"list", json::Array{1, 2}}}; }
};

TEST_F(BulkExport, WritesOnceAndReusesTheSameFile) {
    auto whole = bulk_result_export(result(), "e1", "", target);
    ASSERT_TRUE(whole) << whole.error();
    const fs::path file = target.workspace / (*whole)["relativePath"].as_string();
    EXPECT_EQ(::tellan::fs::read_file(file).value(), json::to_text(result()));
    EXPECT_EQ((*whole)["sha256"], json::Value(sha256_hex(json::to_text(result()))));
    EXPECT_EQ((*whole)["reused"], json::Value(false));
    auto again = bulk_result_export(result(), "e1", "", target);
    EXPECT_EQ((*again)["reused"], json::Value(true));
    EXPECT_EQ((*again)["relativePath"], (*whole)["relativePath"]);
    // The temporary stream closes at the end of this statement, so the edit is on disk before the
    // next export looks at the file.
    std::ofstream(file) << "edited";
    EXPECT_EQ(bulk_result_export(result(), "e1", "", target).error(),
              CommandError("MCP_OUTPUT_EXISTS", "同名数据文件已改变，未覆盖"));
    EXPECT_EQ(::tellan::fs::read_file(file).value(), "edited");
    auto other = target;
    // The conversation takes part in the path, so equal data from two conversations does not share
    // a file.
    other.conversation_id = "conv-2";
    EXPECT_NE((*bulk_result_export(result(), "e1", "", other))["relativePath"], (*whole)["relativePath"]);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(target.workspace / kDataFolder))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp"));
}

TEST_F(BulkExport, PointersSelectThroughJsonText) {
    auto content_of = [&](const std::string& pointer) -> Result<std::string> {
        auto saved = bulk_result_export(result(), "e", pointer, target);
        if (!saved) return std::unexpected(saved.error());
        return ::tellan::fs::read_file(target.workspace / (*saved)["relativePath"].as_string()).value();
    };
    // Text holding a JSON object is saved as that JSON without outer quotes, whereas "42" below
    // stays a quoted string.
    EXPECT_EQ(content_of("/content/0/text").value(), inner);
    EXPECT_EQ(content_of("/content/0/text/features/0").value(), R"({"id":7})");
    // A lone slash is one step with an empty key, unlike the empty pointer, which selects the
    // whole result.
    EXPECT_EQ(content_of("/").value(), "5");
    EXPECT_EQ(content_of("/n").value(), "\"42\"");
    EXPECT_EQ(content_of("/list/0").value(), "1");
    const CommandError missing("MCP_RESULT_POINTER_INVALID", "未找到引用的数据字段");
    const CommandError bad("MCP_RESULT_POINTER_INVALID", "数据字段引用无效");
    // These are well formed but lead nowhere: an index takes no leading zero, sign or dash, 2 is
    // past the end of a two-item list, and "42" has no members.
    for (const char* p : {"/list/01", "/list/+1", "/list/-", "/list/2", "/n/x", "/nope"}) EXPECT_EQ(content_of(p).error(), missing) << p;
    EXPECT_EQ(content_of("content").error(), bad);
    EXPECT_EQ(content_of("/a~2").error(), bad);
    // With its slash this pointer is 2048 bytes, the longest accepted, so it fails only as
    // missing; one byte more makes it invalid.
    EXPECT_EQ(content_of("/" + std::string(2047, 'a')).error(), missing);
    EXPECT_EQ(content_of("/" + std::string(2048, 'a')).error(), bad);

    // Access is checked before the pointer, so even a malformed pointer reports the missing
    // approval.
    target.full_access = false;
    EXPECT_EQ(content_of("not a pointer").error(),
              CommandError("MCP_APPROVAL_REQUIRED", "保存完整数据文件需要当前工作区完全访问权限"));
}

TEST_F(BulkExport, ALinkedDataFolderIsRefused) {
    fs::create_directories(root / "elsewhere");
    // The empty destination checked below shows that the refusal comes before anything is written
    // through the link.
    fs::create_directory_symlink(root / "elsewhere", target.workspace / kDataFolder);
    EXPECT_EQ(bulk_result_export(result(), "e", "", target).error(),
              CommandError("MCP_PATH_DENIED", "数据导出不能经过链接路径"));
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

}  // namespace
}  // namespace tellan::bulk_data
