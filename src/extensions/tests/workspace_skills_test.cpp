/*
 * Runs the workspace scan, the import and the GIS registration against real folders and a real
 * store file. The workspace sits inside the fixture's `dir`, which lets a test place a skill
 * beside it and link to it to try the boundary. Import and registration are then checked through
 * the returned view, the reloaded store or the raw file text.
 */
#include <gtest/gtest.h>

#include <set>

#include "extensions/workspace_skills.hpp"
#include "extensions_fixture.hpp"

namespace tellan::extensions {
namespace {

class WorkspaceSkills : public ::testing::Test, protected testing::StoreFolder {
protected:
    void SetUp() override { fs::create_directories(workspace); }
    std::vector<std::pair<std::string, std::string>> listed() {
        std::vector<std::pair<std::string, std::string>> out;
        auto skills = workspace_skills_scan(workspace).value();
        for (const auto& s : skills) out.emplace_back(s.name, s.relativePath);
        return out;
    }
    // The base class is constructed first, so `dir` is ready when this initialiser runs.
    fs::path workspace = dir / "workspace";
};

TEST_F(WorkspaceSkills, TheScanKeepsToItsDepthAndSkipsToolFoldersAndLinks) {
    testing::write_skill_folder(workspace / "a" / "b", "three");       // a/b/three/SKILL.md: depth 3
    // One level too deep: folder c is at depth 3 and is read, but its subfolders are not entered.
    testing::write_skill_folder(workspace / "a" / "b" / "c", "four");  // depth 4
    testing::write_skill_folder(workspace / "node_modules", "hidden-deps");
    testing::write_skill_folder(workspace / "x" / "build", "hidden-build");
    // The skipped names are compared with case, so Build is entered although build is not.
    testing::write_skill_folder(workspace / "Build", "shown-build");
    testing::write_skill_folder(workspace / "dup1", "same");
    testing::write_skill_folder(workspace / "dup2", "same");
    fs::create_directories(workspace / "lower");
    // Just the exact name SKILL.md counts, so this file is passed over.
    std::ofstream(workspace / "lower" / "skill.md") << "---\nname: lower\ndescription: d\n---\nx\n";
    testing::write_skill_folder(workspace / "bad", "Bad-Name");
    auto outside = testing::write_skill_folder(dir, "outside");
    fs::create_directory_symlink(outside, workspace / "link");

    auto skills = listed();
    std::vector<std::string> names;
    for (const auto& [name, path] : skills) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"same", "same", "shown-build", "three"}));
    // Equal names keep the order in which the walk met them, and directory order is unspecified,
    // so the two paths are compared as a set.
    EXPECT_EQ((std::set<std::string>{skills[0].second, skills[1].second}), (std::set<std::string>{"dup1/same", "dup2/same"}));
    EXPECT_EQ(skills[3].second, "a/b/three");
    EXPECT_EQ(workspace_skills_scan(dir / "missing").error(), CommandError("WORKSPACE_READ_FAILED", "无法读取当前工作区"));
}

TEST_F(WorkspaceSkills, TheScanStopsAtThirtySkills) {
    // Starting at 100 gives every name three digits, s100 to s130, and makes one folder more than
    // the cap. Which one is left out depends on directory order, so the test checks just the count
    // and the sorting.
    for (int i = 0; i < 31; ++i) testing::write_skill_folder(workspace, "s" + std::to_string(100 + i));
    auto skills = workspace_skills_scan(workspace).value();
    EXPECT_EQ(skills.size(), 30u);
    EXPECT_TRUE(std::ranges::is_sorted(skills, {}, &records::WorkspaceSkill::name));
}

TEST_F(WorkspaceSkills, ImportStaysInsideTheWorkspace) {
    std::ofstream(workspace / "SKILL.md") << "---\nname: workspace\ndescription: d\n---\nx\n";
    testing::write_skill_folder(workspace / "tools", "pdf-tools");
    // A SKILL.md directly in the workspace is listed with an empty path and imported by name.
    EXPECT_EQ(workspace_skills_scan(workspace)->back().relativePath, "");
    EXPECT_TRUE(workspace_skill_import(state, as("alice"), workspace, "SKILL.md"));
    auto outside = testing::write_skill_folder(dir, "outside");
    fs::create_directory_symlink(outside, workspace / "link");
    // The empty and the 241-character paths fail the length check, /etc and C:\x the root and
    // colon check, and the dotted ones the checks on path parts. "link" passes all of these and is
    // denied once it resolves to a folder outside.
    for (const std::string& path : std::vector<std::string>{"", "../outside", "./tools/pdf-tools", "/etc", "link", "C:\\x", std::string(241, 'a')})
        EXPECT_EQ(workspace_skill_import(state, as("alice"), workspace, path).error(),
                  CommandError("WORKSPACE_DENIED", "Skill 必须位于当前工作区内"))
            << path;
    // Well formed but absent, so it fails when the path is resolved and gets a read error, not a
    // denial.
    EXPECT_EQ(workspace_skill_import(state, as("alice"), workspace, "tools/none").error(),
              CommandError("WORKSPACE_READ_FAILED", "无法读取工作区 Skill"));
    auto view = workspace_skill_import(state, as("alice"), workspace, "tools\\pdf-tools");
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->skills.back().name, "pdf-tools");
    // Naming the file instead of its folder leads to the same skill, which alice already has.
    // Ownership is per account, so bob can still import it below.
    EXPECT_EQ(workspace_skill_import(state, as("alice"), workspace, "tools/pdf-tools/SKILL.md").error().code,
              "SKILL_EXISTS");
    EXPECT_TRUE(workspace_skill_import(state, as("bob"), workspace, "tools/pdf-tools"));
}

TEST_F(WorkspaceSkills, AGisSkillIsRegisteredWithItsConnectorAndResetOnARepeat) {
    GisSkillInput input{"gis-import", "多格式范围导入", "---\nname: gis-import\ndescription: Imports.\n---\nUse vector_info.\n"};
    ASSERT_TRUE(gis_skill_register(state, input, "u1"));
    auto store = load();
    EXPECT_EQ(store.skills.back().id, "gis-u1-gis-import");
    EXPECT_TRUE(store.skills.back().enabled);
    EXPECT_EQ(store.skills.back().contentSha256, sha256_hex(input.markdown));
    EXPECT_EQ(store.connectors.back(), (records::Connector{"gis-u1-gis-import-tools", "多格式范围导入", "gis:gis-import",
                                                           true, records::ConnectorTransport::gdalStdio}));
    EXPECT_EQ(store.connectorSettings.at("gis-u1-gis-import-tools").owner, "u1");
    // The store holds the built-in skill and the one of u1, so a count of one shows that u2 is not
    // given both.
    EXPECT_EQ(extensions_list(state, as("u2"))->skills.size(), 1u);

    // Both switches are turned off directly in the file; registering again must turn them back on
    // and replace the connector, not add a second.
    store.skills.back().enabled = false;
    store.connectors.back().enabled = false;
    write_text(records::write_extension_store_text(store));
    ASSERT_TRUE(gis_skill_register(state, input, "u1"));
    EXPECT_TRUE(load().skills.back().enabled);
    EXPECT_TRUE(load().connectors.back().enabled);
    EXPECT_EQ(load().connectors.size(), 1u);

    // The text now names gis-other while input.name is still gis-import. The mismatch is refused
    // before a transaction starts, so the file keeps its text.
    input.markdown = "---\nname: gis-other\ndescription: d\n---\nx\n";
    const std::string before = file_text();
    EXPECT_EQ(gis_skill_register(state, input, "u1").error().code, "INVALID_SKILL");
    EXPECT_EQ(file_text(), before);
}

}  // namespace
}  // namespace tellan::extensions
