// The page's Chinese face unpacked for GTK's text: once added, the dialogs' text engine shapes
// Chinese with it instead of drawing empty boxes, on a system without a Chinese face.
#include "tellan/shell/app_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "tellan/base/process/child.hpp"

extern char** environ;

namespace tellan::shell {
namespace {

namespace fsys = std::filesystem;

// The start of the names the program gives the page's Chinese face.
constexpr std::string_view kPrefix = "noto-sans-sc-";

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

void restore(const char* variable, const std::optional<std::string>& value) {
    if (value) ::setenv(variable, value->c_str(), 1);
    else ::unsetenv(variable);
}

class AppFontsTest : public ::testing::Test {
protected:
    // A folder of its own for each test, whose paths no earlier run gave a font cache, holding
    // the user's cache folders too.
    void SetUp() override {
        std::string made = (fsys::temp_directory_path() / "tellan-fonts-XXXXXX").string();
        ASSERT_NE(::mkdtemp(made.data()), nullptr);
        root_ = made;
        folder_ = root_ / "fonts";
        if (const char* named = std::getenv("FONTCONFIG_FILE")) named_ = named;
        if (const char* home = std::getenv("XDG_CACHE_HOME")) cache_home_ = home;
        if (const char* home = std::getenv("HOME")) home_ = home;
        ::setenv("XDG_CACHE_HOME", (root_ / "cache home").c_str(), 1);
        ::setenv("HOME", (root_ / "user home").c_str(), 1);
    }
    // The environment and fontconfig as they were: the configuration written named no more.
    void TearDown() override {
        restore("FONTCONFIG_FILE", named_);
        restore("XDG_CACHE_HOME", cache_home_);
        restore("HOME", home_);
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
    std::optional<std::string> cache_home_;
    std::optional<std::string> home_;
};

TEST_F(AppFontsTest, GtksTextDrawsChineseInThePagesFaceOnceAdded) {
    const char* shown = "新会话.md · 数据来源 · 选择文件";
    // Where the system has a Chinese face of its own the test shows nothing.
    const bool system_face = !file_for(0x65B0).empty();
    if (!system_face) EXPECT_GT(unknown_glyphs(shown), 0) << "the system draws Chinese without the page's face";

    auto kept = keep_web_fonts(folder_, kPrefix, page_face());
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

    auto kept = keep_web_fonts(folder_, kPrefix, page_face());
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

// The processes the program starts itself get FONTCONFIG_FILE as the user started the program
// with it, whatever the program read: the background runtime, started with all of the
// program's environment, and all it starts outlive the window, and the written configuration
// names its cache folder through a descriptor of this process, which by then leads nowhere or
// into another process's folder. The web view's processes inherit this process's environment.
// The program's own configuration, which a start may have been handed (an update's restart was
// started so), is not the user's: they get none.
TEST_F(AppFontsTest, TheProcessesTheProgramStartsGetTheUsersOwnFontConfiguration) {
    const auto face = page_face();
    const fsys::path own_config = root_ / "own.conf";
    std::ofstream(own_config) << "<?xml version=\"1.0\"?>\n<fontconfig><include>fonts.conf</include></fontconfig>\n";
    // Spelled otherwise than the program sets it: to this process, which set the variable
    // already, the value it set stands for the one before.
    const fsys::path programs = font_configuration_file(folder_).parent_path() / "." / "fonts.conf";
    ASSERT_EQ(programs.lexically_normal(), font_configuration_file(folder_));
    fsys::create_symlink(font_configuration_file(folder_), root_ / "link.conf");
    struct Case {
        const char* what;
        std::optional<fsys::path> named;
        bool passed_on = true;
    };
    const Case cases[] = {
        {"the program's own configuration, not written yet", programs, false},
        {"the user's own configuration", own_config},
        {"none", std::nullopt},
        {"a folder, which the program does not read", root_},
        {"a file that is not there", root_ / "gone.conf"},
        {"the program's own configuration, as a restart after an update is handed it", programs, false},
        {"a link to the program's own configuration", root_ / "link.conf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.named) ::setenv("FONTCONFIG_FILE", c.named->c_str(), 1);
        else ::unsetenv("FONTCONFIG_FILE");
        auto kept = keep_web_fonts(folder_, kPrefix, std::span(face).first(2));
        ASSERT_EQ(kept.files.size(), 2u);
        auto added = add_application_fonts(folder_);
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(named_file(), font_configuration_file(folder_));

        // As the background runtime is started: every variable of the program's kept.
        process::Launch launch{.argv = {"env"}, .out = process::Stream::Pipe};
        for (char** entry = environ; *entry; ++entry)
            launch.keep_env.emplace_back(std::string_view(*entry).substr(0, std::string_view(*entry).find('=')));
        auto ran = process::run(launch, std::chrono::seconds(10));
        ASSERT_TRUE(ran) << ran.error();
        std::vector<std::string> given;
        std::istringstream lines(ran->out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("FONTCONFIG_FILE=")) given.push_back(line.substr(line.find('=') + 1));
        EXPECT_EQ(given, c.named && c.passed_on ? std::vector<std::string>{c.named->string()} : std::vector<std::string>{});
    }
}

// What the configuration reads besides the page's fonts: the configuration the process would
// have read, whatever the user's environment named, once each, and always the system's faces.
TEST_F(AppFontsTest, TheWrittenConfigurationReadsWhatFontconfigWouldHaveRead) {
    auto face = page_face();
    ASSERT_GE(face.size(), 3u);
    // A configuration of the user's own: the system's, and a folder of fonts of theirs.
    const fsys::path own_fonts = root_ / "own fonts";
    auto own = keep_web_fonts(own_fonts, kPrefix, std::span(face).subspan(2, 1));
    ASSERT_EQ(own.files.size(), 1u);
    auto user_file = [&](std::string name, std::string_view body) {
        const fsys::path file = root_ / name;
        std::ofstream(file) << "<?xml version=\"1.0\"?>\n" << body << "\n";
        return file;
    };
    const std::string own_dir = "<dir>" + own_fonts.string() + "</dir>";
    const fsys::path own_config = user_file("own.conf", "<fontconfig><include>fonts.conf</include>" + own_dir + "</fontconfig>");

    const fsys::path written = root_ / "fonts.conf";
    // The user's own configuration under names XML cannot carry.
    const fsys::path control_named = root_ / "own\x01.conf";
    const fsys::path not_utf8_named = root_ / "own\xff.conf";
    for (const auto& name : {control_named, not_utf8_named}) fsys::copy_file(own_config, name);
    const fsys::path link_to_written = root_ / "link.conf";
    fsys::create_symlink(written, link_to_written);
    // Files fontconfig refuses on their own, whose errors the written configuration's include
    // would let pass.
    const fsys::path unclosed = user_file("unclosed.conf", "<fontconfig><include>fonts.conf</include");
    const fsys::path broken = user_file("broken.conf", "<fontconfig><dir>/nowhere</dir");
    const fsys::path including_broken = user_file(
        "including broken.conf", "<fontconfig><include>" + broken.string() + "</include><include>fonts.conf</include>" + own_dir + "</fontconfig>");
    // Files that reach the system's faces only through the program's configuration.
    const fsys::path including_written = user_file("including written.conf", "<fontconfig><include>" + written.string() + "</include></fontconfig>");
    const fsys::path maybe_including_written = user_file(
        "maybe including written.conf", "<fontconfig><include ignore_missing=\"yes\">" + written.string() + "</include></fontconfig>");
    // A folder of configuration files, as fontconfig's conf.d.
    const fsys::path configuration_folder = root_ / "conf.d";
    fsys::create_directories(configuration_folder);
    fsys::copy_file(own_config, configuration_folder / "50-own.conf");

    // The log's line for a configuration named that is not read.
    auto not_read = [](std::string_view shown, std::string_view why) {
        return std::vector<std::string>{fmt::format("FONTCONFIG_FILE names \"{}\", which is not read: {}; the program's fonts are added "
                                                    "to the system's configuration instead",
                                                    shown, why)};
    };
    const std::string leaves_out = written.string() + " reading it leaves out the system's font folders";
    struct Case {
        const char* what;
        std::string folder;
        // FONTCONFIG_FILE when the program starts.
        std::optional<fsys::path> named;
        bool own_fonts;
        // Whether an earlier start wrote the configuration.
        bool earlier_start = false;
        std::vector<std::string> notes = {};
    };
    const Case cases[] = {
        {"nothing named", "fonts", std::nullopt, false},
        {"a folder whose name holds XML's own characters", "fonts & <faces>", std::nullopt, false},
        {"the user's own configuration", "fonts", own_config, true},
        {"fontconfig's own by its name", "fonts", fsys::path("fonts.conf"), false},
        {"the configuration an earlier start wrote and handed down", "fonts", written, false, true},
        {"that configuration by another spelling", "fonts", root_ / "." / "fonts.conf", false, true},
        {"that configuration through a link", "fonts", link_to_written, false, true},
        {"a file that is not there", "fonts", root_ / "gone.conf", false},
        {"a name holding a control character", "fonts", control_named, false, false,
         not_read((root_ / "own\\x01.conf").string(), "XML cannot carry its name")},
        {"a name holding a byte that is no UTF-8", "fonts", not_utf8_named, false, false,
         not_read((root_ / "own\\xff.conf").string(), "XML cannot carry its name")},
        {"a file with an unclosed tag", "fonts", unclosed, false, false, not_read(unclosed.string(), "fontconfig cannot load it")},
        {"a file that includes a broken one", "fonts", including_broken, false, false,
         not_read(including_broken.string(), "fontconfig cannot load it")},
        {"a file that includes the configuration an earlier start wrote", "fonts", including_written, false, true,
         not_read(including_written.string(), leaves_out)},
        {"a file that includes that configuration where there is one, at the first start", "fonts", maybe_including_written,
         false, false, not_read(maybe_including_written.string(), leaves_out)},
        {"a folder of configuration files", "fonts", configuration_folder, false, false,
         not_read(configuration_folder.string(), "a folder, not a file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::set<std::string> system = system_files();
        const fsys::path folder = root_ / c.folder;
        auto kept = keep_web_fonts(folder, kPrefix, std::span(face).first(2));
        ASSERT_EQ(kept.files.size(), 2u);
        if (c.earlier_start) {
            ASSERT_TRUE(add_application_fonts(folder));
        }
        if (c.named) ::setenv("FONTCONFIG_FILE", c.named->c_str(), 1);
        auto added = add_application_fonts(folder);
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(*added, c.notes);
        EXPECT_EQ(named_file(), font_configuration_file(folder));

        std::set<std::string> expected = system;
        for (const auto& file : kept.files) expected.insert(file.string());
        if (c.own_fonts) expected.insert(own.files[0].string());
        EXPECT_EQ(StartedConfig().files(), expected);
        fsys::remove_all(folder);
        fsys::remove(font_configuration_file(folder));
        restore("FONTCONFIG_FILE", named_);
    }
}

// The cache files fontconfig keeps in `cache_folder` for the fonts of `folder`.
std::vector<fsys::path> caches_of(const fsys::path& cache_folder, const fsys::path& folder) {
    std::vector<fsys::path> found;
    std::error_code error;
    for (const auto& entry : fsys::directory_iterator(cache_folder, error)) {
        FcCache* cache = FcDirCacheLoadFile(reinterpret_cast<const FcChar8*>(entry.path().c_str()), nullptr);
        if (!cache) continue;
        if (fsys::path(reinterpret_cast<const char*>(FcCacheDir(cache))) == folder) found.push_back(entry.path());
        FcDirCacheUnload(cache);
    }
    return found;
}

// The cache folders fontconfig's own configuration names: the system's, and the user's.
std::set<fsys::path> system_cache_folders() {
    std::set<fsys::path> folders;
    FcConfig* config = FcConfigCreate();
    EXPECT_TRUE(FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>("fonts.conf"), FcTrue));
    FcStrList* list = FcConfigGetCacheDirs(config);
    while (FcChar8* folder = FcStrListNext(list)) folders.emplace(reinterpret_cast<const char*>(folder));
    FcStrListDone(list);
    FcConfigDestroy(config);
    return folders;
}

// fontconfig's cache of the program's faces goes with the data folder: it is kept beside the
// fonts, in a private folder of the program's, and not where fontconfig keeps the system's.
TEST_F(AppFontsTest, FontconfigKeepsItsCacheOfTheProgramsFacesInTheDataFolder) {
    const auto face = page_face();
    const std::set<fsys::path> system_caches = system_cache_folders();
    ASSERT_TRUE(system_caches.contains(root_ / "cache home" / "fontconfig"));

    auto kept = keep_web_fonts(folder_, kPrefix, std::span(face).first(2));
    ASSERT_EQ(kept.files.size(), 2u);
    auto added = add_application_fonts(folder_);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, std::vector<std::string>{});
    // Loaded and its faces listed, as a process started now does.
    StartedConfig started;
    for (const auto& file : kept.files) EXPECT_TRUE(started.files().contains(file.string())) << file;

    const fsys::path cache = font_cache_folder(folder_);
    EXPECT_EQ(cache, root_ / "fonts-cache");
    EXPECT_EQ(fsys::symlink_status(cache).type(), fsys::file_type::directory);
    EXPECT_EQ(fsys::status(cache).permissions() & fsys::perms::all, fsys::perms::owner_all);
    EXPECT_EQ(caches_of(cache, folder_).size(), 1u);
    for (const auto& other : system_caches) EXPECT_EQ(caches_of(other, folder_), std::vector<fsys::path>{}) << other;
}

// A folder of fonts whose name XML cannot carry is named to fontconfig in no configuration.
TEST_F(AppFontsTest, AFolderXmlCannotNameIsNotAdded) {
    const fsys::path folder = root_ / "fonts\x01";
    const auto face = page_face();
    auto kept = keep_web_fonts(folder, kPrefix, std::span(face).first(1));
    ASSERT_EQ(kept.files.size(), 1u);
    auto added = add_application_fonts(folder);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), folder.string() + " holds what XML cannot carry");
    EXPECT_FALSE(fsys::exists(font_cache_folder(folder)));
    EXPECT_EQ(named_file(), named_ ? fsys::path(*named_) : fsys::path());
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

    auto kept = keep_web_fonts(folder_, kPrefix, fonts);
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
    auto kept_again = keep_web_fonts(folder_, kPrefix, again);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(kept_again.files, kept.files);
    EXPECT_TRUE(kept_again.failures.empty());
}

// What lies under `root`, each entry with its kind and a file's contents (a font's size), links
// not followed.
std::string file_text(const fsys::path& file) {
    auto bytes = read_bytes(file);
    return bytes.size() > 100 ? fmt::format("file of {} bytes", bytes.size()) : "file: " + std::string(bytes.begin(), bytes.end());
}
std::map<std::string, std::string> tree(const fsys::path& root) {
    std::map<std::string, std::string> found;
    for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
        const auto& path = it->path();
        const auto status = fsys::symlink_status(path);
        found.emplace(path.lexically_relative(root).string(), fsys::is_symlink(status)  ? "link to " + fsys::read_symlink(path).string()
                                                              : fsys::is_directory(status) ? "folder"
                                                                                           : file_text(path));
    }
    return found;
}

// What stands where a folder of the program's should be, made by `make`, and why the program
// leaves it alone.
struct InPlace {
    const char* what;
    std::function<void()> make;
    std::string why;
    // What takes away what `make` made, where removing it does not.
    std::function<void()> undo = {};
};

// Mounts an empty volume of its own on the folder `at`; false where the process may not.
bool mount_empty(const fsys::path& at, unsigned long flags = 0) {
    return ::mount("tellan-fonts", at.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, "mode=0700") == 0;
}
bool mount_read_only(const fsys::path& at) { return mount_empty(at, MS_RDONLY); }

// Where the cache folder should be stands a link, a file, or a folder the user cannot keep the
// cache in (another user's, read-only: a data folder restored by another account, say): it is
// left as it is, and the fonts are added with their cache in a private folder of the program's
// beside it, still in the data folder. Where that cannot be used either, the fonts are left
// out, as fontconfig would otherwise keep their cache beyond the data folder, or in a folder not
// the user's.
TEST_F(AppFontsTest, LeavesWhatStandsInTheCacheFoldersPlaceAsItIsAndKeepsTheCacheInAFolderOfItsOwn) {
    const auto face = page_face();
    auto kept = keep_web_fonts(folder_, kPrefix, std::span(face).first(2));
    ASSERT_EQ(kept.files.size(), 2u);
    const fsys::path cache = font_cache_folder(folder_);
    const fsys::path elsewhere = root_ / "a folder of the user's";
    fsys::create_directories(elsewhere);
    std::vector<InPlace> cases = {
        {"a link to a folder of the user's", [&] { fsys::create_symlink(elsewhere, cache); }, "a link, not a folder of the program's"},
        {"a file", [&] { std::ofstream(cache) << "a file of the user's"; }, "Not a directory"},
        {"a folder the user cannot write",
         [&] {
             fsys::create_directory(cache);
             fsys::permissions(cache, fsys::perms::owner_read | fsys::perms::owner_exec);
         },
         "Permission denied"},
    };
    // Only root gives a folder to another user, whose folders root's access passes, or mounts a
    // volume.
    if (::geteuid() == 0) {
        cases.push_back({"another user's folder",
                         [&] {
                             fsys::create_directory(cache);
                             ASSERT_EQ(::chown(cache.c_str(), ::geteuid() + 1, ::getegid()), 0);
                         },
                         "another user's folder, not the program's"});
        const fsys::path probe = root_ / "probe";
        fsys::create_directory(probe);
        if (mount_read_only(probe) && ::umount(probe.c_str()) == 0)
            cases.push_back({"a folder on a read-only volume",
                             [&] {
                                 fsys::create_directory(cache);
                                 ASSERT_TRUE(mount_read_only(cache));
                             },
                             "Read-only file system", [&] { ::umount2(cache.c_str(), MNT_DETACH); }});
        fsys::remove(probe);
    }
    const fsys::path own = private_font_cache_folder(folder_);
    EXPECT_EQ(own, root_ / fmt::format("fonts-cache-{}", ::geteuid()));
    const fsys::path configuration = font_configuration_file(folder_);
    // What the program may have written in the data folder, the user's cache folders among
    // them: its configuration and its own folder.
    auto beyond_own = [&](std::map<std::string, std::string> found) {
        std::erase_if(found, [&](const auto& entry) {
            const fsys::path path = root_ / entry.first;
            return path == configuration || path == own || path.parent_path() == own;
        });
        return found;
    };
    for (const InPlace& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken away however the case ends.
        struct Undo {
            const InPlace& made;
            const fsys::path& cache;
            const fsys::path& own;
            const fsys::path& configuration;
            const std::optional<std::string>& named;
            ~Undo() {
                if (made.undo) made.undo();
                std::error_code error;
                fsys::remove(cache, error);
                fsys::remove_all(own, error);
                fsys::remove(configuration, error);
                restore("FONTCONFIG_FILE", named);
            }
        } undo{c, cache, own, configuration, named_};
        c.make();
        const auto before = tree(root_);
        auto added = add_application_fonts(folder_);
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(*added, std::vector<std::string>{cache.string() + ": " + c.why + "; left as it is, the fonts' cache is kept in " +
                                                   own.string()});
        EXPECT_EQ(named_file(), font_configuration_file(folder_));
        StartedConfig started;
        for (const auto& file : kept.files) EXPECT_TRUE(started.files().contains(file.string())) << file;

        EXPECT_EQ(fsys::symlink_status(own).type(), fsys::file_type::directory);
        EXPECT_EQ(fsys::status(own).permissions() & fsys::perms::all, fsys::perms::owner_all);
        EXPECT_EQ(caches_of(own, folder_).size(), 1u);
        EXPECT_EQ(beyond_own(tree(root_)), before);
        for (const auto& other : system_cache_folders()) EXPECT_EQ(caches_of(other, folder_), std::vector<fsys::path>{}) << other;
    }

    // Neither folder can be used: nothing is written, nor anything added.
    fsys::create_directory(cache);
    fsys::permissions(cache, fsys::perms::owner_read | fsys::perms::owner_exec);
    fsys::create_symlink(elsewhere, own);
    const auto before = tree(root_);
    auto added = add_application_fonts(folder_);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), cache.string() + ": Permission denied; left as it is; " + own.string() +
                                 ": a link, not a folder of the program's; without the fonts");
    EXPECT_EQ(named_file(), named_ ? fsys::path(*named_) : fsys::path());
    EXPECT_EQ(tree(root_), before);
    for (const auto& other : system_cache_folders()) EXPECT_EQ(caches_of(other, folder_), std::vector<fsys::path>{}) << other;
}

// A link takes the place of the cache folder once it has been checked: fontconfig, as the
// processes started afterwards read its configuration, keeps the cache of the fonts in the
// folder checked, not where the link leads.
TEST_F(AppFontsTest, ALinkTakingTheCacheFoldersPlaceAfterItsCheckTakesNoCache) {
    const auto face = page_face();
    auto kept = keep_web_fonts(folder_, kPrefix, std::span(face).first(2));
    ASSERT_EQ(kept.files.size(), 2u);
    auto added = add_application_fonts(folder_);
    ASSERT_TRUE(added) << added.error();
    const fsys::path cache = font_cache_folder(folder_);
    const fsys::path moved = root_ / "fonts-cache moved";
    const fsys::path elsewhere = root_ / "a folder of the user's";
    fsys::create_directories(elsewhere);
    fsys::rename(cache, moved);
    fsys::create_symlink(elsewhere, cache);

    StartedConfig started;
    for (const auto& file : kept.files) EXPECT_TRUE(started.files().contains(file.string())) << file;
    EXPECT_EQ(caches_of(moved, folder_).size(), 1u);
    EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{}));
    for (const auto& other : system_cache_folders()) EXPECT_EQ(caches_of(other, folder_), std::vector<fsys::path>{}) << other;
}

// Where /proc does not show the process's descriptors, the cache folder cannot be named through
// one: the fonts are left out, and fontconfig makes no folder of that name to keep the cache in.
TEST_F(AppFontsTest, WithoutTheProcessesDescriptorsInProcTheFontsAreLeftOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root mounts a volume over /proc";
    const auto face = page_face();
    auto kept = keep_web_fonts(folder_, kPrefix, std::span(face).first(2));
    ASSERT_EQ(kept.files.size(), 2u);
    int said[2];
    ASSERT_EQ(::pipe(said), 0);
    // In a process of its own, whose mounts are its own: an empty /proc.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(said[0]);
        std::string text = "/proc cannot be hidden";
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && mount_empty("/proc")) {
            auto added = add_application_fonts(folder_);
            text = added ? "added" : added.error();
            std::error_code error;
            for (const auto& entry : fsys::directory_iterator("/proc", error)) text += "; made " + entry.path().string();
        }
        const bool whole = ::write(said[1], text.data(), text.size()) == ssize_t(text.size());
        ::_exit(whole ? 0 : 1);
    }
    ::close(said[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(said[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    const std::string cache = font_cache_folder(folder_).string();
    EXPECT_THAT(text, ::testing::MatchesRegex(cache + ": /proc/[0-9]+/fd/[0-9]+ does not name it; left as it is, without the fonts"));
    EXPECT_EQ(caches_of(cache, folder_), std::vector<fsys::path>{});
}

// Where the fonts' folder should be stands something else, as a user sharing faces, or a data
// folder restored or synced, leaves it: it is left as it is, with all it leads to.
TEST_F(AppFontsTest, LeavesWhatStandsInTheFoldersPlaceAsItIs) {
    // Another folder of the user's: files, folders, and names like the program's own.
    const fsys::path home = root_ / "home";
    fsys::create_directories(home / "Documents" / "noto-sans-sc-9-wght-normal-Old.ttf");
    fsys::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_ed25519") << "key";
    std::ofstream(home / "Documents" / "report.md") << "# report";
    std::ofstream(home / "noto-sans-sc-2-wght-normal-Older.ttf") << "a face of the user's";
    std::ofstream(home / ".noto-sans-sc-2-wght-normal-Older.ttf.part") << "a part of the user's";
    fsys::create_symlink(home / "Documents", home / "noto-sans-sc-3-wght-normal-Link.ttf");
    const auto before = tree(home);
    const auto face = page_face();

    const InPlace cases[] = {
        {"a link to the user's folder", [&] { fsys::create_symlink(home, folder_); }, "a link, not a folder of the program's"},
        {"a link to a folder that is not there", [&] { fsys::create_symlink(root_ / "nowhere", folder_); },
         "a link, not a folder of the program's"},
        {"a file", [&] { std::ofstream(folder_) << "a file of the user's"; }, "Not a directory"},
    };
    for (const InPlace& c : cases) {
        SCOPED_TRACE(c.what);
        fsys::create_directories(root_);
        c.make();
        const auto status = fsys::symlink_status(folder_);
        auto kept = keep_web_fonts(folder_, kPrefix, std::span(face).first(2));
        EXPECT_TRUE(kept.files.empty());
        EXPECT_EQ(kept.failures, std::vector<std::string>{folder_.string() + ": " + c.why + "; left as it is, without the fonts"});
        EXPECT_EQ(tree(home), before);
        EXPECT_EQ(fsys::symlink_status(folder_).type(), status.type());
        EXPECT_FALSE(fsys::exists(root_ / "nowhere"));
        fsys::remove(folder_);
    }

    // In the program's own folder only what it named goes: the rest of it stays.
    fsys::create_symlink(home, root_ / "link");
    fsys::copy(home, folder_, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
    std::ofstream(folder_ / "noto-sans-sc-4-wght-normal-Older.otf") << "an earlier build's face";
    std::ofstream(folder_ / ".noto-sans-sc-5-wght-normal-Older.ttf.part") << "an unfinished write";
    auto kept = keep_web_fonts(folder_, kPrefix, std::span(face).first(2));
    EXPECT_TRUE(kept.failures.empty()) << kept.failures.front();
    ASSERT_EQ(kept.files.size(), 2u);
    auto expected = before;
    expected.erase("noto-sans-sc-2-wght-normal-Older.ttf");
    expected.erase(".noto-sans-sc-2-wght-normal-Older.ttf.part");
    for (const auto& file : kept.files) expected.emplace(file.filename().string(), file_text(file));
    EXPECT_EQ(tree(folder_), expected);
    EXPECT_EQ(tree(home), before);
}

// The fonts take room on the data folder's volume only where it has room to spare: a volume
// they would fill is left for the program's data, and the program starts without them.
TEST_F(AppFontsTest, UnpacksOnlyWithRoomToSpare) {
    const auto face = page_face();
    const auto fonts = std::span(face).first(2);
    std::uintmax_t size = 0;
    for (const WebFont& font : fonts) size += unpack_woff2(*font.read())->size();
    // An earlier build's face, whose room counts as free once it is gone.
    const std::uintmax_t older = 1000;
    struct Case {
        const char* what;
        std::uintmax_t free;
        bool unpacked;
    };
    const Case cases[] = {
        {"a full volume", 0, false},
        {"room for the fonts alone", size, false},
        {"room for all but a byte of the margin", size + kFontRoomMargin - older - 1, false},
        {"room for the fonts and the margin", size + kFontRoomMargin - older, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fsys::create_directories(folder_);
        std::ofstream(folder_ / "noto-sans-sc-9-wght-normal-Older.ttf") << std::string(older, 'x');
        std::optional<bool> asked_of_folder;
        auto kept = keep_web_fonts(folder_, kPrefix, fonts, [&](int fd) -> std::optional<std::uintmax_t> {
            struct stat st{};
            asked_of_folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !fsys::exists(folder_ / "noto-sans-sc-9-wght-normal-Older.ttf");
            return c.free + older;
        });
        EXPECT_EQ(asked_of_folder, true);
        if (c.unpacked) {
            EXPECT_EQ(kept.files.size(), 2u);
            EXPECT_TRUE(kept.failures.empty());
        } else {
            EXPECT_TRUE(kept.files.empty());
            EXPECT_EQ(kept.failures, std::vector<std::string>{fmt::format("{}: {} bytes free, {} needed; the fonts are not unpacked",
                                                                          folder_.string(), c.free + older, size + kFontRoomMargin)});
            EXPECT_TRUE(fsys::is_empty(folder_));
        }
        fsys::remove_all(folder_);
    }
    // Fonts unpacked already take no more room.
    ASSERT_EQ(keep_web_fonts(folder_, kPrefix, fonts).files.size(), 2u);
    auto kept = keep_web_fonts(folder_, kPrefix, fonts, [](int) { return std::optional<std::uintmax_t>(0); });
    EXPECT_EQ(kept.files.size(), 2u);
    EXPECT_TRUE(kept.failures.empty());
}

}  // namespace
}  // namespace tellan::shell
