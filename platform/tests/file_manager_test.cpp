/*
 * Tests opening folders and addresses by running real child processes. The folder tests replace
 * xdg-open with a script that records its argument and environment, then behaves as the test asks.
 * The browser test uses the installed xdg-open and replaces only the browser. Results come back
 * through files in a temporary folder, which the tests read afterwards.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/platform/browser.hpp"
#include "tellan/platform/file_manager.hpp"

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// Puts a scripted xdg-open first on PATH for the test's length.
class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        dir_ = stdfs::temp_directory_path() / ("tellan-opener-" + std::to_string(::getpid()));
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
        ::setenv("TELLAN_TEST_SECRET", "hidden", 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("TELLAN_TEST_SECRET");
        stdfs::remove_all(dir_);
    }
    void opener(const std::string& body) {
        auto script = dir_ / "xdg-open";
        // Argument and environment are recorded before the body runs, since a body may exit or
        // replace the shell.
        std::ofstream(script) << "#!/bin/sh\necho \"$1\" > " << (dir_ / "args") << "\nenv > " << (dir_ / "env") << "\n"
                              << body << "\n";
        stdfs::permissions(script, stdfs::perms::owner_all);
    }
    // A file that can't be read gives an empty string, so a script that never ran shows up as a
    // failed comparison.
    std::string written(const char* name) { return tellan::fs::read_file(dir_ / name).value_or(""); }
    stdfs::path dir_;
    std::string old_path_;
};

TEST_F(FileManagerTest, OpenerGetsTheFolderAndTheSessionVariablesOnly) {
    opener("exit 0");
    ::setenv("DISPLAY", ":7", 1);
    ASSERT_TRUE(tellan::platform::open_in_file_manager("/srv/some folder"));
    // The space in the path shows that the folder arrives as one argument; the newline comes from
    // echo.
    EXPECT_EQ(written("args"), "/srv/some folder\n");
    auto env = written("env");
    EXPECT_NE(env.find("DISPLAY=:7\n"), std::string::npos);
    EXPECT_EQ(env.find("TELLAN_TEST_SECRET"), std::string::npos);
}

TEST_F(FileManagerTest, FailureIsReportedAndASlowOpenerIsLeftRunning) {
    opener("exit 4");
    auto failed = tellan::platform::open_in_file_manager(dir_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "xdg-open failed with exit status 4");

    // exec keeps the process id, so the number written by the shell is that of the sleep.
    opener("echo $$ > " + (dir_ / "pid").string() + "; exec sleep 30");
    // The 300 ms limit ends long before the 30 s sleep, which takes the path where the opener is
    // detached and success is returned.
    EXPECT_TRUE(tellan::platform::open_in_file_manager(dir_, 300ms));
    pid_t pid = std::stoi(written("pid"));
    // Signal 0 delivers nothing and only tests that the process exists. The real kill after it
    // keeps the sleep from outliving the test.
    EXPECT_EQ(::kill(pid, 0), 0) << "the opener was killed";
    ::kill(pid, SIGKILL);
}

}  // namespace

namespace {

// The real xdg-open with BROWSER naming a script, as a user's browser choice would.
TEST(BrowserOpener, XdgOpenHandsTheAddressToTheChosenBrowser) {
    auto dir = stdfs::temp_directory_path() / ("tellan-browser-" + std::to_string(::getpid()));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    auto browser = dir / "browser";
    // Writes to another name and then renames, so the polling loop never finds a half-written
    // file.
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" > " << (dir / "seen.tmp") << "\nmv " << (dir / "seen.tmp") << " "
                           << (dir / "seen") << "\n";
    stdfs::permissions(browser, stdfs::perms::owner_all);
    ::setenv("BROWSER", browser.c_str(), 1);
    // Without these variables xdg-open detects no desktop and falls back to the BROWSER variable.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) ::unsetenv(name);
    const std::string url = "https://example.com/a?b=1&c=%20#f";
    auto opened = tellan::platform::open_in_browser(url);
    ::unsetenv("BROWSER");
    ASSERT_TRUE(opened) << opened.error();
    // The browser may still be running when the call returns, so this waits up to 200 × 50 ms = 10
    // s for its file.
    for (int i = 0; i < 200 && !stdfs::exists(dir / "seen"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tellan::fs::read_file(dir / "seen").value_or(""), url + "\n");
    stdfs::remove_all(dir);
}

}  // namespace
