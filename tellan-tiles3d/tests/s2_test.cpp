// S2 cell volumes: tokens, footprints and the cells of implicit tiles.
#include <gtest/gtest.h>

#include "tellan/base/json/reader.hpp"
#include "tellan/tiles3d/s2.hpp"

namespace tellan::tiles3d {
namespace {

// The token is spliced into the JSON text unescaped, so it must hold no quote or backslash; bad
// hex such as "x1" still parses and reaches the S2 reader.
json::Value s2_volume(const std::string& token, double minimum = 0, double maximum = 100) {
    return json::parse(R"({"extensions":{"3DTILES_bounding_volume_S2":{"token":")" + token + R"(","minimumHeight":)" +
                       std::to_string(minimum) + R"(,"maximumHeight":)" + std::to_string(maximum) + "}}}")
        .value();
}

TEST(S2Volume, TokensAndTheirRefusals) {
    auto face0 = read_s2_volume(s2_volume("1"));
    ASSERT_TRUE(face0);
    EXPECT_EQ(face0->face, 0);
    EXPECT_EQ(face0->level, 0);
    // Hex 1b is 000 11 01 1 in bits: face 0, two child positions, then the marker bit that ends
    // the id, hence level 2. Letter case must not change the cell.
    auto upper = read_s2_volume(s2_volume("1B")), lower = read_s2_volume(s2_volume("1b"));
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(upper->cell_id, lower->cell_id);
    EXPECT_EQ(upper->level, 2);
    EXPECT_EQ(s2_cell_id(upper->face, upper->level, upper->i, upper->j), upper->cell_id);
    // Each token breaks one rule: "c" has face bits 110, which is 6 where faces end at 5; "0" has
    // no marker bit; "1a" has its lowest set bit at an odd position; seventeen digits overflow 64
    // bits. The missing height is written out as raw JSON because s2_volume fills in both.
    struct Case {
        std::string volume;
        std::string error;
    } cases[] = {
        {"{}", "S2 bounding volume missing"},
        {R"({"extensions":{"3DTILES_bounding_volume_S2":{"token":1}}})", "S2 token missing"},
        {json::to_text(s2_volume("c")), "Invalid S2 cell ID"},
        {json::to_text(s2_volume("0")), "Invalid S2 cell ID"},
        {json::to_text(s2_volume("1a")), "Invalid S2 cell ID"},
        {json::to_text(s2_volume("x1")), "Invalid S2 token"},
        {json::to_text(s2_volume("11111111111111111")), "Invalid S2 token"},
        {R"({"extensions":{"3DTILES_bounding_volume_S2":{"token":"1","maximumHeight":1}}})", "Invalid S2 minimum height"},
        {json::to_text(s2_volume("1", 5, 1)), "S2 minimum height exceeds maximum height"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_s2_volume(json::parse(c.volume).value()).error(), c.error) << c.volume;
}

// A whole face has the token 2 * face + 1, so "7" is face 3. Its west exceeds its east because it
// crosses longitude 180. The corners of face 2 lie at latitude atan(1/sqrt(2)), about 35.26439.
TEST(S2Volume, FootprintsOfFaceCells) {
    struct Case {
        const char* token;
        double west, south, east, north;
    } cases[] = {
        {"1", -45, -45, 45, 45},            // face 0
        {"3", 45, -45, 135, 45},            // face 1
        {"5", -180, 35.26439, 180, 90},     // face 2 holds the north pole
        {"7", 135, -45, -135, 45},          // face 3 straddles longitude 180
    };
    for (const auto& c : cases) {
        auto f = s2_footprint(s2_volume(c.token));
        ASSERT_TRUE(f) << c.token;
        EXPECT_NEAR(f->west, c.west, 1e-4) << c.token;
        EXPECT_NEAR(f->east, c.east, 1e-4) << c.token;
        EXPECT_NEAR(f->south, c.south, 1e-4) << c.token;
        EXPECT_NEAR(f->north, c.north, 1e-4) << c.token;
    }
    // The footprint takes part in the selection.
    SelectionArea pacific{core::Extent{170, -10, 179, 10}, {}};
    // Longitudes 170 to 179 match face 3 only if its range from 135 to -135 is taken as wrapping.
    EXPECT_TRUE(*select_volume(pacific, s2_volume("7"), kIdentity));
    EXPECT_FALSE(*select_volume(pacific, s2_volume("1"), kIdentity));
}

TEST(S2Volume, ImplicitChildren) {
    // Tokens follow the Hilbert curve, not x and y: positions 0 to 3 are "04", "0c", "14" and
    // "1c", visiting (0,0), (0,1), (1,1) and (1,0).
    const std::pair<std::pair<int, int>, const char*> children[] = {
        {{0, 0}, "04"}, {{1, 0}, "1c"}, {{0, 1}, "0c"}, {{1, 1}, "14"}};
    for (const auto& [xy, token] : children) {
        auto child = implicit_s2_volume(s2_volume("1"), 1, xy.first, xy.second, false, 0);
        ASSERT_TRUE(child) << child.error();
        EXPECT_EQ((*child)["extensions"]["3DTILES_bounding_volume_S2"]["token"], json::Value(token));
    }
    // Level 2 splits the height range 0 to 100 into four layers of 25, so layer 3 spans 75 to 100.
    auto layer = implicit_s2_volume(s2_volume("1"), 2, 0, 0, true, 3);
    ASSERT_TRUE(layer);
    EXPECT_EQ((*layer)["extensions"]["3DTILES_bounding_volume_S2"]["minimumHeight"], json::Value(75.0));
    EXPECT_EQ((*layer)["extensions"]["3DTILES_bounding_volume_S2"]["maximumHeight"], json::Value(100.0));
    // At level 2 x runs from 0 to 3, so 4 is the first value refused.
    EXPECT_EQ(implicit_s2_volume(s2_volume("1"), 2, 4, 0, true, 0).error(), "Implicit S2 coordinates outside level");
    // 28 + 3 is 31, one past the deepest cell level; x and y are zero so that only the depth can
    // fail.
    const std::string deep = s2_token(s2_cell_id(0, 28, 0, 0));
    EXPECT_EQ(implicit_s2_volume(s2_volume(deep), 3, 0, 0, false, 0).error(), "Implicit S2 exceeds maximum cell level 30");
}

}  // namespace
}  // namespace tellan::tiles3d
