/*
 * Starts real programs through the process library and checks what reaches them, how they end and
 * what is left behind. Most tests run a table of cases, launch a small shell script or system tool
 * for each, and compare its output, exit or entry under /proc with the expected value. Scripts
 * print a process id once they are under way, and reading that line tells the test that the child
 * is ready. Several tests change the signal mask, signal handling or environment of the test
 * process itself and put them back at the end. The open-file limit is changed in a separate
 * process instead.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tellan/base/process/child.hpp"
#include "tellan/base/process/open_files.hpp"

using namespace std::chrono_literals;
using tellan::process::Child;
using tellan::process::Launch;
using tellan::process::Stream;

namespace {

// Whether the process runs: not gone and not a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last closing one is searched. The state letter comes two characters later; Z is a zombie and
    // X a dead process.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Polls instead of waiting on the process, because a grandchild of this process cannot be waited
// for. A zombie counts as ended.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Reads the first line the child writes on its piped output.
pid_t read_pid(int fd) {
    // Blocks until a whole line or the end of output arrives. Reading byte by byte leaves whatever
    // follows the newline in the pipe, and no line at all gives -1.
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
}

// The order of lines does not matter but repeats do, so a variable handed over twice would fail
// the comparison.
std::multiset<std::string> lines(const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

TEST(ChildProcess, StopSignalsReachTheChildWhateverThisProcessBlocksOrIgnores) {
    // The program blocks SIGTERM and SIGINT; an ignored disposition would survive exec too.
    sigset_t term, old_mask;
    // SIGTERM is blocked and SIGINT ignored, so the two signals cover the two ways in which a
    // child could inherit deafness to them.
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old_mask);
    struct sigaction ignore {}, old_int {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);

    for (bool owned : {false, true}) {
        for (int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(::testing::Message() << "die_with_owner " << owned << ", signal " << sig);
            auto child = Child::start(Launch{.argv = {"sleep", "30"}, .die_with_owner = owned});
            ASSERT_TRUE(child) << child.error();
            child->signal(sig);
            // The wait is shorter than the sleep, so a child that missed the signal cannot pass by
            // finishing on its own.
            auto ended = child->wait_for(10s);
            ASSERT_TRUE(ended);
            EXPECT_EQ(ended->signal, sig);
        }
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    // The mask and the handling of SIGINT belong to the process, so later tests would inherit them
    // if they were not put back.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(ChildProcess, OnlyTheStandardDescriptorsReachTheChild) {
    int loose = ::open("/dev/null", O_RDONLY);  // no close-on-exec: the helper must close it
    int loose_pipe[2];
    // Neither end is marked close-on-exec, so both would show up in the child if they were not
    // closed for it.
    ASSERT_EQ(::pipe(loose_pipe), 0);
    char own_stderr[256] = {};
    // readlink writes no terminating zero; the zeroed buffer and the size less one supply it.
    ASSERT_GT(::readlink("/proc/self/fd/2", own_stderr, sizeof own_stderr - 1), 0);

    struct Case {
        const char* name;
        Stream err;
        std::string expected_err_target;  // empty: a pipe
    };
    const Case cases[] = {
        {"standard error not wanted", Stream::Null, "/dev/null"},
        {"standard error piped", Stream::Pipe, ""},
        {"standard error inherited", Stream::Inherit, own_stderr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shell reports once it has started (the loader's descriptors are closed by then).
        auto child = Child::start(Launch{.argv = {"sh", "-c", "echo $$; sleep 30"}, .out = Stream::Pipe, .err = c.err});
        ASSERT_TRUE(child) << child.error();
        // Besides waiting for the shell, this shows that the reported id is that of the program
        // itself and not of a process in between.
        ASSERT_EQ(read_pid(child->out()), child->pid());
        auto fd_dir = std::filesystem::path("/proc") / std::to_string(child->pid()) / "fd";
        std::set<std::string> fds;
        for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) fds.insert(entry.path().filename());
        // The set must match exactly: a leaked descriptor adds a number, and a missing standard
        // one removes a number.
        EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
        EXPECT_EQ(std::filesystem::read_symlink(fd_dir / "0"), "/dev/null");
        std::string err_target = std::filesystem::read_symlink(fd_dir / "2");
        // A pipe's link carries a number that differs from run to run, so only its beginning is
        // compared.
        if (c.expected_err_target.empty()) EXPECT_TRUE(err_target.starts_with("pipe:")) << err_target;
        else EXPECT_EQ(err_target, c.expected_err_target);
    }
    ::close(loose);
    ::close(loose_pipe[0]);
    ::close(loose_pipe[1]);
}

// Lowers the soft limit, raises it and starts a shell that reports its own: 0 when the
// process reached the hard limit (at most 65536) and the child got the lowered one.
int raise_then_start_child(rlim_t hard) {
    // The soft limit is 1024 and the hard one stays, so an unprivileged process can raise the soft
    // limit again. Each later failure returns its own number, so the exit code tells which step
    // went wrong.
    rlimit low{1024, hard};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
    const std::size_t reached = tellan::process::raise_open_file_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    // Both the returned value and the limit now in force must be the hard limit capped at 65536;
    // an unlimited hard limit is the largest value and ends at the cap.
    if (reached != std::min<rlim_t>(hard, 65536) || now.rlim_cur != reached) return 3;
    auto child = tellan::process::run(Launch{.argv = {"sh", "-c", "ulimit -n"}, .out = Stream::Pipe}, 10s);
    if (!child) return 4;
    return child->out == "1024\n" ? 0 : 5;
}

// A server raises its own open-file limit; the programs it starts get the limit it started
// with. Run in a process of its own: the limit is the whole process's.
TEST(ChildProcess, ARaisedOpenFileLimitIsNotPassedOn) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // With a hard limit near 1024, the raised and the lowered limit could hardly be told apart.
    if (lim.rlim_max < 2048) GTEST_SKIP() << "hard open-file limit " << lim.rlim_max;
    // _Exit skips exit handlers and destructors, which belong to the test program the process was
    // copied from.
    EXPECT_EXIT(std::_Exit(raise_then_start_child(lim.rlim_max)), ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, EnvironmentIsOnlyTheAllowListAndTheSetVariables) {
    ::setenv("TELLAN_TEST_SECRET", "hidden", 1);
    ::setenv("TELLAN_TEST_KEPT", "kept", 1);
    ::unsetenv("TELLAN_TEST_UNSET");
    struct Case {
        const char* name;
        std::vector<std::string> keep;
        std::vector<std::pair<std::string, std::string>> set;
        std::multiset<std::string> expected;
    };
    const Case cases[] = {
        {"nothing passed on", {}, {}, {}},
        {"allow-list, unset names skipped", {"TELLAN_TEST_KEPT", "TELLAN_TEST_UNSET"}, {}, {"TELLAN_TEST_KEPT=kept"}},
        {"set variables, one replacing a kept one",
         {"TELLAN_TEST_KEPT"},
         {{"TELLAN_TEST_KEPT", "set"}, {"LANG", "C.UTF-8"}},
         {"TELLAN_TEST_KEPT=set", "LANG=C.UTF-8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `env` is found through this process's PATH although the child gets none.
        auto got = tellan::process::run(Launch{.argv = {"env"}, .keep_env = c.keep, .env = c.set, .out = Stream::Pipe}, 10s);
        ASSERT_TRUE(got) << got.error();
        // Equality with the whole output also catches the secret variable and anything else passed
        // on without being asked for. In the last case it shows that the set value replaces the
        // kept one and does not stand beside it.
        EXPECT_EQ(lines(got->out), c.expected);
    }
    ::unsetenv("TELLAN_TEST_SECRET");
    ::unsetenv("TELLAN_TEST_KEPT");
}

// A variable the program sets for itself alone reaches a child as the program was started with
// it; one set again since, by anyone, as it is now.
TEST(ChildProcess, AVariableSetForThisProcessAloneReachesAChildAsItWasStarted) {
    // `started` is the value before the program's own change, and no value means unset. `expected`
    // is what the child prints.
    struct Case {
        const char* name;
        std::optional<std::string> started;
        std::vector<std::string> own;  // set for this process alone, in turn
        std::optional<std::string> since = std::nullopt;  // then set as any variable
        std::multiset<std::string> expected;
    };
    const Case cases[] = {
        {"set at the start", "user's", {"program's"}, std::nullopt, {"TELLAN_TEST_OWN=user's"}},
        {"not set at the start", std::nullopt, {"program's"}, std::nullopt, {}},
        {"set for this process twice", "user's", {"program's", "program's again"}, std::nullopt, {"TELLAN_TEST_OWN=user's"}},
        {"set again since", "user's", {"program's"}, "someone else's", {"TELLAN_TEST_OWN=someone else's"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one variable, so each first puts it into its starting state, which also
        // replaces the value left by the case before.
        if (c.started) ::setenv("TELLAN_TEST_OWN", c.started->c_str(), 1);
        else ::unsetenv("TELLAN_TEST_OWN");
        for (const auto& value : c.own) ASSERT_TRUE(tellan::process::set_own_variable("TELLAN_TEST_OWN", value));
        if (c.since) ::setenv("TELLAN_TEST_OWN", c.since->c_str(), 1);
        // This process must see the latest value even when the child is to get the earlier one.
        EXPECT_STREQ(std::getenv("TELLAN_TEST_OWN"), c.since ? c.since->c_str() : c.own.back().c_str());
        auto got = tellan::process::run(Launch{.argv = {"env"}, .keep_env = {"TELLAN_TEST_OWN"}, .out = Stream::Pipe}, 10s);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(lines(got->out), c.expected);
    }
    ::unsetenv("TELLAN_TEST_OWN");
}

TEST(ChildProcess, TimeLimitKillsTheWholeGroup) {
    struct Case {
        const char* name;
        const char* script;
        tellan::process::Exit exit;
    };
    // In the first case the shell is killed, which reads as code -1 with SIGKILL. In the second it
    // has already ended with 0, but its sleep keeps the output pipe open, so the run still lasts
    // until the limit.
    const Case cases[] = {
        {"leader still waiting", "sleep 30 & echo $!; wait", {-1, SIGKILL}},
        {"leader gone, its child holds the output", "sleep 30 & echo $!", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tellan::process::run(Launch{.argv = {"sh", "-c", c.script}, .out = Stream::Pipe}, 300ms);
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(got->timed_out);
        EXPECT_EQ(got->exit.code, c.exit.code);
        EXPECT_EQ(got->exit.signal, c.exit.signal);
        // Output written before the limit is still returned, and it names the background sleep,
        // which must be gone too.
        pid_t left_behind = static_cast<pid_t>(std::stol(got->out));
        EXPECT_TRUE(ends_within(left_behind, 5s));
    }
}

TEST(ChildProcess, AChildLetGoIsKilledWithItsGroupUnlessDetached) {
    struct Case {
        const char* name;
        const char* script;
        std::function<void(Child&)> let_go;
        int leader_signal;
    };
    const Case cases[] = {
        {"destroyed", "sleep 30 & echo $!; wait", [](Child& c) { Child gone = std::move(c); }, SIGKILL},
        {"stopped, ignoring SIGTERM", "trap '' TERM; sleep 30 & echo $!; wait",
         [](Child& c) { EXPECT_EQ(c.stop(200ms).signal, SIGKILL); }, SIGKILL},
        {"stopped, ending on SIGTERM", "sleep 30 & echo $!; wait", [](Child& c) { EXPECT_EQ(c.stop(5s).signal, SIGTERM); },
         SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Child::start(Launch{.argv = {"sh", "-c", c.script}, .out = Stream::Pipe});
        ASSERT_TRUE(child) << child.error();
        pid_t leader = child->pid();
        // The scripts print this line after setting any trap and starting the sleep, so letting go
        // cannot come too early.
        pid_t grandchild = read_pid(child->out());
        c.let_go(*child);
        EXPECT_TRUE(ends_within(leader, 5s));
        EXPECT_TRUE(ends_within(grandchild, 5s));
    }

    // A detached child runs on and is reaped when it ends: its entry disappears, no zombie.
    auto child = Child::start(Launch{.argv = {"sleep", "0.2"}});
    ASSERT_TRUE(child) << child.error();
    pid_t pid = child->pid();
    child->detach();
    EXPECT_TRUE(running(pid));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Looks for the entry itself, since `running` would treat a zombie as ended and could not show
    // that the child was reaped.
    while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ChildProcess, ChildDiesWithItsOwnerOnlyWhenAskedAndNotWithTheStartingThread) {
    struct Case {
        const char* owned;
        const char* thread;
        bool dies;
    };
    const Case cases[] = {
        {"owned", "main", true},
        {"owned", "thread", true},
        {"free", "main", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.owned << " " << c.thread);
        // The helper program starts a sleeper of its own and prints its id, so the test can kill
        // the owner and watch what happens to the sleeper.
        auto owner = Child::start(Launch{.argv = {TELLAN_CHILD_OWNER, c.owned, c.thread}, .out = Stream::Pipe});
        ASSERT_TRUE(owner) << owner.error();
        pid_t sleeper = read_pid(owner->out());
        ASSERT_GT(sleeper, 0);
        EXPECT_TRUE(running(sleeper)) << "the child ended before its owner";
        owner->kill();
        // When the child is meant to live on, this waits the full two seconds and expects it still
        // running; the next line then removes it.
        EXPECT_EQ(ends_within(sleeper, 2s), c.dies);
        if (!c.dies) ::kill(sleeper, SIGKILL);
    }
}

TEST(ChildProcess, RunsToTheEndWithInputOutputsAndFolder) {
    // A megabyte is more than a pipe holds by default, so writing all the input before reading any
    // output would block both sides when it goes through cat. The same input to `true` checks that
    // a reader that ends early does not make the run fail.
    std::string big(1 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
    struct Case {
        const char* name;
        Launch launch;
        std::string input;
        tellan::process::Exit exit;
        std::string out, err;
    };
    const Case cases[] = {
        {"exit status", {.argv = {"sh", "-c", "exit 3"}}, "", {3, 0}, "", ""},
        {"a megabyte through cat", {.argv = {"cat"}, .in = Stream::Pipe, .out = Stream::Pipe}, big, {0, 0}, big, ""},
        {"input the child never reads",
         {.argv = {"true"}, .in = Stream::Pipe, .out = Stream::Pipe},
         big,
         {0, 0},
         "",
         ""},
        {"outputs apart",
         {.argv = {"sh", "-c", "echo out; echo err >&2"}, .out = Stream::Pipe, .err = Stream::Pipe},
         "",
         {0, 0},
         "out\n",
         "err\n"},
        {"working folder", {.argv = {"pwd"}, .directory = "/usr/bin", .out = Stream::Pipe}, "", {0, 0}, "/usr/bin\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tellan::process::run(c.launch, 30s, c.input);
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(got->timed_out);
        EXPECT_EQ(got->exit.code, c.exit.code);
        EXPECT_EQ(got->exit.signal, c.exit.signal);
        EXPECT_EQ(got->out, c.out);
        EXPECT_EQ(got->err, c.err);
    }
}

TEST(ChildProcess, StartFailuresCarryTheProgramAndTheSystemText) {
    struct Case {
        Launch launch;
        std::string error;
    };
    const Case cases[] = {
        {{.argv = {"tellan-no-such-program"}}, "tellan-no-such-program: No such file or directory"},
        {{.argv = {"/etc/passwd"}}, "/etc/passwd: Permission denied"},
        {{.argv = {"pwd"}, .directory = "/tellan-no-such-folder"}, "pwd: No such file or directory"},
        {{.argv = {}}, "no program to start"},
    };
    for (const auto& c : cases) {
        auto got = Child::start(c.launch);
        // The failure has to come from the start itself, not as the exit status of a child. A bad
        // folder is still reported under the program's name.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

}  // namespace

namespace {

TEST(ChildProcess, GivenOutputDescriptorAndSessionOfItsOwn) {
    auto log = std::filesystem::current_path() / ("child-log-" + std::to_string(::getpid()));
    std::filesystem::remove(log);
    // O_APPEND makes each write go to the end, so the line written first stays in front of the
    // child's two lines.
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::write(fd, "before\n", 7);
    // The child prints its session id and its own id: equal when it leads a new session.
    Launch launch{.argv = {"sh", "-c", "echo out $(ps -o sid= -p $$) $$; echo err >&2"}};
    launch.out_fd = fd;
    launch.err_fd = fd;
    launch.new_session = true;
    // The child holds its own copies of the descriptor once started, so this process can close its
    // one straight away.
    auto child = Child::start(launch);
    ::close(fd);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->wait().ok());
    std::ifstream in(log);
    std::string first, second, third;
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, third);
    EXPECT_EQ(first, "before");
    std::istringstream words(second);
    std::string tag, sid, pid;
    words >> tag >> sid >> pid;
    EXPECT_EQ(tag, "out");
    // A process leads its session when the session id equals its own id. Reading word by word also
    // skips any padding that ps adds.
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(third, "err");
    std::filesystem::remove(log);
}

}  // namespace

// The opened file runs, not whatever its path names by the time the child starts.
TEST(ChildProcess, AnOpenedExecutableRunsEvenWhenItsPathIsReplaced) {
    namespace fsys = std::filesystem;
    fsys::path dir = fsys::temp_directory_path() / ("tellan-exec-fd-" + std::to_string(::getpid()));
    fsys::create_directories(dir);
    fsys::copy_file("/bin/echo", dir / "program", fsys::copy_options::overwrite_existing);
    // Opened before the swap, so the descriptor goes on referring to the copy of echo.
    int fd = ::open((dir / "program").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fsys::copy_file("/bin/false", dir / "replacement", fsys::copy_options::overwrite_existing);
    // Renaming puts another file at the path and leaves the opened one alone; copying over it
    // would have changed the contents behind the descriptor.
    fsys::rename(dir / "replacement", dir / "program");

    Launch launch;
    launch.argv = {(dir / "program").string(), "checked"};
    launch.exec_fd = fd;
    launch.out = Stream::Pipe;
    auto outcome = tellan::process::run(launch, 10s);
    ::close(fd);
    ASSERT_TRUE(outcome);
    // `false` exits with 1 and prints nothing, so running the file now at the path would fail both
    // this check and the next.
    EXPECT_TRUE(outcome->exit.ok());
    EXPECT_EQ(outcome->out, "checked\n");
    fsys::remove_all(dir);
}
