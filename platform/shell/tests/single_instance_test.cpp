// The single-instance guard: one holder per folder; later launches tell it and end, and tell
// nothing a link names or another user holds. Whatever stands where the socket would go, the
// lock decides; the lock itself is a file of the user's, and nothing of the user's is removed.
#include "tellan/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "helpers/waiting_writer.hpp"
#include "tellan/base/fs/unique_fd.hpp"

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

// A user id no account of the machine has: "another user".
constexpr uid_t kStranger = 48611;

// A listening socket at `path` that no one accepts from: a connection stays queued, so whether
// anyone reached it can be read afterwards. Listens as `listener_uid` (this thread's effective
// id is switched for the call, which only root can do).
fs::UniqueFd stranger_listener(const stdfs::path& path, uid_t listener_uid = ::geteuid()) {
    fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    const uid_t self = ::geteuid();
    // The raw call changes this thread alone; the C library's would change every thread.
    const bool switched = listener_uid != self && ::syscall(SYS_setresuid, -1, listener_uid, -1) == 0;
    EXPECT_EQ(switched, listener_uid != self);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    if (switched) ::syscall(SYS_setresuid, -1, self, -1);
    return fd;
}

// Whether any connection queued at `listener` carried a byte.
bool heard_anything(const fs::UniqueFd& listener) {
    for (;;) {
        fs::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (peer.get() < 0) return false;
        char byte = 0;
        if (::recv(peer.get(), &byte, 1, 0) == 1) return true;
    }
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

// A link where the socket goes is never followed by a later launch: it reaches the holder in the
// runtime folder, and whatever listens at the link's target hears nothing.
TEST_F(SingleInstanceTest, ALaterLaunchFollowsNoLinkInTheSocketsPlace) {
    struct Case {
        const char* name;
        // Puts a link in the socket's place; gives whether its target heard anyone.
        std::function<std::function<bool()>(const stdfs::path& root, const stdfs::path& folder)> arrange;
    };
    const Case cases[] = {
        {"a link to a listener of the user's", [](const stdfs::path& root, const stdfs::path& folder) {
             auto listener = std::make_shared<fs::UniqueFd>(stranger_listener(root / "other.sock"));
             stdfs::create_symlink(root / "other.sock", folder / kInstanceSocketName);
             return std::function<bool()>([listener] { return heard_anything(*listener); });
         }},
        {"a link to the socket of another data folder's holder", [](const stdfs::path& root, const stdfs::path& folder) {
             stdfs::create_directories(root / "other-data");
             auto shown = std::make_shared<std::atomic<int>>(0);
             auto other = claim_single_instance(root / "other-data", [shown] { ++*shown; });
             EXPECT_TRUE(other && std::holds_alternative<std::unique_ptr<SingleInstance>>(*other));
             auto holder = std::make_shared<std::unique_ptr<SingleInstance>>(
                 std::move(std::get<std::unique_ptr<SingleInstance>>(*other)));
             EXPECT_EQ((*holder)->socket_path(), root / "other-data" / kInstanceSocketName);
             stdfs::create_symlink(root / "other-data" / kInstanceSocketName, folder / kInstanceSocketName);
             // A message would reach it at once; none within the wait is none at all.
             return std::function<bool()>([holder, shown] { return wait_for(*shown, 1); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(folder_);
        stdfs::remove_all(root_ / "other-data");
        stdfs::remove(root_ / "other.sock");
        stdfs::create_directories(folder_);
        auto heard = c.arrange(root_, folder_);

        std::atomic<int> shown{0};
        auto first = claim_single_instance(folder_, [&] { ++shown; });
        ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
        EXPECT_EQ(std::get<std::unique_ptr<SingleInstance>>(*first)->socket_path().parent_path(), root_ / "run");
        auto later = claim_single_instance(folder_, {});
        ASSERT_TRUE(later && std::holds_alternative<OtherInstance>(*later));
        EXPECT_TRUE(std::get<OtherInstance>(*later).notified);
        EXPECT_TRUE(wait_for(shown, 1));
        EXPECT_FALSE(heard());
        EXPECT_TRUE(stdfs::is_symlink(socket()));
    }
}

// A socket of another user's, or one whose listener runs as another user, put where the
// holder's socket was: a later launch tells it nothing, and says it reached no one.
TEST_F(SingleInstanceTest, ALaterLaunchTellsNoSocketOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's socket takes root";
    struct Case {
        const char* name;
        uid_t file_owner;
        uid_t listener;
    };
    for (const Case& c : {Case{"a socket file of another user's", kStranger, 0},
                          Case{"a socket file of the user's that another user listens on", 0, kStranger}}) {
        SCOPED_TRACE(c.name);
        stdfs::remove(root_ / "stranger.sock");
        std::atomic<int> shown{0};
        auto first = claim_single_instance(folder_, [&] { ++shown; });
        ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
        ASSERT_EQ(std::get<std::unique_ptr<SingleInstance>>(*first)->socket_path(), socket());

        fs::UniqueFd stranger = stranger_listener(root_ / "stranger.sock", c.listener);
        ASSERT_EQ(::chown((root_ / "stranger.sock").c_str(), c.file_owner, 0), 0);
        stdfs::rename(root_ / "stranger.sock", socket());

        auto later = claim_single_instance(folder_, {});
        ASSERT_TRUE(later && std::holds_alternative<OtherInstance>(*later));
        EXPECT_FALSE(std::get<OtherInstance>(*later).notified);
        EXPECT_FALSE(heard_anything(stranger));
        EXPECT_EQ(shown.load(), 0);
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
// found as it was: the lock is a regular file of the user's, never reached through a link.
TEST_F(SingleInstanceTest, NoLockIsAnErrorThatNamesThePath) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& folder)> arrange;
        bool read_only;
        bool as_root;       // making it takes root
        const char* path;   // within the folder; empty: the folder itself
        InstanceFault fault;
        int error;
        const char* message;
        const char* kept;   // the user's file, from the folder, that still reads "mine"
        const char* absent; // nothing is made there, from the folder
    };
    const Case cases[] = {
        {"a folder in place of the lock", [](const stdfs::path& f) {
             stdfs::create_directory(f / kInstanceLockName);
             std::ofstream(f / kInstanceLockName / "notes.txt") << "mine";
         }, false, false, kInstanceLockName, InstanceFault::system, EISDIR, "cannot open the instance lock: Is a directory",
         "desktop-instance.lock/notes.txt", ""},
        {"a read-only folder", [](const stdfs::path& f) { std::ofstream(f / "notes.txt") << "mine"; }, true, false,
         kInstanceLockName, InstanceFault::system, EACCES, "cannot open the instance lock: Permission denied", "notes.txt",
         ""},
        {"a file in place of the folder", [](const stdfs::path& f) {
             stdfs::remove_all(f);
             std::ofstream(f) << "mine";
         }, false, false, "", InstanceFault::folder, ENOTDIR, "cannot open the instance folder: Not a directory", "", ""},
        {"a dangling link in place of the lock", [](const stdfs::path& f) {
             stdfs::create_symlink(f / ".." / "elsewhere" / "taken.lock", f / kInstanceLockName);
             std::ofstream(f / "notes.txt") << "mine";
         }, false, false, kInstanceLockName, InstanceFault::link, ELOOP,
         "cannot open the instance lock: a symbolic link, not a file", "notes.txt", "../elsewhere/taken.lock"},
        {"a link to a file of the user's", [](const stdfs::path& f) {
             std::ofstream(f / ".." / "elsewhere" / "notes.txt") << "mine";
             stdfs::create_symlink(f / ".." / "elsewhere" / "notes.txt", f / kInstanceLockName);
         }, false, false, kInstanceLockName, InstanceFault::link, ELOOP,
         "cannot open the instance lock: a symbolic link, not a file", "../elsewhere/notes.txt", ""},
        {"a pipe in place of the lock", [](const stdfs::path& f) {
             ASSERT_EQ(::mkfifo((f / kInstanceLockName).c_str(), 0600), 0);
             std::ofstream(f / "notes.txt") << "mine";
         }, false, false, kInstanceLockName, InstanceFault::not_a_file, 0,
         "cannot open the instance lock: not a regular file", "notes.txt", ""},
        // Another name of a file of the user's: taking it as the lock would narrow that file.
        {"a hard link to a file of the user's in place of the lock", [](const stdfs::path& f) {
             std::ofstream(f / ".." / "elsewhere" / "notes.txt") << "mine";
             ASSERT_EQ(::chmod((f / ".." / "elsewhere" / "notes.txt").c_str(), 0644), 0);
             stdfs::create_hard_link(f / ".." / "elsewhere" / "notes.txt", f / kInstanceLockName);
         }, false, false, kInstanceLockName, InstanceFault::linked, 0,
         "cannot open the instance lock: a file with more than one name (a hard link)", "../elsewhere/notes.txt", ""},
        // Open to all, so that only its owner tells it apart.
        {"another user's file in place of the lock", [](const stdfs::path& f) {
             std::ofstream(f / kInstanceLockName) << "mine";
             ASSERT_EQ(::chmod((f / kInstanceLockName).c_str(), 0666), 0);
             ASSERT_EQ(::chown((f / kInstanceLockName).c_str(), kStranger, kStranger), 0);
         }, false, true, kInstanceLockName, InstanceFault::not_owned, 0,
         "cannot open the instance lock: a file of another user's", "desktop-instance.lock", ""},
    };
    for (const Case& c : cases) {
        if (c.as_root && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        stdfs::remove_all(folder_);
        stdfs::remove_all(root_ / "elsewhere");
        stdfs::create_directories(folder_);
        stdfs::create_directories(root_ / "elsewhere");
        c.arrange(folder_);
        if (c.read_only) stdfs::permissions(folder_, stdfs::perms::owner_read | stdfs::perms::owner_exec);
        const auto found = stdfs::symlink_status(lock()).type();
        std::optional<std::expected<InstanceClaim, InstanceError>> claim;
        {
            AsPlainUser plain;
            claim.emplace(claim_single_instance(folder_, {}));
        }
        EXPECT_FALSE(*claim) << "the lock was had";
        if (!*claim) {
            EXPECT_EQ(claim->error().path, *c.path ? folder_ / c.path : folder_);
            EXPECT_EQ(claim->error().fault, c.fault);
            EXPECT_EQ(claim->error().error, c.error);
            EXPECT_EQ(claim->error().message, c.message);
        }
        claim.reset();
        std::error_code ignored;
        stdfs::permissions(folder_, stdfs::perms::owner_all, ignored);
        EXPECT_EQ(read_text(*c.kept ? folder_ / c.kept : folder_), "mine");
        if (*c.absent) {
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder_ / c.absent))) << c.absent;
        }
        EXPECT_EQ(stdfs::symlink_status(lock()).type(), found);
        EXPECT_FALSE(stdfs::exists(folder_ / kInstanceSocketName));
        stdfs::remove_all(folder_);
    }
}

// A pipe in the lock's place is looked at, not opened: a writer of the user's waiting on it
// still waits, and writes to the reader it waited for.
TEST_F(SingleInstanceTest, APipeInTheLocksPlaceIsNotOpened) {
    ASSERT_EQ(::mkfifo(lock().c_str(), 0600), 0);
    tellan::testing::WaitingWriter writer(lock());
    ASSERT_TRUE(writer.asleep());
    auto claim = claim_single_instance(folder_, {});
    ASSERT_FALSE(claim) << "the lock was had";
    EXPECT_EQ(claim.error().fault, InstanceFault::not_a_file);
    EXPECT_EQ(writer.release(), "mine");
}

// Another data folder's instance, its socket put as a hard link where this holder's was: a
// socket of the user's, listened on as the user, but by a process that does not hold this
// folder's lock. A later launch tells it nothing, and says it reached no one.
TEST_F(SingleInstanceTest, ALaterLaunchTellsOnlyTheProcessThatHoldsTheLock) {
    std::atomic<int> shown{0};
    auto first = claim_single_instance(folder_, [&] { ++shown; });
    ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
    ASSERT_EQ(std::get<std::unique_ptr<SingleInstance>>(*first)->socket_path(), socket());

    // The other instance listens in a process of its own; once told to, it says whether
    // anything reached it.
    const stdfs::path other = root_ / "other.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, other.c_str(), sizeof address.sun_path - 1);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t listener = ::fork();
    if (listener == 0) {
        // Without the holder's descriptors: a process sharing its lock's open file holds the lock too.
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != ready[1] && fd != done[0]) ::close(fd);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const bool listening = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0;
        (void)!::write(ready[1], listening ? "l" : "x", 1);
        char byte = 0;
        (void)!::read(done[0], &byte, 1);
        bool heard = false;
        for (int peer; !heard && (peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
            heard = ::recv(peer, &byte, 1, 0) == 1;
        ::_exit(heard ? 1 : 0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'l');
    stdfs::create_hard_link(other, folder_ / "other.sock");
    stdfs::rename(folder_ / "other.sock", socket());

    auto later = claim_single_instance(folder_, {});
    ASSERT_TRUE(later && std::holds_alternative<OtherInstance>(*later));
    EXPECT_FALSE(std::get<OtherInstance>(*later).notified);
    EXPECT_EQ(::write(done[1], "d", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(listener, &status, 0), listener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other instance was told";
    EXPECT_EQ(shown.load(), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace tellan::shell
