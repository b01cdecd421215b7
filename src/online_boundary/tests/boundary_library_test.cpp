// The boundary library's formats, decoding, codes and coordinate conversion, and the
// converter that builds its pieces.
#include <gtest/gtest.h>

#include <cmath>

#include "online_boundary/boundary_library.hpp"
#include "helpers/gzip_members.hpp"
#include "online_boundary/boundary_library_build.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/core/source_coordinates.hpp"

namespace tellan::online_boundary {
namespace {

// Checks the boundary library from bytes to regions: payload coding, refusal of damaged input,
// blob ranges and codes, index and manifest reading, the GCJ-02 transforms, and the converter that
// builds the pieces. Payloads are written as hex through from_hex, wrapped by gzip_bytes and given
// to the decoder, so a test controls each byte. The converter test closes the circle by loading
// what build_boundary_library produced. Results are asserted to hold a value or an error before
// that side is read in most tests, because reading the wrong side of an expected is undefined.
std::string from_hex(std::string_view hex) {
    std::string out;
    // Spaces may stand between byte pairs but not inside one, and a single digit left at the end
    // is ignored.
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// One polygon with one closed ring of four points, the smallest ring the decoder takes. Its steps
// of half a degree give both positive and negative deltas.
core::BoundaryGeometry worked_example() {
    return {{{{{116.0, 40.0}, {116.5, 40.0}, {116.5, 40.5}, {116.0, 40.0}}}}};
}

TEST(BoundaryGeometryCoding, WorkedExampleEncodesToThePublishedBytesAndDecodesBack) {
    // Three little-endian 32-bit counts (1 polygon, 1 ring, 4 points) precede the deltas.
    // Longitude 116.0 is 11600000000 units, doubled by zigzag to 23200000000 and written as
    // 80D0CFB656. A step of +0.5 becomes 100000000, or 80C2D72F; a step of -0.5 becomes 99999999,
    // or FFC1D72F.
    const std::string expected = from_hex(
        "01000000 01000000 04000000 "
        "80D0CFB656 80A0D9E61D 80C2D72F 00 00 80C2D72F FFC1D72F FFC1D72F");
    EXPECT_EQ(encode_region_payload(worked_example()), expected);
    // Twelve bytes of counts and 28 bytes of deltas.
    EXPECT_EQ(expected.size(), 40u);
    auto decoded = decode_region_geometry(gzip_bytes(expected));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, worked_example());
    // A polygon count of zero is a complete payload and decodes to no polygons rather than to an
    // error.
    auto empty = decode_region_geometry(gzip_bytes(from_hex("00000000")));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->polygons.empty());
    // A range of several gzip members is the payload they make together.
    for (std::size_t members : {2, 3}) {
        auto joined = decode_region_geometry(testing::gzip_members(expected, members));
        ASSERT_TRUE(joined) << members << ": " << joined.error();
        EXPECT_EQ(*joined, worked_example()) << members;
    }
}

TEST(BoundaryGeometryCoding, MalformedPayloadsAreRefused) {
    const std::string good = encode_region_payload(worked_example());
    // Nine bytes with the continuation bit set and a tenth that ends the number.
    const std::string ten_byte_varint = from_hex("01000000 01000000 04000000 FFFFFFFFFFFFFFFFFF01 00");
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not gzip", good},
        {"truncated gzip", gzip_bytes(good).substr(0, 20)},
        {"short header", gzip_bytes(from_hex("0100"))},
        {"too many polygons", gzip_bytes(from_hex("01040000"))},
        {"no rings", gzip_bytes(from_hex("01000000 00000000"))},
        {"65 rings", gzip_bytes(from_hex("01000000 41000000"))},
        {"three points", gzip_bytes(from_hex("01000000 01000000 03000000 00 00 00 00 00 00"))},
        {"missing points", gzip_bytes(good.substr(0, good.size() - 4))},
        {"trailing byte", gzip_bytes(good + std::string(1, '\0'))},
        {"varint over nine bytes", gzip_bytes(ten_byte_varint)},
        {"trailing member", gzip_bytes(good) + gzip_bytes(std::string(1, '\0'))},
        {"cut member after the payload", gzip_bytes(good) + gzip_bytes("").substr(0, 12)},
        // Bytes after a member that begin none: the members alone would be the payload.
        {"bytes between members", gzip_bytes(good) + "XY" + gzip_bytes("")},
        {"second member damaged in its first byte", gzip_bytes(good) + "\x1e" + gzip_bytes("").substr(1)},
    };
    // The cases fail at different depths, from the gzip wrapper to the counts and the points, yet
    // each must give the same code and message. The hex counts are little-endian: 01040000 is 1025
    // polygons and 41000000 is 65 rings.
    for (const auto& c : cases) {
        auto decoded = decode_region_geometry(c.bytes);
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_EQ(decoded.error().code, "BOUNDARY_LIBRARY_INVALID") << c.what;
        EXPECT_EQ(decoded.error().message, kGeometryInvalid) << c.what;
    }
}

TEST(BoundaryGeometryCoding, PointTotalAboveTheLimitIsRefused) {
    // Two rings of 32,769 points: each within the ring limit, together above the region's.
    std::string payload = from_hex("01000000 02000000");
    for (int r = 0; r < 2; ++r) {
        // 01800000 is 32769 in little-endian order.
        payload += from_hex("01800000");
        // Each zero byte is a complete delta of 0 and a point takes two, so the ring is well
        // formed with all its points at the origin. Both rings together hold 65538 points.
        payload += std::string(2 * 32769, '\0');
    }
    auto decoded = decode_region_geometry(gzip_bytes(payload));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, kGeometryInvalid);
}

TEST(BoundaryRegions, RangesAndCodes) {
    const std::string blob(100, 'x');
    Region r;
    // 90 + 10 ends exactly at the blob's 100 bytes and is accepted; a length of 11 runs one byte
    // past it.
    r.offset = 90;
    r.length = 10;
    ASSERT_TRUE(region_geometry_bytes(r, blob));
    EXPECT_EQ(region_geometry_bytes(r, blob)->size(), 10u);
    r.length = 11;
    EXPECT_EQ(region_geometry_bytes(r, blob).error().message, kRangeInvalid);
    // Offset plus length would wrap round to 1 here, so a range check that simply adds the two
    // would accept it.
    r.offset = UINT64_MAX;
    r.length = 2;
    EXPECT_EQ(region_geometry_bytes(r, blob).error().message, kRangeInvalid);

    // Short ids are filled with zeros on the right to six digits; ids of six or more digits stay
    // as they are.
    for (auto [id, code] : {std::pair{"11", "110000"}, {"1101", "110100"}, {"110101", "110101"}, {"441900001", "441900001"}}) {
        r.id = id;
        EXPECT_EQ(region_adcode(r), code);
    }
}

TEST(BoundaryRegions, IndexEntriesReadAsObjectsOrSevenValueArrays) {
    // The object carries an unknown member, which is ignored. The array form gives id, parent,
    // level, name, path, offset and length by position.
    auto lib = load_boundary_library({"", R"([{"id":"11","parent":"0","level":0,"name":"北京市","path":"北京市","offset":0,"length":24,"extra":1},["1101","11",1,"北京市","北京市 北京市",0,24]])", ""});
    ASSERT_FALSE(lib.failure) << *lib.failure;
    ASSERT_EQ(lib.regions.size(), 2u);
    EXPECT_EQ(lib.regions[1].path, "北京市 北京市");
    // In turn: a missing length, a repeated id member, an array of six values and an empty text.
    // Each makes the load fail, and library_regions then reports the error instead of a partial
    // list.
    for (const char* bad : {R"([{"id":"11","parent":"0","level":0,"name":"x","path":"x","offset":0}])",
                            R"([{"id":"11","id":"12","parent":"0","level":0,"name":"x","path":"x","offset":0,"length":1}])",
                            R"([["11","0",0,"x","x",0]])", ""}) {
        auto failed = load_boundary_library({"", bad, ""});
        EXPECT_TRUE(failed.failure) << bad;
        EXPECT_EQ(library_regions(failed).error().message, kLibraryInvalid);
    }
    EXPECT_EQ(read_boundary_manifest("{").error().message, kManifestInvalid);
}

TEST(BoundaryRegions, TheEmbeddedLibraryLoadsOrIsRefusedWhole) {
    // A build without the dataset must refuse, never invent regions; one with it must load.
    auto regions = library_regions(boundary_library());
    // Which branch runs depends on whether the build embeds the dataset, so both outcomes are
    // checked.
    if (embedded_boundary_pieces().index.empty()) {
        ASSERT_FALSE(regions);
        EXPECT_EQ(regions.error().code, "BOUNDARY_LIBRARY_INVALID");
    } else {
        ASSERT_TRUE(regions) << regions.error();
        EXPECT_FALSE((*regions)->empty());
        EXPECT_TRUE(read_boundary_manifest(embedded_boundary_pieces().manifest));
    }
}

TEST(Gcj02, InverseUndoesTheForwardTransform) {
    // The grid covers longitudes from 73 and latitudes from 4 in uneven steps, so the samples do
    // not all fall on round degrees.
    for (double lon = 73.0; lon <= 135.0; lon += 3.1) {
        for (double lat = 4.0; lat <= 53.0; lat += 2.7) {
            const auto wgs = gcj02_to_wgs84(lon, lat);
            const auto back = gcj02_forward(wgs[0], wgs[1]);
            // The tolerance is one storage unit, 1e-8 degree.
            EXPECT_NEAR(back[0], lon, 1e-8) << lon << "," << lat;
            EXPECT_NEAR(back[1], lat, 1e-8) << lon << "," << lat;
            // Two functions that returned their input unchanged would pass the round trip, so a
            // real shift is required as well.
            EXPECT_GT(std::hypot(wgs[0] - lon, wgs[1] - lat), 1e-4) << "no offset applied";
        }
    }
    // Outside the box nothing moves; its edge counts as inside.
    EXPECT_EQ(gcj02_to_wgs84(10.0, 50.0), (core::Position{10.0, 50.0}));
    EXPECT_NE(gcj02_forward(72.004, 30.0)[0], 72.004);
    EXPECT_EQ(gcj02_forward(72.0039, 30.0)[0], 72.0039);
}

TEST(Gcj02, ForwardAgreesWithTheImageryOffset) {
    // The imagery code applies the same published offset inside a smaller box.
    for (auto [lon, lat] : {std::pair{116.39, 39.91}, {121.47, 31.23}, {104.06, 30.67}, {87.6, 43.8}}) {
        // These points lie where both implementations apply the offset; outside the smaller box
        // they could differ.
        const auto ours = gcj02_forward(lon, lat);
        const auto theirs = core::wgs84_to_gcj02(lon, lat);
        EXPECT_NEAR(ours[0], theirs.first, 1e-12);
        EXPECT_NEAR(ours[1], theirs.second, 1e-12);
    }
}

TEST(BoundaryLibraryBuild, ConverterSortsSharesRangesAndFillsTheManifest) {
    // The city comes before its province to show the sorting, and the same ring appears once as
    // Polygon and once as MultiPolygon to show that equal geometry is stored once.
    auto features = json::parse(R"({"type":"FeatureCollection","features":[
      {"type":"Feature","properties":{"id":"1101","parent":"11","level":1,"name":"北京市"},
       "geometry":{"type":"Polygon","coordinates":[[[116,40],[116,40.5],[116.5,40.5],[116,40]]]}},
      {"type":"Feature","properties":{"id":"11","parent":"0","level":0,"name":"北京市"},
       "geometry":{"type":"MultiPolygon","coordinates":[[[[116,40],[116,40.5],[116.5,40.5],[116,40]]]]}},
      {"type":"Feature","properties":{"id":"110199","parent":"1101","level":2,"name":"空区"},"geometry":null}]})");
    ASSERT_TRUE(features);
    auto files = build_boundary_library(*features, json::object({{"collectedAt", "2026-04-03"}, {"version", "2026.1.2"}}));
    ASSERT_TRUE(files) << files.error();
    auto lib = load_boundary_library({files->manifest, files->index, files->blob});
    ASSERT_FALSE(lib.failure);
    ASSERT_EQ(lib.regions.size(), 3u);
    EXPECT_EQ(lib.regions[0].id, "11");
    // The path joins the names from the top ancestor down to the region, separated by spaces.
    EXPECT_EQ(lib.regions[1].path, "北京市 北京市");
    EXPECT_EQ(lib.regions[2].path, "北京市 北京市 空区");
    EXPECT_EQ(lib.regions[0].offset, lib.regions[1].offset);
    EXPECT_EQ(lib.regions[0].length, lib.regions[1].length);
    // A region without geometry still has a range of its own, apart from the shared one.
    EXPECT_NE(lib.regions[0].offset, lib.regions[2].offset);
    auto geometry = decode_region_geometry(*region_geometry_bytes(lib.regions[1], files->blob));
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->polygons[0][0][2], (core::Position{116.5, 40.5}));
    // The search text covers the CR LF line end and the two-space indent together.
    EXPECT_NE(files->manifest.find("\r\n  \"collectedAt\": \"2026-04-03\""), std::string::npos);
    auto manifest = read_boundary_manifest(files->manifest);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->find("regionCount")->as_u64(), 3u);
    EXPECT_EQ(manifest->find("emptyGeometryCount")->as_u64(), 1u);
    // The largest vertex count is 4 because the closing point is counted.
    EXPECT_EQ(manifest->find("maximumVertices")->as_u64(), 4u);

    auto line = json::parse(R"({"features":[{"properties":{"id":"11","level":0,"name":"x"},
       "geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}}]})");
    EXPECT_EQ(build_boundary_library(*line, json::Value()).error().code, "INPUT_INVALID");
}

}  // namespace
}  // namespace tellan::online_boundary
