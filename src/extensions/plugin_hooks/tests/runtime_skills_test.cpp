/*
 * Tests what an agent turn is handed: skills written to a run folder, HTTP connectors, reviewed
 * hook groups and the package folders behind enabled skills. Each test edits the store or imports
 * a package, prepares the run folder, then inspects the returned JSON and the files on disk.
 * Several prepare the same folder again after a change, since a repeated call must bring an
 * existing folder up to date. The last test holds the folder's lock to stand in for a second
 * process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extensions/plugin_hooks/runtime_skills.hpp"
#include "extensions/plugin_package/plugin_install.hpp"
#include "plugin_fixture.hpp"  // server-everything under TELLAN_MCP_PEERS

namespace tellan::plugins {
namespace {

using namespace std::chrono_literals;
using testing::roads_package;
using testing::write_package;

class RuntimeSkills : public ::testing::Test, protected extensions::testing::StoreFolder {
protected:
    // Only the path is set. Tests that prepare at once therefore also cover a run folder that does
    // not exist yet.
    void SetUp() override { run = dir / "runtime" / "account-a"; }
    void change(const std::function<void(records::ExtensionStore&)>& edit) {
        (void)mcp_credentials::extension_store_transaction(state, [&](records::ExtensionStore& s) -> Result<void> {
            edit(s);
            return {};
        });
    }
    // The text comes from testing::skill_text, so a test can compute the SKILL.md it expects from
    // the name alone.
    static records::Skill skill(std::string id, std::string name, bool enabled,
                                std::map<std::string, records::SkillFileBytes> files = {}) {
        return {std::move(id), name, "d", testing::skill_text(name), enabled, {}, {}, std::move(files)};
    }
    // Keeps the nanoseconds, without which a rewrite within the same second would go unnoticed.
    static struct timespec mtime(const fs::path& p) {
        struct stat meta{};
        ::stat(p.c_str(), &meta);
        return meta.st_mtim;
    }
    fs::path run;
};

TEST_F(RuntimeSkills, MirrorsEnabledSkillsAndLeavesUnchangedFilesAlone) {
    change([](records::ExtensionStore& s) {
        // The extra file named SKILL.md must lose to the skill's own text; the check of the
        // written SKILL.md below shows which one was used.
        s.skills.push_back(skill("s1", "roads", true, {{"lib/a.py", {"print(1)"}}, {"SKILL.md", {"ignored"}}}));
        s.skills.push_back(skill("s2", "off", false));
        s.skills.push_back(skill("s3", "bob-only", true));
        // Ownership is kept apart from the skill. s1 has no entry here and still reaches alice,
        // while s3 is bob's and must not.
        s.skillOwners["s3"] = "bob";
    });
    // These leftovers cover three cases: a folder whose name differs from an enabled skill only in
    // case, the folder of a disabled skill, and a stale file inside a skill that stays.
    fs::create_directories(run / "skills" / "Roads");
    fs::create_directories(run / "skills" / "off");
    fs::create_directories(run / "skills" / "roads" / "old");
    std::ofstream(run / "skills" / "roads" / "old" / "stale.txt") << "x";
    std::ofstream(run / "skills" / "note.txt") << "kept";
    // The link leads to the store's own folder, so a clean-up that followed it would delete the
    // store's files.
    fs::create_directory_symlink(dir, run / "skills" / "link");

    auto answer = runtime_skills_prepare(state, run, "alice");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["skillDirectories"], json::Value(json::Array{}));
    EXPECT_FALSE(fs::exists(run / "skills" / "Roads"));
    EXPECT_FALSE(fs::exists(run / "skills" / "off"));
    EXPECT_FALSE(fs::exists(run / "skills" / "bob-only"));
    EXPECT_TRUE(fs::exists(run / "skills" / "note.txt"));
    EXPECT_TRUE(fs::is_symlink(run / "skills" / "link"));
    EXPECT_TRUE(fs::is_directory(run / "skills" / "roads" / "old"));  // emptied, kept
    EXPECT_FALSE(fs::exists(run / "skills" / "roads" / "old" / "stale.txt"));
    EXPECT_EQ(::tellan::fs::read_file(run / "skills" / "roads" / "SKILL.md").value(), testing::skill_text("roads"));
    EXPECT_EQ(::tellan::fs::read_file(run / "skills" / "roads" / "lib" / "a.py").value(), "print(1)");

    const auto before = mtime(run / "skills" / "roads" / "SKILL.md");
    std::this_thread::sleep_for(20ms);  // so a rewrite would show in the modification time
    ASSERT_TRUE(runtime_skills_prepare(state, run, "alice"));
    const auto after = mtime(run / "skills" / "roads" / "SKILL.md");
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);

    // Inside a skill's folder a link is an error, unlike the one directly under `skills`, which is
    // left alone: writing through it could land outside the run folder.
    fs::create_symlink(dir, run / "skills" / "roads" / "lib" / "escape");
    EXPECT_EQ(runtime_skills_prepare(state, run, "alice").error(),
              CommandError("SKILL_IMPORT_FAILED", "Skill 资源不能使用符号链接"));
}

TEST_F(RuntimeSkills, ListsDirectHttpConnectorsAndReviewedHooks) {
    change([](records::ExtensionStore& s) {
        // Three connectors that differ in one respect each: the first is enabled with no settings
        // entry, the second has one, the third is switched off. Only the first may be listed.
        s.connectors.push_back({"my-server", "Mine", "https://x.test/mcp", true, records::ConnectorTransport::http});
        s.connectors.push_back({"with-settings", "W", "https://y.test/mcp", true, records::ConnectorTransport::http});
        s.connectorSettings["with-settings"] = {"alice", std::nullopt, {}, {}, {}, 0, false, {}};
        s.connectors.push_back({"off", "Off", "https://z.test/mcp", false, records::ConnectorTransport::http});
    });
    auto path = write_package(dir / "src", roads_package());
    const std::string sha = plugin_preview(as("alice"), path.string()).value()["sha256"].as_string();
    auto summary = plugin_import(state, as("alice"), path.string(), sha, true, true);
    ASSERT_TRUE(summary) << summary.error();
    const std::string id = (*summary)["id"].as_string();

    auto answer = runtime_skills_prepare(state, run, "alice");
    ASSERT_TRUE(answer) << answer.error();
    // The id my-server becomes tellan_my_server, with a prefix added and the hyphen replaced. The
    // array has this one element although the import below the connectors added the plug-in's
    // servers too, so those are not listed either.
    EXPECT_EQ((*answer)["mcpServers"],
              json::Value(json::Array{json::Object{{"name", "tellan_my_server"}, {"url", "https://x.test/mcp"}}}));
    const auto& hooks = (*answer)["pluginHooks"].as_array();
    ASSERT_EQ(hooks.size(), 2u);
    // The index is the group's position in the stored record, which a hook target uses later to
    // find the same group again.
    EXPECT_EQ(hooks[0]["groupIndex"], json::Value(0u));
    EXPECT_EQ(hooks[1]["groupIndex"], json::Value(1u));
    // A group without a matcher still has the key, with null as its value.
    EXPECT_EQ(hooks[1]["matcher"], json::Value());
    EXPECT_EQ(hooks[0]["packageRoot"], json::Value((dir / "plugin-packages" / id).string()));
    // The binding leads from the server name used in the hook to the connector id of this
    // installation.
    EXPECT_EQ(hooks[0]["serverBindings"]["everything"], json::Value(load().plugins[0].mcpServerIds.at("everything")));
    EXPECT_TRUE(fs::is_directory(dir / "plugin-data" / id));
    // The plug-in's skill is handed out with its folder note.
    auto text = ::tellan::fs::read_file(run / "skills" / "roads-trace" / "SKILL.md").value();
    EXPECT_NE(text.find("Plugin package directory: " + (dir / "plugin-packages" / id).string()), std::string::npos);

    // Another account sees none of it; an edited package ends the hand-off.
    auto bob = runtime_skills_prepare(state, dir / "runtime" / "account-b", "bob");
    EXPECT_TRUE((*bob)["pluginHooks"].as_array().empty());
    std::ofstream(dir / "plugin-packages" / id / "start.mjs") << "// edited\n";
    // One edited package fails the whole preparation; the hooks are not quietly left out of an
    // otherwise good answer.
    EXPECT_EQ(runtime_skills_prepare(state, run, "alice").error().code, "PLUGIN_CHANGED");
}

TEST_F(RuntimeSkills, ATurnMayReadThePackagesOfThePlugInsWhoseSkillsAreEnabled) {
    auto path = write_package(dir / "src", roads_package());
    const std::string sha = plugin_preview(as("alice"), path.string()).value()["sha256"].as_string();
    auto summary = plugin_import(state, as("alice"), path.string(), sha, true, true);
    ASSERT_TRUE(summary) << summary.error();
    const std::string id = (*summary)["id"].as_string();
    // One plug-in gives one folder, written as the installed path and not the source path it was
    // imported from.
    const json::Value package(json::Array{(dir / "plugin-packages" / id).string()});

    auto answer = runtime_turn_extensions(state, run, "alice");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["skillResourceFolders"], package);
    EXPECT_EQ((*answer)["mcpServers"], runtime_skills_prepare(state, run, "alice").value()["mcpServers"])
        << "the rest is the skills' hand-off unchanged";
    // Another account's turn, and a turn after the plug-in's skill was switched off, get none.
    EXPECT_EQ(runtime_turn_extensions(state, dir / "runtime" / "account-b", "bob").value()["skillResourceFolders"],
              json::Value(json::Array{}));
    change([](records::ExtensionStore& s) {
        // The plug-in stays installed and only its skills go off, which shows that the folders
        // follow enabled skills and not installed packages.
        for (auto& skill : s.skills) skill.enabled = false;
    });
    EXPECT_EQ(runtime_turn_extensions(state, run, "alice").value()["skillResourceFolders"], json::Value(json::Array{}));
}

TEST_F(RuntimeSkills, AnotherProcessPreparingTheSameRunFolderIsWaitedFor) {
    // The lock file lives inside the run folder, so the folder has to exist before the test can
    // open it.
    fs::create_directories(run);
    // A lock on a separate open file description stands for the other process.
    int fd = ::open((run / kRunFolderLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Shortens the wait so that the refusal comes after about 100 ms.
    state.lock_wait = 100ms;
    EXPECT_EQ(runtime_skills_prepare(state, run, "alice").error(),
              CommandError("SKILL_IMPORT_FAILED", "无法准备 Skill 运行目录"));
    ::close(fd);
    // Closing the descriptor released the lock but left the file in place, so it is the lock and
    // not the file's existence that blocks.
    EXPECT_TRUE(runtime_skills_prepare(state, run, "alice"));
}

}  // namespace
}  // namespace tellan::plugins
