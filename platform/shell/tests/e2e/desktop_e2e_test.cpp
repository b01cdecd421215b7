// The real desktop program under Xvfb: the window is revealed, the page reaches the
// program through the IPC bridge, refused calls stay refused, a second launch only tells
// the first one, and a stop signal ends the program with code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "census_fixture.hpp"
#include "helpers/process_state.hpp"
#include "program_process.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

    fs::path probe_out() const { return root_ / "probe.json"; }

    // Starts `program` under Xvfb with the window probe loaded.
    void start_probed(const char* program, Environment env) {
        env.set.emplace_back("GTK_MODULES", TELLAN_SHELL_PROBE);
        env.set.emplace_back("TELLAN_SHELL_PROBE_OUT", probe_out().string());
        // A display of its own and a private session bus: the program looks for a tray host
        // there and finds none.
        program_ = spawn({TELLAN_VIRTUAL_DISPLAY, "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--", program},
                         env, root_ / "first.log");
    }

    // Starts `program` as start_probed does and gives what the probe saw.
    std::optional<tellan::json::Value> launch_probed(const char* program, Environment env) {
        start_probed(program, std::move(env));
        auto end = std::chrono::steady_clock::now() + 120s;
        while (!fs::exists(probe_out()) && std::chrono::steady_clock::now() < end) {
            if (wait_exit(program_, 0s)) {
                ADD_FAILURE() << "the program ended early:\n" << read_file(root_ / "first.log");
                return std::nullopt;
            }
            std::this_thread::sleep_for(100ms);
        }
        if (!fs::exists(probe_out())) {
            ADD_FAILURE() << "the window was not revealed:\n" << read_file(root_ / "first.log");
            return std::nullopt;
        }
        auto seen = tellan::json::parse(read_file(probe_out()));
        if (!seen) {
            ADD_FAILURE() << seen.error();
            return std::nullopt;
        }
        return std::move(*seen);
    }

    // The program started again with `env`, its log in second.log: its exit code, or nothing
    // when it has not ended within 30 s (it is ended then).
    std::optional<int> launch_again(const Environment& env) {
        pid_t again = spawn({TELLAN_AGENT_DESKTOP}, env, root_ / "second.log");
        auto code = wait_exit(again, 30s);
        if (!code) ::kill(-again, SIGKILL);
        return code;
    }

    fs::path root_;
    Environment env_;
    pid_t program_ = -1;
};

TEST_F(DesktopProgram, RevealsTheWindowAndAnswersThroughTheBridge) {
    auto seen = launch_probed(TELLAN_AGENT_DESKTOP, env_);
    ASSERT_TRUE(seen);
    fs::path out = probe_out();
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
    // A bytes payload fails at the first JSON argument and leaves commands without arguments alone.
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
    EXPECT_EQ(launch_again(second), 0) << read_file(root_ / "second.log");
    EXPECT_FALSE(wait_exit(program_, 0s)) << "the first launch must keep running";

    // A stop signal ends the program with code 0.
    ASSERT_EQ(::kill(static_cast<pid_t>((*seen)["pid"].as_u64()), SIGTERM), 0);
    EXPECT_EQ(wait_exit(program_, 30s), 0) << read_file(root_ / "first.log");
}

// The value of `name` in the environment the process `pid` started with; none where it had none.
std::optional<std::string> started_with(pid_t pid, const std::string& name) {
    std::string environ = read_file(fs::path("/proc") / std::to_string(pid) / "environ");
    for (std::size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
        if (environ.compare(at, name.size() + 1, name + "=") == 0)
            return environ.substr(at + name.size() + 1, environ.find('\0', at) - at - name.size() - 1);
        if (environ.find('\0', at) == std::string::npos) break;
    }
    return std::nullopt;
}

// The background runtime the desktop started on `folder`, once its endpoint names it.
std::optional<pid_t> runtime_started(const fs::path& folder) {
    const fs::path endpoint = folder / "background-endpoint.json";
    auto end = std::chrono::steady_clock::now() + 60s;
    while (read_file(endpoint).find("\"pid\":") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    const std::string text = read_file(endpoint);
    const auto at = text.find("\"pid\":");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(text.substr(at + 6)));
}

// Ends that runtime, so that the next start on `folder` gets one of its own.
void end_runtime(pid_t runtime, const fs::path& folder) {
    EXPECT_EQ(::kill(runtime, SIGKILL), 0);
    EXPECT_TRUE(process_ends_within(runtime, 10s));
    fs::remove(folder / "background-endpoint.json");
}

// A listening socket at `path` that no one accepts from: what reaches it stays queued.
int quiet_listener(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

// Whether anything reached `listener`.
bool reached(int listener) {
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) ::close(peer);
    return peer >= 0;
}

// Something of the user's where the guard's socket would lie: the first launch runs with the
// socket in the runtime folder, a second launch on the same display tells it and ends, and
// what was there stays as it was; a link there is not followed, so its target hears nothing.
TEST_F(DesktopProgram, ASecondLaunchRunsNoSecondDesktopWhereTheSocketCannotLie) {
    const fs::path socket = root_ / "data" / "desktop-instance.sock";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a listener of the user's" : "a folder of the user's");
        fs::remove_all(root_ / "data");
        fs::remove_all(root_ / "run");
        fs::remove(probe_out());
        fs::create_directories(root_ / "data");
        int listener = -1;
        if (link) {
            listener = quiet_listener(root_ / "other.sock");
            fs::create_symlink(root_ / "other.sock", socket);
        } else {
            fs::create_directories(socket);
            std::ofstream(socket / "notes.txt") << "mine";
        }
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        Environment env = env_;
        env.set.emplace_back("XDG_RUNTIME_DIR", (root_ / "run").string());

        auto seen = launch_probed(TELLAN_AGENT_DESKTOP, env);
        ASSERT_TRUE(seen);
        const auto first = static_cast<pid_t>((*seen)["pid"].as_u64());
        EXPECT_NE(read_file(root_ / "first.log").find("listening at " + (root_ / "run").string()), std::string::npos)
            << read_file(root_ / "first.log");

        // On the first one's display and session bus: a second desktop would open its window there.
        Environment second = env;
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"})
            second.set.emplace_back(name, started_with(first, name).value_or(""));
        EXPECT_EQ(launch_again(second), 0) << read_file(root_ / "second.log");
        EXPECT_EQ(read_file(root_ / "second.log").find("did not answer"), std::string::npos) << read_file(root_ / "second.log");
        EXPECT_FALSE(wait_exit(program_, 0s)) << "the first launch must keep running";
        if (link) {
            EXPECT_FALSE(reached(listener)) << "the second launch followed the link";
            EXPECT_TRUE(fs::is_symlink(socket));
            ::close(listener);
            fs::remove(root_ / "other.sock");
        } else {
            EXPECT_EQ(read_file(socket / "notes.txt"), "mine");
        }

        ASSERT_EQ(::kill(first, SIGTERM), 0);
        EXPECT_EQ(wait_exit(program_, 30s), 0) << read_file(root_ / "first.log");
        // The next case starts on a data folder of its own, without this one's background runtime.
        end_program(program_, root_);
        program_ = -1;
        fs::create_directories(root_ / "home");
    }
}

// A data folder that cannot be made (a file stands in its path): set-up ends with the
// system's reason, as any set-up failure does; the lock is never reached, so its refusal
// is not shown, and the file stays as it was.
TEST_F(DesktopProgram, ADataFolderThatCannotBeMadeEndsSetUpWithTheSystemsReason) {
    std::ofstream(root_ / "file") << "mine";
    Environment env = env_;
    env.set.emplace_back("TELLAN_AGENT_DATA_DIR", (root_ / "file" / "data").string());
    start_probed(TELLAN_AGENT_DESKTOP, env);
    auto code = wait_exit(program_, 60s);
    if (code) program_ = -1;
    EXPECT_EQ(code, 1) << read_file(root_ / "first.log");
    const std::string log = read_file(root_ / "first.log");
    EXPECT_NE(log.find("Tellan Agent failed to set up: Not a directory\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot take its lock"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(probe_out())) << "a message box was shown: " << read_file(probe_out());
    EXPECT_EQ(read_file(root_ / "file"), "mine");
}

// A data folder moved to another disk and linked from its place, named by TELLAN_AGENT_DATA_DIR
// or at the default location, is the folder the link names: the window opens and reaches the
// program, the guard, the fonts, the web view's stores, the ledger and the background runtime
// all keep to that folder, and a second launch tells the first; the link stays as it is. A
// link to nothing or to a file ends set-up with the system's reason, and nothing is written.
TEST_F(DesktopProgram, ALinkedDataFolderIsTheFolderTheLinkNames) {
    const fs::path disk = root_ / "disk";
    const fs::path moved = disk / "tellan";
    struct Place {
        const char* what;
        fs::path link;
        bool named;  // by TELLAN_AGENT_DATA_DIR
    };
    const Place by_variable{"named by TELLAN_AGENT_DATA_DIR", root_ / "data", true};
    const Place by_default{"at the default location", root_ / "home" / "data" / "dev.tellan-agent.desktop", false};
    auto environment = [this](const Place& place) {
        Environment env = env_;
        if (!place.named) {
            std::erase_if(env.set, [](const auto& entry) { return entry.first == "TELLAN_AGENT_DATA_DIR"; });
            env.unset.emplace_back("TELLAN_AGENT_DATA_DIR");
        }
        return env;
    };
    auto link_to = [](const fs::path& target, const fs::path& link) {
        fs::remove(link);
        fs::create_directories(link.parent_path());
        fs::create_symlink(target, link);
    };

    for (const Place& place : {by_variable, by_default}) {
        SCOPED_TRACE(place.what);
        fs::remove(probe_out());
        fs::remove_all(disk);
        fs::create_directories(moved);
        link_to(moved, place.link);
        const Environment env = environment(place);
        auto seen = launch_probed(TELLAN_AGENT_DESKTOP, env);
        ASSERT_TRUE(seen);
        EXPECT_TRUE((*seen)["page"]["capabilities"]["ok"].as_bool()) << read_file(probe_out());
        const auto desktop = static_cast<pid_t>((*seen)["pid"].as_u64());
        const auto runtime = runtime_started(moved);
        ASSERT_TRUE(runtime) << read_file(root_ / "first.log");
        EXPECT_EQ(started_with(*runtime, "TELLAN_AGENT_DATA_DIR"), fs::canonical(moved).string());
        for (const char* made : {"desktop-instance.lock", "desktop-instance.sock", "fonts", "fonts-cache", "fonts.conf",
                                 "webview", "webview-cache", "agent-tasks.sqlite"})
            EXPECT_TRUE(fs::exists(fs::symlink_status(moved / made))) << made;
        EXPECT_EQ(fs::status(moved).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::read_symlink(place.link), moved);

        Environment second = env;
        second.unset.push_back("DISPLAY");
        EXPECT_EQ(launch_again(second), 0) << read_file(root_ / "second.log");
        EXPECT_EQ(read_file(root_ / "second.log").find("did not answer"), std::string::npos) << read_file(root_ / "second.log");

        ASSERT_EQ(::kill(desktop, SIGTERM), 0);
        EXPECT_EQ(wait_exit(program_, 30s), 0) << read_file(root_ / "first.log");
        program_ = -1;
        end_runtime(*runtime, moved);
        fs::remove(place.link);
    }

    struct Broken {
        const char* what;
        const Place& place;
        fs::path target;
        const char* reason;
    };
    for (const Broken& c : {Broken{"a link to nothing", by_variable, moved, "No such file or directory"},
                            Broken{"a link to a file", by_default, disk / "file", "Not a directory"}}) {
        SCOPED_TRACE(std::string(c.what) + ", " + c.place.what);
        fs::remove(probe_out());
        fs::remove_all(disk);
        fs::create_directories(disk);
        std::ofstream(disk / "file") << "mine";
        link_to(c.target, c.place.link);
        start_probed(TELLAN_AGENT_DESKTOP, environment(c.place));
        auto code = wait_exit(program_, 60s);
        if (code) program_ = -1;
        EXPECT_EQ(code, 1) << read_file(root_ / "first.log");
        const std::string log = read_file(root_ / "first.log");
        EXPECT_NE(log.find(std::string("Tellan Agent failed to set up: ") + c.reason + "\n"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(probe_out())) << "a message box was shown: " << read_file(probe_out());
        std::vector<std::string> on_disk;
        for (const auto& entry : fs::recursive_directory_iterator(disk)) on_disk.push_back(entry.path().filename().string());
        EXPECT_EQ(on_disk, std::vector<std::string>{"file"});
        EXPECT_EQ(read_file(disk / "file"), "mine");
        EXPECT_EQ(fs::read_symlink(c.place.link), c.target);
        fs::remove(c.place.link);
    }
}

// A folder of the user's, a link, or another name of a file of the user's where the guard's lock
// lies: nothing starts; a message box in the user's language names the lock, the cause and what
// to do, and once it is closed the program ends with an error. The folder stays as it was,
// nothing is made at the link's target, and the file keeps its text and its mode.
TEST_F(DesktopProgram, WithoutTheLockNothingStartsAndTheUserIsToldWhy) {
    const fs::path lock = root_ / "data" / "desktop-instance.lock";
    const fs::path target = root_ / "elsewhere" / "taken.lock";
    const fs::path notes = root_ / "elsewhere" / "notes.txt";
    enum class Found { folder, link, hard_link };
    struct Case {
        const char* lang;
        Found found;
        const char* starts;
        const char* cause;
        const char* todo;
        const char* button;
    };
    const char* const english = "Tellan Agent cannot start: it cannot take its lock at ";
    const char* const chinese = "Tellan Agent 无法启动：无法获取位于 ";
    for (const Case& c : {Case{"C.UTF-8", Found::folder, english, "(Is a directory)", "Remove or rename what is at that path", "OK"},
                          Case{"zh_CN.UTF-8", Found::folder, chinese, "（该位置是一个文件夹）", "请删除或重命名该路径上的内容", "确定"},
                          Case{"C.UTF-8", Found::link, english, "(a symbolic link, not a file)",
                               "Remove or rename what is at that path", "OK"},
                          Case{"zh_CN.UTF-8", Found::link, chinese, "（该位置是一个符号链接，而不是文件）",
                               "请删除或重命名该路径上的内容", "确定"},
                          Case{"C.UTF-8", Found::hard_link, english, "(a file with more than one name (a hard link))",
                               "Remove or rename what is at that path", "OK"},
                          Case{"zh_CN.UTF-8", Found::hard_link, chinese, "（该文件还有其他名称（硬链接））",
                               "请删除或重命名该路径上的内容", "确定"}}) {
        SCOPED_TRACE(std::string(c.lang) + (c.found == Found::link        ? ", a dangling link"
                                            : c.found == Found::hard_link ? ", a hard link"
                                                                          : ", a folder"));
        fs::remove(probe_out());
        fs::remove_all(lock);
        fs::remove_all(target.parent_path());
        fs::create_directories(root_ / "data");
        fs::create_directories(target.parent_path());
        if (c.found == Found::link) {
            fs::create_symlink(target, lock);
        } else if (c.found == Found::hard_link) {
            std::ofstream(notes) << "mine";
            fs::permissions(notes, fs::perms(0644));
            fs::create_hard_link(notes, lock);
        } else {
            fs::create_directories(lock);
            std::ofstream(lock / "notes.txt") << "mine";
        }
        Environment env = env_;
        env.set.emplace_back("LANG", c.lang);
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.unset.emplace_back(name);
        auto seen = launch_probed(TELLAN_AGENT_DESKTOP, env);
        ASSERT_TRUE(seen);
        const auto& box = (*seen)["messageBox"];
        ASSERT_TRUE(box.is_object()) << read_file(probe_out());
        EXPECT_EQ(box["title"].as_string(), "Tellan Agent");
        EXPECT_TRUE(box["error"].as_bool());
        const std::string text = box["text"].as_string();
        EXPECT_TRUE(text.starts_with(c.starts + lock.string())) << text;
        for (const std::string& part : {std::string(c.cause), std::string(c.todo), (root_ / "data").string()})
            EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
        EXPECT_EQ(box["button"].as_string(), c.button);

        auto code = wait_exit(program_, 30s);
        if (code) program_ = -1;
        EXPECT_EQ(code, 1) << read_file(root_ / "first.log");
        EXPECT_NE(read_file(root_ / "first.log").find(text), std::string::npos) << read_file(root_ / "first.log");
        // No background runtime was started, nor anything of the data folder's opened.
        for (const char* started : {"background-endpoint.json", "agent-tasks.sqlite", "webview"})
            EXPECT_FALSE(fs::exists(root_ / "data" / started)) << started;
        if (c.found == Found::link) {
            EXPECT_TRUE(fs::is_symlink(lock));
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        } else if (c.found == Found::hard_link) {
            EXPECT_EQ(read_file(notes), "mine");
            EXPECT_EQ(fs::status(notes).permissions(), fs::perms(0644));
            EXPECT_EQ(fs::hard_link_count(notes), 2u);
        } else {
            EXPECT_EQ(read_file(lock / "notes.txt"), "mine");
        }
    }

    // A stop signal while the box shows ends the program too.
    fs::remove(probe_out());
    Environment left = env_;
    left.set.emplace_back("TELLAN_SHELL_PROBE_LEAVE_BOX", "1");
    auto seen = launch_probed(TELLAN_AGENT_DESKTOP, left);
    ASSERT_TRUE(seen && (*seen)["messageBox"].is_object());
    ASSERT_EQ(::kill(static_cast<pid_t>((*seen)["pid"].as_u64()), SIGTERM), 0);
    auto code = wait_exit(program_, 30s);
    if (code) program_ = -1;
    EXPECT_EQ(code, 1) << read_file(root_ / "first.log");
}

// The page looks up a county through the bridge, from a census service on loopback that
// the census build of the program trusts.
TEST_F(DesktopProgram, LooksUpACountyFromThePage) {
    // The program inherits the cleared proxy variables: it reaches the fixture directly.
    tellan::app::testing::ClearedProxyVariables cleared;
    tellan::app::testing::CensusFixture census;
    census.answer(200, std::string(tellan::app::testing::kManhattan), "application/geo+json");
    auto service = census.probe();
    fs::path script = root_ / "county.js";
    std::ofstream(script) << R"JS(
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      try {
        const value = await window.__TELLAN_IPC__.invoke("us_county_boundary", { stateFips: "36", countyName: "Manhattan" });
        return JSON.stringify({ ok: true, value });
      } catch (error) { return JSON.stringify({ ok: false, value: error }); }
    )JS";
    Environment env = env_;
    env.set.emplace_back("TELLAN_TEST_CENSUS_ROOT", service.root);
    env.set.emplace_back("TELLAN_TEST_CENSUS_CA", service.extra_ca_file);
    env.set.emplace_back("TELLAN_SHELL_PROBE_SCRIPT", script.string());

    auto seen = launch_probed(TELLAN_AGENT_DESKTOP_CENSUS_TEST, env);
    ASSERT_TRUE(seen);
    const auto& county = (*seen)["page"];
    ASSERT_TRUE(county["ok"].as_bool()) << read_file(probe_out());
    EXPECT_EQ(county["value"]["name"].as_string(), "New York, 州 FIPS 36 · 美国人口普查局 TIGERweb 2026");
    EXPECT_EQ(county["value"]["polygonCount"], tellan::json::Value(1));
    const double expected_bounds[] = {-74.017, 40.7003, -73.911, 40.878};
    ASSERT_EQ(county["value"]["bounds"].as_array().size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(county["value"]["bounds"].as_array()[i].to_f64(), expected_bounds[i], 1e-9);

    auto queries = census.queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].find("where")->second, "STATE='36' AND (BASENAME='New York' OR NAME='New York')");
    EXPECT_EQ(queries[0].find("f")->second, "geojson");

    ASSERT_EQ(::kill(static_cast<pid_t>((*seen)["pid"].as_u64()), SIGTERM), 0);
    EXPECT_EQ(wait_exit(program_, 30s), 0) << read_file(root_ / "first.log");
}

// The processes `ancestor` started, and those they started, whose command line holds `word`.
std::vector<pid_t> descendants_running(pid_t ancestor, const std::string& word) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The parent follows the command's name, which may hold spaces and parentheses.
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> next{ancestor};
    while (!next.empty()) {
        const pid_t at = next.back();
        next.pop_back();
        for (auto [it, last] = children.equal_range(at); it != last; ++it) {
            if (read_file(fs::path("/proc") / std::to_string(it->second) / "cmdline").find(word) != std::string::npos)
                found.push_back(it->second);
            next.push_back(it->second);
        }
    }
    return found;
}

// The program's font configuration stays with the window: its web process reads it, while the
// background runtime, which outlives the window, gets the user's own FONTCONFIG_FILE, and none
// where the program was started with its own configuration, as a restart after an update is.
TEST_F(DesktopProgram, TheBackgroundRuntimeGetsTheUsersFontConfigurationAndTheWindowTheProgramsOwn) {
    const fs::path own = root_ / "home" / "own-fonts.conf";
    std::ofstream(own) << "<?xml version=\"1.0\"?>\n<fontconfig><include>fonts.conf</include></fontconfig>\n";
    const fs::path configuration = root_ / "data" / "fonts.conf";
    struct Case {
        const char* what;
        fs::path named;
        std::optional<std::string> runtime;
    };
    for (const Case& c : {Case{"the user's own configuration", own, own.string()},
                          Case{"the program's own configuration", configuration, std::nullopt}}) {
        SCOPED_TRACE(c.what);
        fs::remove(probe_out());
        Environment env = env_;
        env.set.emplace_back("FONTCONFIG_FILE", c.named.string());
        auto seen = launch_probed(TELLAN_AGENT_DESKTOP, env);
        ASSERT_TRUE(seen);
        const auto desktop = static_cast<pid_t>((*seen)["pid"].as_u64());
        EXPECT_TRUE(fs::exists(configuration)) << read_file(root_ / "first.log");
        const auto web = descendants_running(desktop, "WebKitWebProcess");
        ASSERT_FALSE(web.empty());
        for (pid_t process : web) EXPECT_EQ(started_with(process, "FONTCONFIG_FILE"), configuration.string());

        // Started once the window is shown.
        const auto runtime = runtime_started(root_ / "data");
        ASSERT_TRUE(runtime) << read_file(root_ / "first.log");
        EXPECT_EQ(started_with(*runtime, "FONTCONFIG_FILE"), c.runtime);

        ASSERT_EQ(::kill(desktop, SIGTERM), 0);
        EXPECT_EQ(wait_exit(program_, 30s), 0) << read_file(root_ / "first.log");
        program_ = -1;
        end_runtime(*runtime, root_ / "data");
    }
}

}  // namespace
}  // namespace tellan::testing
