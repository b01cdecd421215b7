// The single-instance guard: one holder per folder; later launches tell it and end. Whatever
// stands where the socket would go, the lock decides, and nothing of the user's is removed.
#include "tellan/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tellan::shell {
namespace {

namespace stdfs = std::filesystem;

// Sets an environment variable for a scope, or unsets it for nothing.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* before = std::getenv(name)) before_ = before;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { before_ ? ::setenv(name_, before_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> before_;
};

// While it lives, this thread's file permissions bind it as they bind a user who is not root:
// a superuser's overrides leave its effective capabilities and come back after.
class AsPlainUser {
public:
    AsPlainUser() {
        header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) lowered[cap / 32].effective &= ~(1u << (cap % 32));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~AsPlainUser() {
        if (lowered_) ::syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

std::string read_text(const stdfs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() / ("tellan-instance-" + std::to_string(::getpid()));
        stdfs::remove_all(root_);
        // A long folder name: the socket address must not depend on the folder's length.
        folder_ = root_ / std::string(120, 'x');
        stdfs::create_directories(folder_);
        stdfs::create_directories(root_ / "run");
        stdfs::permissions(root_ / "run", stdfs::perms::owner_all);
        runtime_.emplace("XDG_RUNTIME_DIR", (root_ / "run").string());
        temporary_.emplace("TMPDIR", (root_ / "tmp").string());
    }
    void TearDown() override {
        runtime_.reset();
        temporary_.reset();
        std::error_code ignored;
        stdfs::permissions(folder_, stdfs::perms::owner_all, ignored);
        stdfs::remove_all(root_);
    }

    static bool wait_for(const std::atomic<int>& counter, int value) {
        for (int i = 0; i < 200 && counter.load() < value; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return counter.load() >= value;
    }

    stdfs::path lock() const { return folder_ / kInstanceLockName; }
    stdfs::path socket() const { return folder_ / kInstanceSocketName; }

    stdfs::path root_;
    stdfs::path folder_;
    std::optional<ScopedVariable> runtime_;
    std::optional<ScopedVariable> temporary_;
};

TEST_F(SingleInstanceTest, LaterLaunchesReachTheHolder) {
    std::atomic<int> shown{0};
    auto first = claim_single_instance(folder_, [&] { ++shown; });
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
    EXPECT_EQ(std::get<std::unique_ptr<SingleInstance>>(*first)->socket_path(), socket());

    for (int launch = 1; launch <= 2; ++launch) {
        auto later = claim_single_instance(folder_, [] { FAIL() << "a later launch must not listen"; });
        ASSERT_TRUE(later) << later.error().message;
        ASSERT_TRUE(std::holds_alternative<OtherInstance>(*later));
        EXPECT_TRUE(std::get<OtherInstance>(*later).notified);
        EXPECT_TRUE(wait_for(shown, launch));
    }
}

TEST_F(SingleInstanceTest, AnotherProcessIsTold) {
    std::atomic<int> shown{0};
    auto first = claim_single_instance(folder_, [&] { ++shown; });
    ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));

    pid_t child = ::fork();
    if (child == 0) {
        auto later = claim_single_instance(folder_, {});
        bool told = later && std::holds_alternative<OtherInstance>(*later) && std::get<OtherInstance>(*later).notified;
        ::_exit(told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(wait_for(shown, 1));
}

TEST_F(SingleInstanceTest, TheGuardIsFreeAgainOnceItsHolderEnds) {
    {
        auto first = claim_single_instance(folder_, {});
        ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
    }
    // The socket file of the ended holder is still there; the next holder replaces it.
    ASSERT_TRUE(stdfs::is_socket(socket()));
    std::atomic<int> shown{0};
    auto next = claim_single_instance(folder_, [&] { ++shown; });
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*next));
    EXPECT_EQ(std::get<std::unique_ptr<SingleInstance>>(*next)->socket_path(), socket());
    auto later = claim_single_instance(folder_, {});
    ASSERT_TRUE(later && std::holds_alternative<OtherInstance>(*later));
    EXPECT_TRUE(wait_for(shown, 1));
}

// Whatever stands where the socket goes, one holder runs and later launches reach it; what
// stands there is the user's and stays as it was.
TEST_F(SingleInstanceTest, TheLockDecidesWhateverStandsWhereTheSocketGoes) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& folder)> arrange;
        // The user's file that must stay, and its text.
        const char* kept;
        bool read_only;
    };
    const Case cases[] = {
        {"a folder of the user's", [](const stdfs::path& f) {
             stdfs::create_directory(f / kInstanceSocketName);
             std::ofstream(f / kInstanceSocketName / "notes.txt") << "mine";
         }, "desktop-instance.sock/notes.txt", false},
        {"a file of the user's", [](const stdfs::path& f) { std::ofstream(f / kInstanceSocketName) << "mine"; },
         "desktop-instance.sock", false},
        {"a link to a file of the user's", [](const stdfs::path& f) {
             std::ofstream(f / "target.txt") << "mine";
             stdfs::create_symlink(f / "target.txt", f / kInstanceSocketName);
         }, "target.txt", false},
        // The lock is there from an earlier run; the folder no longer takes a socket.
        {"a folder that is read-only", [](const stdfs::path& f) {
             std::ofstream(f / "notes.txt") << "mine";
             std::ofstream(f / kInstanceLockName);
         }, "notes.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(folder_);
        stdfs::remove_all(root_ / "run");
        stdfs::create_directories(folder_);
        stdfs::create_directory(root_ / "run");
        stdfs::permissions(root_ / "run", stdfs::perms::owner_all);
        c.arrange(folder_);
        if (c.read_only) stdfs::permissions(folder_, stdfs::perms::owner_read | stdfs::perms::owner_exec);
        const bool link = stdfs::is_symlink(socket());

        std::atomic<int> shown{0};
        std::optional<std::expected<InstanceClaim, InstanceError>> first, later;
        {
            AsPlainUser plain;
            first.emplace(claim_single_instance(folder_, [&] { ++shown; }));
            ASSERT_TRUE(*first) << first->error().message;
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(**first));
            later.emplace(claim_single_instance(folder_, {}));
        }
        const auto& holder = *std::get<std::unique_ptr<SingleInstance>>(**first);
        // The runtime folder holds the socket instead, and the log is told why.
        EXPECT_EQ(holder.socket_path().parent_path(), root_ / "run");
        EXPECT_NE(holder.socket_note().find("cannot bind the instance socket"), std::string::npos) << holder.socket_note();
        ASSERT_TRUE(*later) << later->error().message;
        ASSERT_TRUE(std::holds_alternative<OtherInstance>(**later));
        EXPECT_TRUE(std::get<OtherInstance>(**later).notified);
        EXPECT_TRUE(wait_for(shown, 1));

        EXPECT_EQ(read_text(folder_ / c.kept), "mine");
        EXPECT_EQ(stdfs::is_symlink(socket()), link);
        first.reset();
        stdfs::permissions(folder_, stdfs::perms::owner_all);
    }
}

// Without a runtime folder of the user's, the socket goes to a private folder the guard makes
// in the temporary folder; one that is not the user's alone is not used.
TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheSocketGoesToAPrivateFolder) {
    stdfs::create_directory(socket());
    const stdfs::path shared = root_ / "tmp" / ("tellan-agent-" + std::to_string(::getuid()));
    struct Case {
        const char* name;
        std::optional<std::string> runtime;
    };
    stdfs::create_directories(root_ / "open");
    stdfs::permissions(root_ / "open", stdfs::perms::all);
    for (const Case& c : {Case{"unset", std::nullopt}, Case{"open to all", (root_ / "open").string()},
                          Case{"relative", std::string("run")}}) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root_ / "tmp");
        stdfs::create_directories(root_ / "tmp");
        ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime);
        auto first = claim_single_instance(folder_, {});
        ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
        EXPECT_EQ(std::get<std::unique_ptr<SingleInstance>>(*first)->socket_path().parent_path(), shared);
        EXPECT_EQ(stdfs::status(shared).permissions(), stdfs::perms::owner_all);
        auto later = claim_single_instance(folder_, {});
        ASSERT_TRUE(later && std::holds_alternative<OtherInstance>(*later));
        EXPECT_TRUE(std::get<OtherInstance>(*later).notified);
    }

    // A folder of that name open to others is not the guard's: the lock still decides alone.
    stdfs::remove_all(root_ / "tmp");
    stdfs::create_directories(shared);
    stdfs::permissions(shared, stdfs::perms::all);
    ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto first = claim_single_instance(folder_, {});
    ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
    const auto& holder = *std::get<std::unique_ptr<SingleInstance>>(*first);
    EXPECT_TRUE(holder.socket_path().empty());
    EXPECT_FALSE(holder.socket_note().empty());
    EXPECT_TRUE(stdfs::is_empty(shared));
    auto later = claim_single_instance(folder_, {});
    ASSERT_TRUE(later && std::holds_alternative<OtherInstance>(*later));
    EXPECT_FALSE(std::get<OtherInstance>(*later).notified);
}

// Where no lock can be had, the claim fails with the path and the cause, and leaves what it
// found as it was.
TEST_F(SingleInstanceTest, NoLockIsAnErrorThatNamesThePath) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& folder)> arrange;
        bool read_only;
        const char* path;  // within the folder; empty: the folder itself
        int error;
        const char* message;
    };
    const Case cases[] = {
        {"a folder in place of the lock", [](const stdfs::path& f) {
             stdfs::create_directory(f / kInstanceLockName);
             std::ofstream(f / kInstanceLockName / "notes.txt") << "mine";
         }, false, kInstanceLockName, EISDIR, "cannot open the instance lock: Is a directory"},
        {"a read-only folder", [](const stdfs::path& f) { std::ofstream(f / "notes.txt") << "mine"; }, true,
         kInstanceLockName, EACCES, "cannot open the instance lock: Permission denied"},
        {"a file in place of the folder", [](const stdfs::path& f) {
             stdfs::remove_all(f);
             std::ofstream(f) << "mine";
         }, false, "", ENOTDIR, "cannot open the instance folder: Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(folder_);
        stdfs::create_directories(folder_);
        c.arrange(folder_);
        if (c.read_only) stdfs::permissions(folder_, stdfs::perms::owner_read | stdfs::perms::owner_exec);
        std::optional<std::expected<InstanceClaim, InstanceError>> claim;
        {
            AsPlainUser plain;
            claim.emplace(claim_single_instance(folder_, {}));
        }
        ASSERT_FALSE(*claim);
        EXPECT_EQ(claim->error().path, *c.path ? folder_ / c.path : folder_);
        EXPECT_EQ(claim->error().error, c.error);
        EXPECT_EQ(claim->error().message, c.message);
        std::error_code ignored;
        stdfs::permissions(folder_, stdfs::perms::owner_all, ignored);
        const stdfs::path kept = stdfs::is_directory(folder_ / kInstanceLockName) ? folder_ / kInstanceLockName / "notes.txt"
                                 : stdfs::is_directory(folder_)                  ? folder_ / "notes.txt"
                                                                                 : folder_;
        EXPECT_EQ(read_text(kept), "mine");
        EXPECT_FALSE(stdfs::exists(folder_ / kInstanceSocketName));
        stdfs::remove_all(folder_);
    }
}

}  // namespace
}  // namespace tellan::shell
