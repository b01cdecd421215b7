// Our S2 cells against Google's S2 library: tokens, cell ids, (i, j), footprints and the
// cells of implicit tiles.
#include <gtest/gtest.h>
#include <s2/s2cell.h>
#include <s2/s2cell_id.h>
#include <s2/s2latlng.h>
#include <s2/s2latlng_rect.h>

#include <cmath>
#include <random>
#include <set>

#include "tellan/base/json/reader.hpp"
#include "tellan/tiles3d/s2.hpp"

namespace tellan::tiles3d {
namespace s2_oracle {
namespace {

constexpr double kDegree = M_PI / 180;
// Our footprints widen the cell by 1e-9 degrees on each side.
constexpr double kPad = 1e-9;
// Agreement of angles with libs2, in radians.
constexpr double kAngle = 1e-12;

json::Value volume(const std::string& token, double minimum = -10, double maximum = 250) {
    json::Value out = json::parse(R"({"extensions":{"3DTILES_bounding_volume_S2":{}}})").value();
    auto& s2 = out["extensions"]["3DTILES_bounding_volume_S2"];
    s2["token"] = json::Value(token);
    s2["minimumHeight"] = json::Value(minimum);
    s2["maximumHeight"] = json::Value(maximum);
    return out;
}

// The cell's (i, j) at its own level.
std::pair<std::uint32_t, std::uint32_t> cell_ij(S2CellId id) {
    int i = 0, j = 0;
    id.ToFaceIJOrientation(&i, &j, nullptr);
    const int shift = S2CellId::kMaxLevel - id.level();
    return {static_cast<std::uint32_t>(i) >> shift, static_cast<std::uint32_t>(j) >> shift};
}

// Difference of two longitudes in degrees, across the antimeridian.
double longitude_difference(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d > 180) d -= 360;
    if (d < -180) d += 360;
    return d;
}

// Cells of every face at levels 0, 1, 2, mid levels, 29 and 30: one point per face, points by
// the antimeridian and a point within metres of the north pole, whose cells down to level 19
// have the pole as a corner; then every level of seeded points all over the sphere.
std::vector<S2CellId> cells() {
    const std::pair<double, double> points[] = {
        {10, 20}, {5, 100}, {80, 30}, {-20, 179.9999}, {0.5, -179.99}, {-10, -80}, {-85, 120}, {89.9999, 0}, {44.9, 44.9}};
    std::vector<S2CellId> out;
    for (const auto& [lat, lng] : points) {
        const S2CellId leaf(S2LatLng::FromDegrees(lat, lng));
        for (int level : {0, 1, 2, 9, 17, 29, 30}) out.push_back(leaf.parent(level));
    }
    std::mt19937_64 random(41);
    std::uniform_real_distribution<double> coordinate(-1, 1);
    for (int k = 0; k < 300; ++k) {
        const S2CellId leaf(S2Point(coordinate(random), coordinate(random), coordinate(random)));
        for (int level = 0; level <= S2CellId::kMaxLevel; ++level) out.push_back(leaf.parent(level));
    }
    return out;
}

TEST(S2Oracle, CellsOfTokens) {
    std::set<int> faces;
    for (const S2CellId cell : cells()) {
        const std::string token = cell.ToToken();
        SCOPED_TRACE(token);
        faces.insert(cell.face());
        auto ours = read_s2_volume(volume(token));
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(ours->cell_id, cell.id());
        EXPECT_EQ(ours->face, cell.face());
        EXPECT_EQ(ours->level, cell.level());
        const auto [i, j] = cell_ij(cell);
        EXPECT_EQ(ours->i, i);
        EXPECT_EQ(ours->j, j);
        EXPECT_EQ(s2_cell_id(cell.face(), cell.level(), i, j), cell.id());
        EXPECT_EQ(s2_token(cell.id()), token);
    }
    EXPECT_EQ(faces.size(), 6u);
}

TEST(S2Oracle, TokensAcceptedAsLibs2Does) {
    // Our reader takes a token when libs2 reads it as a valid cell, and then the same cell.
    const char* tokens[] = {"1", "1B", "1b", "10", "1000000000000000", "0000000000000001", "3fffffffffffffff", "b",
                            "",  "0",  "X",  "c",  "d",                "1a",               "2",                "4000000000000000",
                            "ffffffffffffffff", "11111111111111111", " 1", "1 ", "+1", "-1"};
    for (const char* token : tokens) {
        SCOPED_TRACE(token);
        const S2CellId cell = S2CellId::FromToken(token);
        auto ours = read_s2_volume(volume(token));
        ASSERT_EQ(ours.has_value(), cell.is_valid()) << (ours ? "" : ours.error());
        if (ours) {
            EXPECT_EQ(ours->cell_id, cell.id());
        }
    }
}

TEST(S2Oracle, FootprintsAreTheCellBounds) {
    for (const S2CellId cell : cells()) {
        SCOPED_TRACE(cell.ToToken());
        auto footprint = s2_footprint(volume(cell.ToToken()));
        ASSERT_TRUE(footprint) << footprint.error();
        const S2LatLngRect bound = S2Cell(cell).GetRectBound();
        const double south = std::max(-90.0, bound.lat_lo().degrees() - kPad);
        const double north = std::min(90.0, bound.lat_hi().degrees() + kPad);
        EXPECT_NEAR(footprint->south, south, kAngle / kDegree);
        EXPECT_NEAR(footprint->north, north, kAngle / kDegree);
        if (bound.lng().is_full()) {
            EXPECT_EQ(footprint->west, -180);
            EXPECT_EQ(footprint->east, 180);
        } else {
            EXPECT_NEAR(longitude_difference(footprint->west, bound.lng_lo().degrees() - kPad), 0, kAngle / kDegree);
            EXPECT_NEAR(longitude_difference(footprint->east, bound.lng_hi().degrees() + kPad), 0, kAngle / kDegree);
        }
    }
}

TEST(S2Oracle, ImplicitChildrenAreLibs2Descendants) {
    // Roots of levels 0, 1, a mid level and 29; x and y count along the root's i and j.
    const S2CellId leaf(S2LatLng::FromDegrees(-33.9, 151.2));
    for (const S2CellId root : {S2CellId::FromFace(3), S2CellId::FromFace(4).child(2), leaf.parent(13), leaf.parent(29)}) {
        SCOPED_TRACE(root.ToToken());
        const auto [ri, rj] = cell_ij(root);
        std::set<std::uint64_t> children;
        for (std::uint32_t x : {0u, 1u})
            for (std::uint32_t y : {0u, 1u}) {
                auto ours = implicit_s2_volume(volume(root.ToToken()), 1, x, y, false, 0);
                ASSERT_TRUE(ours) << ours.error();
                const auto& s2 = (*ours)["extensions"]["3DTILES_bounding_volume_S2"];
                const S2CellId child = S2CellId::FromToken(s2["token"].as_string());
                ASSERT_TRUE(child.is_valid());
                EXPECT_EQ(child.parent(), root);
                EXPECT_EQ(cell_ij(child), std::make_pair(2 * ri + x, 2 * rj + y));
                EXPECT_EQ(s2["minimumHeight"], json::Value(-10.0));
                EXPECT_EQ(s2["maximumHeight"], json::Value(250.0));
                children.insert(child.id());
            }
        std::set<std::uint64_t> expected;
        for (int k = 0; k < 4; ++k) expected.insert(root.child(k).id());
        EXPECT_EQ(children, expected);
    }
    // Deeper levels, down to a leaf.
    struct Case {
        S2CellId root;
        int level;
        std::uint32_t x, y;
    } cases[] = {
        {S2CellId::FromFace(0), 3, 5, 2},
        {S2CellId::FromFace(5), 4, 15, 9},
        {leaf.parent(13), 8, 200, 37},
        {leaf.parent(28), 2, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.ToToken());
        auto ours = implicit_s2_volume(volume(c.root.ToToken()), c.level, c.x, c.y, true, 1);
        ASSERT_TRUE(ours) << ours.error();
        const S2CellId cell = S2CellId::FromToken((*ours)["extensions"]["3DTILES_bounding_volume_S2"]["token"].as_string());
        ASSERT_TRUE(cell.is_valid());
        EXPECT_EQ(cell.level(), c.root.level() + c.level);
        EXPECT_EQ(cell.parent(c.root.level()), c.root);
        const auto [ri, rj] = cell_ij(c.root);
        EXPECT_EQ(cell_ij(cell), std::make_pair((ri << c.level) + c.x, (rj << c.level) + c.y));
    }
}

}  // namespace
}  // namespace s2_oracle
}  // namespace tellan::tiles3d
