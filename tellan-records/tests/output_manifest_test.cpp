// Output manifests: vector and 3D Tiles manifest forms, entry summaries, the manifest
// file write and the raster bundle verification.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tellan/records/output_manifest.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::text_error;
using testing::value_error;
namespace stdfs = std::filesystem;

// Leaves out outputCrs and dataTimestamp, and adds quality and an asset mimeType, which the record
// does not know. The file write test reads it too, so a change here affects both.
constexpr std::string_view kVectorManifest =
    R"({"schemaVersion":1,"planHash":"h","sourceName":"Roads","bounds":[1,2,3,4],"createdAt":"2026-01-05T08:30:00Z",)"
    R"("tileCount":2,"featureCount":5,"previewFeatureCount":5,"previewTruncated":false,"quality":{"x":1},)"
    R"("failures":[{"z":3,"x":1,"y":2,"reason":"timeout"}],"warnings":["w"],)"
    R"("assets":[{"path":"preview.geojson","kind":"preview","size":10,"sha256":"ab","mimeType":"x"}]})";

// Covers the defaults, the exact pretty text, reading back, and the wording of each kind of error.
TEST(OutputManifest, VectorManifestForms) {
    auto m = from_value_text<OutputManifest>(kVectorManifest);
    // The coordinate system falls back to this value when the member is absent; an explicit null
    // is refused in the table below.
    EXPECT_EQ(m.outputCrs, "EPSG:4326");
    EXPECT_EQ(m.dataTimestamp, std::nullopt);
    EXPECT_EQ(m.failures.at(0), (TileFailure{3, 1, 2, "timeout"}));
    // The pretty form indents by two spaces, writes outputCrs first, shows the absent time as null
    // and turns whole bounds into 1.0 and so on. The unknown quality and mimeType members are
    // gone.
    const std::string pretty =
        "{\n  \"outputCrs\": \"EPSG:4326\",\n  \"schemaVersion\": 1,\n  \"planHash\": \"h\",\n  \"sourceName\": \"Roads\",\n"
        "  \"bounds\": [\n    1.0,\n    2.0,\n    3.0,\n    4.0\n  ],\n  \"createdAt\": \"2026-01-05T08:30:00Z\",\n"
        "  \"dataTimestamp\": null,\n  \"tileCount\": 2,\n  \"featureCount\": 5,\n  \"previewFeatureCount\": 5,\n"
        "  \"previewTruncated\": false,\n  \"failures\": [\n    {\n      \"z\": 3,\n      \"x\": 1,\n      \"y\": 2,\n"
        "      \"reason\": \"timeout\"\n    }\n  ],\n  \"warnings\": [\n    \"w\"\n  ],\n  \"assets\": [\n    {\n"
        "      \"path\": \"preview.geojson\",\n      \"kind\": \"preview\",\n      \"size\": 10,\n      \"sha256\": \"ab\"\n"
        "    }\n  ]\n}";
    EXPECT_EQ(json::to_pretty(m), pretty);
    // If reading fails, value_or supplies an empty manifest, which differs from m, so the failure
    // shows up as a plain mismatch.
    EXPECT_EQ(json::from_text<OutputManifest>(pretty).value_or(OutputManifest{}), m);
    // Until now the time was null, so it is filled in to send a real value through the compact
    // form as well.
    m.dataTimestamp = "2026-01-01T00:00:00Z";
    EXPECT_EQ(from_value_text<OutputManifest>(json::to_text(m)), m);

    // Vector assets call their length size, so one that says bytes is reported as lacking size.
    // The empty array gives length 1 because outputCrs, the first element, has a default. Thirteen
    // elements fall one short of the fourteen members, while fifteen fail with different words.
    const ErrorCase cases[] = {
        {R"({"outputCrs":null})", "invalid type: null, expected a string"},
        {R"({"schemaVersion":1,"sourceName":"s"})", "missing field `planHash`"},
        {R"({"assets":"a","bounds":"b"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"tileCount":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"tileCount":3.0})", "invalid type: floating point `3.0`, expected u64"},
        {R"({"failures":[{"z":256}]})", "invalid value: integer `256`, expected u8"},
        {R"({"failures":[{"z":1,"x":1,"y":1}]})", "missing field `reason`"},
        {R"({"bounds":[1,2,3]})", "invalid length 3, expected an array of length 4"},
        {R"({"bounds":[1,2,3,4,5]})", "invalid length 5, expected fewer elements in array"},
        {R"({"assets":[{"path":"p","kind":"k","bytes":1,"sha256":"s"}]})", "missing field `size`"},
        {R"({"assets":[1]})", "invalid type: integer `1`, expected struct Asset"},
        {R"("m")", "invalid type: string \"m\", expected struct Manifest"},
        {R"([])", "invalid length 1, expected struct Manifest with 14 elements"},
        {R"(["c",1,"h","s",[1,2,3,4],"t",null,0,0,0,false,[],[]])", "invalid length 13, expected struct Manifest with 14 elements"},
        {R"(["c",1,"h","s",[1,2,3,4],"t",null,0,0,0,false,[],[],[],1])", "invalid length 15, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<OutputManifest>(c.text), c.error) << c.text;
    // The repeated key is checked through the text reader, which also gives a position: column 26
    // is the closing quote of the second key.
    EXPECT_EQ(text_error<OutputManifest>(R"({"planHash":"a","planHash":"b"})"), "duplicate field `planHash` at line 1 column 26");
}

// Bundle assets name their length bytes where manifest assets use size, so the two asset forms
// cannot be swapped.
TEST(OutputManifest, BundleForms) {
    auto b = from_value_text<Bundle>(
        R"({"schemaVersion":1,"entrypoint":"tileset.json","sourceFingerprint":"f","resources":[{"path":"tileset.json","kind":"tileset","bytes":9,"sha256":"s"}],"totalBytes":9,"selectedTiles":4,"warnings":[]})");
    EXPECT_EQ(b.bounds, std::nullopt);
    // The two optional members differ when absent: bounds is written as null, while boundary is
    // left out altogether.
    EXPECT_EQ(json::to_text(b),
              R"({"schemaVersion":1,"entrypoint":"tileset.json","sourceFingerprint":"f","bounds":null,)"
              R"("resources":[{"path":"tileset.json","kind":"tileset","bytes":9,"sha256":"s"}],"totalBytes":9,"selectedTiles":4,"warnings":[]})");
    // Fills both optional members, so that the round trip and the member order below cover them.
    b.boundary = core::BoundaryGeometry{};
    b.bounds = Bounds{1, 2, 3, 4};
    EXPECT_EQ(from_value_text<Bundle>(json::to_text(b)), b);
    // Checks the place of boundary, between bounds and resources, and that a geometry without
    // polygons is still written.
    EXPECT_EQ(json::to_text(b).find(R"("bounds":[1.0,2.0,3.0,4.0],"boundary":{"polygons":[]},"resources")") != std::string::npos, true);

    // In the array form bounds cannot be skipped as it can in an object: three elements fail at
    // the fourth member, so the length is 3.
    const ErrorCase cases[] = {
        {R"({"resources":[{"path":"p","kind":"k","size":1,"sha256":"s"}]})", "missing field `bytes`"},
        {R"({"resources":["p"]})", "invalid type: string \"p\", expected struct Asset"},
        {R"({"selectedTiles":-2})", "invalid value: integer `-2`, expected usize"},
        {R"({"schemaVersion":1})", "missing field `entrypoint`"},
        {R"([1,"e","f"])", "invalid length 3, expected struct Bundle with 9 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Bundle>(c.text), c.error) << c.text;
}

// The transform must hold exactly six numbers. Too many and too few give different messages, and
// unknown members such as extra are ignored.
TEST(OutputManifest, ProjectedRaster) {
    auto p = from_value_text<ProjectedRaster>(
        R"({"width":3,"height":2,"geoTransform":[0,1,0,10,0,-1],"crsDefinition":"PROJCS[...]","extra":[]})");
    EXPECT_EQ(p.geoTransform[5], -1.0);
    EXPECT_EQ(value_error<ProjectedRaster>(R"({"geoTransform":[0,1,0,10,0,-1,7]})"), "invalid length 7, expected fewer elements in array");
    EXPECT_EQ(value_error<ProjectedRaster>(R"({"geoTransform":[0,1,0,10,0]})"), "invalid length 5, expected an array of length 6");
    EXPECT_EQ(value_error<ProjectedRaster>(R"({"width":1,"height":1,"geoTransform":[0,1,0,10,0,-1]})"), "missing field `crsDefinition`");
}

// The table shows how a summary entry is built: its bytes member comes from bytes, else from size,
// else is null. A short list of other members is carried over, while path and unknown names are
// dropped.
TEST(OutputManifest, EntrySizes) {
    // When both lengths are present, bytes wins, so 5 is kept and 9 dropped. An entry that is not
    // an object still yields a summary with null bytes, so the output has as many entries as the
    // input.
    const struct {
        std::string_view entries;
        std::string_view summary;
    } cases[] = {
        {R"([{"path":"a","kind":"k","size":10,"sha256":"s"}])", R"([{"bytes":10,"kind":"k","sha256":"s"}])"},
        {R"([{"kind":"k","bytes":5,"size":9}])", R"([{"bytes":5,"kind":"k"}])"},
        {R"([{"id":"i"}])", R"([{"bytes":null,"id":"i"}])"},
        {R"([7])", R"([{"bytes":null}])"},
        {R"([])", R"([])"},
        {R"([{"role":"r","bounds":[1,2,3,4],"width":1,"height":2,"crs":"c","targetCrs":"t","x":1}])",
         R"([{"bounds":[1,2,3,4],"bytes":null,"crs":"c","height":2,"role":"r","targetCrs":"t","width":1}])"},
    };
    for (const auto& c : cases) {
        auto entries = json::parse(c.entries);
        ASSERT_TRUE(entries);
        EXPECT_EQ(json::to_text(json::Value(collect_entry_sizes(entries->as_array()))), c.summary) << c.entries;
    }
}

// Owns a fresh directory for one test and deletes it with everything inside when the object goes
// out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place with a unique ending, so it needs a
        // writable string and not a literal.
        std::string pattern = (stdfs::temp_directory_path() / "tellan-records-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The overload with an error code does not throw when removal fails; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller's next step. An existing file is emptied first.
void write_file(const stdfs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The new manifest must take the place of the old one with nothing of the old text left behind.
TEST(OutputManifest, ManifestFileIsReplacedWhole) {
    TempDir dir;
    write_file(dir.path() / "manifest.json", "old and longer contents");
    auto m = from_value_text<OutputManifest>(kVectorManifest);
    ASSERT_TRUE(write_manifest(dir.path(), m));
    std::ifstream in(dir.path() / "manifest.json", std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), {});
    // The file must hold exactly the pretty text, with no newline added at the end.
    EXPECT_EQ(written, json::to_pretty(m));
    // Exactly one directory entry may remain, so a helper file left over from writing would fail
    // here.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
    // The target directory is not created on demand; writing into one that does not exist reports
    // failure.
    EXPECT_FALSE(write_manifest(dir.path() / "missing", m));
}

// The two digests in the fixture belong to these exact texts, so changing a text means replacing
// its digest. The texts are not real images, yet the bundle passes: verification compares lengths
// and digests and does not decode the files.
constexpr std::string_view kRasterBytes = "GeoTIFF bytes";
constexpr std::string_view kPreviewBytes = "PNG bytes";

// Prepares a bundle that passes verification, so that each test can spoil one thing and see which
// message comes back. Every test gets its own fixture object and therefore its own directory.
class RasterBundle : public ::testing::Test {
protected:
    // Writes the two asset files but keeps the manifest in memory. The file manifest.json appears
    // only when verify or a test writes it, and the first check in RefusedFiles relies on that.
    void SetUp() override {
        spec = from_value_text<RasterSpec>(R"({"sourceUrl":"u","bounds":[0,0,1,1],"rasterFunction":"f","targetCrs":"EPSG:4326"})");
        write_file(dir.path() / "raster.tif", kRasterBytes);
        write_file(dir.path() / "preview.png", kPreviewBytes);
        // The fingerprint is computed from spec at this point, so a test that changes spec
        // afterwards has to compute it again.
        manifest = json::object({
            {"schemaVersion", 1},
            {"kind", "raster"},
            {"planHash", "plan-1"},
            {"sourceFingerprint", raster_spec_fingerprint(spec)},
            {"outputCrs", "EPSG:4326"},
            {"numericValuesPreserved", true},
            {"assets", json::array({asset("geotiff", "raster.tif", kRasterBytes), asset("preview", "preview.png", kPreviewBytes)})},
        });
    }
    // Picks the digest by comparing contents: the raster text gets the raster digest and anything
    // else gets the preview digest. It therefore suits only the two constants above.
    static json::Value asset(std::string_view kind, std::string_view path, std::string_view bytes) {
        return json::object({{"kind", kind},
                             {"path", path},
                             {"size", static_cast<std::uint64_t>(bytes.size())},
                             {"sha256", bytes == kRasterBytes ? raster_sha : preview_sha}});
    }
    // Rewrites manifest.json on each call, so the result depends on the given value and not on an
    // earlier manifest. An empty string means the bundle passed; otherwise the text is the refusal
    // message.
    std::string verify(const json::Value& m) {
        write_file(dir.path() / "manifest.json", json::to_pretty(m));
        auto r = raster_output_verify(dir.path(), spec, "plan-1");
        return r ? "" : r.error();
    }

    // Digests are lower-case hexadecimal, which the comparison requires.
    static inline const std::string raster_sha = "93c26b79ea66a2e243e880d8a420406bd598f18ae3dcb0e62953f6b0452dcc96";
    static inline const std::string preview_sha = "9698103cd397cda6f9807a2e2bf51935727f47a62d9b6d4f82e54ef60c6ba831";
    TempDir dir;
    RasterSpec spec;
    json::Value manifest;
};


// Verifies the untouched bundle first, then one whose plan names no target coordinate system.
TEST_F(RasterBundle, VerifiedBundle) {
    write_file(dir.path() / "manifest.json", json::to_pretty(manifest));
    auto r = raster_output_verify(dir.path(), spec, "plan-1");
    ASSERT_TRUE(r) << r.error();
    // On success the caller gets the parsed manifest back unchanged.
    EXPECT_EQ(*r, manifest);
    // With no target system in the spec, the manifest must say so with an empty string. The spec
    // has changed, so the fingerprint is taken again to keep the two in step.
    spec.targetCrs.reset();
    manifest["outputCrs"] = "";
    manifest["sourceFingerprint"] = raster_spec_fingerprint(spec);
    EXPECT_EQ(verify(manifest), "");
}

// Each row makes one edit to a good manifest and names the message it must cause.
TEST_F(RasterBundle, RefusedBundles) {
    using Edit = std::function<void(json::Value&)>;
    // Returns a reference into the given manifest, so that the edits below change it in place.
    auto assets = [](json::Value& m) -> json::Array& { return m["assets"].as_array(); };
    // The messages follow the stages of the check: plan data, the asset list, file names, paths,
    // then size and digest. Numbers must be JSON integers: 1.0 and 13.0 are refused although they
    // equal the right values. Listing the raster twice gives two assets but still counts as
    // incomplete, and a path must be the exact file name with no folder and no change of case.
    const struct {
        std::string_view name;
        Edit edit;
        std::string_view message;
    } cases[] = {
        {"schema as float", [](json::Value& m) { m["schemaVersion"] = 1.0; }, "原始栅格成果与已确认计划不匹配"},
        {"kind", [](json::Value& m) { m["kind"] = "vector"; }, "原始栅格成果与已确认计划不匹配"},
        {"plan hash", [](json::Value& m) { m["planHash"] = "plan-2"; }, "原始栅格成果与已确认计划不匹配"},
        {"fingerprint", [](json::Value& m) { m["sourceFingerprint"] = "x"; }, "原始栅格成果与已确认计划不匹配"},
        {"output crs null", [](json::Value& m) { m["outputCrs"] = nullptr; }, "原始栅格成果与已确认计划不匹配"},
        {"values not kept", [](json::Value& m) { m["numericValuesPreserved"] = false; }, "原始栅格成果与已确认计划不匹配"},
        {"top level array", [](json::Value& m) { m = json::array({m}); }, "原始栅格成果与已确认计划不匹配"},
        {"assets object", [](json::Value& m) { m["assets"] = json::object({}); }, "成果文件记录无效"},
        {"one asset", [&](json::Value& m) { assets(m).pop_back(); }, "原始栅格和预览文件不完整"},
        {"three assets", [&](json::Value& m) { assets(m).push_back(assets(m)[0]); }, "原始栅格和预览文件不完整"},
        {"same file twice", [&](json::Value& m) { assets(m)[1] = assets(m)[0]; }, "原始栅格和预览文件不完整"},
        {"path not text", [&](json::Value& m) { assets(m)[0]["path"] = 1; }, "成果文件名无效"},
        {"asset not object", [&](json::Value& m) { assets(m)[0] = "raster.tif"; }, "成果文件名无效"},
        {"sub folder", [&](json::Value& m) { assets(m)[0]["path"] = "sub/raster.tif"; }, "成果文件路径无效"},
        {"letter case", [&](json::Value& m) { assets(m)[0]["path"] = "Raster.tif"; }, "成果文件路径无效"},
        {"size", [&](json::Value& m) { assets(m)[0]["size"] = 1; }, "原始栅格文件校验未通过"},
        {"size as float", [&](json::Value& m) { assets(m)[0]["size"] = 13.0; }, "原始栅格文件校验未通过"},
        {"upper-case digest",
         [&](json::Value& m) {
             std::string upper = raster_sha;
             // toupper is undefined for negative arguments, hence the cast to unsigned char before
             // the call.
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             assets(m)[0]["sha256"] = upper;
         },
         "原始栅格文件校验未通过"},
    };
    for (const auto& c : cases) {
        // Works on a copy, so one row's edit cannot leak into the next.
        json::Value m = manifest;
        c.edit(m);
        EXPECT_EQ(verify(m), c.message) << c.name;
    }
}

// The steps share one directory and build on each other, so their order matters: each undoes or
// overwrites what the step before left there.
TEST_F(RasterBundle, RefusedFiles) {
    EXPECT_EQ(raster_output_verify(dir.path(), spec, "plan-1").error(), "原始栅格成果清单不存在");
    // A directory under the manifest's name counts as no manifest.
    stdfs::create_directory(dir.path() / "manifest.json");
    EXPECT_EQ(raster_output_verify(dir.path(), spec, "plan-1").error(), "原始栅格成果清单不存在");
    stdfs::remove(dir.path() / "manifest.json");
    // An ordinary blocking open of a named pipe waits for a writer, and there is none here. The
    // file type must therefore be known before reading, or this test would hang.
    ASSERT_EQ(::mkfifo((dir.path() / "manifest.json").c_str(), 0600), 0);
    EXPECT_EQ(raster_output_verify(dir.path(), spec, "plan-1").error(), "原始栅格成果清单不存在");
    stdfs::remove(dir.path() / "manifest.json");
    // A file that exists but does not parse gets a different message from a missing one.
    write_file(dir.path() / "manifest.json", "{");
    EXPECT_EQ(raster_output_verify(dir.path(), spec, "plan-1").error(), "原始栅格清单无效");

    // The size limit counts the whole file; white space after the object is valid JSON.
    std::string text = json::to_text(manifest);
    // Pads the manifest to exactly the limit, which is still accepted; one more space below tips
    // it over. The subtraction is unsigned, so the manifest text must be shorter than the limit.
    write_file(dir.path() / "manifest.json", text + std::string(kMaxRasterManifestBytes - text.size(), ' '));
    EXPECT_TRUE(raster_output_verify(dir.path(), spec, "plan-1"));
    write_file(dir.path() / "manifest.json", text + std::string(kMaxRasterManifestBytes + 1 - text.size(), ' '));
    EXPECT_EQ(raster_output_verify(dir.path(), spec, "plan-1").error(), "成果清单过大");

    // The outside copy has the same bytes, so size and digest would match and only its location
    // can cause the refusal.
    TempDir outside;
    write_file(outside.path() / "raster.tif", kRasterBytes);
    stdfs::remove(dir.path() / "raster.tif");
    // Calling verify also replaces the oversized manifest left by the step before.
    EXPECT_EQ(verify(manifest), "成果文件缺失");
    stdfs::create_symlink(outside.path() / "raster.tif", dir.path() / "raster.tif");
    EXPECT_EQ(verify(manifest), "成果文件已移出目录");
    // The link has to go before the file is written again, since writing through it would change
    // the outside file instead.
    stdfs::remove(dir.path() / "raster.tif");
    write_file(dir.path() / "raster.tif", kRasterBytes);

    // Size and digest are set to those of empty input, so the manifest agrees with the file. The
    // refusal is then due to the file being empty and not to a mismatch.
    write_file(dir.path() / "preview.png", "");
    json::Value empty_preview = manifest;
    empty_preview["assets"].as_array()[1]["size"] = 0;
    empty_preview["assets"].as_array()[1]["sha256"] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(verify(empty_preview), "原始栅格文件校验未通过");

    // Something that exists under the asset's name but is not a file is called unreadable, not
    // missing.
    stdfs::remove(dir.path() / "preview.png");
    stdfs::create_directory(dir.path() / "preview.png");
    EXPECT_EQ(verify(manifest), "成果文件不可读");
    // A missing output directory gives the same message as a missing manifest.
    auto gone = raster_output_verify(dir.path() / "missing", spec, "plan-1");
    EXPECT_EQ(gone.error(), "原始栅格成果清单不存在");
}

}  // namespace
}  // namespace tellan::records
