// Extension views as written, catalogue identifiers and results, registry answers and
// repository skill files.
#include <gtest/gtest.h>

#include "tellan/records/extension_views.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::value_text;

// Checks the views built for extensions: their written JSON, and the functions that turn outside
// answers into them. Catalogue results, registry answers and repository file entries arrive as
// loose JSON, and an unusable element is skipped without failing the whole answer. This helper
// supplies that JSON; on text that does not parse it records a test failure and returns a default
// value, so the calling test carries on instead of dereferencing an empty result.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(ExtensionViews, WrittenForms) {
    // Connectors are held as ready-made JSON values and pass through to the output as they are,
    // while the skills are typed and get their members from the struct.
    ExtensionsSummary summary{
        {{"s1", "Clip", "Clips rasters", true, std::nullopt, std::nullopt}, {"s2", "B", "", false, "https://x/s", "ab"}},
        {parse(R"({"id":"c1","oauth":false})")},
        {}};
    EXPECT_EQ(json::to_text(summary),
              R"({"skills":[{"id":"s1","name":"Clip","description":"Clips rasters","enabled":true,"sourceUrl":null,)"
              R"("contentSha256":null},{"id":"s2","name":"B","description":"","enabled":false,"sourceUrl":"https://x/s",)"
              R"("contentSha256":"ab"}],"connectors":[{"id":"c1","oauth":false}],"registeredApps":[]})");
    // Through a json::Value the keys come out sorted, and the unset sourceUrl and contentSha256
    // remain as nulls instead of being dropped.
    EXPECT_EQ(value_text(summary.skills[0]),
              R"({"contentSha256":null,"description":"Clips rasters","enabled":true,"id":"s1","name":"Clip","sourceUrl":null})");
    EXPECT_EQ(json::to_text(StagedSkill{"s", "n", "d", "https://x", "ff", false}),
              R"({"id":"s","name":"n","description":"d","sourceUrl":"https://x","contentSha256":"ff","enabled":false})");
    EXPECT_EQ(json::to_text(std::vector<RegistryServer>{
                  {"io.x/maps", "Maps", "", "https://x/mcp", std::string(kRegistrySource), std::nullopt}}),
              R"([{"name":"io.x/maps","title":"Maps","description":"","url":"https://x/mcp","source":"registry",)"
              R"("documentationUrl":null}])");
    EXPECT_EQ(json::to_text(CatalogSkill{"o/r/s", "S", "o/r", std::nullopt}),
              R"({"id":"o/r/s","name":"S","source":"o/r","installs":null})");
    EXPECT_EQ(json::to_text(InspectedSkill{"a", "b", "c"}), R"({"id":"a","name":"b","source":"c"})");
    EXPECT_EQ(json::to_text(std::vector<WorkspaceSkill>{{"n", "d", "skills/n/SKILL.md"}}),
              R"([{"name":"n","description":"d","relativePath":"skills/n/SKILL.md"}])");
}

TEST(ExtensionViews, SkillIdentifiers) {
    const std::string hundred(100, 'a');
    // The last part may be 100 characters long; the list of refusals below adds one more to the
    // same identifier to show that 101 is too many.
    for (const std::string& ok : {std::string("a/b/c"), std::string("my-org/tools.beta/pdf_reader"), "x/y/" + hundred})
        EXPECT_TRUE(split_skill_identifier(ok)) << ok;
    EXPECT_EQ(split_skill_identifier("my-org/tools.beta/pdf_reader"),
              (std::array<std::string, 3>{"my-org", "tools.beta", "pdf_reader"}));
    // The refusals cover too few and too many parts, empty parts, the path steps . and .., and
    // characters outside the accepted set such as a space, a colon or an accented letter.
    for (const std::string& bad : {std::string("a/b"), std::string("a/b/c/d"), std::string("a//c"), std::string("a/b/"),
                                   std::string("./b/c"), std::string("a/../c"), std::string("a/b c/d"),
                                   std::string("a/b:c/d"), std::string("a/bé/c"), "x/y/" + hundred + "a",
                                   std::string("")})
        EXPECT_FALSE(split_skill_identifier(bad)) << bad;
}

TEST(ExtensionViews, CatalogueResults) {
    // The source is derived from the identifier's first two parts, so octo/skills/pdf gives
    // octo/skills. A bad install count costs just the count: negative, fractional and text values
    // become null, while the largest unsigned 64-bit number is kept. A bad id or name drops the
    // result, shown here as none.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"id":"octo/skills/pdf","name":"PDF","installs":1500})",
         R"({"id":"octo/skills/pdf","name":"PDF","source":"octo/skills","installs":1500})"},
        {R"({"id":"o/r/s","name":"S","installs":-3})", R"({"id":"o/r/s","name":"S","source":"o/r","installs":null})"},
        {R"({"id":"o/r/s","name":"S","installs":2.5})", R"({"id":"o/r/s","name":"S","source":"o/r","installs":null})"},
        {R"({"id":"o/r/s","name":"S","installs":"9"})", R"({"id":"o/r/s","name":"S","source":"o/r","installs":null})"},
        {R"({"id":"o/r/s","name":"S","installs":18446744073709551615})",
         R"({"id":"o/r/s","name":"S","source":"o/r","installs":18446744073709551615})"},
        {R"({"id":"o/r/s","name":""})", "none"},
        {R"({"id":"o/r","name":"S"})", "none"},
        {R"({"id":7,"name":"S"})", "none"},
        {R"({"id":"o/r/s"})", "none"},
        {R"(["o/r/s","S"])", "none"},
    };
    for (auto [element, view] : cases) {
        auto skill = catalog_skill_from_result(parse(element));
        EXPECT_EQ(skill ? json::to_text(*skill) : "none", view) << element;
    }
    // The name limit is 100 characters: 101 drops the result and 100 keeps it.
    EXPECT_FALSE(catalog_skill_from_result(parse(R"({"id":"o/r/s","name":")" + std::string(101, 'n') + "\"}")));
    EXPECT_TRUE(catalog_skill_from_result(parse(R"({"id":"o/r/s","name":")" + std::string(100, 'n') + "\"}")));

    // Builds an answer whose unusable entries come first; their id "bad" lacks the three parts an
    // identifier needs. The usable ones are numbered from zero, so the tests can tell which
    // survived.
    auto answer = [](int dropped, int kept) {
        json::Array skills;
        for (int i = 0; i < dropped; ++i) skills.push_back(json::object({{"id", "bad"}, {"name", "x"}}));
        for (int i = 0; i < kept; ++i) skills.push_back(json::object({{"id", "o/r/s" + std::to_string(i)}, {"name", "x"}}));
        return json::object({{"skills", json::Value(std::move(skills))}});
    };
    // At most twelve skills are returned, taken from the front: of s0 to s19, the last one kept is
    // s11.
    auto twenty = catalog_skills_from_answer(answer(0, 20));
    ASSERT_EQ(twenty.size(), 12u);
    EXPECT_EQ(twenty.back().id, "o/r/s11");
    // The limit counts usable skills, not entries looked at. Cutting the fifteen entries to twelve
    // before filtering would leave 12 - 5 = 7 skills instead of the ten expected.
    auto fifteen = catalog_skills_from_answer(answer(5, 10));
    ASSERT_EQ(fifteen.size(), 10u);
    EXPECT_EQ(fifteen.front().id, "o/r/s0");
    // A skills member that is not an array, or is absent, gives an empty list and no error.
    EXPECT_TRUE(catalog_skills_from_answer(parse(R"({"skills":{}})")).empty());
    EXPECT_TRUE(catalog_skills_from_answer(parse(R"({})")).empty());
}

TEST(ExtensionViews, RegistryAnswersAndSkillFiles) {
    // The conversion of one registry entry is passed in by the caller; returning nullopt tells
    // registry_servers_from_answer to leave that entry out.
    auto entry = [](const json::Value& e) -> std::optional<RegistryServer> {
        const json::Value* name = e.find("name");
        if (!name || !name->is_string()) return std::nullopt;
        return RegistryServer{name->as_string(), name->as_string(), "", "https://x", std::string(kRegistrySource), {}};
    };
    EXPECT_EQ(json::to_text(registry_servers_from_answer(parse(R"({"metadata":{}})"), entry)), "[]");
    EXPECT_EQ(json::to_text(registry_servers_from_answer(parse(R"({"servers":{"name":"a"}})"), entry)), "[]");
    // The middle entry has no name and is skipped without leaving a gap, so c moves from position
    // 2 in the answer to index 1 in the result.
    auto servers = registry_servers_from_answer(parse(R"({"servers":[{"name":"a"},{"title":"b"},{"name":"c"}]})"), entry);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[1].name, "c");

    // The last path component must be exactly SKILL.md, in that case, and .., %, ? and # are
    // refused anywhere in the path. Length is limited to 400: "/SKILL.md" has nine characters, so
    // 391 before it fits and 392 makes 401.
    const std::pair<std::string, bool> paths[] = {
        {"SKILL.md", true},          {"docs/SKILL.md", true},        {"skill.md", false},
        {"docs/SKILL.md.bak", false}, {"a%20b/SKILL.md", false},     {"a/../SKILL.md", false},
        {"a?/SKILL.md", false},      {"a#/SKILL.md", false},         {"xSKILL.md", false},
        {std::string(392, 'd') + "/SKILL.md", false},                 {std::string(391, 'd') + "/SKILL.md", true},
    };
    for (const auto& [path, kept] : paths) {
        json::Value blob = json::object({{"path", path}, {"type", "blob"}});
        EXPECT_EQ(skill_file_path(blob).has_value(), kept) << path;
        if (kept) EXPECT_EQ(skill_file_path(blob), path);
    }
    // The type must be present and equal to blob: a directory entry is refused even when its path
    // would pass, and so is an entry without a type.
    EXPECT_FALSE(skill_file_path(parse(R"({"path":"docs/SKILL.md","type":"tree"})")));
    EXPECT_FALSE(skill_file_path(parse(R"({"path":"docs/SKILL.md"})")));
    EXPECT_FALSE(skill_file_path(parse(R"({"path":["SKILL.md"],"type":"blob"})")));
}

}  // namespace
}  // namespace tellan::records
