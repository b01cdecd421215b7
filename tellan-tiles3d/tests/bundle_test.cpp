// Bundle manifests, their verification, and whole downloads from a loopback tileset server.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/gzip.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"
#include "tellan/tiles3d/bundle.hpp"
#include "tellan/tiles3d/bundle_download.hpp"
#include "tellan/tiles3d/connection_rule.hpp"
#include "tellan/tiles3d/path_set.hpp"
#include "helpers/gzip_members.hpp"
#include "helpers/local_addresses.hpp"
#include "nginx_site.hpp"
#include "tiles3d_fixtures.hpp"

// The flush calls of the C library, wrapped to see which files a download makes durable
// and whether it flushes the whole file system.
namespace {

std::atomic<bool> g_recording{false};
std::mutex g_flush_mutex;
std::vector<std::string> g_flushed;  // paths as they were when their flushes began
int g_whole_system_flushes = 0;

void record_flush(int fd) {
    if (!g_recording) return;
    char target[4096];
    const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    std::lock_guard lock(g_flush_mutex);
    g_flushed.emplace_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?"));
}

template <typename F>
F real_call(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) noexcept {
    record_flush(fd);
    static auto next = real_call<int (*)(int)>("fdatasync");
    return next(fd);
}

extern "C" int fsync(int fd) {
    record_flush(fd);
    static auto next = real_call<int (*)(int)>("fsync");
    return next(fd);
}

extern "C" int syncfs(int fd) noexcept {
    if (g_recording) {
        std::lock_guard lock(g_flush_mutex);
        ++g_whole_system_flushes;
    }
    static auto next = real_call<int (*)(int)>("syncfs");
    return next(fd);
}

namespace tellan::tiles3d {
namespace {

namespace stdfs = std::filesystem;
using tellan::tiles3d::testing::b3dm;
using tellan::tiles3d::testing::cmpt;
using tellan::tiles3d::testing::embedded_glbs;
using tellan::tiles3d::testing::glb2;
using tellan::tiles3d::testing::nested_tileset;
using tellan::tiles3d::testing::NginxSite;
using tellan::tiles3d::testing::pnts;
using tellan::tiles3d::testing::TilesetServer;

struct TempFolder {
    stdfs::path path;
    TempFolder() {
        path = stdfs::temp_directory_path() / ("tiles3d-" + random_uuid_v4());
        stdfs::create_directories(path);
    }
    ~TempFolder() { stdfs::remove_all(path); }
};

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether this process holds a file of `folder` open, named or not.
bool holds_file_in(const stdfs::path& folder) {
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = stdfs::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with(folder.string() + "/")) return true;
    }
    return false;
}

void write(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

Asset asset_of(const std::string& path, const std::string& kind, const std::string& bytes) {
    return {path, kind, bytes.size(), sha256_hex(bytes)};
}

// A small valid bundle: a tileset naming one GLB that names one image.
struct SampleBundle {
    std::string tileset = R"({"asset":{"version":"1.0"},"root":{"boundingVolume":{},"content":{"uri":"assets/m.glb"}}})";
    std::string model = glb2(R"({"asset":{"version":"2.0"},"images":[{"uri":"t.png"},{"uri":"data:x"}]})");
    std::string image = "png";
    Bundle manifest() const {
        Bundle b;
        b.schemaVersion = 1;
        b.entrypoint = "tileset.json";
        b.sourceFingerprint = "f";
        b.resources = {asset_of("assets/m.glb", "glb", model), asset_of("assets/t.png", "resource", image),
                       asset_of("tileset.json", "tileset", tileset)};
        b.totalBytes = tileset.size() + model.size() + image.size();
        return b;
    }
    void place(const stdfs::path& folder, const Bundle& b) const {
        write(folder / "tileset.json", tileset);
        write(folder / "assets/m.glb", model);
        write(folder / "assets/t.png", image);
        write(folder / "manifest.json", write_bundle_manifest(b));
    }
};

TEST(BundleVerify, EveryRefusal) {
    const SampleBundle sample;
    struct Case {
        const char* name;
        std::function<void(Bundle&, const stdfs::path&)> change;
        std::string error;
    } cases[] = {
        {"valid", [](Bundle&, const stdfs::path&) {}, ""},
        {"no resources", [](Bundle& b, const stdfs::path&) { b.resources.clear(), b.totalBytes = 0; },
         "Invalid bundle resource index"},
        {"path twice", [](Bundle& b, const stdfs::path&) { b.resources.push_back(b.resources[0]); },
         "Invalid bundle resource index"},
        {"entry not listed", [](Bundle& b, const stdfs::path&) { b.entrypoint = "other.json"; },
         "Invalid bundle resource index"},
        {"missing file", [](Bundle& b, const stdfs::path&) { b.resources[0].path = "assets/gone.glb"; },
         "Missing bundle resource: assets/gone.glb"},
        {"escaping path",
         [](Bundle& b, const stdfs::path& dir) {
             write(dir.parent_path() / "outside.bin", "x");
             b.resources.push_back({"../outside.bin", "resource", 1, sha256_hex("x")});
         },
         "Bundle resource escapes its directory"},
        {"upper-case digest",
         [](Bundle& b, const stdfs::path&) {
             for (auto& c : b.resources[1].sha256) c = static_cast<char>(std::toupper(c));
         },
         "Bundle checksum mismatch: assets/t.png"},
        {"wrong size", [](Bundle& b, const stdfs::path&) { b.resources[1].bytes += 1; },
         "Bundle checksum mismatch: assets/t.png"},
        {"grown file", [](Bundle&, const stdfs::path& dir) { write(dir / "assets/t.png", "png!"); },
         "Bundle checksum mismatch: assets/t.png"},
        {"unlisted dependency", [](Bundle& b, const stdfs::path&) { b.resources.erase(b.resources.begin() + 1); },
         "Offline dependency is absent from manifest"},
        {"bad bounds", [](Bundle& b, const stdfs::path&) { b.bounds = records::Bounds{10, 50, 10, 60}; },
         "Bounds must be a nonempty WGS84 rectangle; west > east denotes the antimeridian"},
        {"byte total", [](Bundle& b, const stdfs::path&) { b.totalBytes += 1; }, "Bundle byte total does not match manifest"},
        // Symbolic links count by what they lead to.
        {"linked inside",
         [](Bundle&, const stdfs::path& dir) {
             stdfs::rename(dir / "assets/t.png", dir / "assets/real.png");
             stdfs::create_symlink("real.png", dir / "assets/t.png");
         },
         "Offline dependency is absent from manifest"},
        {"linked outside",
         [](Bundle&, const stdfs::path& dir) {
             write(dir.parent_path() / "outside.png", "png");
             stdfs::remove(dir / "assets/t.png");
             stdfs::create_symlink("../../outside.png", dir / "assets/t.png");
         },
         "Offline dependency escapes its bundle"},
        {"linked folder",
         [](Bundle& b, const stdfs::path& dir) {
             stdfs::create_directory_symlink("assets", dir / "more");
             b.resources.push_back({"more/t.png", "resource", 3, sha256_hex("png")});
             b.totalBytes += 3;
         },
         ""},
        {"reference through a linked folder",
         [](Bundle& b, const stdfs::path& dir) {
             stdfs::create_directory_symlink("assets", dir / "more");
             const std::string tileset =
                 R"({"asset":{"version":"1.0"},"root":{"boundingVolume":{},"content":{"uri":"more/m.glb"}}})";
             write(dir / "tileset.json", tileset);
             for (auto& a : b.resources) {
                 if (a.path != "tileset.json") continue;
                 b.totalBytes = b.totalBytes - a.bytes + tileset.size();
                 a = asset_of(a.path, a.kind, tileset);
             }
         },
         ""},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        const stdfs::path dir = temp.path / "bundle";
        Bundle b = sample.manifest();
        sample.place(dir, b);
        c.change(b, dir);
        write(dir / "manifest.json", write_bundle_manifest(b));
        auto verified = verify_bundle(dir);
        auto checked = check_bundle(dir);  // the same checks, the listing not kept
        if (c.error.empty()) {
            ASSERT_TRUE(verified) << verified.error();
            EXPECT_EQ(*verified, b);
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(checked->files, b.resources.size());
            b.resources.clear();
            EXPECT_EQ(checked->manifest, b);
        } else {
            ASSERT_FALSE(verified) << c.name;
            EXPECT_EQ(verified.error(), c.error) << c.name;
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), c.error) << c.name;
        }
    }
}

// The checks read the files without updating their access times: a check that wrote to
// every inode it read would make a large bundle's files dirty again.
TEST(BundleVerify, ChecksLeaveAccessTimesAsTheyWere) {
    const SampleBundle sample;
    TempFolder temp;
    const stdfs::path dir = temp.path / "bundle";
    sample.place(dir, sample.manifest());
    const timespec old_times[2] = {{1000, 0}, {0, UTIME_OMIT}};  // long before the file was written
    for (const char* file : {"tileset.json", "assets/m.glb", "assets/t.png"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / file).c_str(), old_times, 0), 0) << file;
    ASSERT_TRUE(verify_bundle(dir));
    ASSERT_TRUE(check_bundle(dir));
    for (const char* file : {"tileset.json", "assets/m.glb", "assets/t.png"}) {
        struct stat st{};
        ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_atim.tv_sec, 1000) << file;
    }
}

TEST(BundleVerify, UnsafeAndMissingReferences) {
    struct Case {
        std::string reference;
        std::string error;
    } cases[] = {
        {"assets/m.glb?x=1", "Offline bundle contains a remote or unsafe resource reference"},
        {"https://a/m.glb", "Offline bundle contains a remote or unsafe resource reference"},
        {"/abs/m.glb", "Offline bundle contains a remote or unsafe resource reference"},
        {"assets\\\\m.glb", "Offline bundle contains a remote or unsafe resource reference"},
        {"assets/none.glb", "Missing offline dependency: assets/none.glb"},
        {"assets/m.glb/x", "Missing offline dependency: assets/m.glb/x"},
        {"none/m.glb", "Missing offline dependency: none/m.glb"},
        {"../outside.bin", "Offline dependency escapes its bundle"},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        const stdfs::path dir = temp.path / "bundle";
        write(temp.path / "outside.bin", "x");
        SampleBundle sample;
        sample.tileset = R"({"asset":{"version":"1.0"},"root":{"boundingVolume":{},"content":{"uri":")" + c.reference + "\"}}}";
        Bundle b = sample.manifest();
        sample.place(dir, b);
        EXPECT_EQ(verify_bundle(dir).error(), c.error) << c.reference;
    }
}

// The Khronos validator's report on every model of a checked bundle, empty when all pass and
// there are `expected` of them: GLB files as they are, tile contents by the GLBs they embed
// (written beside their tiles for the run, so references resolve).
std::string validator_failures(const stdfs::path& bundle, const Bundle& listed, std::size_t expected) {
    std::vector<std::string> models;
    std::vector<stdfs::path> written;
    for (const auto& a : listed.resources) {
        const stdfs::path file = bundle / a.path;
        if (a.kind == "glb") models.push_back(file.string());
        int k = 0;
        for (const auto& glb : embedded_glbs(tellan::fs::read_file(file).value_or(""))) {
            written.push_back(file.string() + ".embedded-" + std::to_string(k++) + ".glb");
            write(written.back(), glb);
            models.push_back(written.back().string());
        }
    }
    std::vector<std::string> argv{"node", TILES3D_GLTF_VALIDATOR};
    argv.insert(argv.end(), models.begin(), models.end());
    auto validated = process::run({.argv = argv, .keep_env = {"PATH", "HOME"}, .out = process::Stream::Pipe},
                                  std::chrono::minutes(2));
    for (const auto& w : written) stdfs::remove(w);
    if (models.size() != expected) return std::to_string(models.size()) + " models";
    if (!validated) return validated.error();
    return validated->exit.ok() ? "" : validated->out;
}

// A tileset served over loopback: an external tileset, b3dm and GLB contents sharing one
// texture, one reference met twice, and a redirect.
struct TilesetSite {
    TilesetServer server;
    std::string model = glb2(R"({"asset":{"version":"2.0"},"images":[{"uri":"shared.png"}]})");
    TilesetSite() {
        const std::string box = R"("boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":1)";
        server.set("/set/tileset.json",
                   std::string(R"({"asset":{"version":"1.0"},"geometricError":2,"root":{)") + box +
                       R"(,"content":{"uri":"a.b3dm"},"children":[{)" + box + R"(,"content":{"uri":"sub/external.json"}},{)" +
                       box + R"(,"content":{"uri":"a.b3dm"}},{)" + box + R"(,"content":{"uri":"moved.glb"}}]}})");
        server.set("/set/sub/external.json", std::string(R"({"asset":{"version":"1.1"},"geometricError":1,"root":{)") +
                                                 box + R"(,"content":{"uri":"../m.glb"}}})");
        server.set("/set/a.b3dm", b3dm(R"({"BATCH_LENGTH":0})" "  ", model));
        server.set("/set/m.glb", model);
        server.set("/set/moved.glb", {{302, "", {{"Location", "/set/m2.glb"}}}});
        server.set("/set/m2.glb", model);
        server.set("/set/shared.png", "PNG");
    }
};

Tiles3dDownloadOptions options_for(const TilesetSite& site, const stdfs::path& out) {
    Tiles3dDownloadOptions o;
    o.tilesetUrl = site.server.url("/set/tileset.json");
    o.output_dir = out;
    o.limits.max_retries = 1;
    return o;
}

TEST(BundleDownload, DownloadsRewritesVerifiesAndPublishes) {
    TilesetSite site;
    TempFolder temp;
    std::vector<records::DataProgress> reports;
    auto o = options_for(site, temp.path / "out" / "bundle");
    o.limits.headers = {{"Authorization", "Bearer k"}};
    auto bundle = download_tiles3d_bundle(o, nullptr, [&](const records::DataProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->manifest.selectedTiles, 5u);
    EXPECT_EQ(bundle->manifest.entrypoint, "tileset.json");
    EXPECT_EQ(bundle->manifest.sourceFingerprint, sha256_hex(o.tilesetUrl));
    // The b3dm met twice and the texture all three models share are fetched once.
    EXPECT_EQ(site.server.count("/set/a.b3dm"), 1u);
    EXPECT_EQ(site.server.count("/set/shared.png"), 1u);
    EXPECT_EQ(site.server.count("/set/m2.glb"), 1u);
    auto listed = verify_bundle(o.output_dir);
    ASSERT_TRUE(listed) << listed.error();
    std::set<std::string> kinds;
    for (const auto& a : listed->resources) kinds.insert(a.kind);
    EXPECT_EQ(kinds, (std::set<std::string>{"b3dm", "glb", "resource", "tileset"}));
    EXPECT_EQ(bundle->files, 6u);
    EXPECT_TRUE(bundle->manifest.resources.empty());
    Bundle head = *listed;
    head.resources.clear();
    EXPECT_EQ(bundle->manifest, head);
    // The manifest written piece by piece is the pretty text of the bundle, files in path order.
    EXPECT_TRUE(std::is_sorted(listed->resources.begin(), listed->resources.end(),
                               [](const Asset& a, const Asset& b) { return a.path < b.path; }));
    EXPECT_EQ(tellan::fs::read_file(o.output_dir / "manifest.json").value_or(""), write_bundle_manifest(*listed));
    EXPECT_FALSE(stdfs::exists(tiles3d_staging_dir(o.output_dir)));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, "completed");
    EXPECT_EQ(site.server.authorized().size(), site.server.seen().size());  // one origin: all carry it

    // Every model the bundle holds passes the Khronos validator.
    EXPECT_EQ(validator_failures(o.output_dir, *listed, 3), "");

    // Publishing never replaces what is already there.
    auto second = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("Cannot publish 3D Tiles bundle: ")) << second.error();
    EXPECT_TRUE(verify_bundle(o.output_dir));
    EXPECT_FALSE(stdfs::exists(tiles3d_staging_dir(o.output_dir)));
}

// A tileset nginx serves: b3dm and i3dm tiles the 3D Tiles tools made from GLBs written here,
// a point cloud and a composite of our own writer (a tool-made i3dm beside the point cloud),
// and a redirect nginx answers. The textured GLBs name a texture one folder up. Beside it, a
// tree of 128 levels whose leaf is a b3dm of the legacy 20-byte layout.
TEST(BundleDownload, ToolMadeTilesFromNginx) {
    TempFolder temp;
    NginxSite site(temp.path);
    const stdfs::path set = site.root() / "set";
    write(temp.path / "glb" / "textured.glb", glb2(R"({"asset":{"version":"2.0"},"images":[{"uri":"../shared.png"}]})"));
    write(temp.path / "glb" / "plain.glb", glb2(R"({"asset":{"version":"2.0"}})"));
    site.put("/set/shared.png", "PNG");
    struct Made {
        const char* command;
        const char* glb;
        stdfs::path out;
    } made[] = {
        {"glbToB3dm", "textured.glb", set / "tiles" / "a.b3dm"},
        {"glbToI3dm", "textured.glb", set / "tiles" / "i.i3dm"},
        {"glbToB3dm", "plain.glb", set / "far" / "b.b3dm"},
        {"glbToI3dm", "textured.glb", temp.path / "glb" / "inner.i3dm"},
    };
    for (const auto& m : made) {
        stdfs::create_directories(m.out.parent_path());
        auto ran = process::run({.argv = {"node", TILES3D_TOOLS_CLI, m.command, "-i", (temp.path / "glb" / m.glb).string(),
                                          "-o", m.out.string()},
                                 .keep_env = {"PATH", "HOME"}, .out = process::Stream::Pipe},
                                std::chrono::minutes(2));
        ASSERT_TRUE(ran) << ran.error();
        ASSERT_TRUE(ran->exit.ok() && stdfs::exists(m.out)) << m.command << " " << m.glb << ": " << ran->out;
    }
    // One point at the origin; the feature table JSON padded so the binary part starts on 8.
    std::string points_json = R"({"POINTS_LENGTH":1,"POSITION":{"byteOffset":0}})";
    while ((28 + points_json.size()) % 8) points_json += ' ';
    const std::string points = pnts(points_json, std::string(16, '\0'));
    site.put("/set/tiles/p.pnts", points);
    site.put("/set/tiles/c.cmpt", cmpt({tellan::fs::read_file(made[3].out).value_or(""), points}, 2));
    const std::string box = R"("boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":1)";
    std::string children;
    for (const char* uri : {"tiles/i.i3dm", "tiles/p.pnts", "tiles/c.cmpt", "tiles/moved.b3dm"})
        children += std::string(children.empty() ? "" : ",") + "{" + box + R"(,"content":{"uri":")" + uri + "\"}}";
    site.put("/set/tileset.json", R"({"asset":{"version":"1.0"},"geometricError":2,"root":{)" + box +
                                      R"(,"content":{"uri":"tiles/a.b3dm"},"children":[)" + children + "]}}");
    site.put("/deep/tileset.json", nested_tileset(128));
    std::string legacy = "b3dm";
    for (const std::uint32_t word : {1u, 0u, 10u, 0u}) testing::append_word(legacy, word);  // batch length 10
    legacy += glb2(R"({"asset":{"version":"2.0"}})");
    testing::put_word(legacy, 8, static_cast<std::uint32_t>(legacy.size()));
    site.put("/deep/leaf.b3dm", legacy);
    ASSERT_EQ(site.start("location = /set/tiles/moved.b3dm { return 302 /set/far/b.b3dm; }"), "");

    Tiles3dDownloadOptions o;
    o.tilesetUrl = site.url("/set/tileset.json");
    o.output_dir = temp.path / "bundle";
    o.limits.max_retries = 1;
    auto bundle = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->manifest.selectedTiles, 5u);
    auto listed = verify_bundle(o.output_dir);
    ASSERT_TRUE(listed) << listed.error();
    std::map<std::string, int> kinds;
    for (const auto& a : listed->resources) ++kinds[a.kind];
    EXPECT_EQ(kinds, (std::map<std::string, int>{
                         {"b3dm", 2}, {"cmpt", 1}, {"i3dm", 1}, {"pnts", 1}, {"resource", 1}, {"tileset", 1}}));
    // The textured b3dm, i3dm and composite, and the redirect's plain b3dm.
    EXPECT_EQ(validator_failures(o.output_dir, *listed, 4), "");
    EXPECT_EQ(site.count("/set/tiles/moved.b3dm"), 1u);
    EXPECT_EQ(site.count("/set/far/b.b3dm"), 1u);

    o.tilesetUrl = site.url("/deep/tileset.json");
    o.output_dir = temp.path / "deep";
    auto deep = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(deep->manifest.selectedTiles, 129u);
    auto deep_listed = verify_bundle(o.output_dir);
    ASSERT_TRUE(deep_listed) << deep_listed.error();
    const auto leaf = std::find_if(deep_listed->resources.begin(), deep_listed->resources.end(),
                                   [](const auto& a) { return a.kind == "b3dm"; });
    ASSERT_NE(leaf, deep_listed->resources.end());
    // The current 28-byte layout, the batch length moved into the feature table.
    const std::string upgraded = tellan::fs::read_file(o.output_dir / leaf->path).value_or("");
    EXPECT_EQ(upgraded.substr(28, 19), R"({"BATCH_LENGTH":10})");
    EXPECT_EQ(validator_failures(o.output_dir, *deep_listed, 1), "");
}

// A large tileset and a large external tileset are rewritten in step with their fetches:
// the queue never holds all their references at once (the progress total, which counts
// what is queued, stays below the resource count until near the end), and the bundle still
// holds every resource once. Both documents are written while they are rewritten, and
// flushed under their staging names like every other file.
TEST(BundleDownload, LargeTilesetsAreRewrittenInStepWithTheFetches) {
    TilesetServer server;
    const std::string model = glb2(R"({"asset":{"version":"2.0"},"images":[{"uri":"shared.png"}]})");
    const std::string box = R"("boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":0)";
    auto children = [&](const std::string& prefix, int count) {
        std::string list;
        for (int i = 0; i < count; ++i) {
            list += (i ? ",{" : "{") + box + R"(,"content":{"uri":")" + prefix + std::to_string(i) + ".b3dm\"}}";
            server.set("/set/" + prefix + std::to_string(i) + ".b3dm", b3dm(R"({"BATCH_LENGTH":0})" "  ", model));
        }
        return list;
    };
    constexpr int kRoot = 2400, kExternal = 2000;
    server.set("/set/tileset.json", R"({"asset":{"version":"1.0"},"geometricError":1,"root":{)" + box +
                                        R"(,"children":[{)" + box + R"(,"content":{"uri":"ext.json"}},)" +
                                        children("r", kRoot) + "," + children("r", 10) + "]}}");
    server.set("/set/ext.json", R"({"asset":{"version":"1.0"},"geometricError":1,"root":{)" + box + R"(,"children":[)" +
                                    children("e", kExternal) + "]}}");
    server.set("/set/shared.png", "PNG");
    TempFolder temp;
    Tiles3dDownloadOptions o;
    o.tilesetUrl = server.url("/set/tileset.json");
    o.output_dir = temp.path / "bundle";
    std::vector<records::DataProgress> reports;
    g_flushed.clear();
    g_recording = true;
    auto bundle = download_tiles3d_bundle(o, nullptr, [&](const records::DataProgress& p) { reports.push_back(p); });
    g_recording = false;
    ASSERT_TRUE(bundle) << bundle.error();
    constexpr std::uint64_t kResources = 2 + kRoot + kExternal + 1;
    EXPECT_EQ(bundle->files, kResources);
    EXPECT_EQ(server.count("/set/r3.b3dm"), 1u);
    EXPECT_EQ(server.count("/set/shared.png"), 1u);
    auto listed = verify_bundle(o.output_dir);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->resources.size(), kResources);
    const std::set<std::string> flushed(g_flushed.begin(), g_flushed.end());
    int documents = 0;
    for (const auto& asset : listed->resources) {
        if (asset.kind != "tileset") continue;
        ++documents;
        // Larger than the rewriting holds before it writes.
        EXPECT_GT(asset.bytes, 256u << 10) << asset.path;
        EXPECT_TRUE(flushed.contains((tiles3d_staging_dir(o.output_dir) / asset.path).string())) << asset.path;
    }
    EXPECT_EQ(documents, 2);
    // Known but not yet saved: in flight, queued or in a paused rewriting. Queued up front,
    // the root alone would leave about a thousand.
    std::uint64_t most_waiting = 0, reported = 0;
    for (const auto& p : reports)
        if (p.phase == "downloading" && p.completed > 0) {
            ++reported;
            most_waiting = std::max(most_waiting, p.total - p.completed);
        }
    EXPECT_GT(reported, 50u);
    EXPECT_GT(most_waiting, 50u);
    EXPECT_LT(most_waiting, 400u);

    // A failure while both rewritings are paused ends them and the download.
    server.set("/set/r5.b3dm", {{404, "", {}}});
    o.output_dir = temp.path / "failed";
    auto failed = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "3D Tiles server returned HTTP 404");
    EXPECT_FALSE(stdfs::exists(o.output_dir));
    EXPECT_FALSE(stdfs::exists(tiles3d_staging_dir(o.output_dir)));
}

TEST(BundleDownload, FetchFailuresAndRetries) {
    struct Case {
        const char* name;
        std::vector<TilesetServer::Answer> answers;
        std::uint64_t retries;
        std::string error;  // empty: succeeds
        std::size_t requests;
    } cases[] = {
        {"404 is permanent", {{404, "", {}}}, 3, "3D Tiles server returned HTTP 404", 1},
        {"503 retried then fails", {{503, "", {}}}, 2, "3D Tiles server returned HTTP 503", 3},
        {"503 then success", {{503, "", {}}, {200, "PNG", {}}}, 2, "", 2},
        {"redirect without location", {{301, "", {}}}, 0, "Redirect has no location", 1},
        {"redirect loop", {{302, "", {{"Location", "/set/shared.png"}}}}, 0, "Too many redirects", 6},
        {"redirect to ftp", {{302, "", {{"Location", "ftp://x/y"}}}}, 0,
         "3D Tiles resources require HTTP(S) without URL user information", 1},
        {"too large", {{200, std::string(2000, 'x'), {}}}, 0, "3D Tiles resource exceeds the configured file size", 1},
        // The limit is of the resource: an answer that is not one is judged by its status.
        {"404 with a long body", {{404, std::string(2000, 'x'), {}}}, 3, "3D Tiles server returned HTTP 404", 1},
        {"503 with a long body", {{503, std::string(2000, 'x'), {}}}, 1, "3D Tiles server returned HTTP 503", 2},
        {"redirect with a long body", {{302, std::string(2000, 'x'), {{"Location", "/set/shared.png"}}}}, 0,
         "Too many redirects", 6},
    };
    for (const auto& c : cases) {
        TilesetSite site;
        site.server.set("/set/shared.png", c.answers);
        TempFolder temp;
        auto o = options_for(site, temp.path / "bundle");
        o.limits.max_retries = c.retries;
        o.limits.max_resource_bytes = 1000;
        auto bundle = download_tiles3d_bundle(o, nullptr, {});
        if (c.error.empty()) {
            EXPECT_TRUE(bundle) << c.name << ": " << bundle.error();
        } else {
            ASSERT_FALSE(bundle) << c.name;
            EXPECT_EQ(bundle.error(), c.error) << c.name;
            EXPECT_FALSE(stdfs::exists(o.output_dir)) << c.name;
            EXPECT_FALSE(stdfs::exists(tiles3d_staging_dir(o.output_dir))) << c.name;
        }
        EXPECT_EQ(site.server.count("/set/shared.png"), c.requests) << c.name;
    }
}

// A host that sends its files gzip-compressed whatever was asked (static hosts of
// pre-compressed tilesets do), in one member or several (concatenated files): the bundle holds
// what the same host sending them plain gives, the inflated bytes listed with their sizes and
// digests.
TEST(BundleDownload, AHostThatSendsGzipIsReadInflated) {
    TilesetSite site;
    TempFolder temp;
    auto o = options_for(site, temp.path / "plain");
    ASSERT_TRUE(download_tiles3d_bundle(o, nullptr, {}));
    auto plain = verify_bundle(o.output_dir);
    ASSERT_TRUE(plain) << plain.error();
    const auto texture = std::find_if(plain->resources.begin(), plain->resources.end(),
                                      [](const Asset& a) { return a.kind == "resource"; });
    ASSERT_NE(texture, plain->resources.end());

    // The tilesets, models and texture say so; the b3dm does not, and its first bytes tell.
    const std::vector<std::string> declared{"/set/tileset.json", "/set/sub/external.json", "/set/m.glb", "/set/m2.glb",
                                            "/set/shared.png"};
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::size_t members;
    } cases[] = {
        {"one member", declared, 1},
        {"three members", declared, 3},
        // The rest of the bundle plain, so a texture cut to its first member would pass for whole.
        {"a texture of two members", {"/set/shared.png"}, 2},
    };
    for (const auto& c : cases) {
        site.server.send_plain();
        for (const auto& path : c.paths) site.server.compress(path, true, c.members);
        if (c.paths.size() > 1) site.server.compress("/set/a.b3dm", false, c.members);
        o.output_dir = temp.path / c.name;
        auto bundle = download_tiles3d_bundle(o, nullptr, {});
        if (!bundle) {
            ADD_FAILURE() << c.name << ": " << bundle.error();
            continue;
        }
        auto listed = verify_bundle(o.output_dir);
        ASSERT_TRUE(listed) << c.name << ": " << listed.error();
        EXPECT_EQ(listed->resources, plain->resources) << c.name;
        EXPECT_EQ(listed->totalBytes, plain->totalBytes) << c.name;
        EXPECT_EQ(bundle->manifest.selectedTiles, 5u) << c.name;
        EXPECT_EQ(tellan::fs::read_file(o.output_dir / texture->path).value_or(""), "PNG") << c.name;
    }

    // A file that is no tileset or tile content may begin as gzip does: unless its answer
    // says it is compressed, it is kept as it came.
    site.server.compress("/set/shared.png", false);
    o.output_dir = temp.path / "undeclared";
    ASSERT_TRUE(download_tiles3d_bundle(o, nullptr, {}));
    EXPECT_EQ(tellan::fs::read_file(o.output_dir / texture->path).value_or(""), gzip::member("PNG"));
}

TEST(BundleDownload, GzipBodiesThatDoNotInflateOrInflatePastTheLimit) {
    using tellan::testing::gzip_members;
    constexpr std::uint64_t kLimit = 4096;
    const std::vector<std::pair<std::string, std::string>> declared{{"Content-Encoding", "gzip"}};
    const std::string glb = glb2(R"({"asset":{"version":"2.0"}})");
    std::string corrupt = gzip::member(glb);
    corrupt[corrupt.size() - 6] ^= 0x55;  // the trailer's checksum
    const std::string tileset = gzip::member(R"({"asset":{"version":"1.0"},"geometricError":1,"root":{}})");
    const std::string model = gzip_members(glb, 2);
    const std::size_t model_first = gzip::member(glb.substr(0, glb.size() / 2)).size();
    struct Case {
        const char* name;
        const char* path;
        TilesetServer::Answer answer;
        std::string error;  // empty: succeeds
    } cases[] = {
        {"content failing its checksum", "/set/m.glb", {200, corrupt, declared},
         "Tile content has an unsupported or invalid magic header"},
        {"tileset cut short", "/set/tileset.json", {200, tileset.substr(0, tileset.size() / 2), declared},
         "Tile content has an unsupported or invalid magic header"},
        // A small body that inflates without bound is refused at the limit, said or not.
        {"content past the limit", "/set/m.glb", {200, gzip::member(std::string(kLimit + 1, 'x')), {}},
         "3D Tiles resource exceeds the configured file size"},
        {"texture past the limit", "/set/shared.png", {200, gzip::member(std::string(kLimit + 1, 'x')), declared},
         "3D Tiles resource exceeds the configured file size"},
        {"texture at the limit", "/set/shared.png", {200, gzip::member(std::string(kLimit, 'x')), declared}, ""},
        // Every member is read, under the one limit; one that begins and does not inflate is
        // no shorter file.
        {"texture at the limit in members", "/set/shared.png",
         {200, gzip_members(std::string(kLimit, 'x'), 2) + gzip::member(""), declared}, ""},
        {"texture whose second member passes the limit", "/set/shared.png",
         {200, gzip::member(std::string(kLimit, 'x')) + gzip::member("x"), declared},
         "3D Tiles resource exceeds the configured file size"},
        {"texture whose second member is cut", "/set/shared.png",
         {200, gzip::member("PN") + gzip::member("G").substr(0, 15), declared}, "Failed to read 3D Tiles response"},
        {"texture failing its checksum", "/set/shared.png", {200, gzip::member("PNG") + corrupt, declared},
         "Failed to read 3D Tiles response"},
        // After a member comes another or the end: what begins none is no end of the file.
        {"texture with bytes between its members", "/set/shared.png",
         {200, gzip::member("PN") + "XY" + gzip::member("G"), declared}, "Failed to read 3D Tiles response"},
        {"texture whose second member is damaged in its first byte", "/set/shared.png",
         {200, gzip::member("PN") + "\x1e" + gzip::member("G").substr(1), declared}, "Failed to read 3D Tiles response"},
        {"content with bytes between its members", "/set/m.glb",
         {200, model.substr(0, model_first) + "XY" + model.substr(model_first), declared},
         "Tile content has an unsupported or invalid magic header"},
        {"content whose second member is cut", "/set/m.glb",
         {200, model.substr(0, model.size() - 4), declared},
         "Tile content has an unsupported or invalid magic header"},
    };
    for (const auto& c : cases) {
        TilesetSite site;
        site.server.set(c.path, {c.answer});
        TempFolder temp;
        auto o = options_for(site, temp.path / "bundle");
        o.limits.max_retries = 0;
        o.limits.max_resource_bytes = kLimit;
        auto bundle = download_tiles3d_bundle(o, nullptr, {});
        EXPECT_EQ(site.server.count(c.path), 1u) << c.name;
        if (c.error.empty()) {
            if (!bundle) {
                ADD_FAILURE() << c.name << ": " << bundle.error();
                continue;
            }
            auto listed = verify_bundle(o.output_dir);
            ASSERT_TRUE(listed) << c.name << ": " << listed.error();
            EXPECT_TRUE(std::any_of(listed->resources.begin(), listed->resources.end(),
                                    [](const Asset& a) { return a.kind == "resource" && a.bytes == kLimit; }))
                << c.name;
            continue;
        }
        if (bundle) {
            ADD_FAILURE() << c.name << ": downloaded";
            continue;
        }
        EXPECT_EQ(bundle.error(), c.error) << c.name;
        EXPECT_FALSE(stdfs::exists(o.output_dir)) << c.name;
        EXPECT_FALSE(stdfs::exists(tiles3d_staging_dir(o.output_dir))) << c.name;
    }
}

// nginx sends a redirect's location as written, white space after it included; the white
// space around a header's value is not part of it.
TEST(BundleDownload, ALocationIsTakenWithoutTheWhiteSpaceAroundIt) {
    TempFolder temp;
    NginxSite site(temp.path / "served");
    site.put("/set/m.glb", glb2(R"({"asset":{"version":"2.0"}})"));
    site.put("/set/tileset.json", R"({"asset":{"version":"1.0"},"geometricError":1,"root":{"boundingVolume":)"
                                  R"({"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":1,"content":{"uri":"moved.glb"}}})");
    ASSERT_EQ(site.start("location = /set/moved.glb { return 302 \"/set/m.glb \t \"; }"), "");
    Tiles3dDownloadOptions o;
    o.tilesetUrl = site.url("/set/tileset.json");
    o.output_dir = temp.path / "bundle";
    o.limits.max_retries = 0;
    auto bundle = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(site.count("/set/moved.glb"), 1u);
    EXPECT_EQ(site.count("/set/m.glb"), 1u);
}

// Each outcome is recorded in the phase of the download, so a failed data download names the
// source's answers as its cause.
TEST(BundleDownload, OutcomesReachTheAcquisitionDiagnostic) {
    struct Case {
        const char* name;
        std::string path;
        TilesetServer::Answer answer;
        std::optional<std::string> code;
        std::optional<std::uint16_t> status;
    } cases[] = {
        {"404", "/set/shared.png", {404, "", {}}, "SOURCE_HTTP", 404},
        {"503 at the last attempt", "/set/shared.png", {503, "", {}}, "SOURCE_HTTP", 503},
        // An answer larger than the limit was received whole and well: no network fault.
        {"200 past the limit", "/set/shared.png", {200, std::string(2000, 'x'), {}}, std::nullopt, std::nullopt},
        {"a tileset that is not JSON", "/set/tileset.json", {200, "<html>gone</html>", {}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TilesetSite site;
        site.server.set(c.path, {c.answer});
        TempFolder temp;
        auto o = options_for(site, temp.path / "bundle");
        o.limits.headers = {{"X-Key", "k"}};
        o.limits.max_retries = 0;
        o.limits.max_resource_bytes = 1000;
        auto [bundle, diagnostic] = core::with_acquisition_diagnostic(core::AcquisitionDiagnostic{}, [&] {
            return download_tiles3d_bundle(o, nullptr, {});
        });
        ASSERT_FALSE(bundle) << c.name;
        ASSERT_EQ(diagnostic.sources.size(), 1u) << c.name;  // one origin
        const auto& source = diagnostic.sources[0];
        EXPECT_EQ(source.endpoint, "3d-tiles") << c.name;
        EXPECT_TRUE(source.authentication_configured) << c.name;
        if (c.status) EXPECT_EQ(source.last_rejection_status, *c.status) << c.name;
        EXPECT_EQ(diagnostic.error_code, c.code) << c.name;
        EXPECT_EQ(diagnostic.error_http_status, c.status) << c.name;
        EXPECT_EQ(diagnostic.phase, "base_download") << c.name;
    }
}

TEST(BundleDownload, HeadersStayWithTheTilesetOrigin) {
    TilesetSite site;
    TilesetServer other;
    other.set("/far.glb", site.model);
    other.set("/shared.png", "PNG");
    site.server.set("/set/moved.glb", {{302, "", {{"Location", other.url("/far.glb")}}}});
    TempFolder temp;
    auto o = options_for(site, temp.path / "bundle");
    o.limits.headers = {{"Authorization", "Bearer k"}};
    // 127.0.0.1 and localhost are different origins of the same server.
    o.tilesetUrl = "http://localhost:" + site.server.url("").substr(std::string("http://127.0.0.1:").size()) + "/set/tileset.json";
    auto bundle = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(other.count("/far.glb"), 1u);
    EXPECT_TRUE(other.authorized().empty());
    EXPECT_FALSE(site.server.authorized().empty());
}

// A redirect to the tileset's host with a backslash and another name after it: the URL
// reader ends the host at the backslash, libcurl would read the name after the "@". The
// redirect is followed on the tileset's host, with the connection's headers, and so is a
// tileset address written so; the other host hears nothing.
TEST(BundleDownload, ARedirectGoesToTheHostItsReaderReads) {
    TilesetServer tiles("tiles.example.com");
    TilesetServer other("other.example");
    const std::string model = glb2(R"({"asset":{"version":"2.0"}})");
    tiles.set("/set/tileset.json", nested_tileset(0, "moved.glb"));
    tiles.set("/set/moved.glb", {{302, "", {{"Location", "https://tiles.example.com\\@other.example/set/m.glb"}}}});
    tiles.set("/@other.example/set/m.glb", model);
    other.set("/set/m.glb", model);
    TempFolder temp;
    const auto ca = temp.path / "both.pem";
    ASSERT_TRUE(tellan::fs::atomic_write(
        ca, tellan::fs::read_file(tiles.ca_file()).value() + tellan::fs::read_file(other.ca_file()).value(), 0600));
    Tiles3dDownloadOptions o;
    o.tilesetUrl = tiles.url("/set/tileset.json");
    o.output_dir = temp.path / "bundle";
    o.limits.max_retries = 0;
    o.limits.headers = {{"Authorization", "Bearer saved-secret"}};
    o.extra_ca_file = ca.string();
    o.resolve = {tiles.resolve(), other.resolve()};
    o.connect_to = {tiles.connect_to(), other.connect_to()};
    auto bundle = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(tiles.authorized(), (std::vector<std::string>{"/set/tileset.json Bearer saved-secret",
                                                            "/set/moved.glb Bearer saved-secret",
                                                            "/@other.example/set/m.glb Bearer saved-secret"}));

    tiles.set("/@other.example/set/tileset.json", nested_tileset(0, "m.glb"));
    other.set("/set/tileset.json", nested_tileset(0, "m.glb"));
    o.tilesetUrl = "https://tiles.example.com\\@other.example/set/tileset.json";
    o.output_dir = temp.path / "written";
    bundle = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(tiles.count("/@other.example/set/tileset.json"), 1u);
    EXPECT_EQ(tiles.count("/@other.example/set/m.glb"), 2u);
    EXPECT_EQ(tiles.authorized().size(), 5u);
    EXPECT_TRUE(other.seen().empty());
}

TEST(BundleDownload, RefusalsBeforeAndAfterFetching) {
    TilesetSite site;
    TempFolder temp;
    auto o = options_for(site, temp.path / "bundle");
    o.limits.concurrency = 0;
    EXPECT_EQ(download_tiles3d_bundle(o, nullptr, {}).error(), "Invalid download limits");
    o = options_for(site, temp.path / "bundle");
    o.bounds = records::Bounds{10, 50, 10, 60};
    EXPECT_EQ(download_tiles3d_bundle(o, nullptr, {}).error(),
              "Bounds must be a nonempty WGS84 rectangle; west > east denotes the antimeridian");
    o = options_for(site, temp.path / "bundle");
    o.limits.max_total_bytes = 100;
    EXPECT_EQ(download_tiles3d_bundle(o, nullptr, {}).error(), "3D Tiles bundle exceeds the configured download size");
    o = options_for(site, temp.path / "bundle");
    o.tilesetUrl = "http://user@127.0.0.1/t.json";
    EXPECT_EQ(download_tiles3d_bundle(o, nullptr, {}).error(),
              "3D Tiles resources require HTTP(S) without URL user information");
    // A tileset whose only tile has no content has nothing to download.
    site.server.set("/set/tileset.json", R"({"asset":{"version":"1.0"},"root":{"boundingVolume":{},"geometricError":0}})");
    o = options_for(site, temp.path / "bundle");
    EXPECT_EQ(download_tiles3d_bundle(o, nullptr, {}).error(), "Selected area contains no downloadable 3D content");
    EXPECT_FALSE(stdfs::exists(o.output_dir));
}

TEST(BundleDownload, CancelDuringARetryPauseEndsAtOnce) {
    TilesetSite site;
    site.server.set("/set/shared.png", {{503, "", {}}});
    TempFolder temp;
    auto o = options_for(site, temp.path / "bundle");
    o.limits.max_retries = 10;  // pauses would add up to a minute
    std::atomic<bool> cancel{false};
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        while (site.server.count("/set/shared.png") < 2 && !returned) std::this_thread::yield();
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto bundle = download_tiles3d_bundle(o, &cancel, {});
    returned = true;
    canceller.join();
    ASSERT_GE(site.server.count("/set/shared.png"), 2u) << (bundle ? std::string("downloaded") : bundle.error());
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error(), "3D Tiles download cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(stdfs::exists(tiles3d_staging_dir(o.output_dir)));
}

// A tileset the agent gave is fetched from public addresses only: the root in each spelling
// of a local host, and a child and a redirect of a public root that lead to loopback; the
// public root itself is downloaded. Each host is tested before a connection is made.
TEST(BundleDownload, ATilesetTheAgentGaveIsFetchedFromPublicAddressesOnly) {
    TilesetSite site;
    TempFolder temp;
    const std::string refusal = "3D Tiles connection refused: the address is not public";
    const std::string port = std::to_string(site.server.port());
    int n = 0;
    auto agent_options = [&](const std::string& url) {
        Tiles3dDownloadOptions o;
        o.tilesetUrl = url;
        o.output_dir = temp.path / std::to_string(++n);
        o.limits.max_retries = 0;
        o.public_only = true;
        return o;
    };
    for (const auto& spelling : tellan::testing::kLocalSpellings) {
        SCOPED_TRACE(spelling.name);
        auto o = agent_options("http://" + std::string(spelling.host) + ":" + port + "/set/tileset.json");
        auto bundle = download_tiles3d_bundle(o, nullptr, {});
        ASSERT_FALSE(bundle);
        EXPECT_EQ(bundle.error(), refusal);
        EXPECT_FALSE(stdfs::exists(o.output_dir));
    }

    TilesetServer pub("tiles.example");
    const std::string model = glb2(R"({"asset":{"version":"2.0"}})");
    pub.set("/set/tileset.json", nested_tileset(0, "m.glb"));
    pub.set("/set/m.glb", model);
    pub.set("/set/child.json", nested_tileset(0, site.server.url("/set/m.glb")));
    pub.set("/set/redirect.json", nested_tileset(0, "moved.glb"));
    pub.set("/set/moved.glb", {{302, "", {{"Location", site.server.url("/set/m.glb")}}}});
    auto on_public = [&](const std::string& path) {
        auto o = agent_options(pub.url(path));
        o.resolve = {"tiles.example:443:" + std::string(tellan::testing::kPublicDocumentationAddress)};
        o.connect_to = {pub.connect_to()};
        o.extra_ca_file = pub.ca_file();
        return o;
    };
    for (const char* path : {"/set/child.json", "/set/redirect.json"}) {
        SCOPED_TRACE(path);
        auto bundle = download_tiles3d_bundle(on_public(path), nullptr, {});
        ASSERT_FALSE(bundle);
        EXPECT_EQ(bundle.error(), refusal);
    }
    EXPECT_TRUE(site.server.seen().empty());
    auto looped = on_public("/set/tileset.json");
    looped.resolve = {"tiles.example:443:127.0.0.1"};
    EXPECT_EQ(download_tiles3d_bundle(looped, nullptr, {}).error(), refusal);
    auto bundle = download_tiles3d_bundle(on_public("/set/tileset.json"), nullptr, {});
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(pub.count("/set/m.glb"), 1u);
}

// Behind a proxy a tileset on a public host is reached through a tunnel to the address
// that was tested, so the proxy never resolves the name itself.
TEST(BundleDownload, AProxyIsAskedForTheTestedAddress) {
    std::mutex mutex;
    std::vector<std::string> asked;
    http::ServerOptions server_options;
    server_options.handler = [&](http::ServerRequest& request, http::Reply& reply) {
        std::lock_guard lock(mutex);
        asked.push_back(request.method + " " + request.target);
        reply.response.status = 403;
        reply.response.close = true;
    };
    auto proxy = http::Server::start(std::move(server_options));
    ASSERT_TRUE(proxy);
    TempFolder temp;
    Tiles3dDownloadOptions o;
    o.tilesetUrl = "https://tiles.example/set/tileset.json";
    o.output_dir = temp.path / "bundle";
    o.limits.max_retries = 0;
    o.resolve = {"tiles.example:443:203.0.113.10"};
    o.proxy = "http://127.0.0.1:" + std::to_string((*proxy)->port());
    auto bundle = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_FALSE(bundle);
    (*proxy)->stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::vector<std::string>{"CONNECT 203.0.113.10:443"}));

    // Addresses that are not all public are refused before the proxy is asked.
    EXPECT_EQ(proxy_tunnel_target("https://a.example/t.json", {"a.example:443:8.8.8.8,10.0.0.1"}).error(),
              "3D Tiles connection refused: the address is not public");
    EXPECT_EQ(proxy_tunnel_target("https://a.example/t.json", {"a.example:443:8.8.8.8,1.1.1.1"}).value(),
              "a.example:443:8.8.8.8:443");
    EXPECT_EQ(proxy_tunnel_target("http://8.8.8.8/t.json", {}).value(), "");
    EXPECT_FALSE(proxy_tunnel_target("http://127.0.0.1/t.json", {}));
}

}  // namespace
}  // namespace tellan::tiles3d

namespace tellan::tiles3d {
namespace {

// Every file of the bundle, its folders and the folder it is published in are flushed, each
// file while it still has its staging name (so before the rename), and nothing flushes the
// whole file system. The manifest's digests are those of the files read back.
TEST(BundleDurability, OwnFilesAreFlushedBeforeThePublication) {
    TilesetSite site;
    TempFolder temp;
    const stdfs::path root = stdfs::canonical(temp.path);
    auto o = options_for(site, root / "out" / "bundle");
    const stdfs::path staging = tiles3d_staging_dir(o.output_dir);
    g_flushed.clear();
    g_whole_system_flushes = 0;
    g_recording = true;
    auto bundle = download_tiles3d_bundle(o, nullptr, {});
    g_recording = false;
    ASSERT_TRUE(bundle) << bundle.error();
    const std::set<std::string> flushed(g_flushed.begin(), g_flushed.end());
    EXPECT_EQ(g_whole_system_flushes, 0);
    auto listed = verify_bundle(o.output_dir);
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& asset : listed->resources) {
        EXPECT_TRUE(flushed.contains((staging / asset.path).string())) << asset.path;
        auto bytes = fs::read_file(o.output_dir / asset.path);
        ASSERT_TRUE(bytes) << asset.path;
        EXPECT_EQ(asset.bytes, bytes->size()) << asset.path;
        EXPECT_EQ(asset.sha256, sha256_hex(*bytes)) << asset.path;
    }
    // The manifest is flushed under its staging name too.
    EXPECT_TRUE(flushed.contains((staging / "manifest.json").string()));
    EXPECT_TRUE(flushed.contains(staging.string()));
    EXPECT_TRUE(flushed.contains((staging / "assets").string()));
    // The parent is flushed after the rename: its entry for the bundle is the published one.
    ASSERT_FALSE(g_flushed.empty());
    EXPECT_EQ(g_flushed.back(), (root / "out").string());
    for (const auto& path : g_flushed) EXPECT_FALSE(path.starts_with(o.output_dir.string() + "/")) << path;
}

// A download killed midway leaves its hidden staging folder and no bundle; the next download
// into the same folder starts over and publishes a verified bundle.
TEST(BundleDurability, AKilledDownloadPublishesNothing) {
    TilesetSite site;
    site.server.set("/set/shared.png", {{503, "", {}}});  // retried for about a minute
    TempFolder temp;
    auto o = options_for(site, temp.path / "bundle");
    const stdfs::path staging = tiles3d_staging_dir(o.output_dir);
    auto child = process::Child::start(
        {.argv = {TILES3D_DOWNLOAD_CHILD, o.tilesetUrl, o.output_dir.string(), "10"}, .die_with_owner = true});
    ASSERT_TRUE(child) << child.error();
    // Everything but the failing texture is fetched and staged before the kill.
    while (site.server.count("/set/shared.png") < 2 || site.server.count("/set/m2.glb") < 1) std::this_thread::yield();
    while (!stdfs::exists(staging / "tileset.json")) std::this_thread::yield();
    const auto exit = child->kill();
    EXPECT_EQ(exit.signal, SIGKILL);
    EXPECT_FALSE(stdfs::exists(o.output_dir));
    EXPECT_TRUE(stdfs::exists(staging));

    site.server.set("/set/shared.png", "PNG");
    auto bundle = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_TRUE(verify_bundle(o.output_dir));
    EXPECT_FALSE(stdfs::exists(staging));
}

// The files are checked on several threads; the failure named is still the first one in
// manifest order.
TEST(BundleVerify, ManyFilesReportTheFirstFailureInManifestOrder) {
    TempFolder temp;
    Bundle b;
    b.schemaVersion = 1;
    b.entrypoint = "tileset.json";
    b.sourceFingerprint = "f";
    const std::string tileset = R"({"asset":{"version":"1.0"},"root":{"boundingVolume":{}}})";
    write(temp.path / "tileset.json", tileset);
    b.resources.push_back(asset_of("tileset.json", "tileset", tileset));
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "assets/%04d.bin", i);
        const std::string bytes = "resource " + std::to_string(i);
        write(temp.path / name, bytes);
        b.resources.push_back(asset_of(name, "resource", bytes));
    }
    std::sort(b.resources.begin(), b.resources.end(), [](const Asset& x, const Asset& y) { return x.path < y.path; });
    for (const auto& a : b.resources) b.totalBytes += a.bytes;
    write(temp.path / "manifest.json", write_bundle_manifest(b));
    ASSERT_TRUE(verify_bundle(temp.path));
    for (const char* late : {"assets/1999.bin", "assets/1500.bin"}) write(temp.path / late, "changed");
    stdfs::remove(temp.path / "assets/0900.bin");
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(verify_bundle(temp.path).error(), "Missing bundle resource: assets/0900.bin");
        EXPECT_EQ(check_bundle(temp.path).error(), "Missing bundle resource: assets/0900.bin");
    }
    // Earlier still, a file of its listed size with other bytes: its digest, worked out
    // beside its neighbours', alone differs.
    write(temp.path / "assets/0213.bin", "resourcE 213");
    for (int round = 0; round < 5; ++round)
        EXPECT_EQ(check_bundle(temp.path).error(), "Bundle checksum mismatch: assets/0213.bin");
}

// The listing a download keeps writes, piece by piece, the bytes of the bundle's pretty
// text with its files in path order, whatever order they were added in, also when most of
// them were moved to sorted runs in a file (which leaves no name in its folder).
TEST(BundleListing, WritesTheManifestTextInPathOrder) {
    Bundle plain;
    plain.schemaVersion = 1;
    plain.entrypoint = "tileset.json";
    plain.sourceFingerprint = "f";
    Bundle full = plain;
    full.bounds = records::Bounds{116.25, 39.5, 116.75, 40.125};
    full.boundary = core::BoundaryGeometry{};
    full.boundary->polygons = {{{{116.25, 39.5}, {116.75, 39.5}, {116.75, 40.125}, {116.25, 39.5}}}};
    full.totalBytes = 123456789;
    full.selectedTiles = 42;
    full.warnings = {"w\"1\"", "w2"};
    std::vector<Asset> many;
    for (int i = 2 * BundleListing::kRunFiles + 999; i >= 0; --i)  // several runs, added in reverse
        many.push_back({"assets/" + sha256_hex(std::to_string(i)) + ".b3dm", i % 3 ? "b3dm" : "resource",
                        static_cast<std::uint64_t>(i) * 1000, sha256_hex("c" + std::to_string(i))});
    many.push_back({"tileset.json", "tileset", 7, sha256_hex("t")});
    const std::vector<Asset> odd = {{"assets/b\"q\\.bin", "resource", 0, sha256_hex("")},
                                    {"assets/a\u00e9\n.bin", "glb", 1, sha256_hex("x")}};
    const std::vector<Asset> few(many.begin(), many.begin() + 3000);
    struct Case {
        const char* name;
        const Bundle& head;
        const std::vector<Asset>& files;
        bool runs;
    } cases[] = {{"no files", plain, {}, false},
                 {"every member", full, odd, false},
                 {"many files", full, few, false},
                 {"no files, runs", plain, {}, true},
                 {"runs", full, many, true}};
    TempFolder runs;
    Descriptor runs_fd{::open(runs.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(runs_fd.fd, 0);
    for (const auto& c : cases) {
        BundleListing listing = c.runs ? BundleListing(runs_fd.fd) : BundleListing();
        for (const auto& a : c.files) {
            Digest digest{};
            for (std::size_t k = 0; k < digest.size(); ++k)
                digest[k] = static_cast<unsigned char>(std::stoi(a.sha256.substr(2 * k, 2), nullptr, 16));
            ASSERT_TRUE(listing.add(a.path, a.kind, a.bytes, digest));
        }
        EXPECT_TRUE(stdfs::is_empty(runs.path)) << c.name;
        EXPECT_EQ(holds_file_in(runs.path), c.runs && !c.files.empty()) << c.name;
        EXPECT_EQ(listing.size(), c.files.size()) << c.name;
        std::string text;
        std::size_t pieces = 0;
        ASSERT_TRUE(listing.write_manifest(c.head, [&](std::string_view piece) -> std::expected<void, std::string> {
            text += piece;
            ++pieces;
            return {};
        }));
        Bundle expected = c.head;
        expected.resources = c.files;
        std::sort(expected.resources.begin(), expected.resources.end(),
                  [](const Asset& x, const Asset& y) { return x.path < y.path; });
        EXPECT_EQ(text, write_bundle_manifest(expected)) << c.name;
        if (c.files.size() > 1000) EXPECT_GT(pieces, 4u) << c.name;
    }
    // A failing sink ends the writing with its message.
    BundleListing listing;
    ASSERT_TRUE(listing.add("tileset.json", "tileset", 1, Digest{}));
    EXPECT_EQ(listing.write_manifest(plain, [](std::string_view) -> std::expected<void, std::string> {
                  return std::unexpected("No space left on device");
              }).error(),
              "No space left on device");
}

// The check reads the manifest piece by piece, yet takes every layout the whole-text reader
// takes, with the same result, and refuses every text it refuses with its message.
TEST(BundleVerify, ManifestLayoutsAndFaultyTexts) {
    const SampleBundle sample;
    const Bundle b = sample.manifest();
    const std::string pretty = write_bundle_manifest(b);
    const std::string compact = json::to_text(b);
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        return at == std::string::npos ? std::string("not found: ") + from : text.replace(at, from.size(), to);
    };
    const std::string listing = compact.substr(compact.find("\"resources\":"),
                                               compact.find(",\"totalBytes\"") - compact.find("\"resources\":"));
    const std::string rest = replaced(compact, listing + ",", "");
    std::string array_assets;
    for (const auto& a : b.resources)
        array_assets += (array_assets.empty() ? "[\"" : ",[\"") + a.path + "\",\"" + a.kind + "\"," +
                        std::to_string(a.bytes) + ",\"" + a.sha256 + "\"]";
    const std::string taken[] = {
        compact,
        "\r\n\t " + replaced(pretty, "[", "[ \n\n") + "\n\n",
        "{" + listing + "," + rest.substr(1),  // listing first
        replaced(compact, "\"resources\"", "\"\\u0072esources\""),
        replaced(replaced(compact, "{\"schemaVersion\"", R"({"extra":{"a":[1,"]}\"\\",{}]},"schemaVersion")"),
                 "\"kind\":\"glb\"", "\"kind\":\"glb\",\"note\":[\"{\"]"),
        replaced(compact, "\"bounds\":null,", ""),  // no area: bounds may be left out as well as null
        // Both records as arrays of their members in order.
        "[1,\"tileset.json\",\"f\",null,null,[" + array_assets + "]," + std::to_string(b.totalBytes) + ",0,[]]",
        replaced(compact, listing, "\"resources\":[" + array_assets + "]"),
    };
    const std::string refused[] = {
        "",
        "[]",
        "{}",
        "\xef\xbb\xbf" + compact,
        compact + " x",
        compact.substr(0, compact.size() / 2),
        replaced(compact, "]", ",]"),
        replaced(compact, "\"resources\":[", "\"resources\":[,"),
        replaced(compact, "\"kind\":\"glb\",", ""),
        replaced(compact, "\"totalBytes\"", listing + ",\"totalBytes\""),
        replaced(compact, "\"entrypoint\":\"tileset.json\"", "\"entrypoint\":tileset"),
        replaced(compact, "\"schemaVersion\":1", "\"schemaVersion\":\"1\""),
        replaced(compact, listing, "\"resources\":{}"),
        replaced(compact, "\"bytes\"", "\"bytes\":1,\"bytes\""),
        replaced(compact, "t.png", "t\x01.png"),
        replaced(compact, "t.png", "t\xff.png"),
    };
    TempFolder temp;
    const stdfs::path dir = temp.path / "bundle";
    sample.place(dir, b);
    for (const auto& text : taken) {
        write(dir / "manifest.json", text);
        auto verified = verify_bundle(dir);
        ASSERT_TRUE(verified) << verified.error() << "\n" << text;
        EXPECT_EQ(*verified, b) << text;
        EXPECT_EQ(check_bundle(dir).value_or(CheckedBundle{}).files, 3u) << text;
    }
    for (const auto& text : refused) {
        write(dir / "manifest.json", text);
        const auto expected = read_bundle_manifest(text);
        ASSERT_FALSE(expected) << text;
        EXPECT_EQ(verify_bundle(dir).error(), expected.error()) << text;
        EXPECT_EQ(check_bundle(dir).error(), expected.error()) << text;
    }
}

TEST(PathSet, HoldsEachPathOnce) {
    PathSet set;
    EXPECT_FALSE(set.contains("tileset.json"));
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(set.insert("assets/" + std::to_string(i) + ".b3dm"));
    EXPECT_TRUE(set.insert(""));
    EXPECT_EQ(set.size(), 5001u);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_FALSE(set.insert("assets/" + std::to_string(i) + ".b3dm"));
        ASSERT_TRUE(set.contains("assets/" + std::to_string(i) + ".b3dm"));
        ASSERT_FALSE(set.contains("assets/" + std::to_string(i) + ".b3dm "));
    }
    EXPECT_TRUE(set.contains(""));
    EXPECT_EQ(set.size(), 5001u);
}

}  // namespace
}  // namespace tellan::tiles3d
