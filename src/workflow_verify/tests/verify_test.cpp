// Acceptance checks against real files made by GDAL's tools, and the runner's refusals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/workspace_settings.hpp"
#include "runtime_components/gis_python.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"
#include "workflow_verify/verify.hpp"

namespace tellan::workflow_verify {
namespace {

namespace stdfs = std::filesystem;

// The answer expected when a check was started but the file could not be read or the condition did
// not apply. Its opening brace makes FileAndJsonChecks compare the whole answer instead of
// searching for a part.
const std::string kScriptFailure =
    R"({"verified": false, "error": "WORKFLOW_ARTIFACT_UNAVAILABLE", "message": "成果无法读取或检查条件不适用，请核对当前工作区与文件。"})";

// Gives each test its own temporary folder with a workspace inside, registers the account source
// and Python interpreter with the app state, and saves that workspace for "conversation-1". Tests
// write files, call check() and compare the JSON it returns. Files placed in `dir` but not in `ws`
// lie outside the workspace.
class VerifyTest : public ::testing::Test {
protected:
    VerifyTest() {
        stdfs::create_directories(ws);
        h.app().data_dir = dir / "data";
        stdfs::create_directories(dir / "data");
        // The account is read through this callback at call time, so a test can switch accounts by
        // changing `user`. The lock covers a read coming from another thread.
        h.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard hold(user_lock);
            return user;
        }});
        h.state().emplace<runtime_components::GisRuntime>(runtime_components::GisRuntime{python});
        EXPECT_TRUE(app::save_workspace_settings(h.app(), h.state(), "conversation-1", ws.string(),
                                                 WorkspacePermission::fullAccess));
    }
    ~VerifyTest() override {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
    // Asks on behalf of "user-1" whatever `user` holds, which is how a test makes the requester
    // and the current account differ. The text must be valid JSON, since the parse result is
    // unwrapped without a test.
    json::Value check(std::string_view text, std::chrono::milliseconds deadline = kScriptDeadline) {
        return verify_workspace_artifact(h.state(), "user-1", "conversation-1", json::parse(text).value(), stop, deadline);
    }
    void write(const std::string& name, std::string_view bytes) {
        stdfs::create_directories((ws / name).parent_path());
        // The stream is a temporary, closed at the end of the statement, so the bytes are in the
        // file before a check reads it.
        std::ofstream(ws / name, std::ios::binary) << bytes;
    }
    void gdal(std::vector<std::string> argv) {
        process::Launch launch{std::move(argv)};
        // PATH is kept so that the GDAL tools can be found by name.
        launch.keep_env = {"PATH"};
        auto ran = process::run(launch, std::chrono::seconds(60));
        // A fatal assertion leaves this helper alone; the calling test is marked failed but runs
        // on.
        ASSERT_TRUE(ran && ran->exit.ok()) << launch.argv[0];
    }

    app::testing::AppHarness h;
    // Members are initialised in the order they are declared, so `dir` must stay above `ws`. The
    // random part of the name keeps tests that run at the same time apart.
    stdfs::path dir = stdfs::temp_directory_path() / ("tellan-verify-" + random_uuid_v4());
    stdfs::path ws = dir / "ws";
    stdfs::path python = "/usr/bin/python3";
    std::atomic<bool> stop{false};
    std::mutex user_lock;
    std::string user = "user-1";
};

TEST_F(VerifyTest, FileAndJsonChecks) {
    write("empty.txt", "");
    write("obj.json", "{}");
    // The first three bytes are the UTF-8 byte order mark. The minItems cases below pass at 3 and
    // fail at 4, so the array behind the mark must really be read.
    write("bom.json", "\xEF\xBB\xBF[1,2,3]");
    // Brackets and padding add up to exactly 16 MiB, 1 + 16777214 + 1 = 16777216 bytes. The next
    // file is one byte longer, so the pair pins the limit from both sides.
    write("exact.json", "[" + std::string(16 * 1024 * 1024 - 2, ' ') + "]");
    write("over.json", "[" + std::string(16 * 1024 * 1024 - 1, ' ') + "]");
    write("deep/a.txt", "abc");
    // The parent step puts this file beside the workspace, where it serves as the target of
    // link.txt and of the "../outside.txt" case.
    write("../outside.txt", "secret");
    stdfs::create_symlink(dir / "outside.txt", ws / "link.txt");
    // Opening a pipe for reading normally blocks until a writer appears, so this case also shows
    // that the check refuses it instead of hanging.
    ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* check;
        std::string expected;  // the whole answer, or a part of it
    };
    // The empty file is unverified yet still gets a full report, unlike the unreadable ones. Two
    // missing fields put "requiredFields" in the list twice, once per field. A minItems given as a
    // string counts as an unusable condition, not as a failed one.
    const Case cases[] = {
        {R"({"kind":"file","path":"empty.txt"})",
         R"({"bytes":0,"kind":"file","path":"empty.txt","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","verified":false})"},
        {R"({"kind":"file","path":"deep/a.txt"})",
         R"({"bytes":3,"kind":"file","path":"deep/a.txt","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","verified":true})"},
        {R"({"kind":"json","path":"obj.json","requiredFields":["a","b"]})", R"("failedChecks":["requiredFields","requiredFields"])"},
        {R"({"kind":"json","path":"bom.json","minItems":3})", R"("verified":true)"},
        {R"({"kind":"json","path":"bom.json","minItems":4})", R"("failedChecks":["minItems"])"},
        {R"({"kind":"json","path":"bom.json","minItems":"4"})", kScriptFailure},
        {R"({"kind":"json","path":"exact.json"})", R"("verified":true)"},
        {R"({"kind":"json","path":"over.json"})", kScriptFailure},
        {R"({"kind":"file","path":"../outside.txt"})", kScriptFailure},
        {R"({"kind":"file","path":"/etc/hostname"})", kScriptFailure},
        {R"({"kind":"file","path":"link.txt"})", kScriptFailure},
        {R"({"kind":"file","path":"pipe"})", kScriptFailure},
        {R"({"kind":"file"})", kScriptFailure},
    };
    for (const auto& c : cases) {
        const std::string answer = json::to_text(check(c.check));
        // Expected objects are parsed and printed again, so spacing in the literals does not
        // affect the comparison.
        const std::string expected = c.expected.front() == '{' ? json::to_text(json::parse(c.expected).value()) : c.expected;
        if (c.expected.front() == '{') EXPECT_EQ(answer, expected) << c.check;
        else EXPECT_NE(answer.find(expected), std::string::npos) << c.check << " " << answer;
    }
}

TEST_F(VerifyTest, NoLevelOfThePathIsALinkOrAParentStep) {
    write("deep/a.txt", "abc");
    write("../outdir/b.txt", "secret");
    stdfs::create_directory_symlink(dir / "outdir", ws / "outlink");
    stdfs::create_directory_symlink(ws / "deep", ws / "deeplink");
    stdfs::create_symlink(ws / "deep" / "a.txt", ws / "inner-link.txt");
    // The expected report names the path relative to the workspace, even for the cases that ask
    // with "./" or with an absolute path.
    const std::string deep_a =
        R"({"bytes":3,"kind":"file","path":"deep/a.txt","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","verified":true})";
    struct Case {
        std::string path;
        std::string expected;
    };
    // The absolute paths are built from the canonical workspace path because the temporary folder
    // may itself be reached through a link, which would blur what the case tests.
    const Case cases[] = {
        {"outlink/b.txt", kScriptFailure},       // a folder link leading out of the workspace
        {"deeplink/a.txt", kScriptFailure},      // a folder link that stays inside
        {"inner-link.txt", kScriptFailure},      // a file link that stays inside
        {"deep/../deep/a.txt", kScriptFailure},  // a parent step, even one that comes back
        {"deep", kScriptFailure},
        {".", kScriptFailure},
        {"deep/./a.txt", deep_a},
        {(stdfs::canonical(ws) / "deep" / "a.txt").string(), deep_a},
        {(stdfs::canonical(ws) / "outlink" / "b.txt").string(), kScriptFailure},
    };
    for (const auto& c : cases) {
        // Built as a JSON object rather than pasted into text, so any character in the path is
        // escaped properly.
        const json::Value request = json::object({{"kind", json::Value("file")}, {"path", json::Value(c.path)}});
        EXPECT_EQ(json::to_text(check(json::to_text(request))), json::to_text(json::parse(c.expected).value())) << c.path;
    }
    // A raster or vector check reads the file it walked to, never a link.
    gdal({"gdal_create", "-of", "GTiff", "-outsize", "8", "8", "-bands", "1", "-ot", "Byte", "-a_srs", "EPSG:4326",
          "-a_ullr", "0", "1", "1", "0", (dir / "outdir" / "r.tif").string()});
    EXPECT_EQ(json::to_text(check(R"({"kind":"raster","path":"outlink/r.tif"})")), json::to_text(json::parse(kScriptFailure).value()));
    // The same raster is accepted once it is a real file in the workspace, which shows that the
    // refusal above comes from the link and not from the file.
    stdfs::copy_file(dir / "outdir" / "r.tif", ws / "deep" / "r.tif");
    EXPECT_TRUE(check(R"({"kind":"raster","path":"deep/r.tif","width":8})")["verified"].as_bool());
}

TEST_F(VerifyTest, RasterChecks) {
    gdal({"gdal_create", "-of", "GTiff", "-outsize", "512", "256", "-bands", "2", "-ot", "Byte", "-burn", "7",
          "-a_srs", "EPSG:4326", "-a_ullr", "0", "1", "2", "0", (dir / "plain.tif").string()});
    // With 128-pixel blocks the 512 x 256 image is halved to 256 x 128 and then 128 x 64, which
    // fits one block. That yields overview factors 2 and 4, the list the cases below expect.
    gdal({"gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "OVERVIEWS=IGNORE_EXISTING",
          "-co", "BLOCKSIZE=128", (dir / "plain.tif").string(), (ws / "cog.tif").string()});
    struct Case {
        const char* conditions;
        const char* failed;  // none: verified
    };
    // Layout names are compared with case, so "cog" fails. The overview list must match as a
    // whole: both a shorter and a longer list fail. Several failed conditions are reported
    // together.
    const Case cases[] = {
        {R"("crs":"EPSG:4326","width":512,"height":256,"bands":2,"compression":"deflate","layout":"COG")", nullptr},
        {R"("layout":"cog")", R"(["layout"])"},
        {R"("crs":"EPSG:3857","bands":3)", R"(["crs","bands"])"},
        {R"("overviews":[2,4])", nullptr},
        {R"("overviews":[2])", R"(["overviews"])"},
        {R"("overviews":[2,4,8])", R"(["overviews"])"},
    };
    for (const auto& c : cases) {
        auto answer = check(std::string(R"({"kind":"raster","path":"cog.tif",)") + c.conditions + "}");
        ASSERT_TRUE(answer.find("verified")) << json::to_text(answer);
        EXPECT_EQ(answer["verified"].as_bool(), c.failed == nullptr) << c.conditions << json::to_text(answer);
        if (c.failed) EXPECT_EQ(json::to_text(answer["failedChecks"]), c.failed) << c.conditions;
    }
    auto report = check(R"({"kind":"raster","path":"cog.tif"})");
    EXPECT_EQ(json::to_text(report["overviews"]), "[2,4]");
    EXPECT_EQ(report["compression"].as_string(), "deflate");
    // A file whose header opens but whose data is cut off.
    const auto size = stdfs::file_size(ws / "cog.tif");
    stdfs::copy_file(ws / "cog.tif", ws / "cut.tif");
    // Keeps about the first two thirds. A COG has its directories at the front, so the loss falls
    // on the pixel data.
    stdfs::resize_file(ws / "cut.tif", size - size / 3);
    EXPECT_EQ(json::to_text(check(R"({"kind":"raster","path":"cut.tif"})")), json::to_text(json::parse(kScriptFailure).value()));
}

TEST_F(VerifyTest, VectorChecks) {
    write("points.geojson",
          R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"a","n":1},"geometry":{"type":"Point","coordinates":[1,2]}},)"
          R"({"type":"Feature","properties":{"name":"b","n":2},"geometry":{"type":"Point","coordinates":[3,4]}}]})");
    // Converting the GeoJSON gives two formats with the same two features, one for the passing
    // check and one for the failing check.
    gdal({"ogr2ogr", "-f", "GPKG", (ws / "points.gpkg").string(), (ws / "points.geojson").string()});
    auto report = check(R"({"kind":"vector","path":"points.gpkg","crs":"EPSG:4326","minFeatures":2,"requiredFields":["name","n"]})");
    EXPECT_TRUE(report["verified"].as_bool()) << json::to_text(report);
    EXPECT_EQ(report["features"].as_u64(), 2u);
    EXPECT_EQ(json::to_text(report["fields"]), R"(["name","n"])");
    // All three conditions fail at once and are reported together. "name" exists, so
    // requiredFields appears once, for "missing".
    auto failing = check(R"({"kind":"vector","path":"points.geojson","crs":"EPSG:3857","minFeatures":3,"requiredFields":["name","missing"]})");
    EXPECT_EQ(json::to_text(failing["failedChecks"]), R"(["crs","minFeatures","requiredFields"])") << json::to_text(failing);
}

TEST_F(VerifyTest, TheRunnerAnswersUnavailable) {
    const std::string unavailable = json::to_text(verification_unavailable_answer());
    write("a.txt", "abc");
    // Requests the runner does not recognise: a kind in the wrong case, no kind at all, and values
    // that are not objects.
    for (std::string_view c : {R"({"kind":"File","path":"a.txt"})", R"({"path":"a.txt"})", "null", "[1]"})
        EXPECT_EQ(json::to_text(check(c)), unavailable) << c;
    stop = true;
    EXPECT_EQ(json::to_text(check(R"({"kind":"file","path":"a.txt"})")), unavailable);
    // Cleared again so that the last check can be refused only because of the changed account.
    stop = false;
    {
        std::lock_guard hold(user_lock);
        user = "user-2";
    }
    EXPECT_EQ(json::to_text(check(R"({"kind":"file","path":"a.txt"})")), unavailable);
}

// A script that outlives the deadline, or whose account changes while it runs, is answered
// unavailable and its process is gone.
TEST_F(VerifyTest, SlowScriptsAreKilled) {
    const stdfs::path slow = dir / "slow-python";
    std::ofstream(slow) << "#!/bin/sh\necho $$ > " << (dir / "pid").string() << "\nsleep 30\n";
    stdfs::permissions(slow, stdfs::perms::owner_all);
    h.state().get<runtime_components::GisRuntime>().python = slow;
    write("a.txt", "abc");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(json::to_text(check(R"({"kind":"file","path":"a.txt"})", std::chrono::milliseconds(1500))),
              json::to_text(verification_unavailable_answer()));
    // Ten seconds leaves room for a slow machine yet stays well under the 30 second sleep, so
    // waiting for the script to finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    pid_t pid = 0;
    std::ifstream(dir / "pid") >> pid;
    // Needed before the next line: kill with process id 0 addresses the caller's own group and
    // would succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and merely tests whether the process exists. A killed child that
    // nobody has waited for still counts as existing, so this also requires that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace tellan::workflow_verify
