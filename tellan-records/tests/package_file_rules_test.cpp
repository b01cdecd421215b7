// The plug-in content filter, the skill file collector and the task file order.
#include <gtest/gtest.h>

#include <algorithm>

#include "tellan/records/package_file_rules.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::records {
namespace {

// True means the path counts as plug-in content; configuration and environment files give false.
TEST(PackageFileRules, PluginContentLeavesOutConfigurationAndEnvironmentFiles) {
    const PluginConfigPaths config{"custom/plugin.json", std::nullopt, "servers.json"};
    // The well-known configuration names are left out even though config names other files. They
    // match as whole paths, so sub/mcp.json stays content, and letter case counts, so Plugin.json
    // does too. Environment files are caught in any folder, but .environment is not one of them.
    const std::pair<std::string_view, bool> cases[] = {
        {"custom/plugin.json", false}, {".codex-plugin/plugin.json", false}, {"plugin.json", false},
        {"servers.json", false},       {".mcp.json", false},                 {"mcp.json", false},
        {".app.json", false},          {"sub/.env.local", false},            {".env", false},
        {"sub/mcp.json", true},        {"env.local", true},                  {".environment", true},
        {"hooks.json", true},          {"Plugin.json", true},
    };
    for (const auto& [path, content] : cases) EXPECT_EQ(is_plugin_content(path, config), content) << path;
    // The same hooks.json was content above; it drops out once the configuration names it.
    EXPECT_FALSE(is_plugin_content("hooks.json", {"p.json", "hooks.json", "m.json"}));
}

TEST(PackageFileRules, SkillFilesAndTaskFileOrder) {
    // The skill's main file is skipped by its exact name; the lower-case spelling below is
    // collected.
    EXPECT_EQ(collect_skill_file("skills/roads/SKILL.md", "# R", "skills/roads/"), std::nullopt);
    EXPECT_EQ(collect_skill_file("skills/other/run.py", "x", "skills/roads/"), std::nullopt);
    // The folder prefix is cut off, leaving a path relative to the skill.
    EXPECT_EQ(collect_skill_file("skills/roads/scripts/run.py", "print()", "skills/roads/"),
              (std::pair<std::string, std::string>{"scripts/run.py", "print()"}));
    EXPECT_EQ(collect_skill_file("skills/roads/skill.md", "s", "skills/roads/")->first, "skill.md");

    auto files = json::parse(R"([{"path":"b.txt"},{"path":"a/z.txt"},{"path":"a.txt"},{"name":"no path"},{"path":3}])")
                     .value()
                     .as_array();
    // Entries without a text path come first. The rest sort by character, so a.txt precedes
    // a/z.txt because the dot has a lower code than the slash.
    std::stable_sort(files.begin(), files.end(), task_file_before);
    std::vector<std::string> order;
    for (const auto& f : files) order.push_back(json::to_text(f));
    EXPECT_EQ(order, (std::vector<std::string>{R"({"name":"no path"})", R"({"path":3})", R"({"path":"a.txt"})",
                                               R"({"path":"a/z.txt"})", R"({"path":"b.txt"})"}));
}

}  // namespace
}  // namespace tellan::records
