// Staging of uploads and workspace files under a handle, the handle's text forms, names and
// sizes, shapefile companions and the removal of failed and old stagings; the boundary
// import of GeoJSON text.
#include <gtest/gtest.h>
#include <unistd.h>

#include "data_inputs/boundary_import.hpp"
#include "data_inputs/staging.hpp"
#include "data_inputs/tests/data_inputs_fixture.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::data_inputs {
namespace {

using testing::Folders;
namespace fsys = std::filesystem;
using testing::square_geojson;

// The request that staging starts from, with layer and CRS null; the tests then read the staged
// files from its `paths`.
json::Value staging_start() { return json::object({{"layer", json::Value()}, {"sourceCrs", json::Value()}}); }

// An empty vector still sets `files`, so that case tests the number of files and not a missing
// source.
records::InputRequest uploads_of(std::vector<std::pair<std::string, std::string>> files) {
    records::InputRequest r;
    r.files.emplace();
    for (auto& [name, bytes] : files) r.files->push_back({name, base64::encode(bytes)});
    return r;
}

// Keeps the order of `paths`, so comparisons with this list check the order of the staged files as
// well as their names.
std::vector<std::string> staged_names(const StagedInput& staged) {
    std::vector<std::string> out;
    for (const auto& p : staged.request["paths"].as_array()) out.push_back(fsys::path(p.as_string()).filename().string());
    return out;
}

// Counts direct entries only, one for each staging folder. A staging that failed but left its
// folder behind would show up here.
std::size_t folder_count(const fsys::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fsys::directory_iterator(folder)) ++n;
    return n;
}

class Staging : public ::testing::Test {
protected:
    // Runs staging alone, without the normaliser, so the contents can be any bytes.
    Result<StagedInput> stage(const records::InputRequest& r) {
        return stage_data_input(StagingPlace{f.inputs(), f.workspace(), {}}, r, staging_start());
    }
    Folders f;
};

TEST_F(Staging, HandleFormsOfOneUuidReachOneFolder) {
    auto first = stage(uploads_of({{"zone.geojson", square_geojson(1, 1, 1)}}));
    ASSERT_TRUE(first) << first.error().message;
    const std::string h = first->handle;
    ASSERT_EQ(canonical_handle(h), h);
    std::string upper = h, plain;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char c : h)
        if (c != '-') plain.push_back(c);
    // Seven spellings of one UUID: with hyphens, in braces, as a urn with its prefix in either
    // case, and as 32 bare hex digits. Each must lead to the same handle and the same paths.
    const std::string forms[] = {h, upper, "{" + h + "}", "{" + upper + "}", "urn:uuid:" + h, "URN:UUID:" + upper, plain};
    for (const auto& form : forms) {
        records::InputRequest again;
        again.handle = form;
        auto reopened = stage(again);
        ASSERT_TRUE(reopened) << form << ": " << reopened.error().message;
        EXPECT_EQ(reopened->handle, h) << form;
        EXPECT_EQ(reopened->request["paths"], first->request["paths"]) << form;
    }
    // Reopening must not stage again: after seven reopenings there is still one folder.
    EXPECT_EQ(folder_count(f.inputs()), 1u);

    // The ../ entry swaps the first three characters, so it keeps the 36 characters of a UUID and
    // a check of length alone would let it through to a path. The last entry is well formed but
    // was never staged, so it gets INPUT_NOT_FOUND and not INPUT_INVALID.
    const std::pair<std::string, CommandError> refused[] = {
        {"abc", {"INPUT_INVALID", "数据输入标识无效"}},
        {h.substr(1), {"INPUT_INVALID", "数据输入标识无效"}},
        {"{" + h, {"INPUT_INVALID", "数据输入标识无效"}},
        {"../" + h.substr(3), {"INPUT_INVALID", "数据输入标识无效"}},
        {random_uuid_v4(), {"INPUT_NOT_FOUND", "数据输入不存在，请重新添加"}},
    };
    for (const auto& [form, error] : refused) {
        records::InputRequest r;
        r.handle = form;
        auto answer = stage(r);
        ASSERT_FALSE(answer) << form;
        EXPECT_EQ(answer.error(), error) << form;
    }
}

TEST_F(Staging, UploadNamesAndSizes) {
    const CommandError bad_name{"INPUT_FORMAT_UNSUPPORTED", "文件名、格式或配套文件组无效"};
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<CommandError> error;
    };
    // 172 letters plus the 8 characters of .geojson make 180, the longest name accepted; one more
    // letter is refused below.
    const std::string name180 = std::string(172, 'a') + ".geojson";
    // The size limit is on the sum of the decoded bytes: one file of exactly 33,554,432 passes,
    // while 33,554,431 + 2 is one byte over. That run of x's also shows that staging does not
    // parse what it stores.
    const Case cases[] = {
        {{{"Zone.GeoJSON", "{}"}}, std::nullopt},
        {{{name180, "{}"}}, std::nullopt},
        {{{"a" + name180, "{}"}}, bad_name},
        {{{"zone.txt", "x"}}, bad_name},
        {{{"a:b.shp", "x"}}, bad_name},
        {{{"..\\x.shp", "x"}}, bad_name},
        {{{"zone", "x"}}, bad_name},
        {{{"zone.shp", "x"}, {"zone.shp", "y"}}, bad_name},
        // The records of the staging itself would overwrite these uploads.
        {{{"input-manifest.json", "[]"}}, bad_name},
        {{{"Online-Info.JSON", "{}"}}, bad_name},
        {{{"zone.geojson", std::string(33'554'432, 'x')}}, std::nullopt},
        {{{"zone.geojson", std::string(33'554'431, 'x')}, {"zone.prj", "xx"}},
         CommandError{"INPUT_TOO_LARGE", "文件组超过 32 MiB"}},
        {{}, CommandError{"INPUT_INVALID", "请选择 1 至 32 个数据文件"}},
    };
    for (const auto& c : cases) {
        auto answer = stage(uploads_of(c.files));
        std::string label = c.files.empty() ? "none" : c.files[0].first.substr(0, 40);
        if (!c.error) {
            ASSERT_TRUE(answer) << label << ": " << answer.error().message;
            EXPECT_EQ(staged_names(*answer), std::vector<std::string>{c.files[0].first});
            // Removed by hand so that the count of zero below holds after accepted cases too, and
            // so that the large files do not pile up.
            fsys::remove_all(f.inputs() / answer->handle);
        } else {
            ASSERT_FALSE(answer) << label;
            EXPECT_EQ(answer.error(), *c.error) << label;
        }
        // A staging that fails leaves no folder behind.
        EXPECT_EQ(folder_count(f.inputs()), 0u) << label;
    }
    records::InputRequest bad_base64;
    // QQ lacks the == padding that base64 needs for a single byte, so it is refused and not
    // decoded leniently.
    bad_base64.files = std::vector<records::InputFile>{{"zone.geojson", "QQ"}};
    EXPECT_EQ(stage(bad_base64).error(), CommandError("INPUT_INVALID", "文件内容无效"));
}

TEST_F(Staging, ShapefileCompanionsAreFoundInAnyLetterCase) {
    struct Case {
        std::string folder;
        std::vector<std::string> files;
        std::string main;
        std::vector<std::string> staged;
    };
    // In the mixed case the main file ends in .SHP, so Roads.SHX beats Roads.shx. There is no
    // Roads.DBF, so lower-case Roads.dbf beats Roads.Dbf, and Roads.Prj is taken as the only one.
    // The stem case has no matching index file and is staged all the same.
    const Case cases[] = {
        {"upper", {"ROADS.SHP", "ROADS.SHX", "ROADS.DBF", "ROADS.PRJ"}, "ROADS.SHP",
         {"ROADS.SHP", "ROADS.SHX", "ROADS.DBF", "ROADS.PRJ"}},
        // The main file's case wins, then lower case, then any other spelling.
        {"mixed", {"Roads.SHP", "Roads.shx", "Roads.SHX", "Roads.Dbf", "Roads.dbf", "Roads.Prj"}, "Roads.SHP",
         {"Roads.SHP", "Roads.SHX", "Roads.dbf", "Roads.Prj"}},
        // Only the extension's case is ignored: another stem is another file.
        {"stem", {"roads.shp", "ROADS.SHX", "roads.DBF"}, "roads.shp", {"roads.shp", "roads.DBF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // Each file holds its own name as content, so the check at the end of the loop shows which
        // spelling was copied. The folders need a file system that tells letter case apart.
        for (const auto& name : c.files) f.write(f.workspace() / c.folder / name, name);
        records::InputRequest r;
        r.relativePath = c.folder + "/" + c.main;
        auto staged = stage(r);
        ASSERT_TRUE(staged) << staged.error().message;
        EXPECT_EQ(staged_names(*staged), c.staged);
        for (const auto& name : c.staged)
            EXPECT_EQ(fs::read_file(f.inputs() / staged->handle / name).value(), name);
    }
}

TEST_F(Staging, WorkspaceFilesStayInsideTheWorkspace) {
    f.write(f.workspace() / "ROADS.SHP", "shp");
    f.write(f.workspace() / "ROADS.shx", "shx");
    f.write(f.workspace() / "ROADS.dbf", "dbf");
    records::InputRequest r;
    r.relativePath = "ROADS.SHP";
    auto staged = stage(r);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(staged_names(*staged), (std::vector<std::string>{"ROADS.SHP", "ROADS.shx", "ROADS.dbf"}));
    EXPECT_EQ(fs::read_file(f.inputs() / staged->handle / "ROADS.dbf").value(), "dbf");

    f.write(f.root() / "outside.geojson", "{}");
    f.write(f.root() / "secret.dbf", "outside bytes");
    fsys::create_symlink(f.root() / "outside.geojson", f.workspace() / "link.geojson");
    f.write(f.workspace() / "parcels.shp", "shp");
    fsys::create_symlink(f.root() / "secret.dbf", f.workspace() / "parcels.dbf");
    f.write(f.workspace() / "big.shp", "shp");
    // 33,554,430 bytes plus the 3 of big.shp come to 33,554,433, one over 32 MiB, though each file
    // alone would fit.
    f.write(f.workspace() / "big.dbf", std::string(33'554'430, 'd'));
    const CommandError denied{"WORKSPACE_DENIED", "请选择工作区内的相对文件名"};
    const CommandError outside{"WORKSPACE_DENIED", "文件超出工作区或超过 32 MiB"};
    // Paths with `..`, a leading slash, a drive or backslashes are refused for their form. The
    // links look like ordinary names and are caught by where they lead; they share one message
    // with the size limit.
    const std::pair<std::string, CommandError> refused[] = {
        {"../roads.shp", denied},
        {"C:\\data\\roads.shp", denied},
        {".\\roads.shp", denied},
        {"/etc/passwd", denied},
        {"missing.geojson", {"WORKSPACE_READ_FAILED", "文件不存在"}},
        {"link.geojson", outside},
        // A companion linked out of the workspace is not followed.
        {"parcels.shp", outside},
        // Companions count toward the 32 MiB.
        {"big.shp", outside},
    };
    for (const auto& [rel, error] : refused) {
        records::InputRequest q;
        q.relativePath = rel;
        auto answer = stage(q);
        ASSERT_FALSE(answer) << rel;
        EXPECT_EQ(answer.error(), error) << rel;
    }
    // The one folder belongs to the ROADS staging above; none of the refusals left another.
    EXPECT_EQ(folder_count(f.inputs()), 1u);
}

TEST_F(Staging, OldStagingsAreSwept) {
    auto old_one = stage(uploads_of({{"a.geojson", "{}"}}));
    auto new_one = stage(uploads_of({{"b.geojson", "{}"}}));
    ASSERT_TRUE(old_one && new_one);
    f.write(f.inputs() / "connections.json", "[]");
    // The age is set on the folder itself and after staging, because creating a file inside a
    // folder renews its modification time.
    fsys::last_write_time(f.inputs() / old_one->handle, fsys::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    // Only the folder dated eight days back may go. The new staging and connections.json, a plain
    // file in the same place, have to survive the sweep.
    sweep_staging_folders(f.inputs(), kStagingMaxAge);
    EXPECT_FALSE(fsys::exists(f.inputs() / old_one->handle));
    EXPECT_TRUE(fsys::exists(f.inputs() / new_one->handle));
    EXPECT_TRUE(fsys::exists(f.inputs() / "connections.json"));
}

TEST(BoundaryImport, NamesSizesAndValidation) {
    const std::string zone = square_geojson(10, 10, 1);
    // A wrong extension and an oversized text share this error, so a client cannot tell them apart
    // by code or message.
    const CommandError not_geojson{"INVALID_BOUNDARY", "请选择本机 GeoJSON 文件"};
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> shown;  // none: refused with `error`
        CommandError error = {};
    };
    // 126 letters plus .json make 131 characters. The shown name is cut to the first 120, which
    // drops the extension, so the extension has to be checked on the full name.
    const std::string long_name = std::string(126, 'n') + ".json";
    // The oversized case pads with spaces to 8,388,609 bytes, one over 8 MiB; trailing spaces are
    // valid JSON, so only the size can be the reason. The last ring steps from longitude 170 to
    // -170 and is refused for crossing the antimeridian.
    const Case cases[] = {
        {"zone.GEOJSON", zone, "zone.GEOJSON"},
        {"dir/zone.geo.json", zone, "zone.geo.json"},
        {"parcels.geojson", zone, "parcels.geojson"},
        {long_name, zone, long_name.substr(0, 120)},
        {"zone.txt", zone, std::nullopt, not_geojson},
        {"zone", zone, std::nullopt, not_geojson},
        {"zone.geojson", zone + std::string(8'388'608 - zone.size() + 1, ' '), std::nullopt, not_geojson},
        {"zone.geojson", R"({"type":"Polygon","coordinates":[[[170,0],[-170,0],[-170,1],[170,1],[170,0]]]})", std::nullopt, {"INVALID_BOUNDARY", "Split boundaries crossing the antimeridian"}},
    };
    for (const auto& c : cases) {
        // The accepted cases all use the same unit square at (10, 10), so one polygon and bounds
        // of 10 to 11 hold for each of them and only the name varies.
        auto answer = boundary_import_from_geojson(c.name, c.text);
        if (c.shown) {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
            EXPECT_EQ(answer->name, *c.shown);
            EXPECT_EQ(answer->polygonCount, 1u);
            EXPECT_EQ(answer->bounds, (records::Bounds{10, 10, 11, 11}));
        } else {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error().code, c.error.code) << c.name;
            if (!c.error.message.empty()) {
                EXPECT_EQ(answer.error().message, c.error.message) << c.name;
            }
        }
    }
    // Exactly 8 MiB reaches the parser.
    EXPECT_TRUE(boundary_import_from_geojson("zone.geojson", zone + std::string(8'388'608 - zone.size(), ' ')));
}

}  // namespace
}  // namespace tellan::data_inputs
