/*
 * Follows start-up from the command line to a running program: choosing the mode, building the
 * application context on its own thread, preparing the data folder and ledger, and handing over to
 * the window shell or the background steps. The early tests call these stages directly and compare
 * what each passes on. The SetupTest cases point the data folder variable at a folder of their own
 * before calling set-up, because set-up takes its location from the environment. The last two
 * start the real program as a child process and watch it from outside through its ledger file,
 * exit status and error output.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "app/capabilities.hpp"
#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/startup.hpp"
#include "app_fixture.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/embedded/app_context.hpp"

// POSIX leaves it to the program to declare this variable. ProgramProcess reads it to build the
// child's environment.
extern char** environ;

namespace tellan::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The flag counts at any position, the first included, but must match whole and in the same case:
// `--background-runtime=1` and `-background-runtime` both leave the desktop mode.
TEST(IsDaemon, OnlyTheExactArgument) {
    struct Case {
        std::vector<const char*> args;
        bool daemon;
    };
    const Case cases[] = {
        {{"tellan-agent-desktop"}, false},
        {{"tellan-agent-desktop", "--background-runtime"}, true},
        {{"tellan-agent-desktop", "x", "--background-runtime", "y"}, true},
        {{"--background-runtime"}, true},
        {{"tellan-agent-desktop", "--background-runtime=1"}, false},
        {{"tellan-agent-desktop", "--Background-Runtime"}, false},
        {{"tellan-agent-desktop", "-background-runtime"}, false},
    };
    // The last argument labels a failure, so no row may have an empty list.
    for (const auto& c : cases) EXPECT_EQ(is_daemon(c.args), c.daemon) << c.args.back();
}

TEST(ContextThread, BuildsTheCompiledInContextOnAnEightMebibyteStack) {
    const auto assets = embedded::embedded_asset_table();
    // Written by the builder on the other thread and read here once the call has returned. A
    // builder that never ran would leave 0 and an empty optional, and both checks would fail.
    size_t stack = 0;
    std::optional<embedded::WebAssetSet> received;
    auto context = build_context_on_thread(assets, [&](embedded::WebAssetSet given) {
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, so the size is what the thread really
        // got. This is a GNU extension, not POSIX.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        // The copy has to come before the move on the next line, which may leave `given` empty.
        received = given;
        return embedded::build_app_context(std::move(given));
    });
    ASSERT_TRUE(context);
    // 8 × 1024 × 1024 is 8388608 bytes.
    EXPECT_EQ(stack, 8u * 1024 * 1024);
    // The asset set reaches the builder and the context whole: the same static ranges.
    ASSERT_TRUE(received);
    for (const embedded::AssetTable* table : {&*received, &context->assets}) {
        // Equal sizes are asserted first because the loop below indexes both lists with the same
        // `i`.
        ASSERT_EQ(table->size(), assets.size());
        auto got = table->entries();
        auto want = assets.entries();
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].path, want[i].path);
            // Compares addresses, not bytes. A table that had copied an asset would hold equal
            // content at another address and fail here.
            EXPECT_EQ(got[i].data.data(), want[i].data.data());
        }
        EXPECT_EQ(table->script_digests().data(), assets.script_digests().data());
    }
    EXPECT_EQ(context->config.identity.identifier, "dev.tellan-agent.desktop");

    // A throw in the builder must come back as the error value with its text. An exception that
    // left the function of a std::thread would end the process instead.
    auto failed = build_context_on_thread(
        assets, [](embedded::WebAssetSet) -> embedded::AppContext { throw std::runtime_error("bad version text"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "bad version text");
}

// What start-up hands on in each mode: the compiled-in context, the updater's key and
// endpoints discarded, the windows kept only in the desktop process.
TEST(ContextThread, StartContextInBothModes) {
    // The baseline is built without start_context. The two assertions after it make sure there are
    // endpoints and a non-empty key to discard; without them the checks in the loop could pass on
    // a context that never had any.
    const auto compiled = embedded::build_app_context(embedded::embedded_asset_table());
    const auto& original = compiled.config.plugins.at("updater");
    ASSERT_TRUE(original.find("endpoints"));
    ASSERT_NE(original.find("pubkey")->as_string(), "");

    for (bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "background runtime" : "desktop");
        auto context = start_context(daemon);
        ASSERT_TRUE(context);
        // The whole object is compared as text, so the `endpoints` key must be gone, while
        // `pubkey` stays present and empty.
        EXPECT_EQ(json::to_text(context->config.plugins.at("updater")),
                  R"({"dangerousInsecureTransportProtocol":false,"pubkey":"","requireSignedVersion":true})");
        // The desktop keeps its one window and the background runtime gets none. The assets and
        // version checked below are the same in both modes.
        EXPECT_EQ(context->config.windows.size(), daemon ? 0u : 1u);
        EXPECT_EQ(context->assets.size(), compiled.assets.size());
        EXPECT_EQ(context->config.identity.version, compiled.config.identity.version);
    }
}

// The window shell runs on that same context, not on one of its own, and on the data folder
// start-up opened.
TEST(ContextThread, DesktopShellGetsTheStartContext) {
    testing::test_root();
    std::optional<std::string> updater;
    std::vector<std::string> windows;
    size_t assets = 0;
    std::optional<std::filesystem::path> folder;
    // The first callback receives the state and command table and adds nothing here. The second
    // stands in for the window loop: it copies what it was given into locals, and its return value
    // becomes the result of `run`.
    WindowShell shell{[](ManagedState&, CommandTable&) {},
                      [&](ManagedState&, Dispatcher&, const embedded::AppContext& context, const DataFolder& data,
                          const std::function<std::expected<void, std::string>()>&) {
                          updater = json::to_text(context.config.plugins.at("updater"));
                          for (const auto& w : context.config.windows) windows.push_back(w.label);
                          assets = context.assets.size();
                          // Without a folder the optional stays empty and the comparison after
                          // `run` fails, so a missing folder is noticed without dereferencing it.
                          if (data.folder) folder = *data.folder;
                          return 7;
                      }};
    const char* args[] = {"tellan-agent-desktop"};
    // There is no background flag among the arguments, so `run` takes the desktop path and calls
    // the shell. An exit code of 7 can then only be the one the shell returned.
    EXPECT_EQ(run(args, {}, &shell), 7);
    EXPECT_EQ(folder, testing::test_data_dir());
    EXPECT_EQ(updater, R"({"dangerousInsecureTransportProtocol":false,"pubkey":"","requireSignedVersion":true})");
    EXPECT_EQ(windows, std::vector<std::string>{"main"});
    EXPECT_EQ(assets, embedded::embedded_asset_table().size());
}

TEST(Capabilities, FixedObjectWithTrayFlag) {
    testing::AppHarness harness;
    const char* expected =
        R"({"contextSettings":true,"conversationExecution":true,"conversationOutputCrs":true,"conversationReconnect":true,)"
        R"("executionSafety":true,"exportCrs":true,"exportOptions":["targetCrs","resampling"],"followupReceipts":true,)"
        R"("ipcContract":1,"systemTray":false,"version":"0.2.17"})";
    EXPECT_TRUE(testing::Resolved(harness.call("desktop_runtime_capabilities"), expected));
    // No TrayPresence was in the state for the first call, which counts as no tray. The flag is
    // worked out anew on each call, so adding one changes the next answer.
    harness.state().emplace<TrayPresence>(TrayPresence{[] { return true; }});
    auto with_tray = harness.call("desktop_runtime_capabilities");
    EXPECT_EQ(json::parse(with_tray.json).value()["systemTray"], json::Value(true));
    // The same 11 keys as in the expected text above: the tray changes a value and adds no key.
    EXPECT_EQ(json::parse(with_tray.json).value().as_object().size(), 11u);
}

// Gives each test a folder named after it. The folder is cleared before the test but not created,
// so a test that needs it to exist makes it itself, and set-up can be seen creating missing
// parents.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::test_root() / ("setup-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        stdfs::remove_all(dir_);
    }
    stdfs::path dir_;
};

TEST_F(SetupTest, CreatesFolderLedgerAndStateThenRunsModeSteps) {
    testing::test_root();
    // Neither `nested` nor `data` exists yet, so set-up has to create two levels.
    testing::EnvVar data(kDataDirVariable, (dir_ / "nested" / "data").string());
    std::vector<std::string> ran;
    // Builds a step that notes its name when run. The name is captured by copy because the
    // parameter is gone by the time set-up calls the step; `ran` is captured by reference and
    // outlives every step.
    auto step = [&](std::string name) {
        return SetupStep{name, [&ran, name](ManagedState& state, const AppState& app) -> std::expected<void, std::string> {
                             // AppState must be registered before the first step runs, and a step
                             // must receive the registered object itself, not a copy.
                             EXPECT_EQ(&state.get<AppState>(), &app);
                             ran.push_back(name);
                             return {};
                         }};
    };
    // The lists are the steps for both modes, for the desktop and for the background runtime. With
    // `daemon` false the order is the shared two and then `tray`; with true it is the shared two
    // and then `command server`.
    SetupSteps steps{{step("ServiceState"), step("ExtensionState")}, {step("tray")}, {step("command server")}};
    ManagedState state;
    ASSERT_TRUE(app_setup(state, false, steps));
    EXPECT_EQ(ran, (std::vector<std::string>{"ServiceState", "ExtensionState", "tray"}));
    const auto& app = state.get<AppState>();
    EXPECT_EQ(app.data_dir, dir_ / "nested" / "data");
    EXPECT_EQ(app.ledger_path, app.data_dir / "agent-tasks.sqlite");
    EXPECT_EQ(app.named_ledger_path, app.ledger_path);
    EXPECT_EQ(sqlite::Database::open(app.ledger_path).value().user_version().value(), 4);
    // The created parent folder is closed to other users too, not just the data folder. Files get
    // 0600, without the execute bit that folders need.
    for (const auto& [path, mode] : {std::pair{dir_ / "nested", 0700u}, std::pair{app.data_dir, 0700u},
                                     std::pair{app.ledger_path, 0600u}})
        EXPECT_EQ(unsigned(stdfs::status(path).permissions()), mode) << path;

    // A folder and files left wider by an earlier start are narrowed.
    stdfs::permissions(app.data_dir, stdfs::perms(0755));
    stdfs::permissions(app.ledger_path, stdfs::perms(0644));
    ran.clear();
    // A second state stands for a second start on the same folder. The first one must stay alive,
    // since `app` refers into it and is still used below.
    ManagedState daemon_state;
    ASSERT_TRUE(app_setup(daemon_state, true, steps));
    EXPECT_EQ(ran, (std::vector<std::string>{"ServiceState", "ExtensionState", "command server"}));
    EXPECT_EQ(unsigned(stdfs::status(app.data_dir).permissions()), 0700u);
    EXPECT_EQ(unsigned(stdfs::status(app.ledger_path).permissions()), 0600u);
}

TEST_F(SetupTest, ARelativeDataFolderIsTakenFromTheStartingFolder) {
    // Children the program starts in other folders (command hosts, scripts) get the same path.
    testing::EnvVar data(kDataDirVariable, "relative/./data");
    auto dir = resolve_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(dir->is_absolute());
    // Paths compare element by element as text, so the result must have lost its `.` part:
    // `relative/./data` becomes the current folder plus `relative/data`.
    EXPECT_EQ(*dir, stdfs::current_path() / "relative" / "data");
}

// A data folder moved elsewhere and linked from its place is the folder the link names, in
// both modes; what is inside is still reached without following links. A link to nothing or
// to a file is the system's reason, and nothing is written through it.
TEST_F(SetupTest, ALinkedDataFolderIsTheFolderTheLinkNames) {
    const stdfs::path link = dir_ / "data";
    const stdfs::path moved = dir_ / "disk" / "data";
    stdfs::create_directories(moved);
    stdfs::create_symlink(moved, link);
    testing::EnvVar data(kDataDirVariable, link.string());
    // The second round starts on the folder and ledger left by the first, so an existing ledger
    // behind a link is covered as well.
    for (const bool daemon : {false, true}) {
        ManagedState state;
        auto r = app_setup(state, daemon, {});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(state.get<AppState>().data_dir, moved);
        EXPECT_EQ(state.get<AppState>().ledger_path, moved / "agent-tasks.sqlite");
        // Two spellings of the ledger are kept: `ledger_path` goes through the real folder, while
        // `named_ledger_path` keeps the path as it was configured, link included. Without a link
        // the two are equal.
        EXPECT_EQ(state.get<AppState>().named_ledger_path, link / "agent-tasks.sqlite");
        EXPECT_TRUE(stdfs::is_regular_file(moved / "agent-tasks.sqlite"));
        EXPECT_EQ(unsigned(stdfs::status(moved).permissions()), 0700u);
        // Set-up must leave the link in place and not replace it with a folder of its own.
        EXPECT_TRUE(stdfs::is_symlink(link));
    }

    struct Case {
        const char* what;
        stdfs::path target;
        const char* error;
    };
    std::ofstream(dir_ / "disk" / "file") << "mine";
    for (const Case& c : {Case{"a link to nothing", dir_ / "disk" / "gone", "No such file or directory"},
                          Case{"a link to a file", dir_ / "disk" / "file", "Not a directory"}}) {
        SCOPED_TRACE(c.what);
        // Removes the link itself and not what it points to, so `file` and its content survive for
        // the checks below.
        stdfs::remove(link);
        stdfs::create_symlink(c.target, link);
        ManagedState state;
        auto r = app_setup(state, true, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        std::string kept;
        std::getline(std::ifstream(dir_ / "disk" / "file"), kept);
        EXPECT_EQ(kept, "mine");
        // Looks at the name without following links, so even a dangling link created there would
        // be noticed.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "disk" / "gone")));
    }
}

TEST_F(SetupTest, FatalFailures) {
    testing::test_root();
    {
        // A regular file stands where a parent folder is needed. Creating `file/data` then fails
        // with the system's own reason, and no AppState is registered.
        stdfs::create_directories(dir_);
        std::ofstream(dir_ / "file") << "x";
        testing::EnvVar data(kDataDirVariable, (dir_ / "file" / "data").string());
        ManagedState state;
        auto r = app_setup(state, false, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Not a directory");
        EXPECT_EQ(state.try_get<AppState>(), nullptr);
    }
    {
        stdfs::create_directories(dir_ / "newer");
        // One above the 4 that set-up writes, the smallest version that counts as newer.
        ASSERT_TRUE(sqlite::Database::open(dir_ / "newer" / "agent-tasks.sqlite").value().exec("PRAGMA user_version=5"));
        testing::EnvVar data(kDataDirVariable, (dir_ / "newer").string());
        ManagedState state;
        auto r = app_setup(state, true, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "STORAGE_VERSION_NEWER: A newer Tellan Agent database requires an app update");
    }
    {
        testing::EnvVar data(kDataDirVariable, (dir_ / "ok").string());
        // A step's error text must come out of set-up unchanged.
        SetupSteps steps{{}, {}, {SetupStep{"command server", [](ManagedState&, const AppState&) -> std::expected<void, std::string> {
                                        return std::unexpected(std::string("Could not start Tellan background runtime"));
                                    }}}};
        ManagedState state;
        EXPECT_EQ(app_setup(state, true, steps).error(), "Could not start Tellan background runtime");
        // Reuses the state left by the failed call, so a set-up that stopped at a step can be run
        // again on it.
        EXPECT_TRUE(app_setup(state, false, steps));  // a background step is not a desktop step
    }
}

// The real program, started as the background runtime.
class ProgramProcess {
public:
    // Starts the program with this process's environment, apart from the data folder variable, and
    // sends its error output to `err_file`. The folder of that file must already exist, which is
    // why callers use the parent of `dir_`: SetUp has removed `dir_` itself.
    ProgramProcess(const stdfs::path& data_dir, std::vector<std::string> args, const stdfs::path& err_file) {
        std::vector<std::string> env_text;
        // An inherited data folder variable is dropped first, so the child sees one value and not
        // two. The match is by prefix, so a variable whose name merely begins with that text is
        // dropped too.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with(kDataDirVariable)) env_text.push_back(*e);
        env_text.push_back(std::string(kDataDirVariable) + "=" + data_dir.string());
        std::vector<char*> envp;
        // The array holds pointers into the strings of `env_text`. The strings must all be in
        // place before this loop, since growing the vector later could move them. The same holds
        // for `args` and `argv`.
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), TELLAN_AGENT_DESKTOP);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 2 is standard error; the file is emptied on each start.
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(::posix_spawn(&pid_, TELLAN_AGENT_DESKTOP, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ProgramProcess() {
        // Both exit methods set `pid_` to -1 once the child is reaped. The test matters because
        // kill with -1 signals every process the caller may signal. A child still running is
        // killed and reaped, so a failed assertion leaves no process behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status once the process ended, or nullopt while it runs.
    std::optional<int> poll_exit() {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs, which does not equal `pid_` and
        // gives nullopt.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        pid_ = -1;
        // Death by signal is reported the way shells do it: SIGKILL is 9 and gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Blocks without a time limit until the child ends, and collects its status. Call it once,
    // while the child has not yet been reaped.
    int wait_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Call this before either exit method has returned a status, while `pid_` still names the
    // child.
    void terminate() { ::kill(pid_, SIGTERM); }

private:
    pid_t pid_ = -1;
};

// Polls up to 1000 times with 10 ms between tries, so about 10 seconds plus the time spent in
// `pred`. It tests before sleeping, so a condition that already holds costs no wait.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(SetupTest, BackgroundRuntimeRunsHeadlessUntilStopped) {
    auto data = dir_ / "appdata";
    ProgramProcess program(data, {"--background-runtime"}, dir_.parent_path() / "bg.err");
    auto ledger = data / "agent-tasks.sqlite";
    ASSERT_TRUE(eventually([&] { return stdfs::exists(data / "agent-tasks.sqlite-wal") || stdfs::exists(ledger); }));
    // The file can exist before its schema is written, so the version is polled as well. Opening
    // with `create` off keeps the test from making the ledger it is waiting for, and a failed read
    // counts as version 0 and is tried again.
    ASSERT_TRUE(eventually([&] {
        auto db = sqlite::Database::open(ledger, {.create = false});
        return db && db->user_version().value_or(0) == 4;
    }));
    EXPECT_EQ(program.poll_exit(), std::nullopt);  // keeps running
    program.terminate();
    // Status 0 means the program handled SIGTERM and exited by itself. Dying from the signal would
    // give 128 + 15 = 143.
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(SetupTest, ProgramStopsWhenTheLedgerCannotBeOpened) {
    auto data = dir_ / "appdata";
    stdfs::create_directories(data);
    // The ledger is prepared before the program starts, at version 9, above the 4 that set-up
    // writes.
    ASSERT_TRUE(sqlite::Database::open(data / "agent-tasks.sqlite").value().exec("PRAGMA user_version=9"));
    auto err = dir_.parent_path() / "newer.err";
    ProgramProcess program(data, {"--background-runtime"}, err);
    EXPECT_NE(program.wait_exit(), 0);
    // Searched for as a part of the output, since the program may write other text around it. An
    // unreadable file counts as empty and fails the check.
    EXPECT_NE(fs::read_file(err).value_or("").find("STORAGE_VERSION_NEWER: A newer Tellan Agent database requires an app update"),
              std::string::npos);
}

}  // namespace
}  // namespace tellan::app
