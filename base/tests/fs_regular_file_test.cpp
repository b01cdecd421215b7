// Regular files read in pieces: other file types are refused at once, final links only when
// asked, and the pieces add up to the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/regular_file.hpp"

namespace tellan::fs {
namespace {

namespace stdfs = std::filesystem;

class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() / ("tellan-regular-file-" + std::to_string(::getpid()));
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
    }
    void TearDown() override { stdfs::remove_all(dir_); }
    stdfs::path dir_;
};

TEST_F(RegularFileTest, OpensOnlyRegularFiles) {
    std::ofstream(dir_ / "file") << "contents";
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    stdfs::create_directory(dir_ / "folder");
    // The relative target is resolved from the link's own folder, so it leads to `file` beside it.
    stdfs::create_symlink("file", dir_ / "link");
    struct Case {
        const char* name;
        RegularFile::Link link;
        std::string error;  // empty: opens
    };
    const Case cases[] = {
        {"file", RegularFile::Link::refuse, ""},
        {"link", RegularFile::Link::follow, ""},
        {"link", RegularFile::Link::refuse, "Too many levels of symbolic links"},
        // Would block a plain open until a writer came.
        {"fifo", RegularFile::Link::follow, "not a regular file"},
        {"folder", RegularFile::Link::follow, "not a regular file"},
        {"missing", RegularFile::Link::follow, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.link == RegularFile::Link::refuse ? " refusing links" : ""));
        auto file = RegularFile::open(dir_ / c.name, c.link);
        // A successful open is turned into an empty string, so one comparison covers both outcomes
        // and shows the text of an unexpected error.
        EXPECT_EQ(file ? "" : file.error(), c.error);
        if (file) {
            // The length of "contents", also when opened through the link: the size is the
            // target's, not the link's.
            EXPECT_EQ(file->size(), 8u);
        }
    }
}

TEST_F(RegularFileTest, ReadsInPiecesUntilTheEndOrTheSinkStops) {
    // Two full pieces and a remainder of 123 bytes, so a short last piece is covered.
    std::string bytes(2 * RegularFile::kPiece + 123, '\0');
    // The values run 0, 31, 62 up to 248, then wrap to 28, so neighbouring bytes differ and lost
    // or shifted data changes the digest.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before it is opened for reading.
    std::ofstream(dir_ / "data", std::ios::binary) << bytes;

    auto file = RegularFile::open(dir_ / "data");
    ASSERT_TRUE(file) << file.error();
    Sha256 digest;
    std::vector<std::size_t> pieces;
    ASSERT_TRUE(file->read([&](std::string_view piece) {
        pieces.push_back(piece.size());
        // Hashed within the call, so the piece's bytes need not outlive it.
        digest.update(piece);
        return true;
    }));
    EXPECT_EQ(pieces, (std::vector<std::size_t>{RegularFile::kPiece, RegularFile::kPiece, 123}));
    EXPECT_EQ(digest.hex(), sha256_hex(bytes));

    auto again = RegularFile::open(dir_ / "data");
    int calls = 0;
    // The sink returns true on call 1 and false on call 2, so the third piece is never delivered.
    // Stopping early still counts as success.
    ASSERT_TRUE(again->read([&](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tellan::fs
