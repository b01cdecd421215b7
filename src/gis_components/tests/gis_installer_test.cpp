/*
 * Runs the component installer end to end against small zip archives, offered both by an update
 * service and from an offline folder. The fixture fills a catalogue with three components in a
 * fresh folder, and its install() records progress events, so a test can compare phases, the
 * returned error and what is left on disk. Faults come from editing a catalogue entry, swapping an
 * archive, replacing the Python interpreter or holding the install lock from another process. The
 * shared cancel flag stays set until a test clears it, and phases() describes the latest install()
 * call alone.
 */
#include "gis_components/gis_installer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "archive_fixture.hpp"
#include "component_fixture.hpp"
#include "helpers/process_state.hpp"
#include "runtime_components/component_catalog.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "update_service.hpp"

namespace tellan::gis_components {
namespace {

using runtime_components::testing::fresh_dir;
using runtime_components::testing::make_zip;
namespace stdfs = runtime_components::testing::stdfs;
using runtime_components::testing::TarEntry;
using runtime_components::testing::UpdateService;
using runtime_components::testing::write_file;
using namespace std::chrono_literals;

// Expected both for an archive whose contents are refused and for an unpack that exceeds its time
// limit; the error alone does not tell the two apart.
const CommandError kUnpackRefused("GIS_COMPONENT_INVALID", "GIS 组件解包校验失败");
// The same error is expected whether the cancel comes while waiting for the lock, during a
// download or during the unpack.
const CommandError kCancelled("GIS_INSTALL_CANCELLED", "安装已取消，已核验的组件缓存会保留");

// The entries of a good component archive: its files and its manifest.
std::vector<TarEntry> component_entries(const std::string& id, const std::string& version = "1.0.0") {
    // The map sorts by path, so __init__.py comes before data.bin ('_' sorts before 'd'). That
    // fixes the entry order: data.bin is last, and one refusal case drops it with pop_back().
    const std::map<std::string, std::string> files = {{id + "/__init__.py", "NAME = '" + id + "'\n"}, {id + "/data.bin", id}};
    std::string manifest = R"({"files":{)";
    bool first = true;
    for (const auto& [path, contents] : files) {
        // The comma goes in front of each path but the first, so the JSON object ends without a
        // trailing one. Paths are pasted in unescaped.
        manifest += (first ? "\"" : ",\"") + path + "\":\"" + sha256_hex(contents) + "\"";
        first = false;
    }
    manifest += R"(},"id":")" + id + R"(","version":")" + version + "\"}";
    // The manifest must stay at index 0: add() hashes entries[0] as the manifest digest, and
    // listed_manifest edits it there.
    std::vector<TarEntry> entries = {{"manifest.json", manifest}};
    for (const auto& [path, contents] : files) entries.push_back({path, contents});
    return entries;
}

class GisInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_components::set_component_folders({stdfs::path(TELLAN_PYTHON_RUNTIME_DIR).parent_path(), std::nullopt});
        dir_ = fresh_dir("gis-install");
        setup_.root = dir_ / "gis-components";
        setup_.extra_ca_file = service_.ca_file();
        // This order becomes the catalogue order, which the event tests expect even when the ids
        // are requested the other way round.
        for (const char* id : {"gis-common", "gis-vector", "gis-raster"}) add(id, component_entries(id));
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    // Catalogue entry, offline copy and served copy of a component archive.
    void add(const std::string& id, const std::vector<TarEntry>& entries) {
        // The digest of the finished zip goes into both the file name and the catalogue entry, so
        // an archive with other contents gets another name and does not overwrite the earlier
        // copies.
        const auto zip = make_zip(entries);
        records::Package p{id, "1.0.0", id + "-" + sha256_hex(zip) + ".zip", "", sha256_hex(zip),
                           sha256_hex(entries[0].contents), zip.size(), 100};
        // The address can be set only after the file name, which is itself built from the digest.
        p.url = service_.url("/f/" + p.filename);
        service_.put(p.filename, zip);
        write_file(dir_ / "offline" / p.filename, zip);
        // Drops an earlier entry with the same id, so a test can swap an archive by calling add()
        // again. The new entry goes to the end of the catalogue, and references obtained from
        // package() are no longer valid.
        std::erase_if(setup_.catalog.components, [&](const auto& c) { return c.id == id; });
        setup_.catalog.components.push_back(p);
    }
    // Returns the catalogue entry itself, so changes made through the reference reach the next
    // install. An unknown id throws, which fails the test.
    records::Package& package(const std::string& id) {
        for (auto& p : setup_.catalog.components)
            if (p.id == id) return p;
        throw std::runtime_error(id);
    }
    Result<void> install(std::vector<std::string> ids, bool offline = false) {
        // Without this, phases() would mix the events of several calls made in one test.
        events_.clear();
        return install_gis_components(setup_, ids, [this](const GisInstallProgress& e) { events_.push_back(e); },
                                      offline ? std::optional(dir_ / "offline") : std::nullopt, cancel_);
    }
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        // An event without a component gives the bare phase, such as "checking"; one with a
        // component gives "downloading:gis-common".
        for (const auto& e : events_) out.push_back(e.phase + (e.component ? ":" + *e.component : ""));
        return out;
    }
    bool installed(const std::string& id) {
        // Checks the folder on disk against the catalogue entry instead of relying on what
        // install() reported.
        return verify_gis_component(gis_component_dir(setup_.root, package(id)), package(id), true).has_value();
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        // Looks for staging folders directly under the root. The iterator throws if the root does
        // not exist, so call this after an install has created it.
        for (const auto& e : stdfs::directory_iterator(setup_.root))
            if (e.path().filename().string().starts_with("stage-")) out.push_back(e.path().string());
        return out;
    }

    stdfs::path dir_;
    UpdateService service_;
    GisInstallSetup setup_;
    std::vector<GisInstallProgress> events_;
    // Atomic because some tests set it from a second thread while the install is running.
    std::atomic<bool> cancel_{false};
};

// Asks for two of the three components, in reverse catalogue order, and checks the folders: both
// are complete and the one not asked for stays absent.
TEST_F(GisInstaller, InstallsFromDownloadsInCatalogueOrderThenSkips) {
    ASSERT_TRUE(install({"gis-raster", "gis-common"})) << install({"gis-raster", "gis-common"}).error();
    EXPECT_TRUE(installed("gis-common"));
    EXPECT_TRUE(installed("gis-raster"));
    EXPECT_FALSE(installed("gis-vector"));
}

TEST_F(GisInstaller, EventsOfDownloadCacheAndInstalledComponents) {
    ASSERT_TRUE(install({"gis-raster", "gis-common"}));
    // The progress total is the sum of the archive sizes still to be fetched: bytes starts at 0 in
    // the first event and reaches this sum in the last.
    const auto total = package("gis-common").downloadBytes + package("gis-raster").downloadBytes;
    EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "downloading:gis-common", "verifying:gis-common",
                                                  "installing:gis-common", "downloading:gis-raster",
                                                  "verifying:gis-raster", "installing:gis-raster"}));
    EXPECT_EQ(events_.front().total, total);
    EXPECT_EQ(events_.front().bytes, 0u);
    EXPECT_EQ(events_.back().bytes, total);
    EXPECT_TRUE(stages().empty());

    // Installed: one "checking" with nothing to fetch.
    ASSERT_TRUE(install({"gis-common", "gis-raster"}));
    EXPECT_EQ(phases(), std::vector<std::string>{"checking"});
    EXPECT_EQ(events_.front().total, 0u);

    // Cached but damaged folder: only "installing", nothing fetched, even with an offline folder.
    write_file(gis_component_dir(setup_.root, package("gis-common")) / "gis-common/data.bin", "damaged");
    // With the offline copies gone and the request count unchanged, the cached archive is the one
    // source left for the repair.
    stdfs::remove_all(dir_ / "offline");
    const int before = service_.requests;
    ASSERT_TRUE(install({"gis-common"}, true));
    EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "installing:gis-common"}));
    EXPECT_EQ(service_.requests, before);
    EXPECT_TRUE(installed("gis-common"));
}

TEST_F(GisInstaller, OfflineFolder) {
    // An offline install must not touch the network, so the request count is compared afterwards.
    // Its events also go straight to "verifying", with no "downloading" phase.
    const int before = service_.requests;
    ASSERT_TRUE(install({"gis-vector", "gis-common"}, true));
    EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "verifying:gis-common", "installing:gis-common",
                                                  "verifying:gis-vector", "installing:gis-vector"}));
    EXPECT_EQ(service_.requests, before);
    // This component was not installed above, so no cached archive can stand in for the deleted
    // offline copy.
    stdfs::remove(dir_ / "offline" / package("gis-raster").filename);
    EXPECT_EQ(install({"gis-raster"}, true).error(), CommandError("GIS_PACKAGE_MISSING", "离线目录中缺少此技能的组件包"));
}

TEST_F(GisInstaller, DownloadFaults) {
    auto& common = package("gis-common");
    // The name under which an unfinished download is kept. A wrong length or a failed check
    // removes it, while a download stopped at the size limit leaves it behind.
    const auto part = setup_.root / "cache" / (common.filename + ".part");
    common.downloadBytes += 1;  // the served length now differs from the catalogue
    EXPECT_EQ(install({"gis-common"}).error(), CommandError("GIS_COMPONENT_INVALID", "GIS 下载大小不符"));
    EXPECT_FALSE(stdfs::exists(part));
    // Restores the true size through the same reference, so the next fault is not mixed with this
    // one.
    common.downloadBytes -= 1;

    common.url = service_.url("/error");  // no length: written, then refused and deleted
    common.downloadBytes = 18;
    EXPECT_EQ(install({"gis-common"}).error(), CommandError("GIS_COMPONENT_INVALID", "GIS 下载校验失败"));
    EXPECT_FALSE(stdfs::exists(part));

    common.url = service_.url("/flood");
    // The catalogue size acts as the upper limit while data arrives: with 100,000 bytes expected,
    // an endless body may put at most 100,000 on disk. file_size() throws if the partial file is
    // missing, so its presence is checked too.
    common.downloadBytes = 100'000;
    EXPECT_EQ(install({"gis-common"}).error(), CommandError("GIS_COMPONENT_INVALID", "GIS 下载超过大小上限"));
    EXPECT_LE(stdfs::file_size(part), 100'000u);

    common.url = "https://localhost:1/none";
    EXPECT_EQ(install({"gis-common"}).error(), CommandError("GIS_DOWNLOAD_FAILED", "GIS 组件下载失败，可重试或从本地安装"));
    // A proxy lookup that fails stops the download. The caller gets a fixed message about the
    // proxy, not the text returned here.
    setup_.proxy_for_url = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
        return std::unexpected("网络设置文件损坏");
    };
    EXPECT_EQ(install({"gis-common"}).error(), CommandError("GIS_DOWNLOAD_FAILED", "无法读取下载代理"));
}

TEST_F(GisInstaller, RefusedArchivesLeaveNothingBehind) {
    // Appends entries the manifest does not list to an otherwise good archive. Passing another
    // version instead gives a manifest that says 1.0.1 while add() still catalogues 1.0.0.
    auto with = [](std::vector<TarEntry> extra, std::string version = "1.0.0") {
        auto entries = component_entries("gis-common", version);
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    auto listed_manifest = [](const std::string& name) {
        auto entries = component_entries("gis-common");
        auto& manifest = entries[0].contents;
        // The search starts at 1 to skip the outer brace and finds the one that opens "files", at
        // index 9. The new pair goes in right after it, and its comma is valid because other files
        // follow. add() hashes the edited manifest, so its catalogue digest still agrees.
        manifest.insert(manifest.find("{", 1) + 1, "\"" + name + "\":\"" + sha256_hex("x") + "\",");
        entries.push_back({name, "x"});
        return entries;
    };
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
    } cases[] = {
        {"zip slip", listed_manifest("../escape")},
        {"absolute", listed_manifest("/tmp/escape-gis")},
        {"backslash", listed_manifest("a\\b")},
        {"unlisted entry", with({{"extra.py", "x"}})},
        {"folder entry", with({{"gis-common/", "", AE_IFDIR}})},
        {"symbolic link", with({{"link", "", AE_IFLNK, "/etc/passwd"}})},
        {"other version", with({}, "1.0.1")},
        {"listed file missing", [] {
             auto e = component_entries("gis-common");
             // Removes data.bin from the archive while the manifest goes on listing it.
             e.pop_back();
             return e;
         }()},
    };
    for (const auto& c : cases) {
        // Each turn replaces the catalogue entry, so the folder below is looked up again through
        // package() and not kept from an earlier turn.
        add("gis-common", c.entries);
        EXPECT_EQ(install({"gis-common"}, true).error(), kUnpackRefused) << c.what;
        EXPECT_TRUE(stages().empty()) << c.what;
        EXPECT_FALSE(stdfs::exists(gis_component_dir(setup_.root, package("gis-common")))) << c.what;
    }
    // Staging folders sit directly under the root, so "../escape" unpacked from one of them would
    // land here.
    EXPECT_FALSE(stdfs::exists(setup_.root / "escape"));
    EXPECT_FALSE(stdfs::exists("/tmp/escape-gis"));
}

TEST_F(GisInstaller, DamagedFolderIsReplacedAndAFolderLinkedOutsideIsLeftAlone) {
    ASSERT_TRUE(install({"gis-common"}));
    const auto folder = gis_component_dir(setup_.root, package("gis-common"));
    // Changes a listed file but leaves the folder in place, so the second install has to notice
    // the damage by checking contents, not by the folder's existence.
    write_file(folder / "gis-common/__init__.py", "damaged");
    ASSERT_TRUE(install({"gis-common"}));
    EXPECT_TRUE(installed("gis-common"));

    const auto outside = dir_ / "outside";
    stdfs::rename(folder, outside);
    // The damage makes a write through the link visible: if the installer repaired the folder
    // behind it, this text would be gone.
    write_file(outside / "gis-common/__init__.py", "damaged");
    stdfs::create_directory_symlink(outside, folder);
    EXPECT_EQ(install({"gis-common"}).error(), CommandError("GIS_STORAGE", "GIS 目录无效"));
    EXPECT_EQ(tellan::fs::read_file(outside / "gis-common/__init__.py").value(), "damaged");
    EXPECT_TRUE(stages().empty());
}

// A stand-in interpreter that starts a helper in its group, records it, and waits.
runtime_components::GisRuntime slow_interpreter(const stdfs::path& dir) {
    // The background sleep is the helper and its process id goes to helper.pid. The final wait
    // keeps the script alive, so the unpack can end early only by being stopped.
    write_file(dir / "python3", "#!/bin/sh\nsleep 60 &\necho $! > '" + (dir / "helper.pid").string() + "'\nwait\n");
    ::chmod((dir / "python3").c_str(), 0755);
    return {dir / "python3"};
}

bool helper_ended(const stdfs::path& pid_file) {
    auto text = tellan::fs::read_file(pid_file);
    // A missing id file means the interpreter never got as far as starting its helper, so this
    // counts as a failure and not as an ended process.
    if (!text) return false;
    return tellan::testing::process_ends_within(std::stoi(*text), 5s);
}

TEST_F(GisInstaller, CancelStopsTheUnpackWithItsGroup) {
    setup_.python = slow_interpreter(dir_);
    // Waits for the id file before cancelling, so the cancel arrives while the unpack is running
    // and not before it has begun.
    std::thread canceller([this] {
        while (!stdfs::exists(dir_ / "helper.pid")) std::this_thread::sleep_for(10ms);
        cancel_ = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = install({"gis-common"}, true);
    canceller.join();
    EXPECT_EQ(r.error(), kCancelled);
    // The helper sleeps for 60 seconds, so finishing within 20 shows that the cancel ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(helper_ended(dir_ / "helper.pid"));
    EXPECT_TRUE(stages().empty());
    // The verified archive stays cached.
    EXPECT_TRUE(stdfs::exists(setup_.root / "cache" / package("gis-common").filename));
}

TEST_F(GisInstaller, CancelDuringADownloadKeepsWhatWasVerified) {
    // The cancel arrives as the second archive's download starts.
    std::vector<std::string> seen;
    // Sets the flag from inside the progress callback, which fixes the moment of the cancel
    // without a second thread or a delay. install() has its own sink, so the installer is called
    // directly here.
    const auto sink = [&](const GisInstallProgress& e) {
        seen.push_back(e.phase + (e.component ? ":" + *e.component : ""));
        if (e.phase == "downloading" && e.component == "gis-vector") cancel_ = true;
    };
    const int before = service_.requests;
    EXPECT_EQ(install_gis_components(setup_, {"gis-common", "gis-vector"}, sink, std::nullopt, cancel_).error(), kCancelled);
    EXPECT_EQ(seen, (std::vector<std::string>{"checking", "downloading:gis-common", "verifying:gis-common",
                                              "installing:gis-common", "downloading:gis-vector"}));
    EXPECT_TRUE(installed("gis-common"));
    EXPECT_FALSE(installed("gis-vector"));
    EXPECT_FALSE(stdfs::exists(setup_.root / "cache" / package("gis-vector").filename));
    EXPECT_TRUE(stages().empty());
    // One request for the first archive and one for the second, which was cut off; the later retry
    // adds a single request more.
    EXPECT_EQ(service_.requests, before + 2);

    // Again: only the archive that was cut off is fetched.
    cancel_ = false;
    ASSERT_TRUE(install({"gis-common", "gis-vector"}));
    EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "downloading:gis-vector", "verifying:gis-vector",
                                                  "installing:gis-vector"}));
    EXPECT_EQ(events_.front().total, package("gis-vector").downloadBytes);
    EXPECT_EQ(service_.requests, before + 3);
    EXPECT_TRUE(installed("gis-vector"));
}

TEST_F(GisInstaller, UnpackTimeLimit) {
    setup_.python = slow_interpreter(dir_);
    // Far below the helper's 60 seconds, yet long enough for the script to write the process id
    // that helper_ended() needs.
    setup_.extract_limit = 500ms;
    EXPECT_EQ(install({"gis-common"}, true).error(), kUnpackRefused);
    EXPECT_TRUE(helper_ended(dir_ / "helper.pid"));
    EXPECT_TRUE(stages().empty());
}

TEST_F(GisInstaller, WaitsForAnotherProcessHoldingTheLock) {
    // The lock file lies in this folder, and flock cannot create it if the folder is missing.
    stdfs::create_directories(setup_.root);
    // The loop below probes with flock -n, which exits with 0 as long as the lock is free. It
    // tries up to 200 times with 10 ms pauses, so the install does not start before the lock is
    // taken.
    auto holder = process::Child::start({.argv = {"flock", (setup_.root / "install.lock").string(), "sleep", "60"}});
    ASSERT_TRUE(holder) << holder.error();
    // Wait until the other process holds the lock.
    for (int i = 0; i < 200 && ::system(("flock -n '" + (setup_.root / "install.lock").string() + "' true").c_str()) == 0; ++i)
        std::this_thread::sleep_for(10ms);

    std::thread canceller([this] {
        std::this_thread::sleep_for(300ms);
        cancel_ = true;
    });
    EXPECT_EQ(install({"gis-common"}, true).error(), kCancelled);
    canceller.join();
    // No "checking" event and no cache folder: the installer does nothing visible before it has
    // the lock.
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(stdfs::exists(setup_.root / "cache"));

    cancel_ = false;
    // Ends the holder after 300 ms, so the second install begins while the lock is taken and must
    // go on once it is free.
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        holder->kill();
    });
    ASSERT_TRUE(install({"gis-common"}, true));
    releaser.join();
    EXPECT_TRUE(installed("gis-common"));
}

}  // namespace
}  // namespace tellan::gis_components
