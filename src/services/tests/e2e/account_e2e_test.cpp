// The real desktop program pointed at the loopback identity service and gateway by its
// services file, with a real gnome-keyring and xdg-open: it signs in through a browser that
// follows the redirects with curl, answers the account's calls in both processes, and after
// sign-out asks for a sign-in again. No token is left anywhere outside the keyring.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../identity_fixture.hpp"
#include "program_process.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tellan::testing::Environment;
using tellan::testing::read_file;
using tellan::testing::spawn;
using tellan::testing::wait_exit;
using tellan::testing::end_program;
using testing::ServiceFixture;

// Holds the scratch folder and the started program for one test. All that the program writes is
// meant to land below root_, which is what makes the search for tokens at the end meaningful.
class SignedInProgram : public ::testing::Test {
protected:
    // The process id keeps simultaneous runs apart; the removal clears what an earlier run with
    // the same id may have left.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tellan-account-e2e-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "home");
    }
    // Runs after a failed assertion too, so the program is ended however the test went.
    void TearDown() override { end_program(program_, root_); }

    fs::path root_;
    // Stays -1 until the program is spawned, so an early failure leaves no process id to act on.
    pid_t program_ = -1;
};

// Reduces an answer of the page to one word to compare: "ok", or the error's code. An error
// without a text code comes back as its whole JSON, so the failed comparison shows what arrived.
std::string code_of(const json::Value& answer) {
    if (answer["ok"].as_bool()) return "ok";
    const json::Value* code = answer["value"].find("code");
    return code && code->is_string() ? code->as_string() : json::to_text(answer["value"]);
}

// Files below `dir` (links not followed) that hold `needle`, leaving out `skip`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle, const fs::path& skip) {
    std::vector<std::string> found;
    // The program may still create and remove files during the walk; with an error code in place
    // of exceptions, a file that vanishes does not throw out of the test.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path() == skip) {
            // Keeps the walk from entering the skipped folder; `continue` still moves the iterator
            // on, so its neighbours are searched.
            it.disable_recursion_pending();
            continue;
        }
        // is_regular_file follows links, so links need the second check. Leaving out everything
        // but regular files also keeps the search from blocking on a pipe or socket in the runtime
        // folder.
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && read_file(it->path()).find(needle) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

// The page script runs the whole scenario inside the program and writes its answers to one file;
// the test prepares the surroundings, waits for that file and checks the answers in the order they
// were made.
TEST_F(SignedInProgram, SignsInThroughTheBrowserAndOutAgainInBothProcesses) {
    ServiceFixture f;
    // Answers the profile request; the nickname given here is looked for in the page's answer
    // later.
    f.on("GET /api/account/session", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"profile":{"accountId":"user-1","email":"e2e@example.com","nickname":"E2E"}})",
                        "application/json");
    });
    std::ofstream(root_ / "data" / "agent-services.json")
        << "{\"identityOrigin\":\"" << f.origin() << "\",\"gatewayOrigin\":\"" << f.origin() << "\"}";
    // The browser: follows the authorisation redirects to the program's callback.
    const fs::path browser = root_ / "browser";
    // The address to open arrives as the first argument. The page content is thrown away and
    // curl's errors go to a log, which is printed if the sign-in does not complete. The temporary
    // stream closes the script at the end of the statement, which matters because Linux refuses to
    // run a file still open for writing.
    std::ofstream(browser) << "#!/bin/sh\nexec curl -sS -L --max-redirs 5 -o /dev/null \"$1\" >>\"" << (root_ / "browser.log").string()
                           << "\" 2>&1\n";
    fs::permissions(browser, fs::perms::owner_all);

    const fs::path out = root_ / "scenario.json";
    const fs::path home = root_ / "home";
    // Home, data, configuration, cache, state and runtime folders all lie below root_, so the
    // user's own settings and keyring stay out of the run. xdg-open takes the script from BROWSER,
    // and the GTK module brings the probe into the program.
    Environment env;
    env.set = {{"TELLAN_AGENT_DATA_DIR", (root_ / "data").string()},
               {"HOME", home.string()},
               {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"XDG_CACHE_HOME", (home / "cache").string()},
               {"XDG_STATE_HOME", (home / "state").string()},
               {"XDG_RUNTIME_DIR", (home / "run").string()},
               {"BROWSER", browser.string()},
               {"GTK_MODULES", TELLAN_SHELL_PROBE},
               {"TELLAN_SHELL_PROBE_OUT", out.string()},
               {"TELLAN_SHELL_PROBE_SCRIPT", TELLAN_SERVICES_E2E_SCENARIO},
               {"NO_AT_BRIDGE", "1"},
               {"GDK_BACKEND", "x11"}};
    // An inherited bus address or Wayland display would lead to the user's real session, the
    // origin variables could compete with the services file, and the desktop names could make
    // xdg-open prefer a desktop's own opener to BROWSER.
    env.unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TELLAN_AGENT_IDENTITY_ORIGIN",
                 "TELLAN_AGENT_GATEWAY_ORIGIN", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"};
    fs::create_directories(home / "run");
    // The runtime folder must belong to the user alone: owner_all is mode 0700, which the XDG base
    // directory rules ask for.
    fs::permissions(home / "run", fs::perms::owner_all);
    // A private session bus with an unlocked gnome-keyring, on a display of its own.
    const std::string with_keyring =
        "echo e2e-password | gnome-keyring-daemon --unlock --replace --daemonize --components=secrets >/dev/null && "
        "exec \"$0\"";
    // The layers start from the outside in: display, session bus, shell, program. For `sh -c` the
    // argument after the script becomes $0, so the exec in the script replaces the shell with the
    // desktop program once the keyring is unlocked on that bus.
    program_ = spawn({TELLAN_VIRTUAL_DISPLAY, "-s", "-screen 0 1280x800x24", "dbus-run-session", "--", "sh", "-c",
                      with_keyring, TELLAN_AGENT_DESKTOP},
                     env, root_ / "program.log");

    auto end = std::chrono::steady_clock::now() + 300s;
    while (!fs::exists(out) && std::chrono::steady_clock::now() < end) {
        // A wait of 0 s only looks whether the program has ended, so a crash at startup fails at
        // once with its log and does not use up the 300 s.
        ASSERT_FALSE(wait_exit(program_, 0s)) << "the program ended early:\n" << read_file(root_ / "program.log");
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fs::exists(out)) << read_file(root_ / "program.log");
    auto seen = json::parse(read_file(out));
    ASSERT_TRUE(seen) << seen.error();
    const json::Value& page = (*seen)["page"];
    ASSERT_TRUE(page.is_object()) << read_file(out);
    SCOPED_TRACE(read_file(out));

    EXPECT_EQ(json::to_text(page["before"]["value"]["state"]), "\"disconnected\"");
    EXPECT_EQ(code_of(page["signedOut"]["ranges"]), "AUTH_REQUIRED");
    EXPECT_EQ(code_of(page["signedOut"]["jobs"]), "AUTH_REQUIRED");

    EXPECT_EQ(code_of(page["begin"]), "ok");
    EXPECT_EQ(json::to_text(page["after"]["value"]["state"]), "\"connected\"") << read_file(root_ / "browser.log");
    EXPECT_EQ(json::to_text(page["after"]["value"]["userId"]), "\"user-1\"");
    EXPECT_EQ(json::to_text(page["profile"]["value"]["nickname"]), "\"E2E\"");
    EXPECT_EQ(f.count("GET /api/tellan/oauth/authorize"), 2) << "the availability probe, then the browser";
    // One exchange in the whole run: the access token from the sign-in serves the later calls
    // without a refresh.
    EXPECT_EQ(f.count("POST /api/tellan/oauth/token"), 1);

    EXPECT_EQ(code_of(page["signedIn"]["ranges"]), "ok");
    EXPECT_TRUE(page["signedIn"]["ranges"]["value"].is_array());
    EXPECT_EQ(code_of(page["signedIn"]["jobs"]), "ok");
    EXPECT_EQ(json::to_text(page["signedIn"]["jobs"]["value"]), "[]");

    EXPECT_EQ(json::to_text(page["logout"]["value"]["state"]), "\"disconnected\"");
    // The same two calls as before the sign-in, so an account kept in memory by either process
    // would show here as "ok".
    EXPECT_EQ(code_of(page["signedOutAgain"]["ranges"]), "AUTH_REQUIRED");
    EXPECT_EQ(code_of(page["signedOutAgain"]["jobs"]), "AUTH_REQUIRED");

    // The issued tokens appear nowhere but in the keyring: not in the program's output, the
    // data folder, the home folders or the page's answers.
    const fs::path keyrings = home / "data" / "keyrings";
    // Issued tokens are numbered from 1, each number with an access and a refresh token. The
    // search covers root_ as a whole, which includes program.log, browser.log and scenario.json.
    for (int n = 1; n <= f.issued(); ++n) {
        for (const std::string& token : {ServiceFixture::token('a', n), ServiceFixture::token('r', n)}) {
            SCOPED_TRACE(token);
            EXPECT_EQ(files_holding(root_, token, keyrings), std::vector<std::string>{});
        }
    }
    // Guards the loop above, which would pass without checking anything if no token had been
    // issued.
    EXPECT_GE(f.issued(), 1);
}

}  // namespace
}  // namespace tellan::services
