// The real desktop program under Xvfb: the window is revealed, the page reaches the
// program through the IPC bridge, refused calls stay refused, a second launch only tells
// the first one, and a stop signal ends the program with code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_process.hpp"
#include "tellan/base/json/reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace tellan::testing;

class DesktopProgram : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tellan-desktop-e2e-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        env_.set = {{"TELLAN_AGENT_DATA_DIR", (root_ / "data").string()},
                    {"HOME", (root_ / "home").string()},
                    {"XDG_DATA_HOME", (root_ / "home" / "data").string()},
                    {"XDG_CONFIG_HOME", (root_ / "home" / "config").string()},
                    {"XDG_CACHE_HOME", (root_ / "home" / "cache").string()},
                    {"NO_AT_BRIDGE", "1"},
                    {"GDK_BACKEND", "x11"}};
        env_.unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    }
    void TearDown() override { end_program(program_, root_); }

    fs::path root_;
    Environment env_;
    pid_t program_ = -1;
};

TEST_F(DesktopProgram, RevealsTheWindowAndAnswersThroughTheBridge) {
    fs::path out = root_ / "probe.json";
    Environment first = env_;
    first.set.emplace_back("GTK_MODULES", TELLAN_SHELL_PROBE);
    first.set.emplace_back("TELLAN_SHELL_PROBE_OUT", out.string());
    // A private session bus: the program looks for a tray host there and finds none. The
    // display search starts apart from the shell's other test, which may run at the same time.
    program_ = spawn({"xvfb-run", "-a", "-n", "120", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--", TELLAN_AGENT_DESKTOP},
                     first, root_ / "first.log");

    auto end = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(out) && std::chrono::steady_clock::now() < end) {
        ASSERT_FALSE(wait_exit(program_, 0s)) << "the program ended early:\n" << read_file(root_ / "first.log");
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fs::exists(out)) << "the window was not revealed:\n" << read_file(root_ / "first.log");
    auto seen = tellan::json::parse(read_file(out));
    ASSERT_TRUE(seen) << seen.error();
    const auto& page = (*seen)["page"];
    ASSERT_TRUE(page.is_object()) << read_file(out);

    EXPECT_EQ(page["href"].as_string(), "tellan://localhost/index.html");
    EXPECT_EQ(page["title"].as_string(), "Tellan Agent");
    EXPECT_TRUE(page["present"].as_bool());

    // A program command round-trips; Xvfb has no tray host, so there is no tray.
    const auto& capabilities = page["capabilities"];
    ASSERT_TRUE(capabilities["ok"].as_bool()) << read_file(out);
    EXPECT_EQ(capabilities["value"], tellan::json::parse(
        R"({"contextSettings":true,"conversationExecution":true,"conversationOutputCrs":true,)"
        R"("conversationReconnect":true,"executionSafety":true,"exportCrs":true,)"
        R"("exportOptions":["targetCrs","resampling"],"followupReceipts":true,"ipcContract":1,)"
        R"("systemTray":false,"version":"0.2.17"})").value());

    // Shell operations outside the grants are refused before any handler runs.
    struct Refusal {
        const char* probe;
        tellan::json::Value value;
    };
    for (const Refusal& r :
         {Refusal{"refusedWindowOperation", "Command plugin:window|set_title not allowed by ACL"},
          Refusal{"unknownModule", "Command plugin:nothing|here not allowed by ACL"},
          Refusal{"unknownCommand", tellan::json::parse(R"({"code":"COMMAND_NOT_FOUND","message":"当前版本未提供这个本机操作"})").value()}}) {
        EXPECT_FALSE(page[r.probe]["ok"].as_bool()) << r.probe;
        EXPECT_EQ(page[r.probe]["value"], r.value) << r.probe;
    }
    // A name of the vocabulary whose body is not built yet is not found either; a bytes
    // payload fails at the first JSON argument and leaves commands without arguments alone.
    EXPECT_EQ(page["unbuiltCommand"], page["unknownCommand"]);
    EXPECT_EQ(page["bytesPayload"]["value"],
              "invalid args `settings` for command `network_set`: command network_set expected a value for key "
              "settings but the IPC call used a bytes payload");
    EXPECT_FALSE(page["bytesPayload"]["ok"].as_bool());
    EXPECT_EQ(page["bytesWithoutArguments"], page["capabilities"]);
    // The window was shown once already; a granted operation is carried out.
    EXPECT_EQ(page["bootReadyAgain"], tellan::json::parse(R"({"ok":true,"value":false})").value());
    EXPECT_EQ(page["isMaximized"], tellan::json::parse(R"({"ok":true,"value":false})").value());
    // The raster scheme finds no raster of that id, and never lets its pages run scripts.
    EXPECT_EQ(page["rasterScheme"], tellan::json::parse(R"({"policy":"sandbox","status":404})").value());

    // The window never leaves the app's own pages.
    EXPECT_EQ((*seen)["uriAfterNavigation"].as_string(), "tellan://localhost/index.html");

    // Both captures show the undecorated window at its configured size with something drawn in it.
    const auto& shots = (*seen)["shots"].as_array();
    ASSERT_EQ(shots.size(), 2u);
    for (const auto& shot : shots) {
        EXPECT_TRUE(fs::exists(shot["file"].as_string()));
        EXPECT_EQ(shot["width"].as_u64(), 1440u);
        EXPECT_EQ(shot["height"].as_u64(), 900u);
        EXPECT_GT(shot["colours"].as_u64(), 50u) << shot["file"].as_string();
        EXPECT_LT(shot["backgroundPixels"].as_u64(), shot["windowPixels"].as_u64());
    }

    // A second launch finds the first, tells it and ends, without needing a display.
    Environment second = env_;
    second.unset.push_back("DISPLAY");
    pid_t again = spawn({TELLAN_AGENT_DESKTOP}, second, root_ / "second.log");
    auto second_exit = wait_exit(again, 30s);
    if (!second_exit) ::kill(-again, SIGKILL);
    EXPECT_EQ(second_exit, 0) << read_file(root_ / "second.log");
    EXPECT_FALSE(wait_exit(program_, 0s)) << "the first launch must keep running";

    // A stop signal ends the program with code 0.
    ASSERT_EQ(::kill(static_cast<pid_t>((*seen)["pid"].as_u64()), SIGTERM), 0);
    EXPECT_EQ(wait_exit(program_, 30s), 0) << read_file(root_ / "first.log");
}

}  // namespace
