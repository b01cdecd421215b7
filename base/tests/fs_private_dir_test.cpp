/*
 * Checks permission bits on real folders and files: new state is made for the owner only, and
 * existing state is narrowed by clearing the group and other bits. Each test builds a tree under
 * the fixture's root, gives entries known modes, makes the call and compares modes afterwards.
 * Entries reachable from elsewhere, through a symbolic link, a second hard link or a pipe, have to
 * keep theirs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "helpers/waiting_writer.hpp"

namespace stdfs = std::filesystem;

namespace {

// Uses `lstat`, so a symbolic link would report its own mode, not its target's. The mask keeps the
// setuid, setgid and sticky bits too, so a stray one fails the comparison.
mode_t mode_of(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class PrivateDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() / ("tellan-private-" + std::to_string(::getpid()));
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        ::chmod(root_.c_str(), 0755);
    }
    void TearDown() override { stdfs::remove_all(root_); }
    stdfs::path root_;
};

TEST_F(PrivateDirTest, NewFoldersAndStateFilesAreOwnerOnly) {
    auto data = root_ / "share" / "dev.example";
    // Both `share` and the folder below it are missing here, so the modes of the created parent
    // and of the leaf are checked.
    ASSERT_TRUE(tellan::fs::create_private_directories(data));
    EXPECT_EQ(mode_of(root_), 0755u) << "an existing parent is left as it is";
    EXPECT_EQ(mode_of(root_ / "share"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    ASSERT_TRUE(tellan::fs::create_private_directories(data)) << "existing folder";

    ASSERT_TRUE(tellan::fs::atomic_write(data / "state.json", "{}"));
    EXPECT_EQ(mode_of(data / "state.json"), 0600u);
    // An explicit mode replaces the owner-only default seen above.
    ASSERT_TRUE(tellan::fs::atomic_write(data / "shared.json", "{}", 0644));
    EXPECT_EQ(mode_of(data / "shared.json"), 0644u);

    std::ofstream(root_ / "file") << "x";
    // A regular file stands where a parent folder is needed, so nothing can be created below it.
    auto refused = tellan::fs::create_private_directories(root_ / "file" / "below");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not a directory");
}

TEST_F(PrivateDirTest, WiderBitsAreNarrowedInTheFolderAndItsEntries) {
    auto data = root_ / "data";
    stdfs::create_directories(data / "sub" / "deep");
    std::ofstream(data / "ledger.sqlite") << "x";
    std::ofstream(data / "tool") << "x";
    std::ofstream(root_ / "outside") << "x";
    struct Entry {
        stdfs::path path;
        mode_t before, after;
    };
    // Owner bits stay as they were: 0755 becomes 0700 for the tool, which remains executable,
    // while 0644 becomes 0600 for the ledger.
    const Entry entries[] = {
        {data, 0755, 0700},
        {data / "sub", 0775, 0700},
        {data / "sub" / "deep", 0755, 0755},  // out of reach once its parent is private
        {data / "ledger.sqlite", 0644, 0600},
        {data / "tool", 0755, 0700},
        {root_ / "outside", 0644, 0644},
    };
    // Set only after the whole tree exists, and explicitly, so the umask has no say in the
    // starting modes.
    for (const auto& e : entries) ::chmod(e.path.c_str(), e.before);
    // The target starts at 0644 and has to end there; a `chmod` that followed this link would
    // narrow a file outside the folder.
    stdfs::create_symlink(root_ / "outside", data / "link");

    ASSERT_TRUE(tellan::fs::narrow_to_private(data));
    for (const auto& e : entries) EXPECT_EQ(mode_of(e.path), e.after) << e.path;

    auto missing = tellan::fs::narrow_to_private(root_ / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// What is reached from elsewhere too is not the folder's to change: a file with another name,
// in the folder or outside it, keeps its bits, and a pipe is not opened, so a writer of the
// user's waiting on it still waits.
TEST_F(PrivateDirTest, FilesWithOtherNamesAndPipesAreLeftAsTheyAre) {
    auto data = root_ / "data";
    stdfs::create_directories(data);
    std::ofstream(root_ / "notes.txt") << "mine";
    std::ofstream(data / "twice") << "x";
    for (const auto& file : {root_ / "notes.txt", data / "twice"}) ::chmod(file.c_str(), 0644);
    // Both files now have a link count of 2: this one's other name lies outside the folder, the
    // next one's inside it.
    stdfs::create_hard_link(root_ / "notes.txt", data / "desktop-instance.lock");
    stdfs::create_hard_link(data / "twice", data / "again");
    ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0644), 0);
    tellan::testing::WaitingWriter writer(data / "pipe");
    ASSERT_TRUE(writer.asleep());

    ASSERT_TRUE(tellan::fs::narrow_to_private(data));
    // The folder itself is still narrowed, though the entries below keep their bits.
    EXPECT_EQ(mode_of(data), 0700u);
    for (const auto& path : {root_ / "notes.txt", data / "twice", data / "pipe"}) EXPECT_EQ(mode_of(path), 0644u) << path;
    EXPECT_EQ(writer.release(), "mine");
}

}  // namespace
