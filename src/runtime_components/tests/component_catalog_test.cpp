/*
 * Exercises the component checks from the inside out: path rules, single manifest entries, whole
 * manifests, the files they list, and then the lookup that picks a folder. Tests work on folders
 * built under a root that is made anew for each test and removed afterwards. Two levels of
 * checking are told apart: verify_runtime_component needs a manifest that matches its digest,
 * while verify_component_files also reads the listed files. The lookup tests need the runtimes the
 * build assembles, because a component is found only when its name has a pinned digest.
 */
#include "runtime_components/component_catalog.hpp"

#include <gtest/gtest.h>

#include "component_fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::runtime_components {
namespace {

using testing::copy_tree;
using testing::fresh_dir;
using testing::make_component;
namespace stdfs = testing::stdfs;
using testing::write_file;

// Covers a nested path and a file without contents. The damage cases below name lib/a/b.txt and
// empty, so they must change along with this map.
const std::map<std::string, std::string> kFiles = {{"bin/tool", "#!/bin/sh\necho hi\n"}, {"lib/a/b.txt", "b"}, {"empty", ""}};

class ComponentCatalog : public ::testing::Test {
protected:
    void SetUp() override { root_ = fresh_dir("catalog"); }
    void TearDown() override { stdfs::remove_all(root_); }

    // A folder whose manifest is `text`; answers its digest.
    std::string with_manifest(const std::string& text) {
        // The digest is taken from the very text written, so the digest check passes and a refusal
        // must come from what the manifest says.
        write_file(root_ / "c" / "manifest.json", text);
        return sha256_hex(text);
    }
    Result<ComponentFiles> verify(const std::string& text) { return verify_runtime_component(root_ / "c", with_manifest(text)); }

    stdfs::path root_;
};

// Paths are relative, with forward slashes and no empty, "." or ".." part. Three dots are an
// ordinary name, so a/.../b passes; a backslash or a colon is refused anywhere in these samples.
TEST_F(ComponentCatalog, PathRules) {
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {
        {"a", true},          {"a/b/c.py", true}, {"", false},       {"/a", false},     {"a/", false},
        {"a//b", false},      {"./a", false},     {"a/./b", false},  {"../a", false},   {"a/..", false},
        {"a\\b", false},      {"c:a", false},     {"..", false},     {".", false},      {"a/.../b", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_component_path(c.path), c.safe) << c.path;
}

// A value is either the digest itself or an object with a sha256 member, and both forms yield the
// same digest. The refused values include an object without sha256, upper-case digits and a digest
// one digit short; the manifest's own name and an unclean path are refused even with a good
// digest.
TEST_F(ComponentCatalog, ManifestEntries) {
    const std::string digest(64, 'a');
    struct Case {
        const char* path;
        const char* value;
        bool ok;
    } cases[] = {
        {"a/b", "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", true},
        {"a/b", "{\"sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"bytes\":3}", true},
        {"a/b", "{\"bytes\":3}", false},
        {"a/b", "12", false},
        {"a/b", "null", false},
        {"a/b", "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"", false},
        {"a/b", "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", false},
        {"manifest.json", "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", false},
        {"a//b", "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", false},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.value);
        ASSERT_TRUE(value);
        auto entry = check_manifest_entry(c.path, *value);
        EXPECT_EQ(entry.has_value(), c.ok) << c.path << " " << c.value;
        if (entry) EXPECT_EQ(entry->second, digest);
        else EXPECT_EQ(entry.error(), component_update_error());
    }
}

// Members other than files are ignored and white space after the object is allowed. Both value
// forms may be mixed in one manifest, and the result keeps only path and digest, dropping bytes.
TEST_F(ComponentCatalog, ManifestShapes) {
    const std::string d(64, '0');
    auto files = verify("{\"files\":{\"b\":\"" + d + "\",\"a/x\":{\"sha256\":\"" + d + "\",\"bytes\":1}},\"other\":[1]}  \n");
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, (ComponentFiles{{"a/x", d}, {"b", d}}));
    // Refused in turn: an empty list, an array in place of the object, no files member, a
    // top-level array, text after the object, and a path with a ".." part.
    for (const std::string& text : std::vector<std::string>{"{\"files\":{}}", "{\"files\":[]}", "{\"other\":1}", "[1]", "{\"files\":{\"a\":\"" + d + "\"}} x",
                             "{\"files\":{\"a/../b\":\"" + d + "\"}}"})
        EXPECT_EQ(verify(text).error(), component_update_error()) << text;
}

TEST_F(ComponentCatalog, FileCountLimit) {
    // The limit is inclusive: exactly kMaxManifestFiles entries pass and one more fails.
    for (std::size_t count : {kMaxManifestFiles, kMaxManifestFiles + 1}) {
        std::string text = "{\"files\":{";
        // Builds "f0", "f1" and so on, with a comma before each entry but the first. The names
        // differ, so the number of distinct files equals count.
        for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"f" : "\"f") + std::to_string(i) + "\":\"" + std::string(64, 'e') + "\"";
        EXPECT_EQ(verify(text + "}}").has_value(), count == kMaxManifestFiles) << count;
    }
}

TEST_F(ComponentCatalog, DigestFormAndManifestKind) {
    auto digest = make_component(root_ / "c", kFiles);
    EXPECT_TRUE(verify_runtime_component(root_ / "c", digest));
    std::string upper = digest;
    // Puts an upper-case letter into the digest whatever its first digit was.
    upper[0] = 'A';
    // Wrong in four ways: upper case, 63 digits, 65 digits, and a well-formed digest that belongs
    // to another manifest.
    for (const auto& bad : {upper, digest.substr(1), digest + "0", std::string(64, 'f')})
        EXPECT_FALSE(verify_runtime_component(root_ / "c", bad)) << bad;
    // A manifest reached through a link or that is a folder is refused though its bytes match.
    stdfs::rename(root_ / "c" / "manifest.json", root_ / "real.json");
    stdfs::create_symlink(root_ / "real.json", root_ / "c" / "manifest.json");
    EXPECT_FALSE(verify_runtime_component(root_ / "c", digest));
    stdfs::remove(root_ / "c" / "manifest.json");
    stdfs::create_directory(root_ / "c" / "manifest.json");
    EXPECT_FALSE(verify_runtime_component(root_ / "c", digest));
}

TEST_F(ComponentCatalog, FullCheckReadsEveryListedFile) {
    auto digest = make_component(root_ / "c", kFiles);
    ASSERT_TRUE(verify_component_files(root_ / "c", digest));
    // A file the manifest does not list is tolerated; only listed files are compared.
    write_file(root_ / "c" / "unlisted", "x");
    EXPECT_TRUE(verify_component_files(root_ / "c", digest));
    EXPECT_EQ(*component_file_sha256(root_ / "c" / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Each case damages one listed file or its folder and leaves manifest.json alone, so the
    // manifest still matches its digest and only the check of the files can notice.
    struct Damage {
        const char* what;
        std::function<void(const stdfs::path&)> apply;
    } damages[] = {
        {"missing", [](const stdfs::path& c) { stdfs::remove(c / "lib/a/b.txt"); }},
        {"one byte", [](const stdfs::path& c) { write_file(c / "lib/a/b.txt", "c"); }},
        {"folder", [](const stdfs::path& c) { stdfs::remove(c / "empty"); stdfs::create_directory(c / "empty"); }},
        {"link", [](const stdfs::path& c) {
             // The link's target holds the same byte as the listed file, so the refusal is due to
             // the link and not to the contents.
             write_file(c / "copy", "b");
             stdfs::remove(c / "lib/a/b.txt");
             stdfs::create_symlink(c / "copy", c / "lib/a/b.txt");
         }},
        {"folder link leading out", [this](const stdfs::path& c) {
             // Here b.txt is a regular file with the right contents; what is refused is the linked
             // folder on the way to it.
             write_file(root_ / "outside/b.txt", "b");
             stdfs::remove_all(c / "lib/a");
             stdfs::create_directory_symlink(root_ / "outside", c / "lib/a");
         }},
    };
    for (const auto& damage : damages) {
        // Each round starts from a whole component, so damage does not add up. Building it from
        // the same kFiles gives the same manifest, which is why the digest taken at the top still
        // applies.
        stdfs::remove_all(root_ / "c");
        stdfs::remove_all(root_ / "outside");
        make_component(root_ / "c", kFiles);
        damage.apply(root_ / "c");
        EXPECT_EQ(verify_component_files(root_ / "c", digest).error(), component_update_error()) << damage.what;
    }
    // A folder that does not exist is an ordinary failure.
    EXPECT_FALSE(verify_component_files(root_ / "nothing", digest));
}

TEST_F(ComponentCatalog, LookupFindsPinnedComponentsOnly) {
    // The build pins the Python runtime it assembles.
    auto pinned = pinned_manifest_digest("python-runtime");
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(is_sha256_hex(*pinned));
    ComponentDirCache cache;
    const stdfs::path built = TELLAN_PYTHON_RUNTIME_DIR;
    // Works on a copy under root_, so the assembled runtime in the build tree is not touched.
    copy_tree(built, root_ / "res" / "python-runtime");
    ComponentFolders folders{root_ / "res", root_ / "installed"};
    EXPECT_EQ(find_runtime_component(folders, "python-runtime", cache), root_ / "res" / "python-runtime");

    // A folder of an unpinned name is never trusted.
    make_component(root_ / "res" / "audio-runtime", kFiles);
    // This folder has a complete manifest and matching files; it is refused because the lookup has
    // no pinned digest for its name. The next line shows that names are case-sensitive.
    EXPECT_FALSE(find_runtime_component(folders, "audio-runtime", cache));
    EXPECT_FALSE(find_runtime_component(folders, "Python-runtime", cache));
}

// The DBHub runtime the build assembles is pinned, and it is plain files inside its folder,
// each with its listed digest: no link leads out of it.
TEST_F(ComponentCatalog, TheAssembledDbhubRuntimeIsPinnedAndSelfContained) {
    const stdfs::path built = TELLAN_DBHUB_RUNTIME_DIR;
    auto pinned = pinned_manifest_digest("dbhub-runtime");
    ASSERT_TRUE(pinned);
    auto checked = verify_component_files(built, *pinned);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
    std::size_t links = 0, files = 0;
    // The iterator lists links to folders without entering them, and is_symlink looks at the entry
    // itself, so a link at any depth is counted.
    for (const auto& entry : stdfs::recursive_directory_iterator(built)) {
        links += entry.is_symlink();
        files += entry.is_regular_file();
    }
    EXPECT_EQ(links, 0u);
    // Equality also rules out unlisted files: a manifest naming 10 files must come with exactly 11
    // regular files in the folder.
    EXPECT_EQ(verify_runtime_component(built, *pinned).value().size() + 1, files);  // and manifest.json
}

TEST_F(ComponentCatalog, LookupPrefersResourcesChecksInFullAndForgetsVanishedFolders) {
    const stdfs::path built = TELLAN_PYTHON_RUNTIME_DIR;
    auto digest = *pinned_manifest_digest("python-runtime");
    ComponentFolders folders{root_ / "res", root_ / "installed"};
    const auto resource = root_ / "res" / "python-runtime";
    // Installed copies lie one level deeper than resource copies, in a folder named after the
    // manifest's digest.
    const auto installed = root_ / "installed" / "python-runtime" / digest;
    copy_tree(built, resource);
    copy_tree(built, installed);

    // A resource copy whose manifest matches but one file does not is passed over.
    write_file(resource / "pyvenv.cfg", "changed\n");
    ComponentDirCache cache;
    EXPECT_EQ(find_runtime_component(folders, "python-runtime", cache), installed);

    // Cached: answered without checking files again.
    write_file(installed / "pyvenv.cfg", "changed too\n");
    // The damaged file goes unnoticed because this cache already holds the folder; a lookup with
    // an empty cache would check the files again.
    EXPECT_EQ(find_runtime_component(folders, "python-runtime", cache), installed);

    // Its manifest gone, the entry is dropped and nothing verifies now.
    stdfs::remove(installed / "manifest.json");
    // The resource copy is still damaged from the first step, so no other folder can take the
    // place of the dropped one.
    EXPECT_FALSE(find_runtime_component(folders, "python-runtime", cache));

    stdfs::remove_all(resource);
    copy_tree(built, resource);
    // With both copies whole again, an empty cache makes the answer come from the search order
    // alone, and the resource copy wins.
    ComponentDirCache fresh;
    stdfs::remove_all(installed);
    copy_tree(built, installed);
    EXPECT_EQ(find_runtime_component(folders, "python-runtime", fresh), resource);
}

// Folder a has no manifest, b has only a manifest, and c has a manifest and the pypdf package. The
// plain finder therefore stops at b, while the document finder passes over it and takes c.
TEST_F(ComponentCatalog, Finders) {
    write_file(root_ / "a" / "other", "");
    write_file(root_ / "b" / "manifest.json", "{}");
    write_file(root_ / "c" / "manifest.json", "{}");
    write_file(root_ / "c" / "pypdf" / "__init__.py", "");
    EXPECT_EQ(find_dir_with_manifest({root_ / "a", root_ / "b", root_ / "c"}), root_ / "b");
    EXPECT_EQ(find_document_runtime_dir({root_ / "a", root_ / "b", root_ / "c"}), root_ / "c");
    EXPECT_FALSE(find_dir_with_manifest({root_ / "a"}));
}

}  // namespace
}  // namespace tellan::runtime_components
