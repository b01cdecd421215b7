/*
 * These tests copy or run the runtime found at TELLAN_PYTHON_RUNTIME_DIR and check three things:
 * which folder the lookup picks, what a launched interpreter sees, and how component folders reach
 * its search path. The launching tests first point the process-wide component folders at that
 * runtime, then build a command, add arguments and a stdout pipe, and read back what the Python
 * code printed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "component_fixture.hpp"
#include "runtime_components/gis_python.hpp"

namespace tellan::runtime_components {
namespace {

using testing::copy_tree;
using testing::fresh_dir;
namespace stdfs = testing::stdfs;
using testing::write_file;

class PythonRuntime : public ::testing::Test {
protected:
    void SetUp() override { root_ = fresh_dir("python"); }
    void TearDown() override { stdfs::remove_all(root_); }
    stdfs::path root_;
    const stdfs::path built_ = TELLAN_PYTHON_RUNTIME_DIR;
};

TEST_F(PythonRuntime, CandidatesInOrder) {
    copy_tree(built_, root_ / "res" / "python-runtime");
    copy_tree(built_, root_ / "exe" / "python-runtime");
    const ComponentFolders folders{root_ / "res", std::nullopt};
    // The verified resource copy wins over the folder beside the executable.
    ComponentDirCache cache;
    EXPECT_EQ(python_runtime_dir(folders, root_ / "exe", cache), root_ / "res" / "python-runtime");

    // The lookup caches by name; the cases below look up afresh.
    ComponentDirCache fresh;
    // Beside the executable, the files alone decide: its manifest digest is not compared.
    write_file(root_ / "exe" / "python-runtime" / "manifest.json", "{}");
    EXPECT_EQ(python_runtime_dir({root_ / "elsewhere", std::nullopt}, root_ / "exe", fresh), root_ / "exe" / "python-runtime");
    // The same `fresh` cache has just returned this folder, so the next check also pins that such
    // a hit does not outlive its manifest.json.
    stdfs::remove(root_ / "exe" / "python-runtime" / "manifest.json");
    EXPECT_FALSE(python_runtime_dir({root_ / "elsewhere", std::nullopt}, root_ / "exe", fresh));
    // `cache` found the resource copy earlier, yet with no folders to search that answer must not
    // come back.
    EXPECT_FALSE(python_runtime_dir({}, std::nullopt, cache));
}

TEST_F(PythonRuntime, RunsIsolatedWithTheCodeAsOneArgument) {
    // The lookup appends "python-runtime" itself, as the first test shows, so it is given the
    // parent folder.
    set_component_folders({built_.parent_path(), std::nullopt});
    // The text value goes through three levels of quoting: Python receives 'q"uo\\te', holds
    // q"uo\te, and json.dumps prints "q\"uo\\te", which the raw string below matches. A layer that
    // re-quoted the code on its way would change it.
    const std::string code =
        "import sys, os, json\n"
        "try:\n    import numpy\n    numpy_seen = True\nexcept ImportError:\n    numpy_seen = False\n"
        "print(json.dumps({'arg': sys.argv[1:], 'env': sorted(os.environ), 'path': os.environ.get('PATH'),"
        " 'numpy': numpy_seen, 'utf8': sys.flags.utf8_mode, 'isolated': sys.flags.isolated,"
        " 'text': 'q\"uo\\\\te'}))";
    auto launch = python_runtime_command({}, code);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(launch->argv.at(0), (built_ / "bin" / "python3").string());
    // The space shows that no shell splits the arguments: "a b" must arrive as one entry of
    // sys.argv.
    launch->argv.push_back("a b");
    launch->out = process::Stream::Pipe;
    ::setenv("TELLAN_NOT_PASSED", "1", 1);
    auto run = process::run(*launch, std::chrono::seconds(30));
    ASSERT_TRUE(run && run->exit.ok()) << (run ? run->err : run.error());
    EXPECT_NE(run->out.find("\"arg\": [\"a b\"]"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("\"numpy\": false"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("\"path\": \"/usr/bin:/bin\""), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("\"utf8\": 1, \"isolated\": 1"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find(R"("text": "q\"uo\\te")"), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("TELLAN_NOT_PASSED"), std::string::npos) << run->out;

    // A first argument that names a folder without a runtime fails, even though the folders set
    // above do hold one.
    EXPECT_EQ(python_runtime_command({root_ / "none"}, "pass").error(),
              CommandError("INPUT_RUNTIME_MISSING", std::string(kRuntimeMissing)));
    EXPECT_EQ(gis_python_command({}, "pass", {"gis-other"}).error(), CommandError("GIS_SKILL_UNKNOWN", "GIS 依赖无效"));
}

TEST_F(PythonRuntime, GisFoldersComeFirstOnTheSearchPath) {
    write_file(root_ / "common" / "which.py", "NAME = 'common'\n");
    write_file(root_ / "raster" / "which.py", "NAME = 'raster'\n");
    write_file(root_ / "raster" / "only_raster.py", "NAME = 'only raster'\n");
    // `which` exists in both folders and must come from the first one listed, while `only_raster`
    // shows that the second is searched too.
    auto code = gis_python_program({root_ / "common", root_ / "raster"},
                                   "import which, only_raster, sys\nprint(which.NAME, only_raster.NAME, sys.path[0] == sys.argv[1])");
    ASSERT_TRUE(code);
    set_component_folders({built_.parent_path(), std::nullopt});
    auto launch = python_runtime_command({}, *code);
    ASSERT_TRUE(launch) << launch.error();
    // The program compares sys.path[0] with sys.argv[1], so the first folder is passed in as that
    // argument.
    launch->argv.push_back((root_ / "common").string());
    launch->out = process::Stream::Pipe;
    auto run = process::run(*launch, std::chrono::seconds(30));
    ASSERT_TRUE(run && run->exit.ok()) << (run ? run->err : run.error());
    EXPECT_EQ(run->out, "common only raster True\n");
    // Nothing compiled is written into the component folders.
    EXPECT_FALSE(stdfs::exists(root_ / "common" / "__pycache__"));
    // With no folders the prologue still takes one line and inserts an empty list, leaving
    // sys.path unchanged.
    EXPECT_EQ(*gis_python_program({}, "x"), "import sys; sys.dont_write_bytecode=True; sys.path[:0]=[]\nx");
}

}  // namespace
}  // namespace tellan::runtime_components
