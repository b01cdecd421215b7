/*
 * Checks how a package folder becomes a set of relative paths and contents, how that set is
 * digested and filtered into resources, and how an installed copy is compared with its record. The
 * tests build real folders under the fixture's directory, since links and file sizes cannot be
 * shown with in-memory data. Failures are compared as whole CommandErrors, so a reworded message
 * breaks a test just as a changed rule does. The first tests treat a folder about to be imported;
 * the last two use the installed layout, with one folder per plug-in id.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "extensions/plugin_package/package_files.hpp"
#include "plugin_fixture.hpp"  // server-everything under TELLAN_MCP_PEERS
#include "tellan/base/digest.hpp"

namespace tellan::plugins {
namespace {

using testing::write_package;

class PackageFiles : public ::testing::Test, protected extensions::testing::StoreFolder {
protected:
    // Each call writes to a new folder, pkg1, pkg2 and so on, so files of an earlier package
    // cannot leak into a later one. The returned path is canonical, which keeps links above the
    // package out of the link tests.
    fs::path package(const std::map<std::string, std::string>& files) {
        return fs::canonical(write_package(dir / ("pkg" + std::to_string(++count)), files));
    }
    int count = 0;
};

TEST_F(PackageFiles, GathersFilesByRelativePathAndDigestsThem) {
    // The 5 MiB file is over the 4 MiB allowed for one file, so success shows that node_modules is
    // passed over before sizes count. The folder name match is case-sensitive: .git is skipped,
    // .GIT is gathered.
    auto root = package({{"a.txt", "hi"}, {"b/c", ""}, {"node_modules/x/huge", std::string(5 << 20, 'x')},
                         {".git/HEAD", "ref"}, {".GIT/kept", "k"}});
    auto files = plugin_package_files(root);
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, (FileSet{{".GIT/kept", "k"}, {"a.txt", "hi"}, {"b/c", ""}}));
    files->erase(".GIT/kept");
    // The digest is taken over compact JSON in path order, each file being an array of its byte
    // values: "hi" gives [104,105] and an empty file gives [].
    const std::string text = R"({"a.txt":[104,105],"b/c":[]})";
    EXPECT_EQ(text.size(), 28u);
    EXPECT_EQ(plugin_package_digest(*files), sha256_hex(text));
    // Any change of content, name or set changes the digest.
    auto digest = plugin_package_digest(*files);
    // In turn: one byte of content, the case of one letter in a name, an added empty file, and an
    // added .env, which counts here although it never becomes a resource.
    for (auto changed : {FileSet{{"a.txt", "hj"}, {"b/c", ""}}, FileSet{{"a.txT", "hi"}, {"b/c", ""}},
                         FileSet{{"a.txt", "hi"}, {"b/c", ""}, {"e", ""}}, FileSet{{"a.txt", "hi"}, {"b/c", ""}, {".env", ""}}})
        EXPECT_NE(plugin_package_digest(changed), digest);
    // Names are escaped as JSON strings, so a quote or newline in a path cannot imitate the
    // structure around it.
    EXPECT_EQ(plugin_package_digest({{"q\"\n", "\x01"}}), sha256_hex(R"({"q\"\n":[1]})"));
}

TEST_F(PackageFiles, LimitsAreInclusiveAndCheckedBeforeReading) {
    std::map<std::string, std::string> many;
    for (int i = 0; i < 512; ++i) many["f" + std::to_string(i)] = "x";
    EXPECT_TRUE(plugin_package_files(package(many)));
    // The 513th file is empty, so the count alone causes the refusal.
    many["one-more"] = "";
    const CommandError too_large("PLUGIN_TOO_LARGE", "插件包限 512 个文件、合计 16 MiB；依赖请使用独立运行环境");
    EXPECT_EQ(plugin_package_files(package(many)).error(), too_large);
    EXPECT_TRUE(plugin_package_files(package({{"big", std::string(kPackageFileLimit, 'x')}})));
    EXPECT_EQ(plugin_package_files(package({{"big", std::string(kPackageFileLimit + 1, 'x')}})).error(), too_large);
    std::map<std::string, std::string> total;
    // Four files at the single-file limit make exactly the 16 MiB total; one more byte in a fifth
    // file exceeds it.
    for (int i = 0; i < 4; ++i) total["p" + std::to_string(i)] = std::string(kPackageFileLimit, 'x');
    EXPECT_TRUE(plugin_package_files(package(total)));
    total["last"] = "x";
    EXPECT_EQ(plugin_package_files(package(total)).error(), too_large);
}

TEST_F(PackageFiles, AnyLinkOrOddPathRefusesThePackage) {
    const CommandError outside("PLUGIN_PATH_INVALID", "插件包不能引用包外资源或目录链接");
    auto inner = package({{"a.txt", "hi"}});
    // The target lies inside the package and is still refused: being a link is enough.
    fs::create_symlink(inner / "a.txt", inner / "link");
    EXPECT_EQ(plugin_package_files(inner).error(), outside);
    auto folder_link = package({{"sub/a.txt", "hi"}});
    fs::create_directory_symlink(dir, folder_link / "sub" / "out");
    EXPECT_EQ(plugin_package_files(folder_link).error(), outside);
    EXPECT_EQ(plugin_package_files(package({{"a:b", "x"}})).error(),
              CommandError("PLUGIN_PATH_INVALID", "插件资源路径无效"));
    // A hard link to a file outside the package.
    std::ofstream(dir / "secret.txt") << "outside";
    // A hard link has no target to resolve and looks like a regular file inside the folder, so a
    // check of symbolic links or resolved paths alone would let it through.
    auto linked = package({{"a.txt", "hi"}});
    fs::create_hard_link(dir / "secret.txt", linked / "b.txt");
    EXPECT_EQ(plugin_package_files(linked).error(), outside);
}

TEST_F(PackageFiles, ResourcesLeaveOutConfigurationAndEnvironmentFiles) {
    FileSet files{{"plugin.json", "{}"}, {".codex-plugin/plugin.json", "{}"}, {"mcp.json", "{}"}, {".mcp.json", "{}"},
                  {".app.json", "{}"}, {"conf/apps.json", "{}"}, {"conf/servers.json", "{}"}, {"sub/mcp.json", "{}"},
                  {".env", ""}, {"deep/.env.local", ""}, {"env.txt", ""}, {".envrc", ""}, {"hooks/hooks.json", "{}"},
                  {"skills/a/SKILL.md", "s"}};
    // Configuration names are matched at the package root, so sub/mcp.json stays, while .env and
    // .env.local are dropped at any depth. The three path arguments also remove the files the
    // manifest pointed to; .envrc is not an environment file under this rule.
    auto resources = plugin_resource_files(files, ".codex-plugin/plugin.json", "conf/servers.json", "conf/apps.json");
    std::vector<std::string> kept;
    for (const auto& [path, _] : resources) kept.push_back(path);
    EXPECT_EQ(kept, (std::vector<std::string>{".envrc", "env.txt", "hooks/hooks.json", "skills/a/SKILL.md", "sub/mcp.json"}));
    EXPECT_EQ(package_file_digests({{"a", "hi"}}), (std::map<std::string, std::string>{{"a", sha256_hex("hi")}}));
}

TEST_F(PackageFiles, StorageFoldersStayInsideTheDataFolder) {
    const std::string id = random_uuid_v4();
    EXPECT_EQ(plugin_storage_dir(state, kPackagesFolder, "../x").error(), CommandError("PLUGIN_INVALID", "插件标识无效"));
    auto path = plugin_storage_dir(state, kDataFolder, id);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir / "plugin-data" / id);
    // Asking for the path must not create the folder.
    EXPECT_FALSE(fs::exists(dir / "plugin-data"));
    fs::create_directories(dir / "elsewhere");
    // The link's target is itself inside the data folder, yet the redirected storage folder is
    // refused.
    fs::create_directory_symlink(dir / "elsewhere", dir / "plugin-packages");
    EXPECT_EQ(plugin_storage_dir(state, kPackagesFolder, id).error(),
              CommandError("PLUGIN_PATH_INVALID", "插件保存位置越出了应用保存范围"));
}

TEST_F(PackageFiles, VerifyComparesTheInstalledFilesWithTheRecordedDigests) {
    records::PluginRecord record;
    record.id = random_uuid_v4();
    const fs::path folder = dir / "plugin-packages" / record.id;
    write_package(folder, {{"run.sh", "echo"}, {"lib/x.py", "x"}});
    // The record lists exactly the two files written above; verification needs the same set of
    // paths as well as equal digests.
    record.resourceSha256 = {{"lib/x.py", sha256_hex("x")}, {"run.sh", sha256_hex("echo")}};
    EXPECT_EQ(installed_plugin_verify(state, record).value(), folder);
    const CommandError changed("PLUGIN_CHANGED", "插件资源已变化，请重新导入后审阅自动化");
    std::ofstream(folder / "run.sh") << "rm -rf ~";
    EXPECT_EQ(installed_plugin_verify(state, record).error(), changed);
    std::ofstream(folder / "run.sh") << "echo";
    // An empty extra file is enough to count as a change.
    std::ofstream(folder / "extra") << "";
    EXPECT_EQ(installed_plugin_verify(state, record).error(), changed);
    fs::remove(folder / "extra");
    // Code planted in a folder an import passes over is a change of the installed copy too.
    for (const char* planted : {"node_modules/x/index.js", "__pycache__/x.pyc", ".venv/bin/activate", ".git/hooks/post"}) {
        SCOPED_TRACE(planted);
        // Confirms the previous round's cleanup, so each refusal comes from the file planted in
        // this round.
        ASSERT_TRUE(installed_plugin_verify(state, record));
        fs::create_directories((folder / planted).parent_path());
        std::ofstream(folder / planted) << "planted";
        EXPECT_EQ(installed_plugin_verify(state, record).error(), changed);
        // Removes the first path component, such as node_modules, with everything under it.
        fs::remove_all(folder / fs::path(planted).begin()->string());
    }
    // A missing folder is reported as unreadable, not as changed.
    fs::remove_all(folder);
    EXPECT_EQ(installed_plugin_verify(state, record).error(),
              CommandError("PLUGIN_READ_FAILED", "已安装插件的资源目录不可读"));
}

}  // namespace
}  // namespace tellan::plugins
