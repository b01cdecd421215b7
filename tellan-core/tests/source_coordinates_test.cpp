#include "tellan/core/source_coordinates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tellan::core {
namespace {

TEST(Wgs84ToGcj02, MatchesPublishedPoints) {
    struct Case {
        double lon, lat, gcj_lon, gcj_lat;
    };
    // Published reference pairs of the offset (Shanghai, Beijing).
    const Case cases[] = {
        {121.5272106, 31.1774276, 121.531541859215, 31.17530398364597},
        {116.397428, 39.90923, 116.40367162595768, 39.91063350638631},
    };
    for (const auto& c : cases) {
        auto [lon, lat] = wgs84_to_gcj02(c.lon, c.lat);
        EXPECT_NEAR(lon, c.gcj_lon, 1e-12);
        EXPECT_NEAR(lat, c.gcj_lat, 1e-12);
    }
}

TEST(Wgs84ToGcj02, LeavesPositionsOutsideTheBoxUnchanged) {
    const std::pair<double, double> cases[] = {
        {2.35, 48.85}, {120.0, 53.55}, {120.0, 3.86}, {73.66, 30.0}, {135.05, 30.0}, {-74.0, 40.7},
    };
    for (auto [lon, lat] : cases) {
        auto moved = wgs84_to_gcj02(lon, lat);
        EXPECT_EQ(moved.first, lon);
        EXPECT_EQ(moved.second, lat);
    }
    auto inside = wgs84_to_gcj02(120.0, 53.5499);
    EXPECT_NE(inside.second, 53.5499);
}

RgbaImage pattern_tile(std::uint16_t size, std::uint8_t seed) {
    RgbaImage image{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        image.pixels[i] = static_cast<std::uint8_t>((i * 7 + seed * 31) % 251);
        if (i % 4 == 3) image.pixels[i] = static_cast<std::uint8_t>(i / 4 % 3 == 0 ? 0 : 255);
    }
    return image;
}

SourceTileImages tiles_for(const SourceWarp& warp, std::uint16_t size) {
    SourceTileImages images;
    for (auto index : warp.tiles) images[index] = pattern_tile(size, static_cast<std::uint8_t>(index.column + index.row));
    return images;
}

TEST(SourceWarp, OutsideTheBoxSamplesPixelCentresOfTheSameTile) {
    // Zoom 10 over Paris.
    auto warp = source_tiles_for_output(10, 518, 352, 256);
    ASSERT_TRUE(warp.has_value());
    ASSERT_EQ(warp->tiles.size(), 1u);
    EXPECT_EQ(warp->tiles[0], (TileIndex{518, 352}));
    EXPECT_EQ(warp->samples[0][0], 518 * 256.0);
    EXPECT_EQ(warp->samples[257][1], 352 * 256.0 + 1);

    SourceTileImages images = tiles_for(*warp, 256);
    auto out = resample_from_source_tiles(*warp, images);
    ASSERT_TRUE(out.has_value());
    const auto& source = images.begin()->second.pixels;
    for (std::size_t i = 0; i < out->pixels.size(); i += 4) {
        if (source[i + 3] == 0) {
            EXPECT_EQ(out->pixels[i + 3], 0);
            EXPECT_EQ(out->pixels[i], 0) << "transparent pixels are written as zero";
        } else {
            for (int k = 0; k < 4; ++k) ASSERT_EQ(out->pixels[i + k], source[i + k]) << i;
        }
    }
}

TEST(SourceWarp, SamplesFollowTheOffsetFormulaPixelByPixel) {
    const std::uint8_t zoom = 12;
    const std::uint32_t column = 3423, row = 1556;  // Beijing
    auto warp = source_tiles_for_output(zoom, column, row, 256);
    ASSERT_TRUE(warp.has_value());
    const double world = 256.0 * 4096;
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{65535}}) {
        double X = column * 256.0 + static_cast<double>(i % 256) + 0.5;
        double Y = row * 256.0 + static_cast<double>(i / 256) + 0.5;
        double lon = X / world * 360.0 - 180.0;
        double lat = std::atan(std::sinh((1.0 - 2.0 * Y / world) * 3.141592653589793)) * 57.29577951308232;
        auto [glon, glat] = wgs84_to_gcj02(lon, lat);
        double phi = glat * 0.017453292519943295;
        double sx = (glon + 180.0) / 360.0 * world - 0.5;
        double sy = (1.0 - std::log(1.0 / std::cos(phi) + std::tan(phi)) / 3.141592653589793) * 0.5 * world - 0.5;
        EXPECT_EQ(warp->samples[i][0], sx) << i;
        EXPECT_EQ(warp->samples[i][1], sy) << i;
    }
    // Inside the box the source is shifted east and south by a few hundred metres: the
    // set holds the tiles that the shifted pixels touch.
    EXPECT_GT(warp->samples[0][0], column * 256.0);
    EXPECT_GE(warp->tiles.size(), 2u);
    EXPECT_LE(warp->tiles.size(), 4u);
    EXPECT_TRUE(std::is_sorted(warp->tiles.begin(), warp->tiles.end()));
}

TEST(SourceWarp, OutputTileAcrossTheBoxEdge) {
    // At zoom 18 the tile holding longitude 73.66 (the box's west edge) at latitude 40 has
    // unshifted samples west of the edge and shifted ones east of it, which touch tiles
    // far from the output tile; the set stays within the limit of 16.
    const std::uint8_t zoom = 18;
    const double n = 1 << zoom;
    const double x = (73.66 + 180.0) / 360.0 * n;
    const double lat = 40.0 * 0.017453292519943295;
    const double y = (1.0 - std::log(std::tan(lat) + 1.0 / std::cos(lat)) / 3.141592653589793) / 2.0 * n;
    auto column = static_cast<std::uint32_t>(x), row = static_cast<std::uint32_t>(y);
    auto warp = source_tiles_for_output(zoom, column, row, 256);
    ASSERT_TRUE(warp.has_value()) << warp.error().message;
    EXPECT_EQ(warp->samples[0][0], column * 256.0) << "west of the edge: exact pixel centre";
    EXPECT_NE(warp->samples[255][0], column * 256.0 + 255) << "east of the edge: shifted";
    EXPECT_GT(warp->tiles.size(), 1u);
    EXPECT_LE(warp->tiles.size(), kMaxWarpSourceTiles);
    EXPECT_TRUE(std::find(warp->tiles.begin(), warp->tiles.end(), TileIndex{column, row}) != warp->tiles.end());
}

TEST(SourceWarp, WrapsAtTheRightEdgeAndClampsRows) {
    // Zoom 0: the one tile's right neighbour column wraps to column 0; every tile index is 0.
    auto warp = source_tiles_for_output(0, 0, 0, 256);
    ASSERT_TRUE(warp.has_value());
    ASSERT_EQ(warp->tiles.size(), 1u);
    EXPECT_EQ(warp->tiles[0], (TileIndex{0, 0}));
    // Zoom 1, bottom-right tile: all touched tiles stay in rows 0..1 and columns 0..1.
    auto corner = source_tiles_for_output(1, 1, 1, 256);
    ASSERT_TRUE(corner.has_value());
    for (auto index : corner->tiles) {
        EXPECT_LE(index.column, 1u);
        EXPECT_LE(index.row, 1u);
    }

    // A sample between the last world column and the first reads both.
    SourceWarp edge{{{255.5, 10.0}}, {{0, 0}}, 256, 256};
    edge.samples.resize(256 * 256, {0.0, 0.0});
    SourceTileImages images{{{0, 0}, RgbaImage{256, 256, std::vector<std::uint8_t>(256 * 256 * 4, 0)}}};
    auto& px = images[{0, 0}].pixels;
    auto set = [&](int x, int y, std::uint8_t r, std::uint8_t a) {
        px[(y * 256 + x) * 4] = r;
        px[(y * 256 + x) * 4 + 3] = a;
    };
    set(255, 10, 100, 255);
    set(0, 10, 200, 255);
    auto out = resample_from_source_tiles(edge, images);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->pixels[0], 150);
    EXPECT_EQ(out->pixels[3], 255);
}

TEST(Resample, AlphaWeightsColoursAndRounds) {
    SourceWarp warp{{}, {{0, 0}}, 4, 4};
    warp.samples.assign(16, {0.0, 0.0});
    warp.samples[0] = {0.5, 0.0};   // half pixel (0,0), half pixel (1,0)
    warp.samples[1] = {2.5, 1.0};   // pixels (2,1) and (3,1), both transparent
    warp.samples[2] = {0.25, 2.0};  // pixel (0,2) 3/4, pixel (1,2) 1/4
    RgbaImage tile{4, 4, std::vector<std::uint8_t>(64, 0)};
    auto set = [&](int x, int y, std::array<std::uint8_t, 4> rgba) {
        std::copy(rgba.begin(), rgba.end(), tile.pixels.begin() + (y * 4 + x) * 4);
    };
    set(0, 0, {10, 20, 30, 255});
    set(1, 0, {200, 100, 50, 0});  // transparent: colour ignored
    set(2, 1, {255, 255, 255, 0});
    set(3, 1, {255, 255, 255, 0});
    set(0, 2, {0, 0, 0, 100});
    set(1, 2, {255, 255, 255, 200});
    auto out = resample_from_source_tiles(warp, {{{0, 0}, tile}});
    ASSERT_TRUE(out.has_value());
    auto at = [&](int i) { return std::array<int, 4>{out->pixels[i * 4], out->pixels[i * 4 + 1], out->pixels[i * 4 + 2], out->pixels[i * 4 + 3]}; };
    EXPECT_EQ(at(0), (std::array<int, 4>{10, 20, 30, 128}));  // alpha 127.5 rounds away from zero
    EXPECT_EQ(at(1), (std::array<int, 4>{0, 0, 0, 0}));
    // alpha = 0.75*100 + 0.25*200 = 125; colour = 0.25*200*255 / 125 = 102
    EXPECT_EQ(at(2), (std::array<int, 4>{102, 102, 102, 125}));
}

TEST(Resample, MissingNeighboursAndShortTiles) {
    SourceWarp warp{{}, {{0, 0}, {1, 0}}, 8, 4};
    warp.samples.assign(16, {1.0, 1.0});
    warp.samples[5] = {3.5, 1.0};  // touches tile (1,0) with weight 0.5
    RgbaImage full{4, 4, std::vector<std::uint8_t>(64, 255)};
    auto missing = resample_from_source_tiles(warp, {{{0, 0}, full}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), CommandError("SOURCE_TILE_MISSING", "A required coordinate-transform neighbour is missing"));

    // A weight below 1e-10 needs no tile.
    warp.samples[5] = {3.0 + 1e-11, 1.0};
    EXPECT_TRUE(resample_from_source_tiles(warp, {{{0, 0}, full}}).has_value());

    // A decoded tile smaller than the tile size (and one whose buffer is short) reads as
    // transparent beyond its edges, never past its pixels.
    warp.samples[5] = {3.5, 2.0};
    RgbaImage small{2, 2, std::vector<std::uint8_t>(16, 255)};
    RgbaImage short_buffer{4, 4, std::vector<std::uint8_t>(8, 255)};
    for (const RgbaImage& neighbour : {small, short_buffer}) {
        auto out = resample_from_source_tiles(warp, {{{0, 0}, full}, {{1, 0}, neighbour}});
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->pixels[5 * 4 + 3], 128) << "only the full tile's half contributes";
    }
}

}  // namespace
}  // namespace tellan::core
