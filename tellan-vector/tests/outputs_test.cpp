// The bundle outputs byte by byte, the manifest's strict reading and every verification failure.
#include <gtest/gtest.h>

#include <fstream>

#include "helpers/gzip_members.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/gzip.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/vector/mvt.hpp"
#include "tellan/vector/outputs.hpp"
#include "tellan/vector/spatial.hpp"
#include "tellan/vector/verify.hpp"
#include "vector_fixture.hpp"

namespace tellan::vector::outputs_tests {
namespace fs = std::filesystem;
using records::VectorOutputFormat;

// The geometry and extra arguments are pasted into the text as raw JSON, so extra must hold
// complete members without a trailing comma. The properties list b before a on purpose: the
// GeoPackage test reads them back with sorted keys.
json::Value feature(const std::string& geometry, const std::string& extra = R"("id":"f")") {
    return json::parse(R"({"type":"Feature",)" + extra + R"(,"geometry":)" + geometry +
                       R"(,"properties":{"_sourceLayer":"roads","b":1,"a":"x"}})")
        .value();
}

// Copies the double's bytes as the host holds them, so the result is little-endian only on a
// little-endian host.
std::string le_f64(double d) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &d, 8);
    return out;
}

TEST(GeoPackage, HeaderEnvelopeAndWkbBytes) {
    std::string wkb;
    // write_wkb appends its bytes to the string passed in, and the comparison below covers that
    // whole string.
    ASSERT_TRUE(write_wkb(json::parse(R"({"type":"MultiPoint","coordinates":[[1,2],[3,4]]})").value(), wkb).has_value());
    // The explicit length 5 is needed because the literal contains zero bytes; without it the
    // string would end at the first one. A point is 21 bytes: one for byte order, four for the
    // type and two doubles of eight.
    const std::string point1 = std::string("\x01\x01\x00\x00\x00", 5) + le_f64(1) + le_f64(2);
    const std::string point2 = std::string("\x01\x01\x00\x00\x00", 5) + le_f64(3) + le_f64(4);
    // Each member point repeats its own byte order and type after the outer header. The header
    // ends with the member count, 2, so the whole value is 9 + 21 + 21 = 51 bytes.
    EXPECT_EQ(wkb, std::string("\x01\x04\x00\x00\x00\x02\x00\x00\x00", 9) + point1 + point2);

    const auto dir = vector_testing::scratch("gpkg");
    auto writer = create_gpkg(dir / "features.gpkg");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(insert_gpkg_feature(*writer, feature(R"({"type":"LineString","coordinates":[[10,20],[-5,30]]})")).has_value());
    // This feature has neither an id nor properties, which drives the null checks on the second
    // row.
    ASSERT_TRUE(insert_gpkg_feature(*writer, json::parse(R"({"type":"Feature","geometry":{"type":"Point","coordinates":[7,8]}})").value())
                    .has_value());
    // The writer is moved into the finish call, so the file is complete before it is opened again
    // for reading.
    ASSERT_TRUE(finish_gpkg(std::move(*writer)).has_value());
    auto db = sqlite::Database::open(dir / "features.gpkg").value();
    auto st = db.prepare("SELECT geom,source_id,source_layer,properties FROM features ORDER BY fid").value();
    ASSERT_TRUE(st.step().value());
    const std::string blob = st.column_blob(0);
    // After the letters GP come version 0 and flags 3, which mean little-endian values and an XY
    // envelope. The last four bytes are the reference system: e6 10 read little-endian is 0x10e6,
    // or 4326.
    EXPECT_EQ(blob.substr(0, 8), std::string("GP\x00\x03\xe6\x10\x00\x00", 8));
    // The blob's envelope is ordered min x, max x, min y, max y. The line through (10,20) and
    // (-5,30) therefore gives -5, 10, 20, 30.
    EXPECT_EQ(blob.substr(8, 32), le_f64(-5) + le_f64(10) + le_f64(20) + le_f64(30));
    EXPECT_EQ(st.column_text(1), "f");
    EXPECT_EQ(st.column_text(2), "roads");
    // Keys come out sorted whatever their order in the input, so b moves behind a.
    EXPECT_EQ(st.column_text(3), R"({"_sourceLayer":"roads","a":"x","b":1})");
    ASSERT_TRUE(st.step().value());
    // The geometry starts after 8 header bytes and 32 envelope bytes, so cutting at 40 leaves only
    // the WKB.
    EXPECT_EQ(st.column_blob(0).substr(40), std::string("\x01\x01\x00\x00\x00", 5) + le_f64(7) + le_f64(8));
    // A missing id or source layer becomes SQL NULL, while missing properties become the JSON text
    // null, which is a non-null column value.
    EXPECT_TRUE(st.is_null(1));
    EXPECT_TRUE(st.is_null(2));
    EXPECT_EQ(st.column_text(3), "null");
    auto contents = db.prepare("SELECT min_x,min_y,max_x,max_y FROM gpkg_contents").value();
    ASSERT_TRUE(contents.step().value());
    // The layer extent is the union of both features, in min x, min y, max x, max y order, unlike
    // the blob envelope. The point (7,8) only lowers min y to 8; the line supplies -5, 10 and 30.
    EXPECT_EQ(std::vector<double>({contents.column_double(0), contents.column_double(1), contents.column_double(2),
                                   contents.column_double(3)}),
              (std::vector<double>{-5, 8, 10, 30}));
    // The pair holds the feature count first and the reference system second.
    EXPECT_EQ(read_gpkg_count_and_srs(db).value(), (std::pair<std::int64_t, std::int32_t>{2, 4326}));
}

TEST(GeoPackage, GeometryFaults) {
    struct Case {
        std::string geometry;
        std::string message;
    };
    // A non-number gives a different message by position: [1,"a"] is a bad coordinate, ["a",1] a
    // bad geometry. An empty MultiPolygon and an empty collection are refused as empty, but a
    // collection without its geometries member has its own message.
    const Case cases[] = {
        {"null", "Invalid geometry coordinates"},
        {R"({"type":"Point","coordinates":[1,2,3]})", "Only XY positions are supported"},
        {R"({"type":"Point","coordinates":[1,"a"]})", "Invalid geographic coordinate"},
        {R"({"type":"Point","coordinates":["a",1]})", "Invalid geometry coordinates"},
        {R"({"type":"Point","coordinates":[540.5,0]})", "Invalid geographic coordinate"},
        {R"({"type":"Point","coordinates":[0,90.01]})", "Invalid geographic coordinate"},
        {R"({"type":"MultiPolygon","coordinates":[]})", "Empty feature geometry"},
        {R"({"type":"GeometryCollection","geometries":[]})", "Empty feature geometry"},
        {R"({"type":"GeometryCollection"})", "Missing geometries"},
        {R"({"type":"Circle","coordinates":[1,2]})", "Unsupported geometry Circle"},
        {R"({"type":"Point","coordinates":[[1,2]]})", "Expected XY point"},
        {R"({"type":"Polygon","coordinates":[[1,2]]})", "Invalid coordinate array"},
    };
    const auto dir = vector_testing::scratch("faults");
    auto writer = create_gpkg(dir / "f.gpkg");
    ASSERT_TRUE(writer.has_value());
    // All cases share one writer, so a refused insert must leave it usable for the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.geometry);
        auto r = insert_gpkg_feature(*writer, feature(c.geometry));
        ASSERT_FALSE(r.has_value());
        // The display text puts a fixed prefix before the message, so the table holds only the
        // part that differs.
        EXPECT_EQ(vector_error_display(r.error()), "Invalid vector data: " + c.message);
    }
    // The counter moves only on success; twelve refusals leave it at 0.
    EXPECT_EQ(writer->inserted, 0u);
    // Longitudes beyond 180 are accepted: 539.9 passes where 540.5 failed above. Latitude -90
    // passes too, so the pole itself is within range.
    EXPECT_TRUE(insert_gpkg_feature(*writer, feature(R"({"type":"Point","coordinates":[539.9,-90]})")).has_value());
}

TEST(TileContainers, MbtilesRowsGzipAndThePbfIndex) {
    const auto dir = vector_testing::scratch("tiles");
    // The plan is filled in by hand and not validated, so only the fields the container needs are
    // set.
    VectorPlan plan;
    plan.request.source = records::MvtSource{"s", "Source", "https://t/{z}/{x}/{y}", {}, {}, {}};
    plan.request.bounds = {116.3, 39.8, 116.5, 40};
    plan.request.zoomLevels = {12, 13, 14};
    auto mb = create_vector_mbtiles(dir, plan, "");
    ASSERT_TRUE(mb.has_value());
    const std::string plain = "\x1a\x00";
    const std::string gz = gzip::member("tile");
    // The three tiles cover a body that is not gzip, one that already is, and an empty one. All
    // sit in column 5 at zoom 3, with y running from 1 to 3.
    ASSERT_TRUE(write_mbtiles_tile(*mb, 3, 5, 1, plain).has_value());
    ASSERT_TRUE(write_mbtiles_tile(*mb, 3, 5, 2, gz).has_value());
    ASSERT_TRUE(write_mbtiles_tile(*mb, 3, 5, 3, "").has_value());
    EXPECT_FALSE(write_mbtiles_tile(*mb, 3, 5, 3, "").has_value());  // the same address twice
    ASSERT_TRUE(finish_vector_mbtiles(std::move(*mb), R"({"vector_layers":[]})").has_value());
    auto db = sqlite::Database::open(dir / "vectors.mbtiles").value();
    auto meta = db.prepare("SELECT name,value FROM metadata ORDER BY rowid").value();
    std::vector<std::string> rows;
    while (meta.step().value()) rows.push_back(meta.column_text(0) + "=" + meta.column_text(1));
    // The rows are read in insertion order, so the order is checked as well as the text. The zoom
    // range comes from the plan's levels 12 to 14, not from the tiles written here at zoom 3.
    EXPECT_EQ(rows, (std::vector<std::string>{"name=Source", "format=pbf", "type=overlay", "version=1.3",
                                              "description=Tellan Agent vector tile download", "bounds=116.3,39.8,116.5,40",
                                              "minzoom=12", "maxzoom=14", "attribution=", R"(json={"vector_layers":[]})"}));
    auto tiles = db.prepare("SELECT tile_row,tile_data FROM tiles WHERE zoom_level=3 AND tile_column=5 ORDER BY tile_row DESC").value();
    ASSERT_TRUE(tiles.step().value());
    // MBTiles counts rows from the south, so y becomes 2^z - 1 - y: at zoom 3, y 1 is row 8 - 1 -
    // 1 = 6. The descending order of the query therefore returns the tiles in the order they were
    // written.
    EXPECT_EQ(tiles.column_int64(0), 6);
    // The gzip header carries a zero time and the unknown system byte ff, so it does not vary with
    // the clock or the platform. The length 10 keeps the zero bytes in the expected string.
    EXPECT_EQ(tiles.column_blob(1).substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(unpack_tile_bytes(tiles.column_blob(1)).value(), plain);
    ASSERT_TRUE(tiles.step().value());
    EXPECT_EQ(tiles.column_blob(1), gz);  // already gzip: stored as received
    ASSERT_TRUE(tiles.step().value());
    // An empty tile still gets its own row, and unpacking gives back the empty body.
    EXPECT_EQ(unpack_tile_bytes(tiles.column_blob(1)).value(), "");

    auto index = create_pbf_index(dir);
    ASSERT_TRUE(index.has_value());
    // Unlike the MBTiles row, the index and the path keep the request's own y, here 1, without
    // flipping it.
    ASSERT_TRUE(write_pbf_tile(*index, dir, 3, 5, 1, "").has_value());
    ASSERT_TRUE(finish_pbf_index(std::move(*index)).has_value());
    auto idx = sqlite::Database::open(dir / "tiles-index.sqlite").value();
    auto row = idx.prepare("SELECT z,x,y,path,size,sha256 FROM tiles").value();
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.column_text(3), "tiles/3/5/1.pbf");
    EXPECT_EQ(row.column_int64(4), 0);
    EXPECT_EQ(row.column_text(5), sha256_hex(""));
    // A zero-byte tile is still written as a file, matching the size 0 and the digest of no bytes
    // in its index row.
    EXPECT_TRUE(fs::is_regular_file(dir / "tiles/3/5/1.pbf"));
}

TEST(FeatureSink, EmptyAndTruncatedExportsAndTheCheckedReader) {
    // The counts are an empty export, exactly the preview limit of 10,000 features, and one above
    // it, where the preview must stop while the export goes on.
    for (std::uint64_t n : {0u, 10'000u, 10'001u}) {
        SCOPED_TRACE(n);
        const auto dir = vector_testing::scratch("sink" + std::to_string(n));
        auto sink = open_feature_sink(dir, {VectorOutputFormat::geojson});
        ASSERT_TRUE(sink.has_value());
        const auto f = feature(R"({"type":"Point","coordinates":[1,2]})");
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(add_export_feature(*sink, f).has_value());
        // A feature without a geometry is refused after the n good ones. The counts and file
        // contents below show that it leaves nothing behind in either output.
        auto missing = json::parse(R"({"type":"Feature","properties":{}})").value();
        auto refused = add_export_feature(*sink, missing);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(vector_error_display(refused.error()), "Invalid vector data: Invalid geometry coordinates");
        auto summary = finish_feature_sink(std::move(*sink), dir);
        ASSERT_TRUE(summary.has_value());
        EXPECT_EQ(summary->feature_count, n);
        // At 10,001 features the export holds them all and the preview holds the first 10,000.
        EXPECT_EQ(summary->preview_feature_count, std::min<std::uint64_t>(n, 10'000));
        // Only GeoJSON was requested, so the second asset is the preview, which is produced even
        // when not asked for.
        EXPECT_EQ(summary->assets.size(), 2u);
        const auto geojson = vector_testing::read_all(dir / "features.geojson");
        const auto preview = vector_testing::read_all(dir / "preview.geojson");
        // The two files order their keys differently: the export starts with type, the preview
        // with features.
        if (n == 0) {
            EXPECT_EQ(geojson, R"({"type":"FeatureCollection","features":[]})");
            EXPECT_EQ(preview, R"({"features":[],"type":"FeatureCollection"})");
        } else {
            // The streamed preview is the same text as the whole preview object written at once.
            json::Array first(summary->preview_feature_count, f);
            json::Object whole;
            whole.emplace("features", json::Value(std::move(first)));
            whole.emplace("type", json::Value("FeatureCollection"));
            EXPECT_EQ(preview, json::to_text(json::Value(std::move(whole))));
        }
        // Reading the export back checks that the sink's output is accepted by the project's own
        // strict reader, with the same count.
        auto checked = read_checked_collection(dir / "features.geojson");
        ASSERT_TRUE(checked.has_value()) << vector_error_display(checked.error());
        EXPECT_EQ(checked->type, "FeatureCollection");
        EXPECT_EQ(checked->features, n);
    }
    const auto dir = vector_testing::scratch("reader");
    struct Case {
        std::string text;
        std::string starts;  // empty: accepted
    };
    // The order of members is free and bbox is ignored. An array is also accepted, with the type
    // and the features by position. The feature type is case-sensitive, so the second feature in
    // the fourth case fails although the first is good.
    const Case cases[] = {
        {R"({"bbox":[0,0,1,1],"features":[],"type":"FeatureCollection"})", ""},
        {R"(["FeatureCollection",[]])", ""},
        {R"({"features":[]})", "missing field `type`"},
        {R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[0,0]}},{"type":"feature"}]})",
         "Invalid GeoJSON feature type at line 1 column"},
        {R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":null}]})",
         "Invalid vector data: Invalid geometry coordinates at line"},
        {R"({"type":"FeatureCollection","features":[]} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The temporary stream is closed at the end of the statement, so the whole text is on disk
        // before the reader opens it.
        std::ofstream(dir / "c.geojson", std::ios::trunc) << c.text;
        auto r = read_checked_collection(dir / "c.geojson");
        if (c.starts.empty()) {
            EXPECT_TRUE(r.has_value());
            continue;
        }
        ASSERT_FALSE(r.has_value());
        // Geometry faults found while reading arrive as Json errors as well, with the vector
        // error's own text inside the message.
        EXPECT_EQ(r.error().kind, VectorErrorKind::Json);
        // Only the start is compared, because a position or other detail can follow it.
        EXPECT_TRUE(r.error().message.starts_with(c.starts)) << r.error().message;
    }
}

TEST(Manifest, StrictReadingTimesAndAssets) {
    OutputManifest m;
    m.schemaVersion = 1;
    m.planHash = std::string(64, 'a');
    m.sourceName = "S";
    // The values cover a whole number, which must be written as 116.0, and a tiny one, which must
    // be written as 1e-7.
    m.bounds = {116, 39.8, 116.5, 1e-7};
    m.createdAt = "2026-01-01T00:00:00+00:00";
    m.assets = {{"preview.geojson", "preview", 1, std::string(64, 'b')}};
    const std::string text = write_manifest_text(m);
    EXPECT_NE(text.find("\n  \"bounds\": [\n    116.0,\n    39.8,\n    116.5,\n    1e-7\n  ]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"dataTimestamp\": null"), std::string::npos);
    EXPECT_NE(text.find("\"failures\": []"), std::string::npos);
    // Everything written must be read back to an equal manifest, including the absent timestamp
    // and the empty failure list.
    EXPECT_EQ(read_manifest(text).value(), m);
    // Changes the first occurrence in the good text. The searched text must be present: if it were
    // not, replace would be called with npos and throw.
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // With the line removed the reader supplies the default, so outputCrs may be left out.
    EXPECT_EQ(read_manifest(edit("\"outputCrs\": \"EPSG:4326\",", "")).value().outputCrs, "EPSG:4326");
    m.dataTimestamp = "2026-12-01T00:00:00Z";
    const std::string stamped = write_manifest_text(m);
    m.dataTimestamp.reset();
    // The timestamp line is cut out by joining the text before it to the text from tileCount on,
    // which relies on tileCount being the next key. A missing dataTimestamp then reads as no
    // value, the same as an explicit null.
    EXPECT_EQ(read_manifest(stamped.substr(0, stamped.find("  \"dataTimestamp\"")) +
                            stamped.substr(stamped.find("  \"tileCount\"")))
                  .value()
                  .dataTimestamp,
              std::nullopt);
    // An unknown key, even with a nested object, is skipped and does not make the text invalid.
    EXPECT_TRUE(read_manifest(edit("\"schemaVersion\"", "\"extra\": {\"a\": 1},\n  \"schemaVersion\"")).has_value());
    // In order: planHash given twice, bounds with three numbers, a negative size, and text after
    // the closing brace.
    for (const auto& bad : {edit("\"sourceName\"", "\"planHash\": \"x\",\n  \"sourceName\""), edit("116.0,", ""),
                            edit("\"size\": 1", "\"size\": -1"), text + "x"}) {
        auto r = read_manifest(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind, VectorErrorKind::Json);
    }
    using namespace std::chrono;
    const auto base = sys_days{2026y / 12 / 18};
    // The fraction appears only when needed: none for a whole second, three digits for 120 ms,
    // nine for a single nanosecond.
    EXPECT_EQ(manifest_time(base), "2026-12-18T00:00:00+00:00");
    EXPECT_EQ(manifest_time(base + nanoseconds(120'000'000)), "2026-12-18T00:00:00.120+00:00");
    EXPECT_EQ(manifest_time(base + nanoseconds(1)), "2026-12-18T00:00:00.000000001+00:00");

    const auto dir = vector_testing::scratch("assets");
    fs::create_directories(dir / "b" / "sub");
    // Constructing the stream is enough to create the empty file.
    std::ofstream(dir / "b" / "empty");
    std::ofstream(dir / "outside") << "x";
    // The link lies inside the bundle but its target does not, so checking the name alone would
    // let it through.
    fs::create_symlink(dir / "outside", dir / "b" / "link");
    std::ofstream(dir / "b" / "sub" / "t.pbf") << "t";
    EXPECT_EQ(build_asset(dir / "b", "empty", "k").value(), (Asset{"empty", "k", 0, sha256_hex("")}));
    EXPECT_TRUE(build_asset(dir / "b", "sub/t.pbf", "k").has_value());
    // Paths must be plain relative ones: sub/../empty and ./empty are refused although both lead
    // to a file inside the bundle. The directory sub gets the same message as the real escapes.
    for (const char* name : {"../outside", "sub/../empty", "./empty", "/etc/passwd", "link", "sub", "", "C:x"}) {
        auto r = build_asset(dir / "b", name, "k");
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().message, "Artifact path escapes bundle") << name;
    }
    // A well-formed path whose file does not exist is an Io error, kept apart from the path
    // refusals above.
    EXPECT_EQ(build_asset(dir / "b", "missing", "k").error().kind, VectorErrorKind::Io);
}

// One layer "roads" with one point feature.
std::string point_tile() {
    std::string layer = std::string("\x0a\x05roads", 7) + std::string("\x12\x07\x18\x01\x22\x03\x09\x02\x02", 9) +
                        std::string("\x78\x02", 2);
    // The length is written as a single byte, which is a valid varint only below 128. The layer
    // here is 7 + 9 + 2 = 18 bytes; a longer one would need a real varint.
    return std::string("\x1a", 1) + static_cast<char>(layer.size()) + layer;
}

// A small valid bundle: one tile in MBTiles and the PBF folder, GeoJSON, GeoPackage, preview.
OutputManifest make_bundle(const fs::path& dir) {
    const std::string tile = point_tile();
    VectorPlan plan;
    plan.request.source = records::MvtSource{"s", "S", "https://t/{z}/{x}/{y}", {}, {}, {}};
    plan.request.bounds = {0, 0, 1, 1};
    plan.request.zoomLevels = {3};
    auto mb = create_vector_mbtiles(dir, plan, "").value();
    // EXPECT is used throughout this helper because the ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(write_mbtiles_tile(mb, 3, 5, 1, tile).has_value());
    EXPECT_TRUE(finish_vector_mbtiles(std::move(mb), "{}").has_value());
    auto idx = create_pbf_index(dir).value();
    // The same tile goes to the same address in both containers, so the manifest's single tile
    // count fits both.
    EXPECT_TRUE(write_pbf_tile(idx, dir, 3, 5, 1, tile).has_value());
    EXPECT_TRUE(finish_pbf_index(std::move(idx)).has_value());
    auto sink = open_feature_sink(dir, {VectorOutputFormat::geojson, VectorOutputFormat::gpkg}).value();
    // The feature is decoded from that very tile, so the exports and the tile containers describe
    // the same data.
    auto features = decode_mvt_tile(tile, 3, 5, 1);
    EXPECT_TRUE(features.has_value() && features->size() == 1);
    EXPECT_TRUE(add_export_feature(sink, features->at(0)).has_value());
    auto summary = finish_feature_sink(std::move(sink), dir).value();
    OutputManifest m;
    m.schemaVersion = 1;
    m.planHash = std::string(64, 'a');
    m.tileCount = 1;
    m.featureCount = 1;
    m.previewFeatureCount = 1;
    // Assets are hashed only after their writers have finished, as later writes would change the
    // digest. The order matters to the verification cases: MBTiles, index, GeoJSON, GeoPackage,
    // with the preview last.
    m.assets = {build_asset(dir, "vectors.mbtiles", "mbtiles").value(), build_asset(dir, "tiles-index.sqlite", "pbf-index").value()};
    for (auto& a : summary.assets) m.assets.push_back(a);
    // The manifest goes last and is not listed among its own assets. Callers get a copy to change
    // and write again.
    std::ofstream(dir / "manifest.json", std::ios::trunc) << write_manifest_text(m);
    return m;
}

TEST(Verification, EveryFailure) {
    const auto root = vector_testing::scratch("verify");
    {
        const auto ok = root / "ok";
        fs::create_directories(ok);
        const auto m = make_bundle(ok);
        // A successful verification returns the manifest it read, so equality also checks the
        // round trip through the file.
        ASSERT_EQ(verify_vector_bundle(ok).value(), m) << vector_error_display(verify_vector_bundle(ok).error());
    }
    {
        // A tile received as several gzip members is stored as received and read whole; one
        // with a cut member, or bytes that begin none, after the whole tile fails.
        const std::string whole = gzip::member(point_tile());
        // The cut member lacks the last two bytes of its trailer. The last two rows put bytes
        // after a complete member that do not begin a new one: in one the first byte is 1e where
        // 1f belongs.
        const struct {
            const char* name;
            std::string stored;
            std::string error;  // empty: verifies
        } received[] = {
            {"members", tellan::testing::gzip_members(point_tile(), 2), ""},
            {"cut member", whole + whole.substr(0, whole.size() - 2), "gzip stream ends early"},
            {"bytes between members", whole + "XY" + whole, "gzip stream is corrupt"},
            {"second member damaged in its first byte", whole + "\x1e" + whole.substr(1), "gzip stream is corrupt"},
        };
        for (const auto& c : received) {
            SCOPED_TRACE(c.name);
            const auto dir = root / c.name;
            fs::create_directories(dir);
            auto m = make_bundle(dir);
            {
                // The inner scope closes the database before the file is hashed again below.
                auto db = sqlite::Database::open(dir / "vectors.mbtiles").value();
                // No WHERE clause is needed, because the bundle holds a single tile.
                auto update = db.prepare("UPDATE tiles SET tile_data=?").value();
                update.bind_blob(1, c.stored);
                ASSERT_TRUE(update.step().has_value());
            }
            // The file has changed, so its asset entry must be rebuilt; otherwise the checksum
            // would fail first and the gzip check would not be reached.
            for (auto& a : m.assets)
                if (a.kind == "mbtiles") a = build_asset(dir, a.path, a.kind).value();
            std::ofstream(dir / "manifest.json", std::ios::trunc) << write_manifest_text(m);
            auto r = verify_vector_bundle(dir);
            if (c.error.empty()) {
                EXPECT_TRUE(r.has_value()) << vector_error_display(r.error());
            } else {
                ASSERT_FALSE(r.has_value());
                // Damaged gzip data is reported as Io, whose display text has no prefix, unlike
                // the cases further down.
                EXPECT_EQ(r.error().kind, VectorErrorKind::Io);
                EXPECT_EQ(vector_error_display(r.error()), c.error);
            }
        }
    }
    using Change = std::function<void(const fs::path&, OutputManifest&)>;
    // The database is local to the call, so it is closed before reasset hashes the file.
    auto sql = [](const fs::path& db, const std::string& statement) {
        auto d = sqlite::Database::open(db).value();
        ASSERT_TRUE(d.exec(statement).has_value()) << statement;
    };
    // Recomputes size and digest after an edit, so that verification gets past the checksum and
    // reaches the deeper check under test.
    auto reasset = [](const fs::path& dir, OutputManifest& m, const std::string& kind) {
        for (auto& a : m.assets)
            if (a.kind == kind) a = build_asset(dir, a.path, kind).value();
    };
    struct Case {
        const char* name;
        Change change;
        std::string display;
    };
    // Each change works on a fresh bundle and may edit its files, the manifest, or both. Cases
    // that only alter the manifest need no new digest.
    const Case cases[] = {
        {"two previews", [](auto&, auto& m) { m.assets.push_back(m.assets.back()); }, "Incomplete vector manifest or preview contract"},
        {"only preview", [](auto&, auto& m) { m.assets = {m.assets.back()}; }, "Incomplete vector manifest or preview contract"},
        {"truncated flag", [](auto&, auto& m) { m.previewTruncated = true; }, "Incomplete vector manifest or preview contract"},
        {"duplicate", [](auto&, auto& m) { m.assets.insert(m.assets.begin(), m.assets[0]); }, "Duplicate vector artifact path"},
        {"escape", [](auto&, auto& m) { m.assets[0].path = "../x.gpkg"; }, "Artifact path escapes bundle"},
        {"upper-case digest", [](auto&, auto& m) {
             // Only the letters change, so the digest has the same value in another spelling. It
             // still fails, because digests are compared as exact text.
             for (auto& c : m.assets[0].sha256) c = static_cast<char>(std::toupper(c));
         }, "Artifact failed checksum: vectors.mbtiles"},
        {"mbtiles row", [&](const fs::path& d, auto& m) {
             // Zoom 3 has rows 0 to 7, so 8 is the first one outside the grid.
             sql(d / "vectors.mbtiles", "UPDATE tiles SET tile_row=8");
             reasset(d, m, "mbtiles");
         }, "MBTiles tile address invalid"},
        {"mbtiles plain", [&](const fs::path& d, auto& m) {
             sql(d / "vectors.mbtiles", "UPDATE tiles SET tile_data=x'1a00'");
             reasset(d, m, "mbtiles");
         }, "MBTiles MVT must be gzip compressed"},
        {"mbtiles count", [](auto&, auto& m) {
             // The file still holds one tile, so a manifest claiming two disagrees with it.
             m.tileCount = 2;
         }, "MBTiles tile count mismatch"},
        {"index path", [&](const fs::path& d, auto& m) {
             // The path must be exactly the one built from the address, tiles/3/5/1.pbf; a padded
             // 01 is refused.
             sql(d / "tiles-index.sqlite", "UPDATE tiles SET path='tiles/3/5/01.pbf'");
             reasset(d, m, "pbf-index");
         }, "Unsafe PBF index path"},
        {"tile file", [&](const fs::path& d, auto&) { std::ofstream(d / "tiles/3/5/1.pbf", std::ios::app) << "x"; },
         "PBF tile failed checksum"},
        {"gpkg crs", [](auto&, auto& m) { m.outputCrs = "EPSG:3857"; }, "GeoPackage count or CRS mismatch"},
        {"geojson count", [&](const fs::path& d, auto& m) {
             // Removes the MBTiles and index assets, which is why the tile count goes to 0 as
             // well.
             m.assets.erase(m.assets.begin(), m.assets.begin() + 2);
             m.tileCount = 0;
             // Both counts rise together, so the preview contract still holds without the
             // truncated flag. The GeoJSON file has one feature against the claimed two.
             m.featureCount = 2;
             m.previewFeatureCount = 2;
             // With the tile assets gone, index 0 is the GeoJSON and index 1 the GeoPackage. Left
             // in, its own count check could report the mismatch instead.
             m.assets.erase(m.assets.begin() + 1);  // the GeoPackage
             (void)d;
         }, "GeoJSON feature count or type mismatch"},
        {"preview count", [&](const fs::path& d, auto& m) {
             // The new preview is valid GeoJSON with a correct digest, so only its count, 0
             // against 1, is wrong.
             std::ofstream(d / "preview.geojson", std::ios::trunc) << R"({"features":[],"type":"FeatureCollection"})";
             reasset(d, m, "preview");
         }, "Preview feature count mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = root / c.name;
        fs::create_directories(dir);
        auto m = make_bundle(dir);
        c.change(dir, m);
        // Written after the change so that the edited manifest replaces the one from make_bundle.
        std::ofstream(dir / "manifest.json", std::ios::trunc) << write_manifest_text(m);
        auto r = verify_vector_bundle(dir);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(vector_error_display(r.error()), "Invalid vector data: " + c.display);
    }
    const auto trailing = root / "trailing";
    fs::create_directories(trailing);
    auto m = make_bundle(trailing);
    // The manifest itself is valid; the single extra brace after it makes the whole file a Json
    // error.
    std::ofstream(trailing / "manifest.json", std::ios::trunc) << write_manifest_text(m) << "}";
    EXPECT_EQ(verify_vector_bundle(trailing).error().kind, VectorErrorKind::Json);
}

TEST(AreaOfInterest, TouchingMeetsAndHolesExclude) {
    records::VectorRequest request;
    request.bounds = {0, 0, 10, 10};
    // A square from 0 to 10 with a hole from 4 to 6. Each ring repeats its first point to close.
    request.boundary = core::BoundaryGeometry{
        {{{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, {{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}}}};
    auto area = area_of_interest(request).value();
    // Records a failure and returns false on an error, so an unexpected error also shows up in the
    // cases that expect false.
    auto meets = [&](const std::string& geometry) {
        auto r = feature_intersects_area(area, json::parse(R"({"geometry":)" + geometry + "}").value());
        EXPECT_TRUE(r.has_value()) << geometry;
        return r.value_or(false);
    };
    EXPECT_TRUE(meets(R"({"type":"Point","coordinates":[10,10]})"));               // touches a corner
    EXPECT_FALSE(meets(R"({"type":"Point","coordinates":[5,5]})"));                // inside the hole
    EXPECT_TRUE(meets(R"({"type":"LineString","coordinates":[[5,5],[5,3]]})"));    // leaves the hole
    EXPECT_FALSE(meets(R"({"type":"Point","coordinates":[11,5]})"));
    // One meeting member is enough: the point at (20,20) is outside, but the line from (1,1) to
    // (2,2) is inside.
    EXPECT_TRUE(meets(R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[20,20]},)"
                      R"({"type":"LineString","coordinates":[[1,1],[2,2]]}]})"));
    EXPECT_TRUE(meets(R"({"type":"Polygon","coordinates":[[[-5,-5],[20,-5],[20,20],[-5,20],[-5,-5]]]})"));  // covers it
    // A feature without a geometry is an error, not a quiet false.
    auto missing = feature_intersects_area(area, json::parse(R"({"type":"Feature"})").value());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Unsupported geometry type in boundary filter");
    // Swapped corners still make one rectangle.
    records::VectorRequest swapped;
    swapped.bounds = {10, 10, 0, 0};
    auto rect = area_of_interest(swapped).value();
    // No boundary is set here, so the area is the plain rectangle of the bounds, and (5,5) counts
    // as inside although the hole excluded it above.
    EXPECT_TRUE(feature_intersects_area(rect, json::parse(R"({"geometry":{"type":"Point","coordinates":[5,5]}})").value()).value());
}

}  // namespace tellan::vector::outputs_tests
