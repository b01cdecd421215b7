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
#include <set>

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

// The file fontconfig picks for a sans-serif face with the character, in `config` (this
// process's by default); empty when the face it picks has none.
std::string file_for(FcChar32 character, FcConfig* config = nullptr) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    FcCharSet* set = FcCharSetCreate();
    FcCharSetAddChar(set, character);
    FcPatternAddCharSet(pattern, FC_CHARSET, set);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(config, pattern, &result);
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

// fontconfig's configuration as a process started now reads it, from the file FONTCONFIG_FILE
// names or its own.
struct StartedConfig {
    FcConfig* config = FcInitLoadConfigAndFonts();
    ~StartedConfig() { FcConfigDestroy(config); }

    // The font files it draws with.
    std::set<std::string> files() const {
        std::set<std::string> found;
        if (FcFontSet* set = FcConfigGetFonts(config, FcSetSystem))
            for (int i = 0; i < set->nfont; ++i)
                if (FcChar8* file = nullptr; FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
                    found.insert(reinterpret_cast<char*>(file));
        return found;
    }
};

fsys::path named_file() {
    const char* named = std::getenv("FONTCONFIG_FILE");
    return named ? named : "";
}

class AppFontsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fsys::temp_directory_path() / ("tellan-fonts-" + std::to_string(::getpid()));
        folder_ = root_ / "fonts";
        if (const char* named = std::getenv("FONTCONFIG_FILE")) named_ = named;
    }
    // The environment and fontconfig as they were: the configuration written named no more.
    void TearDown() override {
        if (named_) ::setenv("FONTCONFIG_FILE", named_->c_str(), 1);
        else ::unsetenv("FONTCONFIG_FILE");
        FcInitReinitialize();
        fsys::remove_all(root_);
    }

    // The system's font files, as a process started without the program's configuration reads them.
    std::set<std::string> system_files() const {
        if (named_) ::setenv("FONTCONFIG_FILE", named_->c_str(), 1);
        else ::unsetenv("FONTCONFIG_FILE");
        return StartedConfig().files();
    }

    fsys::path root_;
    fsys::path folder_;
    std::optional<std::string> named_;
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

// The web view's processes, started after the fonts are added, read fontconfig's
// configuration on their own: they find the page's face where the dialogs do, and still every
// face of the system's.
TEST_F(AppFontsTest, AProcessStartedAfterwardsDrawsWithThePagesFaceBesideTheSystemsFaces) {
    const std::set<std::string> system = system_files();
    ASSERT_FALSE(system.empty()) << "the system has no fonts";
    const bool system_face = !file_for(0x65B0, StartedConfig().config).empty();

    auto kept = keep_web_fonts(folder_, page_face());
    ASSERT_FALSE(kept.files.empty());
    ASSERT_TRUE(add_application_fonts(folder_));
    EXPECT_EQ(named_file(), root_ / "fonts.conf");

    StartedConfig started;
    std::set<std::string> expected = system;
    for (const auto& file : kept.files) expected.insert(file.string());
    EXPECT_EQ(started.files(), expected);
    if (!system_face) {
        for (FcChar32 character : {0x5317u /* 北 */, 0x7ECFu /* 经 */, 0x65B0u /* 新 */})
            EXPECT_EQ(fsys::path(file_for(character, started.config)).parent_path(), folder_) << std::hex << character;
    }
}

// What the configuration reads besides the page's fonts: the configuration the process would
// have read, whatever the user's environment named, once each.
TEST_F(AppFontsTest, TheWrittenConfigurationReadsWhatFontconfigWouldHaveRead) {
    auto face = page_face();
    ASSERT_GE(face.size(), 3u);
    // A configuration of the user's own: the system's, and a folder of fonts of theirs.
    const fsys::path own_fonts = root_ / "own fonts";
    auto own = keep_web_fonts(own_fonts, std::span(face).subspan(2, 1));
    ASSERT_EQ(own.files.size(), 1u);
    const fsys::path own_config = root_ / "own.conf";
    std::ofstream(own_config) << "<?xml version=\"1.0\"?>\n<fontconfig><include>fonts.conf</include><dir>"
                              << own_fonts.string() << "</dir></fontconfig>\n";

    struct Case {
        const char* what;
        std::string folder;
        // FONTCONFIG_FILE when the program starts; the file its fonts' configuration is written to
        // stands for itself.
        std::optional<fsys::path> named;
        bool own_fonts;
    };
    const fsys::path written = root_ / "fonts.conf";
    const Case cases[] = {
        {"nothing named", "fonts", std::nullopt, false},
        {"a folder whose name holds XML's own characters", "fonts & <faces>", std::nullopt, false},
        {"the user's own configuration", "fonts", own_config, true},
        {"the configuration an earlier start wrote and handed down", "fonts", written, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::set<std::string> system = system_files();
        const fsys::path folder = root_ / c.folder;
        auto kept = keep_web_fonts(folder, std::span(face).first(2));
        ASSERT_EQ(kept.files.size(), 2u);
        if (c.named == written) {
            ASSERT_TRUE(add_application_fonts(folder));
        }
        if (c.named) ::setenv("FONTCONFIG_FILE", c.named->c_str(), 1);
        ASSERT_TRUE(add_application_fonts(folder));
        EXPECT_EQ(named_file(), font_configuration_file(folder));

        std::set<std::string> expected = system;
        for (const auto& file : kept.files) expected.insert(file.string());
        if (c.own_fonts) expected.insert(own.files[0].string());
        EXPECT_EQ(StartedConfig().files(), expected);
        fsys::remove_all(folder);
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
