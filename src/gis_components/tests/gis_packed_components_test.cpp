// The GIS component archives this build packs from Debian's Python packages: packed again
// they are the same bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "component_fixture.hpp"
#include "gis_components/gis_catalog.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::gis_components {
namespace gis_packed_test {

using runtime_components::testing::fresh_dir;
namespace stdfs = runtime_components::testing::stdfs;
using namespace std::chrono_literals;

const stdfs::path kBuilt = TELLAN_GIS_ZIPS_DIR;
const std::string kPath = "/agent-updates/linux-x86_64/components/1/";
// The service origin this build was packed for (none by default).
const std::string kOrigin = TELLAN_GIS_ORIGIN;

std::string read_bytes(const stdfs::path& path) {
    auto text = fs::read_file(path);
    EXPECT_TRUE(text) << path;
    return text ? *text : std::string();
}

records::Catalog built_catalog() {
    auto catalog = read_gis_catalog(read_bytes(kBuilt / "gis-catalog.json"));
    EXPECT_TRUE(catalog) << catalog.error();
    return catalog ? *catalog : records::Catalog{};
}

stdfs::path archive_of(const records::Package& p) { return kBuilt / ("." + kPath) / p.filename; }

process::Outcome run_ok(process::Launch launch, std::chrono::milliseconds limit = 120s) {
    launch.out = process::Stream::Pipe;
    launch.err = process::Stream::Pipe;
    auto run = process::run(launch, limit);
    EXPECT_TRUE(run && run->exit.ok()) << launch.argv.at(0) << ": " << (run ? run->err : run.error());
    return run ? *run : process::Outcome{};
}

TEST(GisPackedArchives, CatalogueNamesEachArchiveByItsDigestAndSize) {
    const auto catalog = built_catalog();
    std::vector<std::string> ids;
    for (const auto& p : catalog.components) {
        ids.push_back(p.id);
        const auto zip = read_bytes(archive_of(p));
        EXPECT_EQ(p.version, "1.0.0");
        EXPECT_EQ(p.sha256, sha256_hex(zip)) << p.id;
        EXPECT_EQ(p.downloadBytes, zip.size()) << p.id;
        EXPECT_EQ(p.filename, p.id + "-" + p.sha256 + ".zip");
        // A default build names no origin: the address is then the service's path alone.
        EXPECT_EQ(p.url, kOrigin + kPath + p.filename);
        EXPECT_GT(p.installedBytes, p.downloadBytes) << p.id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"gis-common", "gis-vector", "gis-raster"}));
}

TEST(GisPackedArchives, PinnedOnlyWhenTheBuildNamesAnOrigin) {
    const std::string pinned = TELLAN_GIS_PINNED;
    if (pinned == "packed") {
        EXPECT_EQ(load_gis_catalog(), built_catalog());
    } else if (pinned == "none") {
        EXPECT_TRUE(load_gis_catalog().components.empty());
    }
}

TEST(GisPackedArchives, PackingAgainGivesTheSameBytes) {
    const auto again = fresh_dir("gis-pack");
    const auto started = std::chrono::steady_clock::now();
    run_ok({.argv = {"python3", TELLAN_GIS_PACK_SCRIPT, again.string(), "--origin", kOrigin}, .keep_env = {"PATH"}});
    std::printf("packing the three archives: %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    EXPECT_EQ(read_bytes(again / "gis-catalog.json"), read_bytes(kBuilt / "gis-catalog.json"));
    std::size_t archives = 0;
    for (const auto& entry : stdfs::directory_iterator(again / ("." + kPath))) {
        ++archives;
        EXPECT_EQ(read_bytes(entry.path()), read_bytes(kBuilt / ("." + kPath) / entry.path().filename()))
            << entry.path().filename();
    }
    EXPECT_EQ(archives, 3u);
    stdfs::remove_all(again);
}

}  // namespace gis_packed_test
}  // namespace tellan::gis_components
