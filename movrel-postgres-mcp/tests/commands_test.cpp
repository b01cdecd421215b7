// The token and user commands as an operator runs them: on a terminal
// (forkpty) for the questions and passwords, and with flags alone.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "auth/token_store.hpp"
#include "auth/user_store.hpp"
#include "child_process.hpp"

namespace movrel::testing {
namespace {

// Drives the server binary's token and user commands and checks their screens, exit codes and the
// files they leave. Commands that ask questions run on a pseudo-terminal and are answered from a
// script of question and answer pairs; the others mostly go through RunChild with pipes. The
// fixture gives each test an empty directory and a config that names the token and user files in
// it. Steps within a test build on each other: a token added first is counted at the end, and one
// user is created, changed, disabled and deleted in turn.
struct Session {
    int exit_code = -1;
    std::string screen;
};

// Runs the program on a pseudo-terminal; each answer is typed once its question
// has appeared on the screen.
Session on_terminal(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& dialogue) {
    int master = -1;
    // The child gets the terminal as its standard input, output and error, so prompts and echo
    // behave as for an operator; the parent reads and types through master.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Session s;
    // Searching starts after the last answered question, so a prompt that is worded like an
    // earlier one is not answered from old text.
    std::size_t next = 0, seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (next < dialogue.size()) {
            auto at = s.screen.find(dialogue[next].first, seen);
            if (at != std::string::npos) {
                seen = at + dialogue[next].first.size();
                auto line = dialogue[next].second + "\n";
                (void)!::write(master, line.data(), line.size());
                ++next;
                // Looks for the next question before reading again, because it may already be on
                // the screen and no more output may come until it is answered.
                continue;
            }
        }
        pollfd p{master, POLLIN, 0};
        // The poll wakes at least every 200 ms, so the 30-second deadline is noticed even while
        // the program is silent.
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 200) < 0) break;
        // Input is taken before a hang-up is considered, so the last lines of a program that has
        // already exited still reach the screen. Linux reports the closed terminal as a read
        // error, which ends the loop as well.
        if (p.revents & POLLIN) {
            char buf[4096];
            auto n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            s.screen.append(buf, static_cast<std::size_t>(n));
        } else if (p.revents & (POLLHUP | POLLERR)) {
            break;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // Unlike RunChild, an end by signal gives plain -1 here.
    s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / fmt::format("pgmcp-cmd-{}", ::getpid())).string();
        // Clears what an earlier run with the same process id may have left, as a stale token file
        // would change the listing and the final count.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        config_ = dir_ + "/config.yaml";
        std::ofstream(config_) << fmt::format(
            "http:\n  auth:\n    token_file: {0}/tokens.yaml\n    user_file: {0}/users.yaml\ndatabases:\n"
            "  - {{name: sales, host: h, user: u}}\n  - {{name: reports-and-analytics, host: h, user: u}}\n",
            dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::vector<std::string> argv(std::vector<std::string> extra) {
        std::vector<std::string> out = {PGMCP_SERVER_BINARY, "-config", config_};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }
    std::string dir_, config_;
};

TEST_F(Commands, TokenQuestionsListingAndRefusals) {
    // The questions are matched by the ends of their prompts. Answer "2" picks a database by its
    // number in the printed list.
    auto added = on_terminal(argv({"-add-token"}), {{"optional): ", "nightly <etl>"},
                                                    {"blank for default): ", "2"},
                                                    {"or 'never'): ", "never"}});
    ASSERT_EQ(added.exit_code, 0) << added.screen;
    // The line ends are \r\n because the terminal translates each newline; output read through
    // RunChild has a bare \n.
    EXPECT_NE(added.screen.find("  1. sales (default)\r\n  2. reports-and-analytics\r\n"), std::string::npos) << added.screen;
    EXPECT_NE(added.screen.find("Database: reports-and-analytics"), std::string::npos);
    EXPECT_NE(added.screen.find("Expires: Never"), std::string::npos);

    // Expiry refusals come with an empty dialogue, so they must appear without any answer. "NEVER"
    // is read as a duration, only the lower-case word being special. For the database, leading
    // digits make a number, so "9lives" is refused as 9, while "nope" is looked up as a name.
    struct Refusal {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> dialogue;
        std::string error;
    } refusals[] = {
        {{"-add-token", "-token-note", "x", "-token-expiry", "0d"}, {}, "ERROR: Invalid expiry duration: must be positive"},
        {{"-add-token", "-token-note", "x", "-token-expiry", "-5d"}, {}, "ERROR: Invalid expiry duration: must be positive"},
        {{"-add-token", "-token-note", "x", "-token-expiry", "NEVER"}, {}, "ERROR: Invalid expiry duration: invalid number"},
        {{"-add-token", "-token-note", "x", "-token-expiry", "1d"}, {{"blank for default): ", "3"}},
         "ERROR: invalid database number: 3 (must be 1-2)"},
        {{"-add-token", "-token-note", "x", "-token-expiry", "1d"}, {{"blank for default): ", "9lives"}},
         "ERROR: invalid database number: 9 (must be 1-2)"},
        {{"-add-token", "-token-note", "x", "-token-expiry", "1d"}, {{"blank for default): ", "nope"}},
         "ERROR: unknown database: nope"},
        {{"-remove-token", "abcdefg"}, {}, "ERROR: token not found: abcdefg"},
    };
    for (const auto& r : refusals) {
        auto s = on_terminal(argv(r.args), r.dialogue);
        EXPECT_EQ(s.exit_code, 1) << s.screen;
        EXPECT_NE(s.screen.find(r.error), std::string::npos) << s.screen;
    }

    // Flags alone, no terminal: bound to the flag's database, listed, removed by prefix.
    auto flags = RunChild(argv({"-add-token", "-token-note", std::string(21, 'n'), "-token-expiry", "2w",
                                "-token-database", "reports-and-analytics"}),
                          EnvWith({}));
    ASSERT_EQ(flags.exit_code, 0) << flags.err;
    // Cuts the 44 characters after the seven of "Token: ". The hash computed from them must match
    // the stored one, or the removal below finds nothing.
    auto token = flags.out.substr(flags.out.find("Token: ") + 7, 44);
    auto list = RunChild({PGMCP_SERVER_BINARY, "-list-tokens", "-token-file", dir_ + "/tokens.yaml"}, EnvWith({}));
    ASSERT_EQ(list.exit_code, 0) << list.err;
    // Long values are shortened in the listing: the name to ten characters and dots, and the note
    // of 21 letters to 17 and dots, 20 in all.
    EXPECT_NE(list.out.find("reports-an... "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(std::string(17, 'n') + "...\n"), std::string::npos);
    EXPECT_NE(list.out.find("nightly <etl>"), std::string::npos);
    auto hash = auth::HashToken(token);
    auto removed = RunChild(argv({"-remove-token", hash.substr(0, 8)}), EnvWith({}));
    EXPECT_EQ(removed.out, "Token removed successfully: " + hash.substr(0, 8) + "\n") << removed.err;
    // Two tokens were added and one removed, so a count of one also shows that no refused command
    // stored anything.
    EXPECT_EQ(auth::LoadTokenStore(dir_ + "/tokens.yaml").value()->Count(), 1u);
}

TEST_F(Commands, UserPasswordsConfirmationsAndUpdates) {
    auto added = on_terminal(argv({"-add-user", "-username", "alice"}), {{"Enter password: ", "s3cret-pw"},
                                                                         {"Confirm password: ", "s3cret-pw"},
                                                                         {"(optional): ", "on call"}});
    ASSERT_EQ(added.exit_code, 0) << added.screen;
    // A terminal echoes what is typed unless the program turns that off, so the password's absence
    // proves that echo was off for both questions.
    EXPECT_EQ(added.screen.find("s3cret-pw"), std::string::npos) << "password echoed: " << added.screen;
    auto store = auth::LoadUserStore(dir_ + "/users.yaml").value();
    EXPECT_TRUE(store->AuthenticateUser("alice", "s3cret-pw", 0));

    auto mismatch = on_terminal(argv({"-add-user", "-username", "bob"}), {{"Enter password: ", "one"},
                                                                          {"Confirm password: ", "two"}});
    EXPECT_NE(mismatch.screen.find("ERROR: passwords do not match"), std::string::npos) << mismatch.screen;
    // Without a terminal no password can be read.
    auto piped = RunChild(argv({"-add-user", "-username", "bob"}), EnvWith({}), "pw\npw\n");
    // Both password lines were waiting on the pipe, yet the command must fail.
    EXPECT_EQ(piped.exit_code, 1);
    EXPECT_TRUE(piped.err.starts_with("ERROR: failed to read password: ")) << piped.err;

    auto nothing = on_terminal(argv({"-update-user", "-username", "alice"}), {{"Update password? (y/N): ", "n"},
                                                                              {"Update annotation? (y/N): ", "no"}});
    EXPECT_NE(nothing.screen.find("ERROR: no updates specified"), std::string::npos) << nothing.screen;
    // "YES" is accepted like "y". The two empty answers differ in effect: the empty password
    // leaves the old one in force, while the empty annotation removes "on call".
    auto cleared = on_terminal(argv({"-update-user", "-username", "alice"}), {{"Update password? (y/N): ", "y"},
                                                                              {"Enter new password: ", ""},
                                                                              {"Update annotation? (y/N): ", "YES"},
                                                                              {"leave empty to clear): ", ""}});
    EXPECT_EQ(cleared.exit_code, 0) << cleared.screen;
    auto after = auth::LoadUserStore(dir_ + "/users.yaml").value()->Get("alice");
    EXPECT_EQ(after->Annotation, "");
    EXPECT_TRUE(auth::CheckPassword(after->PasswordHash, "s3cret-pw"));

    // "ye" is not a yes, so alice survives for the disable step; "Y" further down deletes her.
    auto kept = on_terminal(argv({"-delete-user", "-username", "alice"}), {{"(y/N): ", "ye"}});
    EXPECT_NE(kept.screen.find("Deletion canceled"), std::string::npos);
    auto disabled = RunChild(argv({"-disable-user", "-username", "alice"}), EnvWith({}));
    EXPECT_EQ(disabled.out, "User 'alice' disabled successfully\n");
    auto list = RunChild(argv({"-list-users"}), EnvWith({}));
    EXPECT_NE(list.out.find("DISABLED"), std::string::npos) << list.out;
    auto gone = on_terminal(argv({"-delete-user", "-username", "alice"}), {{"(y/N): ", "Y"}});
    EXPECT_NE(gone.screen.find("User 'alice' deleted successfully"), std::string::npos) << gone.screen;
    auto missing = RunChild(argv({"-enable-user", "-username", "alice"}), EnvWith({}));
    EXPECT_EQ(missing.err, "ERROR: failed to enable user: user 'alice' not found\n");
}

}  // namespace
}  // namespace movrel::testing
