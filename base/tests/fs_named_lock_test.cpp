/*
 * Checks that a lock taken through a descriptor counts only while the path still leads to the
 * object that was opened. The first test opens an entry, lets a step remove or replace it, then
 * locks and probes the result through a second descriptor. The other test shows shared locks
 * living side by side and blocking an exclusive one until their descriptors are closed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tellan/base/fs/named_lock.hpp"

namespace stdfs = std::filesystem;

namespace {

class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() / ("tellan-named-lock-" + std::to_string(::getpid()));
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
    }
    void TearDown() override { stdfs::remove_all(root_); }
    int open_at(const stdfs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
    stdfs::path root_;
};

// What a sweep may have done between the open and the lock, for a file and for a folder.
TEST_F(NamedLockTest, ALockHoldsOnlyWhatTheNameStillNames) {
    struct Case {
        const char* name;
        bool folder;
        // Runs between the open and the lock; a plain function pointer is enough because the
        // lambdas capture nothing.
        void (*meanwhile)(const stdfs::path&, bool folder);
        bool held;
    };
    const auto make = [](const stdfs::path& p, bool folder) {
        if (folder) stdfs::create_directory(p);
        else std::ofstream(p) << "x";
    };
    const Case cases[] = {
        {"file left alone", false, [](const stdfs::path&, bool) {}, true},
        {"file removed", false, [](const stdfs::path& p, bool) { stdfs::remove(p); }, false},
        {"file replaced by a new one", false,
         [](const stdfs::path& p, bool) {
             stdfs::remove(p);
             std::ofstream(p) << "y";
         },
         false},
        {"folder left alone", true, [](const stdfs::path&, bool) {}, true},
        {"folder removed", true, [](const stdfs::path& p, bool) { stdfs::remove(p); }, false},
        {"folder replaced by a new one", true,
         [](const stdfs::path& p, bool) {
             stdfs::remove(p);
             stdfs::create_directory(p);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path path = root_ / "entry";
        stdfs::remove_all(path);
        make(path, c.folder);
        // Opened before `meanwhile`, so the old object lives on through this descriptor even once
        // its name is gone, and a replacement is a different object.
        const int fd = open_at(path);
        ASSERT_GE(fd, 0);
        c.meanwhile(path, c.folder);
        EXPECT_EQ(tellan::fs::lock_if_still_named(fd, path, LOCK_EX), c.held);
        // A lock that holds nothing is not kept: another descriptor of the same object takes it.
        const int other = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
        // Going through /proc reaches the opened object even after its name was removed or reused.
        // It also makes a new open file description, which `flock` treats as a separate holder; a
        // `dup` would share the first one's lock and prove nothing.
        ASSERT_GE(other, 0);
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB) == 0, !c.held);
        ::close(other);
        ::close(fd);
    }
}

TEST_F(NamedLockTest, SharedHoldersKeepOutASweep) {
    const stdfs::path folder = root_ / "cache";
    stdfs::create_directory(folder);
    // Three separate opens, since `flock` locks conflict between open file descriptions even
    // within one process.
    const int first = open_at(folder), second = open_at(folder), sweep = open_at(folder);
    EXPECT_TRUE(tellan::fs::lock_if_still_named(first, folder, LOCK_SH));
    EXPECT_TRUE(tellan::fs::lock_if_still_named(second, folder, LOCK_SH));
    EXPECT_NE(::flock(sweep, LOCK_EX | LOCK_NB), 0);
    ::close(first);
    ::close(second);
    // Closing the last descriptor of an open file drops its lock, so the sweep now gets in.
    EXPECT_EQ(::flock(sweep, LOCK_EX | LOCK_NB), 0);
    ::close(sweep);
}

}  // namespace
