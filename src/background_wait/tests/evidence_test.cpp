// Error code words, artifact summaries and their verification, and the fixed answers.
#include <gtest/gtest.h>

#include <array>

#include "background_wait/evidence.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::background_wait {
namespace {

// Bad JSON marks the test as failed but still returns a null value, so the test can go on without
// reading an empty result.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value{};
}

// The accepted cases show that the word may end at a colon, at a space or with the text itself.
// The rejected ones each break a rule: length, letter case, the underscore or the first character.
TEST(ErrorCodePrefix, AcceptsOnlyCodeWords) {
    // 2 + 78 = 80 characters, the longest word accepted; the next string has 81 and must be
    // refused as a whole, not cut to 80.
    const std::string long_ok = "A_" + std::string(78, 'B');
    const std::string too_long = "A_" + std::string(79, 'B');
    struct Case {
        std::string text;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"DATA_TASK_NOT_FOUND: task is gone", "DATA_TASK_NOT_FOUND"},
        {"STORAGE_ERROR", "STORAGE_ERROR"},
        {"E_1 after", "E_1"},
        {long_ok, long_ok},
        {too_long, std::nullopt},
        {"data_task_not_found: x", std::nullopt},
        {"A_", std::nullopt},
        {"TIMEOUT: no underscore", std::nullopt},
        {"_LEADING_UNDERSCORE", std::nullopt},
        {"9_LEADING_DIGIT", std::nullopt},
        {"", std::nullopt},
        {"Disk_FULL", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(error_code_prefix(c.text), c.code) << c.text;
}

// "totalTiles" is present with null and must be kept as null, while "version" is absent and must
// not appear at all. An array has no named members, so picking from it gives an empty object.
TEST(JsonPickFields, CopiesPresentMembersOnly) {
    auto record = parse(R"({"completedTiles":3,"totalTiles":null,"state":"queued"})");
    constexpr std::array<std::string_view, 3> names = {"completedTiles", "totalTiles", "version"};
    EXPECT_EQ(json_pick_fields(record, names), parse(R"({"completedTiles":3,"totalTiles":null})"));
    EXPECT_EQ(json_pick_fields(parse("[1]"), names), parse("{}"));
}

// The three assets cover the three sources of the size: "a" has both names and keeps 10, "b" has
// only size and gets 20, and the last has neither and gets null. The resources list must be
// ignored because assets is a usable array.
TEST(ArtifactSummary, CopiesQualityAndAssetMembers) {
    auto manifest = parse(R"({
        "quality": {"status": "complete", "missingTiles": 0},
        "outputCrs": "EPSG:3857", "tileCount": 4, "other": 1,
        "assets": [
            {"id": "a", "kind": "raster", "bytes": 10, "size": 99, "sha256": "x", "extra": true},
            {"id": "b", "size": 20, "width": 256, "height": 256, "crs": "EPSG:4326", "targetCrs": "EPSG:3857"},
            {"role": "index"}
        ],
        "resources": [{"id": "ignored"}]
    })");
    // "other" and "extra" are gone because they are not on the member lists, and fileCount is 3,
    // one for each entry of assets.
    auto expected = parse(R"({
        "quality": {"status": "complete", "missingTiles": 0},
        "outputCrs": "EPSG:3857", "tileCount": 4, "fileCount": 3,
        "assets": [
            {"id": "a", "kind": "raster", "bytes": 10, "sha256": "x"},
            {"id": "b", "bytes": 20, "width": 256, "height": 256, "crs": "EPSG:4326", "targetCrs": "EPSG:3857"},
            {"role": "index", "bytes": null}
        ]
    })");
    EXPECT_EQ(artifact_summary(manifest), expected);
}

// An object under "assets" does not block the fallback, so the single resource is listed with its
// size as bytes 5. A manifest with neither list, and even a null one, still gives a full summary
// with a count of 0 and an empty array.
TEST(ArtifactSummary, FallsBackToResourcesThenNone) {
    EXPECT_EQ(artifact_summary(parse(R"({"assets": {}, "resources": [{"id": "r", "size": 5}]})")),
              parse(R"({"fileCount": 1, "assets": [{"id": "r", "bytes": 5}]})"));
    EXPECT_EQ(artifact_summary(parse(R"({"bounds": [0, 0, 1, 1]})")),
              parse(R"({"bounds": [0, 0, 1, 1], "fileCount": 0, "assets": []})"));
    EXPECT_EQ(artifact_summary(parse("null")), parse(R"({"fileCount": 0, "assets": []})"));
}

TEST(ArtifactVerified, NeedsPositiveWholeBytesAndHexDigest) {
    const std::string lower(64, 'a');
    // 32 + 32 = 64 characters, with upper-case letters and digits, so the digest check has to take
    // both.
    const std::string mixed = std::string(32, 'F') + std::string(32, '0');
    // The fileCount of 1 is the same in all cases, even for an empty list, because the
    // verification looks only at the assets.
    auto summary = [](std::string assets) { return parse(R"({"fileCount": 1, "assets": )" + assets + "}"); };
    // Both arguments are pieces of JSON source, not values. That lets a case pass a number, a
    // quoted text or null, and it is why digests arrive with their quotes.
    auto one = [&](std::string bytes, std::string sha) {
        return summary("[{\"bytes\": " + bytes + ", \"sha256\": " + sha + "}]");
    };
    struct Case {
        std::string name;
        json::Value summary;
        bool verified;
    };
    // Each rejected case spoils one thing and keeps the rest good, so a failure points to one
    // rule. 5.0 is refused although it is whole, because the reader holds it as a float. Digests
    // of 63 and 65 characters stand on either side of the required 64.
    const Case cases[] = {
        {"lower-case digest", one("1", "\"" + lower + "\""), true},
        {"mixed-case digest", one("123456789", "\"" + mixed + "\""), true},
        {"zero bytes", one("0", "\"" + lower + "\""), false},
        {"negative bytes", one("-5", "\"" + lower + "\""), false},
        {"fractional bytes", one("5.5", "\"" + lower + "\""), false},
        {"float form of a whole number", one("5.0", "\"" + lower + "\""), false},
        {"bytes as text", one("\"5\"", "\"" + lower + "\""), false},
        {"null bytes", one("null", "\"" + lower + "\""), false},
        {"short digest", one("5", "\"" + std::string(63, 'a') + "\""), false},
        {"long digest", one("5", "\"" + std::string(65, 'a') + "\""), false},
        {"non-hex digest", one("5", "\"" + std::string(63, 'a') + "g\""), false},
        {"digest not text", one("5", "5"), false},
        {"no assets", summary("[]"), false},
        {"assets not an array", parse(R"({"assets": {}})"), false},
        {"one bad asset of two",
         summary("[{\"bytes\": 1, \"sha256\": \"" + lower + "\"}, {\"bytes\": 1}]"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(artifact_verified(c.summary), c.verified) << c.name;
}

// Runs both steps in a row: the manifest has only size 2048, which the summary renames to bytes,
// the one name the verification reads. Without the renaming a complete download would be
// unverified.
TEST(ArtifactVerified, HoldsForSummaryOfSizedImageryManifest) {
    const std::string digest(64, 'c');
    auto manifest = parse(R"({"assets": [{"id": "t", "size": 2048, "sha256": ")" + digest + R"("}]})");
    EXPECT_TRUE(artifact_verified(artifact_summary(manifest)));
}

// The codes and messages are spelled out here instead of being taken from the code, so a change to
// either shows up as a failure.
TEST(WaitAnswers, CarryFixedCodesAndTexts) {
    EXPECT_EQ(detached_answer(),
              parse(R"({"downloadCancelled":false,"error":"BACKGROUND_WAIT_DETACHED","state":"unknown","verified":false})"));
    EXPECT_EQ(uncertain_answer(),
              parse(R"({"downloadCancelled":false,"error":"BACKGROUND_UNCERTAIN",)"
                    R"("message":"本机后台连接中断，请在任务面板核对；未重新提交下载","state":"unknown","verified":false})"));
    EXPECT_EQ(error_answer("PLAN_NOT_OWNED"),
              parse(R"({"error":"PLAN_NOT_OWNED","message":"本机等待或成果核验不可用，请在任务面板核对",)"
                    R"("state":"unknown","verified":false})"));
    EXPECT_EQ(progress_event("downloading"),
              parse(R"({"message":"本机下载与核验：downloading","stage":"backgroundWaiting","type":"stage"})"));
}

}  // namespace
}  // namespace tellan::background_wait
