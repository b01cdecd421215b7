// The page's Chinese face unpacked for GTK's text: once added, the dialogs' text engine shapes
// Chinese with it instead of drawing empty boxes, on a system without a Chinese face.
#include "tellan/shell/app_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tellan::shell {
namespace {

namespace fsys = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The page's Chinese face as the front end's build takes it: a WOFF2 file per range of characters.
std::vector<WebFont> page_face(int* reads = nullptr) {
    std::vector<WebFont> fonts;
    for (const auto& entry : fsys::directory_iterator(TELLAN_NOTO_SANS_SC_FILES))
        if (entry.path().extension() == ".woff2")
            fonts.push_back({entry.path().filename().string(), [path = entry.path(), reads] {
                                 if (reads) ++*reads;
                                 return std::optional(read_bytes(path));
                             }});
    std::sort(fonts.begin(), fonts.end(), [](const WebFont& a, const WebFont& b) { return a.name < b.name; });
    return fonts;
}

// The characters of `text` GTK's text engine has no glyph for, as the save dialog lays it out.
int unknown_glyphs(const char* text) {
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_from_string("Sans 12");
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text, -1);
    int unknown = pango_layout_get_unknown_glyphs_count(layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_unref(context);
    return unknown;
}

// The file fontconfig picks for a sans-serif face with the character; empty when the face it
// picks has none.
std::string file_for(FcChar32 character) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    FcCharSet* set = FcCharSetCreate();
    FcCharSetAddChar(set, character);
    FcPatternAddCharSet(pattern, FC_CHARSET, set);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* file = nullptr;
    FcCharSet* has = nullptr;
    std::string found;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetCharSet(match, FC_CHARSET, 0, &has) == FcResultMatch && FcCharSetHasChar(has, character))
        found = reinterpret_cast<char*>(file);
    if (match) FcPatternDestroy(match);
    FcCharSetDestroy(set);
    FcPatternDestroy(pattern);
    return found;
}

class AppFontsTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fsys::temp_directory_path() / ("tellan-fonts-" + std::to_string(::getpid())) / "fonts";
    }
    void TearDown() override { fsys::remove_all(folder_.parent_path()); }

    fsys::path folder_;
};

TEST_F(AppFontsTest, GtksTextDrawsChineseInThePagesFaceOnceAdded) {
    const char* shown = "新会话.md · 数据来源 · 选择文件";
    // Where the system has a Chinese face of its own the test shows nothing.
    const bool system_face = !file_for(0x65B0).empty();
    if (!system_face) EXPECT_GT(unknown_glyphs(shown), 0) << "the system draws Chinese without the page's face";

    auto kept = keep_web_fonts(folder_, page_face());
    EXPECT_EQ(kept.failures, std::vector<std::string>{});
    ASSERT_EQ(kept.files.size(), page_face().size());
    ASSERT_TRUE(add_application_fonts(folder_));

    // Laid out by the font map made before the fonts were added, as GTK's would be.
    EXPECT_EQ(unknown_glyphs(shown), 0);
    if (!system_face) {
        for (FcChar32 character : {0x65B0u /* 新 */, 0x636Eu /* 据 */, 0x62E9u /* 择 */})
            EXPECT_EQ(fsys::path(file_for(character)).parent_path(), folder_) << std::hex << character;
    }
}

TEST_F(AppFontsTest, UnpacksEachFontOnceAndKeepsOnlyTheCurrentOnes) {
    auto fonts = page_face();
    ASSERT_GE(fonts.size(), 2u);
    fonts.resize(2);
    fonts.push_back({"noto-sans-sc-0-wght-normal-Broken.woff2", [] { return std::optional(std::vector<std::uint8_t>(64, 7)); }});
    fonts.push_back({"noto-sans-sc-1-wght-normal-Gone.woff2", [] { return std::optional<std::vector<std::uint8_t>>(); }});
    // A face an earlier build kept.
    fsys::create_directories(folder_);
    std::ofstream(folder_ / "noto-sans-sc-2-wght-normal-Older.ttf") << "old";

    auto kept = keep_web_fonts(folder_, fonts);
    ASSERT_EQ(kept.files.size(), 2u);
    for (const auto& file : kept.files) {
        EXPECT_EQ(file.parent_path(), folder_);
        // An OpenType file of glyph outlines, as fontconfig and HarfBuzz read it.
        auto bytes = read_bytes(file);
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<std::uint8_t>{0, 1, 0, 0}));
        EXPECT_EQ(file.extension(), ".ttf");
    }
    ASSERT_EQ(kept.failures.size(), 2u);
    EXPECT_EQ(kept.failures[0], "noto-sans-sc-0-wght-normal-Broken.woff2: not a WOFF2 font");
    EXPECT_EQ(kept.failures[1], "noto-sans-sc-1-wght-normal-Gone.woff2: cannot be read");
    std::vector<fsys::path> present;
    for (const auto& entry : fsys::directory_iterator(folder_)) present.push_back(entry.path());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, kept.files);

    // The next start reads no font it has unpacked.
    int reads = 0;
    auto again = page_face(&reads);
    again.resize(2);
    auto kept_again = keep_web_fonts(folder_, again);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(kept_again.files, kept.files);
    EXPECT_TRUE(kept_again.failures.empty());
}

}  // namespace
}  // namespace tellan::shell
