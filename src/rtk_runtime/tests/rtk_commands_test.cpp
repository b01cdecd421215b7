/*
 * Drives the four RTK commands through the app harness against a tiny release whose archive is
 * built on the spot and installed from a local path. The fixture puts an account source, a command
 * setup and an event sink into the harness state, and tests swap these to change the account, slow
 * the unpacking or cause failures. The RTK folder, the registry of running installs and the test
 * channel belong to the whole process, so each test has to clear or allow for what an earlier one
 * left there. The last test works without the fixture and checks how a release read from files
 * takes over.
 */
#include "rtk_runtime/rtk_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "archive_fixture.hpp"
#include "component_fixture.hpp"
#include "runtime_components/component_catalog.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::rtk_runtime {
namespace {

using runtime_components::testing::fresh_dir;
using runtime_components::testing::make_tar_gz;
namespace stdfs = runtime_components::testing::stdfs;
using runtime_components::testing::write_file;
using namespace std::chrono_literals;

// The executable packed into the archive. The release record takes its size and digest from this
// text, so they are computed and not written out.
const std::string kBody = "#!/bin/sh\necho condensed\n";
// The CRLF ending matters: the install check compares the licence's digest, so a newline
// conversion on the way to disk would make the install fail.
const std::string kLicense = "licence\r\n";

// Each test starts with account 42 signed in, an empty RTK folder and nothing installed.
class RtkCommands : public ::testing::Test {
protected:
    RtkCommands() {
        add_rtk_commands(harness_.table());
        // An empty user_ stands for nobody signed in. The mutex is needed because one test changes
        // the user from a second thread while an install runs.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard lock(user_mutex_);
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
        set_rtk_runtime_dir(harness_.app().data_dir);
        // The folder cell is process-wide and filled once, so the path is read back from it and
        // not derived from this harness. Clearing it removes what an earlier test installed.
        rtk_dir_ = *rtk_runtime_dir();
        stdfs::remove_all(rtk_dir_);
        archive_ = make_tar_gz({{"rtk", kBody, AE_IFREG, "", 0755}});
        write_file(dir_ / "rtk.tar.gz", archive_);
        auto& setup = harness_.state().emplace<RtkCommandSetup>();
        // Positional, in the order of Package's fields. Sizes and digests come from the real bytes
        // so the installer's checks pass; the address is not contacted, because the installs here
        // pass archivePath.
        setup.package = Package{"0.40.0", "https://localhost:1/none", "rtk.tar.gz", archive_.size(), sha256_hex(archive_),
                                "rtk", kBody.size(), sha256_hex(kBody), sha256_hex(kLicense)};
        setup.license = kLicense;
        // The harness's start-up fixed the component folders beside this test program.
        setup.python = {stdfs::path(TELLAN_PYTHON_RUNTIME_DIR) / "bin/python3"};
        // Stores event name and payload as one string, so a test can compare a whole event at
        // once.
        harness_.state().emplace<app::EventSink>(app::EventSink{[this](std::string_view event, std::string payload) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(std::string(event) + " " + payload);
        }});
    }
    ~RtkCommands() override { stdfs::remove_all(dir_); }

    void sign_in(std::string user) {
        std::lock_guard lock(user_mutex_);
        user_ = std::move(user);
    }
    json::Value ok(std::string_view command, std::string_view args) {
        auto reply = harness_.call_json(command, args);
        EXPECT_TRUE(reply.ok) << command << " " << reply.json;
        return json::parse(reply.json).value_or(json::Value());
    }
    // A missing or non-string field becomes an empty string, so an unexpected reply shows up as a
    // failed comparison.
    CommandError refused(std::string_view command, std::string_view args) {
        auto reply = harness_.call_json(command, args);
        EXPECT_FALSE(reply.ok) << command << " " << reply.json;
        auto value = json::parse(reply.json).value_or(json::Value());
        return {value["code"].is_string() ? value["code"].as_string() : "", value["message"].is_string() ? value["message"].as_string() : ""};
    }
    // The id goes into the JSON unescaped, so ids passed here must not contain quotes or
    // backslashes.
    std::string install_args(const std::string& id) {
        return R"({"archivePath":")" + (dir_ / "rtk.tar.gz").string() + R"(","requestId":")" + id + R"("})";
    }

    app::testing::AppHarness harness_;
    stdfs::path dir_ = fresh_dir("rtk-commands");
    stdfs::path rtk_dir_;
    std::string archive_;
    std::mutex user_mutex_;
    std::string user_ = "42";
    std::mutex events_mutex_;
    std::vector<std::string> events_;
};

TEST_F(RtkCommands, CommandsFollowTheirRows) {
    for (std::string name : {"rtk_status", "rtk_set_enabled", "rtk_install", "rtk_install_cancel"}) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(app::testing::MatchesRow(harness_.table().find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

TEST_F(RtkCommands, StatusSwitchAndInstall) {
    auto status = ok("rtk_status", "{}");
    // Compared as text, which also pins the key order. With nothing cached, downloadBytes is the
    // full archive size.
    EXPECT_EQ(json::to_text(status),
              R"({"activeRequestId":null,"downloadBytes":)" + std::to_string(archive_.size()) +
                  R"(,"enabled":false,"installed":false,"installedBytes":)" + std::to_string(kBody.size()) +
                  R"(,"ready":false,"sourceUrl":"https://github.com/rtk-ai/rtk/releases/tag/v0.40.0","supported":true,"version":"0.40.0"})");
    EXPECT_EQ(refused("rtk_set_enabled", R"({"value":true})"),
              CommandError("RTK_NOT_INSTALLED", "请先安装或修复命令输出精简组件"));
    // The refused switch must leave no trace: the account's folder has not been created. Switching
    // off is accepted even with nothing installed.
    EXPECT_FALSE(stdfs::exists(rtk_account_dir(rtk_dir_, "42")));
    EXPECT_FALSE(ok("rtk_set_enabled", R"({"value":false})")["enabled"].as_bool());

    auto installed = ok("rtk_install", install_args("req-1"));
    EXPECT_TRUE(installed["ready"].as_bool());
    EXPECT_TRUE(installed["enabled"].as_bool());
    EXPECT_TRUE(installed["activeRequestId"].is_null());
    // After the install nothing is left to download, so the count falls from the archive's size to
    // 0.
    EXPECT_EQ(installed["downloadBytes"].as_u64(), 0u);
    {
        std::lock_guard lock(events_mutex_);
        ASSERT_FALSE(events_.empty());
        EXPECT_EQ(events_.front(), R"(tellan:rtk-install-progress {"bytes":0,"phase":"checking","requestId":"req-1","total":0})");
        // The installer's own last phase is "installing"; "ready" is added by the command once the
        // install has succeeded.
        EXPECT_EQ(events_.back(), R"(tellan:rtk-install-progress {"bytes":0,"phase":"ready","requestId":"req-1","total":0})");
    }
    // Per account: another account sees it installed and off.
    sign_in("43");
    auto other = ok("rtk_status", "{}");
    EXPECT_TRUE(other["ready"].as_bool());
    EXPECT_FALSE(other["enabled"].as_bool());
    EXPECT_TRUE(ok("rtk_set_enabled", R"({"value":true})")["enabled"].as_bool());
    sign_in("42");
    // Switching 42 off while 43 is on shows that the two settings are stored apart, though both
    // accounts share one installed executable.
    EXPECT_FALSE(ok("rtk_set_enabled", R"({"value":false})")["enabled"].as_bool());
    sign_in("43");
    EXPECT_TRUE(ok("rtk_status", "{}")["enabled"].as_bool());

    sign_in("");
    EXPECT_EQ(refused("rtk_status", "{}").code, "AUTH_REQUIRED");
}

TEST_F(RtkCommands, TheTurnsRecordNamesTheToolAndTheAccountsSwitch) {
    const auto account = rtk_account_dir(rtk_dir_, "42");
    const auto install = rtk_install_dir(rtk_dir_, *harness_.state().get<RtkCommandSetup>().package);
    // Only `enabled` varies; paths and the pinned digest are the same whether or not the tool can
    // be used.
    auto expected = [&](bool enabled) {
        return json::object({{"enabled", json::Value(enabled)},
                             {"executable", json::Value((install / "rtk").string())},
                             {"profile", json::Value((account / "profile").string())},
                             {"settingsFile", json::Value((account / "settings.json").string())},
                             {"sha256", json::Value(sha256_hex(kBody))}});
    };
    // Nothing installed: the record says so, and the account's folders are made.
    EXPECT_EQ(rtk_output_for_turn(harness_.state(), "42"), expected(false));
    for (const char* folder : {"profile", "profile/temp", "profile/appdata", "profile/localappdata"})
        EXPECT_TRUE(is_plain_entry(account / folder, true)) << folder;
    EXPECT_TRUE(ok("rtk_install", install_args("req-3"))["enabled"].as_bool());
    EXPECT_EQ(rtk_output_for_turn(harness_.state(), "42"), expected(true));
    // Replaced after its check: off, with the pinned digest still named.
    write_file(install / "rtk", "#!/bin/sh\necho other\n");
    // The account's saved switch is still on, but `enabled` also needs a verified executable. The
    // replacement has 21 bytes where the record says 25.
    EXPECT_EQ(rtk_output_for_turn(harness_.state(), "42"), expected(false));

    // An account folder that is a link, or a build that pins no release: no record.
    const auto linked = rtk_account_dir(rtk_dir_, "44");
    stdfs::create_directories(linked.parent_path());
    // The target is an existing folder, so following the link would work; it is the link itself
    // that is refused.
    stdfs::create_directory_symlink(dir_, linked);
    EXPECT_TRUE(rtk_output_for_turn(harness_.state(), "44").is_null());
    harness_.state().get<RtkCommandSetup>().package.reset();
    EXPECT_TRUE(rtk_output_for_turn(harness_.state(), "42").is_null());
}

TEST_F(RtkCommands, RequestIdsAndCancel) {
    // One id for each way to break the rule: empty, one byte too long, an underscore, a space and
    // a non-ASCII letter. The 80-byte id below is the longest accepted.
    for (const std::string& id : {std::string(), std::string(81, 'a'), std::string("a_b"), std::string("a b"), std::string("é")})
        EXPECT_EQ(refused("rtk_install", install_args(id)), CommandError("RTK_INSTALL_INVALID", "安装请求标识无效")) << id;
    EXPECT_TRUE(ok("rtk_install", install_args(std::string(80, 'a')))["ready"].as_bool());
    // Cancelling an unknown id is not an error; it answers `cancelled` false.
    EXPECT_FALSE(ok("rtk_install_cancel", R"({"requestId":"none"})")["cancelled"].as_bool());

    // A running install of this account: visible, a second one refused, another account may
    // not cancel it, its owner may.
    auto& installs = active_rtk_installs();
    // The entry is registered by hand, so the checks do not depend on the timing of a real
    // install. The test keeps its own share of the flag to see whether a cancel reached it.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        // The inner scope releases the registry before the commands below need it themselves.
        std::lock_guard lock(installs.mutex);
        installs.entries.emplace("running", ActiveRtkInstalls::Entry{"42", flag});
    }
    EXPECT_EQ(ok("rtk_status", "{}")["activeRequestId"].as_string(), "running");
    EXPECT_EQ(refused("rtk_install", install_args("other")), CommandError("RTK_INSTALL_ACTIVE", "组件安装已在进行"));
    sign_in("43");
    EXPECT_TRUE(ok("rtk_status", "{}")["activeRequestId"].is_null());
    EXPECT_EQ(refused("rtk_install_cancel", R"({"requestId":"running"})"), CommandError("ACCOUNT_CHANGED", "此安装不属于当前账号"));
    // The refused cancel must not have touched the flag.
    EXPECT_FALSE(*flag);
    sign_in("42");
    EXPECT_TRUE(ok("rtk_install_cancel", R"({"requestId":"running"})")["cancelled"].as_bool());
    // A repeated cancel still answers true, because the entry stays until its install ends.
    EXPECT_TRUE(ok("rtk_install_cancel", R"({"requestId":"running"})")["cancelled"].as_bool());
    EXPECT_TRUE(*flag);
    std::lock_guard lock(installs.mutex);
    // No install is behind this entry, so nothing else would remove it, and account 42 would stay
    // busy for later tests in the process.
    installs.entries.erase("running");
}

TEST_F(RtkCommands, AccountSwitchDuringInstallEnablesNobody) {
    // A slow unpack lets the account change while the install runs.
    write_file(dir_ / "python3", "#!/bin/sh\nsleep 1\nexec '" + (stdfs::path(TELLAN_PYTHON_RUNTIME_DIR) / "bin/python3").string() + "' \"$@\"\n");
    ::chmod((dir_ / "python3").c_str(), 0755);
    harness_.state().get<RtkCommandSetup>().python = {dir_ / "python3"};
    // The switch at 300 ms falls within the script's one-second sleep: the command starts as 42
    // and finds 43 signed in when the unpacking is done.
    std::thread switcher([this] {
        std::this_thread::sleep_for(300ms);
        sign_in("43");
    });
    EXPECT_EQ(refused("rtk_install", install_args("req-2")),
              CommandError("ACCOUNT_CHANGED", "账号已切换，组件已缓存，请在当前账号启用"));
    switcher.join();
    auto status = ok("rtk_status", "{}");
    // The refusal concerns only the switch: the files are installed and verified, yet neither the
    // old nor the new account is turned on.
    EXPECT_TRUE(status["ready"].as_bool());
    EXPECT_FALSE(status["enabled"].as_bool());
    sign_in("42");
    EXPECT_FALSE(ok("rtk_status", "{}")["enabled"].as_bool());
    EXPECT_TRUE(active_rtk_installs().entries.empty());
}

TEST_F(RtkCommands, EventsThatCannotBeSentDoNotStopTheInstall) {
    // Installer::send() does not catch, so the command has to stop this exception in the sink it
    // passes down, or the install would end here.
    harness_.state().get<app::EventSink>().emit = [](std::string_view, std::string) {
        throw std::runtime_error("window gone");
    };
    auto installed = ok("rtk_install", install_args("unseen"));
    EXPECT_TRUE(installed["ready"].as_bool());
    EXPECT_TRUE(installed["enabled"].as_bool());
}

TEST_F(RtkCommands, ABodyThatThrowsAnswersItsOwnError) {
    auto& account = harness_.state().get<app::AccountSource>();
    const auto signed_in = account.signed_in_user_id;
    account.signed_in_user_id = []() -> Result<std::string> { throw std::runtime_error("lost"); };
    // The same exception gives a different code or message per command, since each has its own
    // fallback error.
    EXPECT_EQ(refused("rtk_status", "{}"), CommandError("RTK_STORAGE", "无法核对命令精简组件"));
    EXPECT_EQ(refused("rtk_set_enabled", R"({"value":false})"), CommandError("RTK_STORAGE", "无法保存命令精简设置"));
    EXPECT_EQ(refused("rtk_install", install_args("lost-early")), CommandError("RTK_INSTALL_FAILED", "组件安装中断"));

    // Lost after the install ran: the request is no longer registered and may run again.
    int reads = 0;
    account.signed_in_user_id = [&reads, signed_in]() -> Result<std::string> {
        // The first read, before the install, succeeds; the second, after it, throws. The check
        // for 2 below fails if the command starts reading the account more or less often.
        if (++reads > 1) throw std::runtime_error("lost");
        return signed_in();
    };
    EXPECT_EQ(refused("rtk_install", install_args("lost-late")), CommandError("RTK_INSTALL_FAILED", "组件安装中断"));
    EXPECT_EQ(reads, 2);
    account.signed_in_user_id = signed_in;
    EXPECT_TRUE(ok("rtk_status", "{}")["activeRequestId"].is_null());
    // Using the same id again shows that the failed request was taken out of the registry.
    EXPECT_TRUE(ok("rtk_install", install_args("lost-late"))["enabled"].as_bool());
}

TEST(RtkTestChannel, TakenOnlyUnderTestAutomationAndThenTheProcesssRelease) {
    const auto dir = fresh_dir("rtk-test-channel");
    // Builds a release record where only the licence digest varies. No archive is fetched in this
    // test, so the other digests need only be 64 hex digits.
    const auto record = [](const std::string& license_digest) {
        return R"({"version":"0.41.0","url":"https://127.0.0.1:1/rtk.tar.gz","filename":"rtk.tar.gz","downloadBytes":3,)"
               R"("sha256":")" + std::string(64, 'a') + R"(","executableMember":"rtk","executableBytes":4,"executableSha256":")" +
               std::string(64, 'b') + R"(","licenseSha256":")" + license_digest + R"("})";
    };
    write_file(dir / "good.json", record(sha256_hex(kLicense)));
    write_file(dir / "other-licence.json", record(std::string(64, 'c')));
    write_file(dir / "bad.json", R"({"version":1})");
    write_file(dir / "LICENSE.txt", kLicense);
    const auto path = [&](const char* name) { return (dir / name).string(); };
    const auto license = path("LICENSE.txt");

    // Automation off, or on without a release file, means no channel and no error, even though a
    // licence and CA are given.
    for (auto [automation, release] : {std::pair{false, path("good.json")}, std::pair{true, std::string()}}) {
        auto none = rtk_test_channel(automation, release.empty() ? nullptr : release.c_str(), license.c_str(), "/ca.pem");
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    // Under automation a bad setup is an error, not a quiet return to the pinned release: a
    // malformed record, a licence that does not match its digest, a missing record file, and no
    // licence file named.
    for (auto [release, licence] : {std::pair{path("bad.json"), license}, std::pair{path("other-licence.json"), license},
                                    std::pair{path("missing.json"), license}, std::pair{path("good.json"), std::string()}}) {
        auto refused = rtk_test_channel(true, release.c_str(), licence.empty() ? nullptr : licence.c_str(), nullptr);
        ASSERT_FALSE(refused) << release;
        EXPECT_EQ(refused.error().code, "RTK_STORAGE");
    }

    const auto rtk_dir = dir / "rtk-runtime";
    const auto user = std::string("42");
    // Comparing with the pinned release lets this hold in builds with and without one. It has to
    // run before the channel is put in use.
    EXPECT_EQ(rtk_status_view(rtk_dir, user)["supported"].as_bool(), pinned_rtk_package().has_value());
    auto taken = rtk_test_channel(true, path("good.json").c_str(), license.c_str(), "/ca.pem");
    ASSERT_TRUE(taken && *taken) << (taken ? "" : taken.error().message);
    EXPECT_EQ((*taken)->package.version, "0.41.0");
    EXPECT_EQ((*taken)->license, kLicense);
    EXPECT_EQ((*taken)->ca_file, "/ca.pem");
    // From here the channel's release applies for the rest of the process; there is no call to
    // undo it.
    use_rtk_test_channel(std::move(**taken));
    auto status = rtk_status_view(rtk_dir, user);
    EXPECT_TRUE(status["supported"].as_bool());
    EXPECT_EQ(status["version"].as_string(), "0.41.0");
    // The 3 comes from the record's downloadBytes, so the status now reads the channel's release.
    EXPECT_EQ(status["downloadBytes"].as_u64(), 3u);
    stdfs::remove_all(dir);
}

}  // namespace
}  // namespace tellan::rtk_runtime
