/*
 * Exercises the record reader, the per-account switch and the installer of the rtk runtime on real
 * files, with archives built by the tests themselves. In the installer tests, release() builds an
 * archive and a package record that agree with each other, install() runs the installer on that
 * record and collects the reported phases, and the test then inspects the folders. Refusals are
 * provoked by changing the archive, the record or the disk between release() and install(), so the
 * order of these calls matters.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "archive_fixture.hpp"
#include "component_fixture.hpp"
#include "helpers/process_state.hpp"
#include "rtk_runtime/rtk_installer.hpp"
#include "runtime_components/component_catalog.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "update_service.hpp"

namespace tellan::rtk_runtime {
namespace {

using runtime_components::testing::fresh_dir;
using runtime_components::testing::make_tar_gz;
namespace stdfs = runtime_components::testing::stdfs;
using runtime_components::testing::TarEntry;
using runtime_components::testing::UpdateService;
using runtime_components::testing::write_file;
using namespace std::chrono_literals;

const std::string kExecutableBody = "#!/bin/sh\necho condensed\n";
// The CRLF line ends count towards the digest that release() puts in the record, so a copy that
// normalised them would fail verification.
const std::string kRuntimeLicense = "Apache License\r\nVersion 2.0\r\n";

TEST(RtkRelease, RecordSettingsAndFolders) {
    // Has neither braces nor `licenseSha256`, so that each case below can append its own ending.
    const std::string base = R"("version":"0.40.0","url":"https://example.test/r.tar.gz","filename":"r.tar.gz","downloadBytes":3,"sha256":"s","executableMember":"rtk","executableBytes":4,"executableSha256":"e")";
    auto extra = read_rtk_package("{" + base + R"(,"licenseSha256":"l","id":"rtk-output","license":"Apache-2.0"})");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(extra->executableBytes, 4u);
    // A repeated field is an error even in an otherwise complete record; the later value does not
    // win.
    auto twice = read_rtk_package("{" + base + R"(,"licenseSha256":"l","version":"1"})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("duplicate field `version`"), std::string::npos) << twice.error();
    auto missing = read_rtk_package("{" + base + "}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `licenseSha256`"), std::string::npos) << missing.error();

    RtkDirCell cell;
    EXPECT_EQ(cell.get().error(), CommandError("RTK_STORAGE", "无法读取命令精简组件保存位置"));
    cell.set("/data/one");
    // The first folder set stays, so the path checked next lies under /data/one.
    cell.set("/data/two");
    EXPECT_EQ(*cell.get(), stdfs::path("/data/one/rtk-runtime"));
    const auto account = rtk_account_dir("/r", "42");
    EXPECT_EQ(account, rtk_account_dir("/r", "42"));
    // The folder name is the digest of the account id, so the id's own characters do not reach the
    // path.
    EXPECT_EQ(account.filename(), sha256_hex("42"));
    EXPECT_EQ(account.parent_path(), stdfs::path("/r/accounts"));
}

TEST(RtkRelease, EnabledSetting) {
    const auto dir = fresh_dir("rtk-settings");
    const auto file = rtk_account_dir(dir, "42") / "settings.json";
    EXPECT_FALSE(read_rtk_enabled(file));
    ASSERT_TRUE(save_rtk_enabled(dir, "42", true));
    EXPECT_EQ(tellan::fs::read_file(file).value(), R"({"enabled":true})");
    EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_TRUE(read_rtk_enabled(file));
    EXPECT_FALSE(read_rtk_enabled(rtk_account_dir(dir, "43") / "settings.json"));
    // Only the JSON boolean `true` inside an object switches the setting on. The string "true",
    // the number 1 and null read as off, while an unknown extra field is ignored.
    struct Case {
        const char* text;
        bool enabled;
    } cases[] = {{R"({"enabled":"true"})", false}, {R"({"enabled":1})", false}, {"[true]", false},
                 {R"({"enabled":true,"other":5})", true}, {"{", false}, {R"({"enabled":null})", false}};
    for (const auto& c : cases) {
        write_file(file, c.text);
        EXPECT_EQ(read_rtk_enabled(file), c.enabled) << c.text;
    }
    // A link or a folder in the file's place reads as off and is not written through.
    write_file(dir / "elsewhere.json", R"({"enabled":true})");
    stdfs::remove(file);
    stdfs::create_symlink(dir / "elsewhere.json", file);
    EXPECT_FALSE(read_rtk_enabled(file));
    EXPECT_EQ(save_rtk_enabled(dir, "42", false).error(), CommandError("RTK_STORAGE", "命令精简设置文件无效"));
    // The save asked for false, so the remaining `true` shows that nothing was written through the
    // link.
    EXPECT_EQ(tellan::fs::read_file(dir / "elsewhere.json").value(), R"({"enabled":true})");
    stdfs::remove(file);
    stdfs::create_directory(file);
    EXPECT_FALSE(read_rtk_enabled(file));
    EXPECT_EQ(save_rtk_enabled(dir, "42", false).error(), CommandError("RTK_STORAGE", "命令精简设置文件无效"));
    stdfs::remove_all(dir);
}

class RtkInstall : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fresh_dir("rtk");
        setup_.python = {stdfs::path(TELLAN_PYTHON_RUNTIME_DIR) / "bin/python3"};
        setup_.rtk_dir = dir_ / "rtk-runtime";
        setup_.license = kRuntimeLicense;
        setup_.extra_ca_file = service_.ca_file();
        // Needs dir_ to be set, because release() also writes the local archive there. README.md
        // is an extra entry that must not turn up in the install folder.
        release({{"rtk", kExecutableBody, AE_IFREG, "", 0755}, {"README.md", "readme"}});
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    // Builds the archive and derives the record from it. The archive's size and digest match, but
    // those of the executable come from kExecutableBody whatever the entries hold, so an unfitting
    // entry is met while unpacking and not by the archive check.
    void release(const std::vector<TarEntry>& entries) {
        archive_ = make_tar_gz(entries);
        auto& p = setup_.package;
        p = {"0.40.0", "", "rtk-x86_64-unknown-linux-gnu.tar.gz", archive_.size(), sha256_hex(archive_), "rtk",
             kExecutableBody.size(), sha256_hex(kExecutableBody), sha256_hex(kRuntimeLicense)};
        service_.put(sha256_hex(archive_), archive_);
        p.url = service_.url("/f/" + sha256_hex(archive_));
        write_file(dir_ / "local.tar.gz", archive_);
    }
    // Clears the phases first, so that they describe the latest run alone. With `local` the
    // installer gets the path of local.tar.gz; otherwise it gets nullopt and has to use the
    // record's url.
    Result<void> install(bool local = false) {
        phases_.clear();
        return install_rtk(setup_, local ? std::optional(dir_ / "local.tar.gz") : std::nullopt,
                           [this](const RtkInstallProgress& e) { phases_.push_back(e.phase); }, cancel_);
    }
    stdfs::path install_dir() const { return rtk_install_dir(setup_.rtk_dir, setup_.package); }
    // Searches the tree below rtk_dir for staging folders and temporary files by name. The
    // iterator throws when rtk_dir does not exist, so call this after an install has made the
    // folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : stdfs::recursive_directory_iterator(setup_.rtk_dir)) {
            auto name = e.path().filename().string();
            if (name.starts_with("stage-") || name.starts_with(".tmp")) out.push_back(name);
        }
        return out;
    }

    stdfs::path dir_;
    UpdateService service_;
    RtkInstallSetup setup_;
    std::string archive_;
    std::vector<std::string> phases_;
    // Atomic because the cancel test sets it from a second thread while install() is running.
    std::atomic<bool> cancel_{false};
};

TEST_F(RtkInstall, DownloadsInstallsAndThenFindsItIntact) {
    ASSERT_TRUE(install()) << install().error();
    EXPECT_EQ(phases_.front(), "checking");
    EXPECT_EQ(phases_.back(), "installing");
    EXPECT_TRUE(rtk_install_verified(install_dir(), setup_.package));
    EXPECT_EQ(stdfs::status(install_dir() / "rtk").permissions() & stdfs::perms::owner_exec, stdfs::perms::owner_exec);
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(install_dir())) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LICENSE.txt", "rtk"}));
    EXPECT_TRUE(leftovers().empty());

    ASSERT_TRUE(install(true));
    EXPECT_EQ(phases_, std::vector<std::string>{"checking"});

    // Damaged, with the archive cached: no download, the local file is not read.
    write_file(install_dir() / "LICENSE.txt", "changed");
    const int before = service_.requests;
    stdfs::remove(dir_ / "local.tar.gz");
    ASSERT_TRUE(install(true));
    EXPECT_EQ(phases_, (std::vector<std::string>{"checking", "installing"}));
    EXPECT_EQ(service_.requests, before);
    EXPECT_TRUE(rtk_install_verified(install_dir(), setup_.package));
}

TEST_F(RtkInstall, VerifiedInstallation) {
    ASSERT_TRUE(install(true));
    struct Damage {
        const char* what;
        std::function<void(const stdfs::path&)> apply;
    } damages[] = {
        {"executable one byte short", [](const stdfs::path& d) { write_file(d / "rtk", kExecutableBody.substr(1)); }},
        {"licence changed", [](const stdfs::path& d) { write_file(d / "LICENSE.txt", kRuntimeLicense + " "); }},
        {"licence missing", [](const stdfs::path& d) { stdfs::remove(d / "LICENSE.txt"); }},
    };
    for (const auto& damage : damages) {
        const auto copy = dir_ / "copy";
        stdfs::remove_all(copy);
        stdfs::copy(install_dir(), copy, stdfs::copy_options::recursive);
        // Shows that the copy is good before the damage, so that the refusal below can be put down
        // to the damage.
        ASSERT_TRUE(rtk_install_verified(copy, setup_.package));
        damage.apply(copy);
        EXPECT_FALSE(rtk_install_verified(copy, setup_.package)) << damage.what;
    }
    stdfs::create_directory_symlink(install_dir(), dir_ / "link");
    EXPECT_FALSE(rtk_install_verified(dir_ / "link", setup_.package));
}

TEST_F(RtkInstall, RefusedArchivesAndPlaces) {
    const CommandError wrong_local("RTK_INVALID", "请选择官方 RTK 0.40.0 Linux 安装包");
    write_file(dir_ / "local.tar.gz", archive_ + "x");
    EXPECT_EQ(install(true).error(), wrong_local);
    stdfs::remove(dir_ / "local.tar.gz");
    write_file(dir_ / "real.tar.gz", archive_);
    stdfs::create_symlink(dir_ / "real.tar.gz", dir_ / "local.tar.gz");
    EXPECT_EQ(install(true).error(), wrong_local);
    stdfs::remove(dir_ / "local.tar.gz");
    auto other = archive_;
    // Flipping one bit keeps the size, so this file gets past the size comparison and fails on its
    // digest, with a different message from the one for a wrong file.
    other.back() ^= 1;
    write_file(dir_ / "local.tar.gz", other);
    EXPECT_EQ(install(true).error(), CommandError("RTK_INVALID", "组件安装包校验失败"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(stdfs::exists(setup_.rtk_dir / "cache" / setup_.package.filename));

    const CommandError refused("RTK_INVALID", "组件解包校验失败");
    // The cases are the executable in a subfolder, the executable twice, and a link under its
    // name. The record matches each archive, so the refusal comes from the unpacking.
    for (const auto& entries : std::vector<std::vector<TarEntry>>{
             {{"bin/rtk", kExecutableBody}},
             {{"rtk", kExecutableBody}, {"rtk", kExecutableBody}},
             {{"rtk", "", AE_IFLNK, "/bin/sh"}},
         }) {
        release(entries);
        EXPECT_EQ(install(true).error(), refused);
        EXPECT_TRUE(leftovers().empty());
        EXPECT_FALSE(stdfs::exists(install_dir()));
    }

    release({{"rtk", kExecutableBody, AE_IFREG, "", 0755}});
    // The record keeps the size of the good archive, so it is that limit which has to stop the
    // download.
    setup_.package.url = service_.url("/flood");
    EXPECT_EQ(install().error(), CommandError("RTK_INVALID", "组件下载超过大小上限"));
    EXPECT_TRUE(leftovers().empty());

    // An install folder that is a link is left alone.
    stdfs::create_directories(dir_ / "elsewhere");
    stdfs::create_directories(setup_.rtk_dir);
    stdfs::create_directory_symlink(dir_ / "elsewhere", install_dir());
    EXPECT_EQ(install(true).error(), CommandError("RTK_STORAGE", "组件目录无效"));
    EXPECT_TRUE(stdfs::is_symlink(install_dir()));
    stdfs::remove(install_dir());

    stdfs::remove(setup_.rtk_dir / "install.lock");
    stdfs::create_directory(setup_.rtk_dir / "install.lock");
    EXPECT_EQ(install(true).error(), CommandError("RTK_STORAGE", "组件安装锁无效"));
}

// Replaces the interpreter with a shell script that starts a background `sleep`, records its
// process id and waits. Ending the shell alone would leave that helper running, so the test
// watches the helper.
TEST_F(RtkInstall, CancelStopsTheExtractionWithItsGroup) {
    write_file(dir_ / "python3", "#!/bin/sh\nsleep 60 &\necho $! > '" + (dir_ / "helper.pid").string() + "'\nwait\n");
    ::chmod((dir_ / "python3").c_str(), 0755);
    setup_.python = {dir_ / "python3"};
    // Waits for the pid file, so that the cancel arrives while the script is running and not
    // before the extraction.
    std::thread canceller([this] {
        while (!stdfs::exists(dir_ / "helper.pid")) std::this_thread::sleep_for(10ms);
        cancel_ = true;
    });
    EXPECT_EQ(install(true).error(), CommandError("RTK_INSTALL_CANCELLED", "安装已取消，可稍后重试"));
    canceller.join();
    const pid_t helper = std::stoi(tellan::fs::read_file(dir_ / "helper.pid").value());
    // The sleep would last 60 seconds by itself, so its end within 5 seconds shows that it was
    // stopped.
    EXPECT_TRUE(tellan::testing::process_ends_within(helper, 5s));
    EXPECT_TRUE(leftovers().empty());
    // A cancel keeps the cached archive, so a retry need not fetch it again.
    EXPECT_TRUE(stdfs::exists(setup_.rtk_dir / "cache" / setup_.package.filename));
}

}  // namespace
}  // namespace tellan::rtk_runtime
