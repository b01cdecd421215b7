// The file scope of a task: path shapes, links at every level, bounded reads and listings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "agent_tasks/task_files.hpp"
#include "agent_tasks/tests/task_fixture.hpp"

namespace tellan::agent_tasks {
namespace {

using testing::write_bytes;
namespace stdfs = std::filesystem;

// Runs path resolution, bounded reads, writes, listings, task folder lookup and input snapshots
// against real files. Each test works in its own randomly named dir, with root below it as the
// scope under test, so a file in dir beside root stands for something outside the task. The
// fixture does not create root; a test that needs it makes it through write_bytes or
// create_directories first. Refusals are mostly compared as whole CommandError values, so both the
// code and the message are pinned.
class TaskFilesTest : public ::testing::Test {
protected:
    // The error_code overload keeps a failed clean-up from throwing, since an exception leaving a
    // destructor would end the whole test program.
    ~TaskFilesTest() override {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
    // If the path is accepted after all, the failure is recorded and an empty CommandError comes
    // back, because reading error() of a result that holds a value is undefined.
    CommandError refusal(std::string_view relative, bool create = false) {
        auto r = resolve_task_path(root, relative, create);
        EXPECT_FALSE(r) << relative;
        return r ? CommandError() : r.error();
    }
    // Must stay declared before root: members are initialised in declaration order and root is
    // built from dir.
    stdfs::path dir = stdfs::temp_directory_path() / ("tellan-task-files-" + random_uuid_v4());
    stdfs::path root = dir / "root";
};

TEST_F(TaskFilesTest, PathShapes) {
    write_bytes(root / "a.txt", "x");
    write_bytes(root / "sub" / "b.txt", "y");
    // Doubled and trailing slashes are tolerated and lead to the same file as the plain spelling.
    for (std::string_view ok : {"a.txt", "sub/b.txt", "sub//b.txt", "sub/b.txt/"}) {
        auto r = resolve_task_path(root, ok, false);
        ASSERT_TRUE(r) << ok << " " << r.error().message;
        // The result is compared with the canonical root because the temporary folder may itself
        // be reached through a link. Only the spellings under "sub" contain the letter b, which is
        // how the expected file is picked.
        EXPECT_EQ(r->path, stdfs::canonical(root) / (std::string(ok).find('b') != std::string::npos ? "sub/b.txt" : "a.txt"));
    }
    // One letter over 256. The second path is 17 folders deep but only 33 characters long (17
    // letters and 16 slashes), so it is refused for its depth and not for its length.
    const std::string long_path(257, 'a');
    std::string deep;
    for (int i = 0; i < 17; ++i) deep += (i ? "/" : "") + std::string("d");
    // The literal "a\xC2\x85" "b" is split because a hex escape would otherwise take the b as a
    // further digit. Those two bytes are U+0085, a control character above the ASCII range. Most
    // of these paths name nothing on disk, yet the answer is the scope error and not "missing", so
    // the shape is judged first.
    for (std::string_view bad : {std::string_view(""), std::string_view("./a.txt"), std::string_view("../a.txt"),
                                 std::string_view("sub/../a.txt"), std::string_view("/etc/passwd"),
                                 std::string_view("C:/a.txt"), std::string_view("sub\\b.txt"),
                                 std::string_view("a\tb"), std::string_view("a\xC2\x85" "b"), std::string_view(long_path),
                                 std::string_view(deep)}) {
        EXPECT_EQ(refusal(bad), CommandError("AGENT_FILE_SCOPE", "文件路径必须属于子任务工作区")) << bad;
    }
}

TEST_F(TaskFilesTest, LinksAtEveryLevelAreRefused) {
    write_bytes(root / "in" / "deep" / "f.txt", "inside");
    write_bytes(dir / "outside.txt", "secret");
    stdfs::create_directory_symlink(root / "in", root / "loop");           // first level, pointing back inside
    stdfs::create_directory_symlink(root / "in" / "deep", root / "in" / "jump");  // middle level
    stdfs::create_symlink(dir / "outside.txt", root / "in" / "deep" / "leak.txt");  // the file itself
    // The first two paths end at a real file inside root, so it is the link itself that is refused
    // and not an escape from the scope.
    for (std::string_view path : {"loop/deep/f.txt", "in/jump/f.txt", "in/deep/leak.txt"}) {
        EXPECT_EQ(refusal(path), CommandError("AGENT_FILE_SCOPE", "不读取链接文件")) << path;
        // With create set the answer must be the same, or folders could be made through a link.
        EXPECT_EQ(refusal(path, true), CommandError("AGENT_FILE_SCOPE", "不读取链接文件")) << path;
    }
    // A single link below root fails the whole listing; it is not skipped.
    auto listed = list_task_files(root);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "不读取链接文件");
}

TEST_F(TaskFilesTest, CreateFlagMakesFoldersButNotTheFile) {
    stdfs::create_directories(root);
    EXPECT_EQ(refusal("a/b/out.txt"), CommandError("AGENT_FILE_MISSING", "子任务文件不存在"));
    auto made = resolve_task_path(root, "a/b/out.txt", true);
    ASSERT_TRUE(made);
    EXPECT_TRUE(stdfs::is_directory(root / "a" / "b"));
    EXPECT_FALSE(stdfs::exists(root / "a" / "b" / "out.txt"));
    ASSERT_TRUE(write_task_file(*made, "result", CommandError("AGENT_FILE_WRITE", "结果文件保存失败")));
    EXPECT_EQ(read_task_text_file(root, "a/b/out.txt").value()["text"].as_string(), "result");
    // Only the file itself is left: no temporary file stays behind.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(root / "a" / "b"), stdfs::directory_iterator()), 1);
    // A folder where the file should be is not replaced.
    stdfs::create_directories(root / "a" / "dir");
    // Resolving accepts a folder as the last part, so the refusal on the next line comes from the
    // write itself.
    auto folder = resolve_task_path(root, "a/dir", true).value();
    EXPECT_FALSE(write_task_file(folder, "x", CommandError("AGENT_FILE_WRITE", "结果文件保存失败")));
    EXPECT_TRUE(stdfs::is_directory(root / "a" / "dir"));
}

TEST_F(TaskFilesTest, TextReadsAreBoundedRegularUtf8Files) {
    // The limit is inclusive: exactly kTextReadLimit bytes are read, one more is an error and not
    // a shortened text.
    write_bytes(root / "exact.txt", std::string(kTextReadLimit, 'a'));
    write_bytes(root / "over.txt", std::string(kTextReadLimit + 1, 'a'));
    // The byte order mark is kept as part of the text, as the JSON compared below shows.
    write_bytes(root / "bom.txt", "\xEF\xBB\xBFhello");
    // A lone 0xE9 opens a three-byte UTF-8 sequence that never follows, so the file is not valid
    // text.
    write_bytes(root / "latin.txt", "caf\xE9");
    // Opening a FIFO for reading normally blocks until a writer comes, and here none ever does.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(read_task_text_file(root, "exact.txt").value()["text"].as_string().size(), kTextReadLimit);
    EXPECT_EQ(read_task_text_file(root, "over.txt").error(), CommandError("AGENT_FILE_LIMIT", "文件超过读取限制"));
    EXPECT_EQ(json::to_text(read_task_text_file(root, "bom.txt").value()), "{\"path\":\"bom.txt\",\"text\":\"\xEF\xBB\xBFhello\"}");
    EXPECT_EQ(read_task_text_file(root, "latin.txt").error(), CommandError("AGENT_FILE_FORMAT", "文件不是可读取的 UTF-8 文本"));
    // A FIFO is refused at once instead of holding the reader.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(read_task_text_file(root, "pipe").error(), CommandError("AGENT_FILE_MISSING", "文件不可读"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST_F(TaskFilesTest, ListingIsSortedAndBounded) {
    stdfs::create_directories(root / "empty");
    EXPECT_TRUE(list_task_files(root).value().empty());
    write_bytes(root / "b" / "z.txt", "12");
    write_bytes(root / "a.txt", "1");
    write_bytes(root / "b.txt", "123");
    // Order is by the bytes of the whole path: "b.txt" comes before "b/z.txt" because '.' (0x2E)
    // is below '/' (0x2F). The folder "empty" gives no entry.
    EXPECT_EQ(json::to_text(list_task_files(root).value()),
              R"([{"path":"a.txt","bytes":1},{"path":"b.txt","bytes":3},{"path":"b/z.txt","bytes":2}])");
    stdfs::remove_all(root);
    for (int i = 0; i < 256; ++i) write_bytes(root / ("f" + std::to_string(i)), "x");
    EXPECT_EQ(list_task_files(root).value().size(), 256u);
    write_bytes(root / "f256", "x");
    EXPECT_EQ(list_task_files(root).error(), CommandError("AGENT_FILE_LIMIT", "子任务文件数量超过 256"));
}

TEST_F(TaskFilesTest, TaskFolderByOwnerKey) {
    EXPECT_EQ(agent_task_folder(root, "u", "not-a-uuid").error(), CommandError("AGENT_NOT_FOUND", "子任务不存在"));
    const std::string id = "0b5e7c1a-34d2-4f6e-9a1b-2c3d4e5f6a7b";
    const std::string key = sha256_hex("u");
    EXPECT_EQ(agent_task_folder(root, "u", id).value(), root / key.substr(0, 16) / id);
    // Other common spellings of a UUID, without dashes, in braces or as a URN, are accepted as
    // well.
    for (std::string other : {"0b5e7c1a34d24f6e9a1b2c3d4e5f6a7b", "{0b5e7c1a-34d2-4f6e-9a1b-2c3d4e5f6a7b}",
                              "urn:uuid:0b5e7c1a-34d2-4f6e-9a1b-2c3d4e5f6a7b"})
        EXPECT_TRUE(agent_task_folder(root, "u", other)) << other;
    // Until now the folder was named by the first 16 characters of the owner's hash. Once a folder
    // under the full hash exists, it is the one chosen.
    stdfs::create_directories(root / key / id);
    EXPECT_EQ(agent_task_folder(root, "u", id).value(), root / key / id);
}

TEST_F(TaskFilesTest, SnapshotCopiesUpTo32MiBTogether) {
    const stdfs::path source = dir / "source";
    const stdfs::path target = dir / "target";
    stdfs::create_directories(target);
    // The two halves together fill the limit exactly and pass. Adding the single byte of one.bin
    // fails, so the limit counts the sum and not each file.
    write_bytes(source / "half1.bin", std::string(kSnapshotLimit / 2, 'a'));
    write_bytes(source / "d" / "half2.bin", std::string(kSnapshotLimit / 2, 'b'));
    write_bytes(source / "one.bin", "z");
    ASSERT_TRUE(snapshot_inputs(source, target, {"half1.bin", "d/half2.bin"}));
    EXPECT_EQ(stdfs::file_size(target / "d" / "half2.bin"), kSnapshotLimit / 2);
    EXPECT_EQ(snapshot_inputs(source, dir / "target", {"half1.bin", "d/half2.bin", "one.bin"}).error(),
              CommandError("AGENT_FILE_LIMIT", "文件超过读取限制"));
    EXPECT_EQ(snapshot_inputs(source, target, {"missing.bin"}).error(), CommandError("AGENT_FILE_MISSING", "子任务文件不存在"));
}

}  // namespace
}  // namespace tellan::agent_tasks
