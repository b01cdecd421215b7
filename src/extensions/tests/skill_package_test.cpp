/*
 * Tests how a skill is built from SKILL.md text or from a folder on disk, and which inputs are
 * refused with which message. The text tests cover the metadata block, the name rule and size
 * limits; the folder tests add resource files, symbolic links and limits on count and size.
 * Reading a folder also compares its name with the one in the metadata, which plain text without
 * an expected name skips.
 */
#include <gtest/gtest.h>

#include "extensions/skill_package.hpp"
#include "extensions_fixture.hpp"

namespace tellan::extensions {
namespace {

// Name, description and body faults share this one message, so a case that expects it does not
// show which of them was at fault.
constexpr std::string_view kFormatError = "Skill 的名称、描述或正文不符合 Agent Skills 格式";

// The body is joined straight to the closing hyphens. It must start with a line break unless a
// case wants more text on that closing line.
std::string markdown(const std::string& front, const std::string& body = "\nDo it.\n") {
    return "---\n" + front + "\n---" + body;
}

TEST(SkillMarkdown, FormsAreReadOrRefusedWithTheirMessage) {
    struct Case {
        std::string text;
        std::string message;  // empty: accepted
    };
    const std::string name_desc = "name: pdf-tools\ndescription: Reads PDFs.";
    // The opening line must be the very first bytes and nothing but hyphens: a byte order mark
    // before it or a space after it counts as no metadata, while CRLF is accepted. A name of 123
    // is a YAML number and not a string, so it fails the format. The last text is one byte over 64
    // * 1024 = 65536.
    const std::vector<Case> cases = {
        {markdown(name_desc), ""},
        {"---\r\nname: pdf-tools\r\ndescription: Reads PDFs.\r\n---\r\nDo it.\r\n", ""},
        {markdown(name_desc, "-- more\nDo it."), ""},  // a closing line of four hyphens
        {"\xEF\xBB\xBF" + markdown(name_desc), "SKILL.md 缺少 YAML 元信息"},
        {"--- \n" + name_desc + "\n---\nDo it.", "SKILL.md 缺少 YAML 元信息"},
        {"---\n---\nbody only\n", "SKILL.md 缺少元信息结束标记"},
        {"---\n" + name_desc + "\nbody\n", "SKILL.md 缺少元信息结束标记"},
        {"---\n\n---\nbody\n", "SKILL.md 元信息格式无效"},
        {markdown("name: [unclosed"), "SKILL.md 元信息格式无效"},
        {markdown(name_desc + "\n...\nname: b"), "SKILL.md 元信息格式无效"},
        {markdown("name: 123\ndescription: d"), std::string(kFormatError)},
        {markdown("- a\n- b"), std::string(kFormatError)},
        {markdown(name_desc, "\n  \n\t\n"), std::string(kFormatError)},
        {markdown("name: a\ndescription: " + std::string(1024, 'x')), ""},
        {markdown("name: a\ndescription: " + [] {
             std::string s;
             // Each character takes 3 bytes in UTF-8, so 342 of them make 1026 bytes. The refusal
             // shows that the limit of 1024 counts bytes, not characters.
             for (int i = 0; i < 342; ++i) s += "字";
             return s;
         }()),
         std::string(kFormatError)},
        {std::string(65537, 'x'), "SKILL.md 不能超过 64 KiB"},
    };
    for (const auto& c : cases) {
        auto skill = skill_from_markdown(c.text, std::nullopt);
        if (c.message.empty()) {
            ASSERT_TRUE(skill) << c.text << ": " << skill.error();
            // The text is kept whole, with its metadata and its CRLF line ends, not rebuilt from
            // the parsed parts.
            EXPECT_EQ(skill->content, c.text);
            EXPECT_FALSE(skill->enabled);
            EXPECT_EQ(skill->id.size(), 36u);
        } else {
            ASSERT_FALSE(skill) << c.text;
            EXPECT_EQ(skill.error(), CommandError("INVALID_SKILL", c.message)) << c.text;
        }
    }
}

TEST(SkillMarkdown, NamesFollowTheAgentSkillsRule) {
    // Hyphens may only stand singly between other characters, and the longest name is 64. The last
    // entry is a quoted empty string in YAML, so it tests an empty name and not a missing one.
    const std::vector<std::pair<std::string, bool>> names = {
        {"a", true},    {"pdf-tools", true}, {std::string(64, 'a'), true}, {"-a", false},  {"a-", false},
        {"a--b", false}, {"PDF", false},      {std::string(65, 'a'), false}, {"a_b", false}, {"\"\"", false},
    };
    for (const auto& [name, ok] : names)
        EXPECT_EQ(skill_from_markdown(markdown("name: " + name + "\ndescription: d"), std::nullopt).has_value(), ok)
            << name;
    const std::string text = markdown("name: pdf-tool\ndescription: d");
    // The second argument is the name the caller expects, and a metadata name one letter short of
    // it is refused.
    EXPECT_FALSE(skill_from_markdown(text, "pdf-tools"));
    auto a = skill_from_markdown(text, std::nullopt), b = skill_from_markdown(text, std::nullopt);
    // Equal text gives different ids, so an id says nothing about whether two skills have the same
    // content.
    EXPECT_NE(a->id, b->id);
}

TEST(PackagePaths, RelativePathsInsideAPackage) {
    // Doubled slashes, an inner "." and a trailing slash pass, but "./a" in the list below does
    // not. Three dots are an ordinary name. The longest path is 400 characters.
    for (const std::string& ok : std::vector<std::string>{"a", "a/b", "a//b", "a/./b", "a/", "...", std::string(400, 'a')})
        EXPECT_TRUE(package_relative_path_check(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", ".", "./a", "..", "a/../b", "/a", "a\\b", "a:b", std::string(401, 'a')})
        EXPECT_EQ(package_relative_path_check(bad).error(), CommandError("INVALID_SKILL", "Skill 资源路径无效")) << bad;
}

class SkillFolder : public ::testing::Test, protected testing::StoreFolder {};

// Tool folders are dropped at any depth, as scripts/__pycache__ shows, but a file such as
// .gitignore stays. Only the top SKILL.md is left out; one in a subfolder is a resource like
// others.
TEST_F(SkillFolder, AFolderGivesItsFilesWithoutToolFoldersOrTheTopSkillFile) {
    auto folder = testing::write_skill_folder(dir, "pdf-tools", "d",
                                              {{"scripts/run.py", "print(1)"},
                                               {"docs/SKILL.md", "nested"},
                                               {".gitignore", "x"},
                                               {".git/config", "x"},
                                               {"node_modules/a.js", "x"},
                                               {"scripts/__pycache__/a.pyc", "x"}});
    // Choosing the folder or the SKILL.md inside it must give the same package.
    for (const auto& path : {folder, folder / "SKILL.md"}) {
        auto skill = skill_from_path(path);
        ASSERT_TRUE(skill) << skill.error();
        std::vector<std::string> keys;
        for (const auto& [k, v] : skill->files) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{".gitignore", "docs/SKILL.md", "scripts/run.py"}));
        EXPECT_EQ(skill->files.at("scripts/run.py").bytes, "print(1)");
    }
}

// The later checks share one folder, so each fault is taken away before the next is added;
// otherwise the earlier refusal would hide the later one.
TEST_F(SkillFolder, PathsLinksAndSizesAreRefused) {
    auto folder = testing::write_skill_folder(dir, "pdf-tools");
    std::ofstream(dir / "skill.md") << "x";
    EXPECT_EQ(skill_from_path(dir / "skill.md").error().message, "请选择 Skill 文件夹或其中的 SKILL.md");
    fs::create_directories(dir / "empty");
    EXPECT_EQ(skill_from_path(dir / "empty").error().message, "无法读取 SKILL.md");
    auto renamed = testing::write_skill_folder(dir / "other", "pdf-tool");
    // The metadata still says pdf-tool, so the new folder name no longer matches it.
    fs::rename(renamed, dir / "other" / "pdf-tools-x");
    EXPECT_EQ(skill_from_path(dir / "other" / "pdf-tools-x").error().message, kFormatError);
    fs::create_directories(dir / "latin1");
    // In UTF-8 the byte E9 must be followed by two more bytes of its character; here a line break
    // follows.
    std::ofstream(dir / "latin1" / "SKILL.md", std::ios::binary) << "---\nname: latin1\ndescription: caf\xE9\n---\nx\n";
    EXPECT_EQ(skill_from_path(dir / "latin1").error().message, "SKILL.md 必须采用 UTF-8");

    fs::create_symlink("/etc/passwd", folder / "link");
    EXPECT_EQ(skill_from_path(folder).error(), CommandError("INVALID_SKILL", "Skill 资源不能包含符号链接"));
    fs::remove(folder / "link");

    // The limit is inclusive: a file of exactly this size passes beside SKILL.md, and one byte
    // more fails. Each temporary stream closes at the end of its statement, so the bytes are on
    // disk before the folder is read.
    std::ofstream(folder / "big.bin", std::ios::binary) << std::string(kSkillFileLimit, 'x');
    EXPECT_TRUE(skill_from_path(folder));
    std::ofstream(folder / "big.bin", std::ios::binary) << std::string(kSkillFileLimit + 1, 'x');
    EXPECT_EQ(skill_from_path(folder).error(), CommandError("SKILL_TOO_LARGE", "Skill 资源超过 256 个文件或 16 MiB"));
    fs::remove(folder / "big.bin");

    // SKILL.md is not counted, so f0 to f255 reach exactly 256, and f256 is one too many. This is
    // why big.bin had to be removed first.
    for (int i = 0; i < 256; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << "x";
    EXPECT_EQ(skill_from_path(folder)->files.size(), 256u);
    std::ofstream(folder / "f256") << "x";
    EXPECT_EQ(skill_from_path(folder).error().code, "SKILL_TOO_LARGE");
}

}  // namespace
}  // namespace tellan::extensions
