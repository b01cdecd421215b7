// Workspace listings, the boundary import from the workspace, the suggested output folder
// and the output folder check, on real trees with links.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/workspace_files.hpp"
#include "app/workspace_settings.hpp"
#include "app_fixture.hpp"

namespace tellan::app {
namespace {

namespace stdfs = std::filesystem;
using testing::Rejected;
using testing::Resolved;

// One feature with one closed ring, so an import must report a polygon count of 1.
constexpr std::string_view kSquare =
    R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
    R"("geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}}]})";

// Creates missing parent folders. The stream is a temporary that closes at the end of its
// statement, so the content is on disk when the function returns.
void write(const stdfs::path& file, std::string_view text = "x") {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Sets the exact size by extending an empty file, which reads back as zeros. A file at the size
// limit is made without writing its content.
void write_size(const stdfs::path& file, std::uintmax_t bytes) {
    write(file, "");
    stdfs::resize_file(file, bytes);
}

// Each test gets a fresh workspace, saved as the settings of its own conversation, and then asks
// the commands by conversation id. The account is fixed, and the folder opener records paths
// instead of starting a file manager.
class WorkspaceFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = testing::test_root() / ("files-" + std::to_string(++counter_));
        work_ = root_ / "work";
        stdfs::create_directories(work_);
        harness_.state().emplace<AccountSource>(AccountSource{[]() -> Result<std::string> { return std::string("u1"); }});
        // The lambda reads `open_failure_` on each call, so a test can switch to failing halfway
        // through.
        harness_.state().emplace<FolderOpener>(FolderOpener{[this](const stdfs::path& p) -> std::expected<void, std::string> {
            if (open_failure_) return std::unexpected(std::string("no file manager"));
            opened_.push_back(p);
            return {};
        }});
        conversation_ = "conv-files-" + std::to_string(counter_);
        auto saved = save_workspace_settings(harness_.app(), harness_.state(), conversation_, work_.string(),
                                             WorkspacePermission::confirmEach);
        ASSERT_TRUE(saved) << saved.error().message;
        // Replies are compared with this path as text, so links in the test root are resolved
        // here. The folder must exist for that, which is why it was created above.
        work_ = stdfs::canonical(work_);
    }
    std::vector<std::string> list(std::string_view command) {
        auto reply = harness_.call_json(command, fmt::format(R"({{"conversationId":"{}"}})", conversation_));
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::from_text<std::vector<std::string>>(reply.json).value();
    }
    // Builds the arguments as a JSON value rather than by formatting text, so a path with special
    // characters is escaped properly.
    InvokeReply use(std::string_view relative) {
        json::Value args = json::object({{"conversationId", conversation_}, {"relativePath", std::string(relative)}});
        return harness_.call("workspace_boundary_use", args);
    }

    // Static because gtest builds a new fixture object for each test; a plain member would give
    // every test the same folder and conversation.
    static inline int counter_ = 0;
    testing::AppHarness harness_;
    stdfs::path root_, work_;
    std::vector<stdfs::path> opened_;
    bool open_failure_ = false;
    std::string conversation_;
};

// Extensions match in either case, but a name that is only an extension (`.shp`) is not listed.
// Two folders deep is still listed, three is not.
TEST_F(WorkspaceFilesTest, GisListingKeepsDepthLengthAndLinkRules) {
    write(work_ / "Roads.SHP");
    write(work_ / "notes.txt");
    write(work_ / ".shp");
    write(work_ / "a" / "b" / "deep.tif");
    write(work_ / "a" / "b" / "c" / "too-deep.tif");
    // The limit applies to the whole relative path: 2 for `d/`, 234 letters and 4 for `.tif` make
    // 240. One more letter makes 241 and drops the file. The file name alone stays below the usual
    // 255-byte limit, so both can be created.
    const std::string at_limit = "d/" + std::string(238 - 4, 'n') + ".tif";   // 240 bytes
    const std::string over_limit = "d/" + std::string(239 - 4, 'n') + ".tif";  // 241 bytes
    ASSERT_EQ(at_limit.size(), 240u);
    write(work_ / at_limit);
    write(work_ / over_limit);
    // Links contribute nothing, whether they point at a folder of GIS files or at a file.
    write(root_ / "outside" / "linked.tif");
    stdfs::create_directory_symlink(root_ / "outside", work_ / "linked-folder");
    stdfs::create_symlink(root_ / "outside" / "linked.tif", work_ / "linked-file.tif");

    // Sorted by byte value, which puts upper case first: `Roads.SHP` comes before `a/b/deep.tif`.
    EXPECT_EQ(list("workspace_gis_files_list"), (std::vector<std::string>{"Roads.SHP", "a/b/deep.tif", at_limit}));
}

TEST_F(WorkspaceFilesTest, ListingsStopAtOneHundredSortedEntries) {
    // GeoJSON files appear in both listings, so one set of 150 serves both commands.
    std::set<std::string> names;
    for (int i = 0; i < 150; ++i) {
        names.insert(fmt::format("f{:03}.geojson", i));
        write(work_ / fmt::format("f{:03}.geojson", i));
    }
    for (const char* command : {"workspace_gis_files_list", "workspace_boundaries_list"}) {
        SCOPED_TRACE(command);
        auto listed = list(command);
        EXPECT_EQ(listed.size(), 100u);
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
        // Which 100 of the 150 are returned is left open; they only have to be real names, in
        // order.
        for (const auto& n : listed) EXPECT_TRUE(names.contains(n)) << n;
    }
}

TEST_F(WorkspaceFilesTest, BoundaryListingFiltersBySizeAndFailsOnAMissingWorkspace) {
    // A file of exactly the limit is listed, and one byte more is not.
    write_size(work_ / "boundary.geojson", kBoundaryFileBytes);
    write_size(work_ / "sub" / "large.json", kBoundaryFileBytes + 1);
    write(work_ / "shape.shp");
    write(root_ / "elsewhere" / "linked.geojson", kSquare);
    stdfs::create_symlink(root_ / "elsewhere" / "linked.geojson", work_ / "linked.geojson");
    EXPECT_EQ(list("workspace_boundaries_list"), (std::vector<std::string>{"boundary.geojson"}));

    // With the folder gone the two listings fail differently: the GIS one with its own message,
    // the boundary one with the system's reason.
    stdfs::remove_all(work_);
    const std::string args = fmt::format(R"({{"conversationId":"{}"}})", conversation_);
    EXPECT_TRUE(Rejected(harness_.call_json("workspace_gis_files_list", args), "WORKSPACE_INVALID", "当前对话工作区不可用"));
    EXPECT_TRUE(Rejected(harness_.call_json("workspace_boundaries_list", args), "WORKSPACE_READ_FAILED",
                         "No such file or directory"));
    // The suggestion neither creates nor tests the folder.
    auto suggested = harness_.call_json("output_directory_suggest", args);
    ASSERT_TRUE(suggested.ok) << suggested.json;
    EXPECT_TRUE(json::from_text<std::string>(suggested.json).value().starts_with(work_.string() + "/imagery-"));
}

TEST_F(WorkspaceFilesTest, BoundaryUseImportsOnlyFilesInsideTheWorkspace) {
    write(work_ / "areas" / "Square.GeoJSON", kSquare);
    write(root_ / "outside.geojson", kSquare);
    stdfs::create_symlink(root_ / "outside.geojson", work_ / "escape.geojson");
    // A link whose target is inside the workspace is allowed, unlike the one above that leads out.
    stdfs::create_symlink(work_ / "areas" / "Square.GeoJSON", work_ / "renamed.json");
    write(work_ / "plain.txt", kSquare);
    // The link's name ends in `.json` but its target does not. The target's extension decides, so
    // this is refused.
    stdfs::create_symlink(work_ / "plain.txt", work_ / "text-link.json");
    stdfs::create_directories(work_ / "folder.geojson");
    write_size(work_ / "huge.geojson", kBoundaryFileBytes + 1);

    // The first message is for requests refused by the path text itself, the second for paths that
    // look right but lead to something unacceptable.
    constexpr std::string_view choose = "请选择工作区内的 GeoJSON 文件";
    constexpr std::string_view outside = "边界文件超出工作区或大小限制";
    struct Case {
        std::string path;
        std::string_view code, message;
    };
    // `areas/../areas/Square.GeoJSON` would end up inside the workspace and is still refused,
    // because of the `..` itself. The path of 237 letters plus `.json` is 242 bytes, over the 240
    // limit. A missing file is a read failure, not a denial.
    const Case refused[] = {
        {"../outside.geojson", "WORKSPACE_DENIED", choose},
        {"areas/../areas/Square.GeoJSON", "WORKSPACE_DENIED", choose},
        {(root_ / "outside.geojson").string(), "WORKSPACE_DENIED", choose},
        {"plain.txt", "WORKSPACE_DENIED", choose},
        {std::string(237, 'x') + ".json", "WORKSPACE_DENIED", choose},
        {"escape.geojson", "WORKSPACE_DENIED", outside},
        {"text-link.json", "WORKSPACE_DENIED", outside},
        {"folder.geojson", "WORKSPACE_DENIED", outside},
        {"huge.geojson", "WORKSPACE_DENIED", outside},
        {"missing.geojson", "WORKSPACE_READ_FAILED", "No such file or directory"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(Rejected(use(c.path), c.code, c.message));
    }
    for (const char* path : {"areas/Square.GeoJSON", "renamed.json"}) {
        SCOPED_TRACE(path);
        auto reply = use(path);
        ASSERT_TRUE(reply.ok) << reply.json;
        auto imported = json::from_text<records::BoundaryImport>(reply.json).value();
        // The import is named after the requested path, not the link's target: `renamed.json`
        // stays `renamed.json`.
        EXPECT_EQ(imported.name, stdfs::path(path).filename().string());
        EXPECT_EQ(imported.polygonCount, 1u);
    }
}

TEST_F(WorkspaceFilesTest, SuggestedFolderIsNamedInUtc) {
    // This zone is 14 hours ahead of UTC, so for 14 hours of each day its date is already the next
    // one. A name made from local time would then fail the comparison.
    testing::EnvVar tz("TZ", "Pacific/Kiritimati");
    ::tzset();
    auto stamp = [] {
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char text[16];
        std::strftime(text, sizeof text, "%Y%m%d", &utc);
        return std::string(text);
    };
    // Taken on both sides of the call because midnight UTC may pass in between; either date is
    // accepted.
    const std::string before = stamp();
    auto reply = harness_.call_json("output_directory_suggest", fmt::format(R"({{"conversationId":"{}"}})", conversation_));
    const std::string after = stamp();
    ASSERT_TRUE(reply.ok) << reply.json;
    const std::string path = json::from_text<std::string>(reply.json).value();
    std::smatch m;
    // The name is a date, a time and eight hex digits. The capture takes the date only.
    ASSERT_TRUE(std::regex_match(path, m, std::regex(work_.string() + R"(/imagery-(\d{8})-\d{6}-[0-9a-f]{8})"))) << path;
    EXPECT_TRUE(m[1] == before || m[1] == after) << path;
    auto second = harness_.call_json("output_directory_suggest", fmt::format(R"({{"conversationId":"{}"}})", conversation_));
    // Two calls within the same second share date and time, so the hex part has to tell them
    // apart.
    EXPECT_NE(second.json, reply.json);
}

TEST_F(WorkspaceFilesTest, OutputFolderMustLieInsideTheWorkspace) {
    stdfs::create_directories(work_ / "out" / "run");
    write(work_ / "file.tif");
    // `work-2` begins with the same letters as `work`. A check that compared paths as plain text
    // prefixes would take it for a folder inside the workspace.
    stdfs::create_directories(root_ / "work-2" / "run");
    stdfs::create_directory_symlink(root_ / "work-2", work_ / "link-out");
    struct Case {
        stdfs::path output;
        std::string_view code, message;
    };
    // The workspace itself is refused, so the output must lie below it, and it must be a folder.
    // `link-out/run` looks inside by name but resolves to `work-2/run`. A path that does not exist
    // has its own code.
    const Case refused[] = {
        {work_, "WORKSPACE_DENIED", "成果目录不在此任务的工作区中"},
        {work_ / "file.tif", "WORKSPACE_DENIED", "成果目录不在此任务的工作区中"},
        {root_ / "work-2" / "run", "WORKSPACE_DENIED", "成果目录不在此任务的工作区中"},
        {work_ / "link-out" / "run", "WORKSPACE_DENIED", "成果目录不在此任务的工作区中"},
        {work_ / "gone", "OUTPUT_NOT_FOUND", "成果目录不存在，可能已被移动或删除"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.output.string());
        auto r = resolve_workspace_output_path(harness_.state(), work_, c.output);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    // None of the refusals may have reached the opener.
    EXPECT_TRUE(opened_.empty());
    ASSERT_TRUE(resolve_workspace_output_path(harness_.state(), work_, work_ / "out" / "." / "run"));
    // The opener gets the path with the `.` removed.
    EXPECT_EQ(opened_, std::vector<stdfs::path>{work_ / "out" / "run"});
    open_failure_ = true;
    auto failed = resolve_workspace_output_path(harness_.state(), work_, work_ / "out");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "OUTPUT_OPEN_FAILED");
    EXPECT_EQ(failed.error().message, "no file manager");
    // The opener is still set to fail here, yet the error is about the workspace, so the workspace
    // is checked before anything is opened.
    auto no_workspace = resolve_workspace_output_path(harness_.state(), root_ / "none", work_ / "out");
    ASSERT_FALSE(no_workspace);
    EXPECT_EQ(no_workspace.error().message, "工作区文件夹不存在");
}

}  // namespace
}  // namespace tellan::app
