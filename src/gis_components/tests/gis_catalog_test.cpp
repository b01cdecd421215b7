/*
 * Tests reading the GIS catalogue text, naming component folders, checking an unpacked component
 * against its manifest, and turning component ids into folders. The fixture writes a component
 * folder from raw manifest JSON and returns a package record carrying that manifest's digest, so a
 * refusal comes from the listed paths or the files rather than from a digest mismatch. Tests then
 * alter the record, the files or the links and compare the exact error code and message.
 */
#include "gis_components/gis_catalog.hpp"

#include <gtest/gtest.h>

#include "component_fixture.hpp"

namespace tellan::gis_components {
namespace {

using runtime_components::testing::fresh_dir;
namespace stdfs = runtime_components::testing::stdfs;
using runtime_components::testing::write_file;

// The digest helper hashes these same strings, so a manifest built with it matches the files on
// disk.
const std::map<std::string, std::string> kFiles = {{"osgeo/__init__.py", "gdal"}, {"osgeo/x.so", "bin"}};

// The manifest digest is computed from the text passed in, so it agrees with a manifest.json of
// the same bytes. The archive digest is constant, so packages of different ids share it unless a
// test sets it.
records::Package package_for(const std::string& id, const std::string& manifest) {
    return {id, "1.0.0", id + ".zip", "https://example.test/" + id + ".zip", std::string(64, 'c'), sha256_hex(manifest), 10, 20};
}

TEST(GisCatalog, ReadingRules) {
    // Left open after the last digest so that each case can append its own size fields.
    const std::string entry = R"({"id":"gis-common","version":"1.0.0","filename":"f","url":"u","sha256":"s","manifestSha256":"m",)";
    auto read = [](const std::string& text) { return read_gis_catalog(text); };
    // A zero download size, another version number and the extra "files" key are all accepted.
    auto ok = read(R"({"version":2,"components":[)" + entry + R"("downloadBytes":0,"installedBytes":5,"files":468}]})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->components.at(0).installedBytes, 5u);
    EXPECT_FALSE(read(R"({"components":[)" + entry + R"("downloadBytes":0}]})"));
    // A repeated key refuses the catalogue even though each value would be valid alone.
    EXPECT_FALSE(read(R"({"components":[)" + entry + R"("downloadBytes":0,"downloadBytes":1,"installedBytes":5}]})"));
    // Sizes must be whole numbers and not negative: 1.5 and -1 are both refused.
    EXPECT_FALSE(read(R"({"components":[)" + entry + R"("downloadBytes":1.5,"installedBytes":5}]})"));
    EXPECT_FALSE(read(R"({"components":[)" + entry + R"("downloadBytes":-1,"installedBytes":5}]})"));
    // Holds for an empty catalogue and for the full set of three; a partial one fails.
    EXPECT_TRUE(load_gis_catalog().components.size() == 0 || load_gis_catalog().components.size() == 3);

    // Before start-up fixes the root (once per process, so in a process of its own).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again instead of only forking, so a root fixed
    // earlier in this process is not inherited. Exit status 0 means that exactly the expected
    // error came back.
    EXPECT_EXIT(
        {
            auto root = gis_components_root();
            std::exit(!root && root.error() == CommandError("GIS_STORAGE", "无法读取 GIS 技能保存位置") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    records::Package p{"gis-common", "1.0.0", "", "", "0123456789abcdef0123", "", 0, 0};
    // The folder name keeps the first 16 characters of the archive digest: the 20 given here lose
    // their final "0123".
    EXPECT_EQ(gis_component_dir("/r", p), stdfs::path("/r/gis-common-1.0.0-0123456789abcdef"));
    records::Catalog catalog{{p}};
    EXPECT_TRUE(find_gis_component(catalog, "gis-common"));
    EXPECT_FALSE(find_gis_component(catalog, "GIS-common"));
}

class GisVerify : public ::testing::Test {
protected:
    void SetUp() override { root_ = fresh_dir("gis"); }
    void TearDown() override { stdfs::remove_all(root_); }
    // A component folder whose manifest maps `listed` names to digests (raw JSON values).
    records::Package component(const stdfs::path& dir, const std::string& files_json) {
        // Both files are written whatever the manifest lists, so a case may leave one out or name
        // one that does not exist.
        for (const auto& [path, contents] : kFiles) write_file(dir / path, contents);
        const std::string manifest = R"({"id":"gis-common","version":"1.0.0","files":)" + files_json + "}";
        write_file(dir / "manifest.json", manifest);
        return package_for("gis-common", manifest);
    }
    // The quotes are included so the result can be spliced in as a JSON value; a path outside
    // kFiles throws.
    static std::string digest(const std::string& path) { return "\"" + sha256_hex(kFiles.at(path)) + "\""; }
    stdfs::path root_;
};

TEST_F(GisVerify, QuickAndFullChecks) {
    const auto dir = root_ / "c";
    const std::string good = R"({"osgeo/__init__.py":)" + digest("osgeo/__init__.py") + R"(,"osgeo/x.so":)" + digest("osgeo/x.so") + "}";
    auto package = component(dir, good);
    EXPECT_TRUE(verify_gis_component(dir, package, true));
    const CommandError not_installed("GIS_SKILL_NOT_INSTALLED", "请在技能与连接器中安装所需 GIS 技能");
    auto other = package;
    // A manifest that does not match the record reads as not installed, just like an absent
    // folder, and not as a damaged component.
    other.manifestSha256 = std::string(64, '0');
    EXPECT_EQ(verify_gis_component(dir, other, false).error(), not_installed);
    EXPECT_EQ(verify_gis_component(root_ / "none", package, false).error(), not_installed);

    const std::string bad_file = "GIS 组件校验失败，请重新安装技能";
    // Files the manifest leaves out are tolerated. In "first sorted decides" the manifest names
    // "b/../x" first, but the missing "a/y" sorts ahead of it, so the file error is expected and
    // not the path error.
    struct Case {
        const char* what;
        std::string files;
        const char* message;  // null: passes
    } cases[] = {
        {"empty files", "{}", nullptr},
        {"dot inside and doubled separator", R"({"osgeo/./__init__.py":)" + digest("osgeo/__init__.py") + R"(,"osgeo//x.so":)" + digest("osgeo/x.so") + "}", nullptr},
        {"backslash separator", R"({"osgeo\\x.so":)" + digest("osgeo/x.so") + "}", nullptr},
        {"dot dot", R"({"osgeo/../x":"a"})", "GIS 组件路径无效"},
        {"leading dot", R"({"./osgeo/x.so":"a"})", "GIS 组件路径无效"},
        {"absolute", R"({"/etc/passwd":"a"})", "GIS 组件路径无效"},
        {"drive", R"({"c:x":"a"})", "GIS 组件路径无效"},
        {"number value", R"({"osgeo/x.so":5})", bad_file.c_str()},
        {"upper case digest", R"({"osgeo/x.so":")" + [] { auto d = sha256_hex(kFiles.at("osgeo/x.so")); for (auto& c : d) c = static_cast<char>(std::toupper(c)); return d; }() + "\"}", bad_file.c_str()},
        {"missing file", R"({"osgeo/y.so":"a"})", bad_file.c_str()},
        {"first sorted decides", R"({"b/../x":"a","a/y":"a"})", bad_file.c_str()},
        {"no files", R"([])", "GIS 组件清单无效"},
    };
    // The folder is rebuilt for each case so that nothing carries over from the one before.
    for (const auto& c : cases) {
        stdfs::remove_all(dir);
        auto p = component(dir, c.files);
        auto r = verify_gis_component(dir, p, true);
        if (!c.message) {
            EXPECT_TRUE(r) << c.what << " " << r.error();
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), CommandError("GIS_COMPONENT_INVALID", c.message)) << c.what;
        }
    }
    // A listed file that is a link, or reached through a folder link out of the component.
    stdfs::remove_all(dir);
    package = component(dir, good);
    // Same bytes as the listed file, so its digest would match; only its being a link can cause
    // the refusal.
    write_file(root_ / "out/x.so", "bin");
    stdfs::remove(dir / "osgeo/x.so");
    stdfs::create_symlink(root_ / "out/x.so", dir / "osgeo/x.so");
    EXPECT_EQ(verify_gis_component(dir, package, true).error().message, bad_file);
    stdfs::remove_all(dir / "osgeo");
    // With this, both listed names exist behind the folder link with the right contents, leaving
    // the way out of the component as the only fault.
    write_file(root_ / "out/__init__.py", "gdal");
    stdfs::create_directory_symlink(root_ / "out", dir / "osgeo");
    EXPECT_EQ(verify_gis_component(dir, package, true).error().message, bad_file);
}

TEST_F(GisVerify, ResolvesFoldersInTheOrderNamed) {
    const std::string files = R"({"osgeo/x.so":)" + digest("osgeo/x.so") + "}";
    records::Catalog catalog;
    for (const char* id : {"gis-common", "gis-vector", "gis-raster"}) {
        auto p = package_for(id, "");
        // Must be set before any folder is made, since the folder name contains part of this
        // digest.
        p.sha256 = sha256_hex(id);
        catalog.components.push_back(p);
    }
    // Gives folders to two of the three components; gis-vector stays without one for the refusal
    // below. The indexes 2 and 0 follow the order in which the catalogue was filled.
    for (auto* id : {"gis-raster", "gis-common"}) {
        auto& p = catalog.components[id == std::string("gis-raster") ? 2 : 0];
        auto made = component(gis_component_dir(root_, p), files);
        p.manifestSha256 = made.manifestSha256;
    }
    auto dirs = resolve_gis_component_dirs({"gis-common", "gis-raster"}, root_, catalog);
    ASSERT_TRUE(dirs) << dirs.error();
    // Folders come back as canonical paths in the order requested.
    EXPECT_EQ(*dirs, (std::vector<stdfs::path>{stdfs::canonical(gis_component_dir(root_, catalog.components[0])),
                                               stdfs::canonical(gis_component_dir(root_, catalog.components[2]))}));
    // An id missing from the catalogue is unknown, whereas one listed there without a folder is
    // not installed.
    EXPECT_EQ(resolve_gis_component_dirs({"gis-other"}, root_, catalog).error(), CommandError("GIS_SKILL_UNKNOWN", "GIS 依赖无效"));
    EXPECT_EQ(resolve_gis_component_dirs({"gis-common", "gis-vector"}, root_, catalog).error(),
              CommandError("GIS_SKILL_NOT_INSTALLED", "请先安装所需 GIS 技能：多格式范围导入或栅格处理"));
    EXPECT_TRUE(resolve_gis_component_dirs({}, root_, catalog)->empty());
    // A component folder that links out of the root.
    const auto outside = fresh_dir("gis-outside");
    // The folder moves whole, so its manifest and files still match; what is refused is its real
    // location outside the root.
    stdfs::rename(gis_component_dir(root_, catalog.components[2]), outside / "c");
    stdfs::create_directory_symlink(outside / "c", gis_component_dir(root_, catalog.components[2]));
    EXPECT_EQ(resolve_gis_component_dirs({"gis-raster"}, root_, catalog).error(), CommandError("GIS_COMPONENT_INVALID", "GIS 依赖目录无效"));
    stdfs::remove_all(outside);
}

}  // namespace
}  // namespace tellan::gis_components
