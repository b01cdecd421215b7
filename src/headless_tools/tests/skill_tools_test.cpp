// skill_read and workspace_skills_list through the executor, on a real extension store and
// skill folders in the workspace.
#include <gtest/gtest.h>

#include "extensions/skill_commands.hpp"
#include "extensions_fixture.hpp"
#include "headless_fixture.hpp"

namespace tellan::headless_tools {
namespace skill_tools_test {

using testing::shown;

// Calls the two skill tools against real skill folders: one reads a skill imported into the
// extension store, the other scans the workspace itself. The fixture joins the headless harness
// with a store folder and registers the store's state with the harness, so a skill that a test
// imports or enables directly is what the tool then sees. For skill_read, a skill must be
// imported, then enabled for the account, before its content is given.
class SkillTools : public testing::HeadlessTest, protected extensions::testing::StoreFolder {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // The shared pointer is built on an empty owner, so it points at `state` without ever
        // deleting it.
        harness_.state().manage<extensions::ExtensionState>(std::shared_ptr<extensions::ExtensionState>(
            std::shared_ptr<void>{}, &state));
    }
    // Imports a skill folder for alice and gives its id.
    std::string import_skill(const std::string& name) {
        // The import answers with a view of the account's skills, so the new id is looked up by
        // name; no match gives an empty id.
        auto folder = extensions::testing::write_skill_folder(dir, name);
        auto view = extensions::skill_import(state, as("alice"), folder.string());
        EXPECT_TRUE(view) << view.error().message;
        for (const auto& s : view->skills)
            if (s.name == name) return s.id;
        return {};
    }
};

TEST_F(SkillTools, AnEnabledSkillIsReadByItsExactName) {
    const std::string id = import_skill("pdf-tools");
    // Importing alone does not enable a skill, so the same call fails here and succeeds after the
    // next line.
    EXPECT_EQ(shown(run_json("skill_read", R"({"name":"pdf-tools"})")), "SKILL_NOT_ENABLED 此 Skill 未启用");
    ASSERT_TRUE(extensions::skill_set_enabled(state, as("alice"), id, true));
    auto read = run_json("skill_read", R"({"name":"pdf-tools"})");
    ASSERT_TRUE(read) << shown(read);
    EXPECT_EQ((*read)["name"].as_string(), "pdf-tools");
    EXPECT_NE((*read)["content"].as_string().find("Run it."), std::string::npos) << shown(read);
    // The lookup is case-sensitive, and a name that differs in case gets the same answer as a
    // skill that is switched off.
    EXPECT_EQ(shown(run_json("skill_read", R"({"name":"PDF-tools"})")), "SKILL_NOT_ENABLED 此 Skill 未启用");
    EXPECT_EQ(shown(run_json("skill_read", R"({"name":7})")), "TOOL_INPUT_INVALID 参数 name 无效");
    // Another account does not see alice's skill.
    sign_in("bob");
    EXPECT_EQ(run_json("skill_read", R"({"name":"pdf-tools"})").error().code, "SKILL_NOT_ENABLED");
}

TEST_F(SkillTools, TheWorkspaceSkillsAreListedByRelativePath) {
    EXPECT_EQ(shown(run_json("workspace_skills_list", "{}")), R"({"skills":[]})");
    extensions::testing::write_skill_folder(workspace_ / "skills", "zoning", "Checks zoning.");
    extensions::testing::write_skill_folder(workspace_ / "a" / "b", "deep");
    // Four levels below the workspace, one deeper than a/b/deep, which puts it beyond the depth
    // the scan reaches.
    extensions::testing::write_skill_folder(workspace_ / "a" / "b" / "c", "too-deep");
    // The result is ordered by relative path, not by creation: a/b/deep was written second but
    // comes first. The unknown argument has no effect.
    EXPECT_EQ(shown(run_json("workspace_skills_list", R"({"ignored":true})")),
              R"({"skills":[{"description":"Does things.","name":"deep","relativePath":"a/b/deep"},)"
              R"({"description":"Checks zoning.","name":"zoning","relativePath":"skills/zoning"}]})");
}

}  // namespace skill_tools_test
}  // namespace tellan::headless_tools
