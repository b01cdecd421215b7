/*
 * Writes and reads real files in a folder that the fixture empties before a test and removes after
 * it. A second write has to replace the first whole, and failures have to come back as the
 * system's own error text or as the not-found flag.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tellan/base/fs/atomic_write.hpp"

namespace fs = std::filesystem;

namespace {

class AtomicWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("tellan-fs-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(AtomicWriteTest, ReplacesWholeFileAndLeavesNoTemporary) {
    auto target = dir_ / "settings.json";
    ASSERT_TRUE(tellan::fs::atomic_write(target, "first contents, longer"));
    ASSERT_TRUE(tellan::fs::atomic_write(target, "second"));
    EXPECT_EQ(tellan::fs::read_file(target).value(), "second");
    // A temporary file left beside the target would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST_F(AtomicWriteTest, MissingFolderFailsWithSystemText) {
    auto result = tellan::fs::atomic_write(dir_ / "absent" / "x.json", "{}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such file or directory");
}

TEST_F(AtomicWriteTest, ReadFileReportsMissingFile) {
    bool not_found = false;
    auto result = tellan::fs::read_file(dir_ / "none", &not_found);
    ASSERT_FALSE(result);
    EXPECT_TRUE(not_found);
    std::ofstream(dir_ / "present") << "abc";
    EXPECT_EQ(tellan::fs::read_file(dir_ / "present", &not_found).value(), "abc");
    // The failed read above set the flag, so a successful read has to clear it.
    EXPECT_FALSE(not_found);
}

}  // namespace
