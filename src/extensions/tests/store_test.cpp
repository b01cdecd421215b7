/*
 * Exercises loading and transactional saving of the extension store file, in a fixture folder that
 * supplies `state`, `dir` and the file helpers. Most tests run a transaction that adds one owner
 * through add_owner, then compare the file's text, inode or permissions with what is expected. The
 * lock tests hold FileLock objects on agent-extensions.lock to force contention, and the last test
 * runs two outside processes on one store file. Expected errors are compared by code, in places
 * with the full message, so a change to either breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>

#include "extensions/skill_package.hpp"
#include "extensions_fixture.hpp"

namespace tellan::extensions {
namespace {

using mcp_credentials::extension_store_load;
using mcp_credentials::extension_store_transaction;
using mcp_credentials::FileLock;
using namespace std::chrono_literals;

class ExtensionStoreFile : public ::testing::Test, protected testing::StoreFolder {};

// Writes a fixed value, so a second run with the same key leaves the store equal to what it was.
// The unchanged-store test depends on that.
Result<void> add_owner(records::ExtensionStore& store, const std::string& key) {
    store.skillOwners[key] = "someone";
    return {};
}

TEST_F(ExtensionStoreFile, AFreshStoreHoldsTheBuiltInSkillWhichItsOwnParserAccepts) {
    auto store = load();
    ASSERT_EQ(store.skills.size(), 1u);
    const auto& builtin = store.skills[0];
    EXPECT_EQ(builtin.id, "builtin-source-creator");
    EXPECT_TRUE(builtin.enabled);
    EXPECT_EQ(builtin.contentSha256, sha256_hex(builtin.content));
    // The built-in text has CRLF line ends, so the parse below also shows that the parser accepts
    // them.
    EXPECT_NE(builtin.content.find("\r\n"), std::string::npos);
    auto parsed = skill_from_markdown(builtin.content, "tellan-source-creator");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->description, builtin.description);
    // Loading alone must not create the file; the first transaction does.
    EXPECT_FALSE(fs::exists(state.file));

    ASSERT_TRUE(extension_store_transaction(state, [](auto& s) { return add_owner(s, "a"); }));
    EXPECT_TRUE(fs::exists(state.file));
    EXPECT_TRUE(fs::exists(dir / "agent-extensions.lock"));
    // The mask keeps just the nine permission bits, which must come to 0600.
    EXPECT_EQ(fs::status(state.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ExtensionStoreFile, TheBuiltInSkillIsRefreshedInPlaceAndKeepsItsSwitch) {
    records::ExtensionStore stored;
    // Stored switched off and with outdated text: loading must replace the text but keep the
    // false.
    stored.skills.push_back({"builtin-source-creator", "tellan-source-creator", "old", "old text", false});
    stored.skills.push_back({"mine", "mine", "d", "c", true});
    write_text(records::write_extension_store_text(stored));
    auto store = load();
    ASSERT_EQ(store.skills.size(), 2u);
    EXPECT_EQ(store.skills[0].id, "builtin-source-creator");
    EXPECT_FALSE(store.skills[0].enabled);
    EXPECT_EQ(store.skills[0].content, mcp_credentials::builtin_skill().content);
}

TEST_F(ExtensionStoreFile, DamagedFilesAreRefusedAndNeverRepaired) {
    const std::string valid = R"({"skills": [], "connectors": []})";
    // In order: no text, each required list missing in turn, a byte order mark, trailing text, a
    // repeated key, and a connector whose transport is spelled HTTP.
    const std::vector<std::string> damaged = {
        "",
        R"({"skills": []})",
        R"({"connectors": []})",
        "\xEF\xBB\xBF" + valid,
        valid + " x",
        R"({"skills": [], "skills": [], "connectors": []})",
        R"({"skills": [], "connectors": [{"id": "a", "name": "a", "url": "", "enabled": true, "transport": "HTTP"}]})",
    };
    for (const auto& text : damaged) {
        write_text(text);
        EXPECT_EQ(extension_store_load(state).error(), CommandError("EXTENSIONS_INVALID", "本机扩展设置已损坏")) << text;
        EXPECT_EQ(extension_store_transaction(state, [](auto& s) { return add_owner(s, "a"); }).error().code,
                  "EXTENSIONS_INVALID");
        // The refused transaction must leave the damaged text exactly as it was, so its contents
        // can still be recovered by hand.
        EXPECT_EQ(file_text(), text);
    }
    // An unknown key is not damage: the store loads, but the next write drops the key and adds the
    // lists the input left out, such as pluginMarketplaces.
    write_text(R"({"skills": [], "connectors": [], "other": 1})");
    ASSERT_TRUE(extension_store_transaction(state, [](auto& s) { return add_owner(s, "a"); }));
    EXPECT_EQ(file_text().find("other"), std::string::npos);
    EXPECT_NE(file_text().find("\"pluginMarketplaces\""), std::string::npos);
}

TEST_F(ExtensionStoreFile, AnUnchangedStoreIsNotWrittenAgainAndARefusalWritesNothing) {
    ASSERT_TRUE(extension_store_transaction(state, [](auto& s) { return add_owner(s, "a"); }));
    auto before = fs::last_write_time(state.file);
    // A file replaced by a rename gets another inode, which shows a rewrite even when two
    // timestamps happen to be equal.
    auto inode = [&] {
        struct stat st{};
        ::stat(state.file.c_str(), &st);
        return st.st_ino;
    };
    auto first = inode();
    ASSERT_TRUE(extension_store_transaction(state, [](auto& s) { return add_owner(s, "a"); }));
    EXPECT_EQ(inode(), first);
    EXPECT_EQ(fs::last_write_time(state.file), before);

    // The callback changes the store before it fails, so the check below shows that the change is
    // discarded along with the error.
    auto refused = extension_store_transaction(state, [](auto& s) -> Result<void> {
        s.skillOwners["b"] = "x";
        return fail("SKILL_EXISTS", "此 Skill 已导入");
    });
    EXPECT_EQ(refused.error().code, "SKILL_EXISTS");
    EXPECT_FALSE(load().skillOwners.contains("b"));
}

TEST_F(ExtensionStoreFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    ASSERT_TRUE(extension_store_transaction(state, [](auto& s) { return add_owner(s, "a"); }));
    const std::string before = file_text();
    // Key "b" is new, so there is something to write. Repeating "a" would leave the store
    // unchanged, skip the write and never meet the failure.
    auto failed = testing::with_failing_writes(
        [&] { return extension_store_transaction(state, [](auto& s) { return add_owner(s, "b"); }); });
    EXPECT_EQ(failed.error(), CommandError("EXTENSIONS_WRITE_FAILED", "无法保存本机扩展设置"));
    EXPECT_EQ(file_text(), before);
    EXPECT_TRUE(strays().empty());
}

TEST_F(ExtensionStoreFile, ABusyLockIsWaitedForAMinuteAtMostThenRefused) {
    // Cut to 50 ms so the refusal comes quickly; the one-minute constant is compared at the end,
    // not waited out.
    state.lock_wait = 50ms;
    // The holder is this same process, so the lock must also shut out a second acquire from within
    // it. A POSIX record lock belongs to the process and would not.
    auto held = FileLock::acquire(dir / "agent-extensions.lock", 1s);
    ASSERT_TRUE(held);
    EXPECT_EQ(extension_store_transaction(state, [](auto& s) { return add_owner(s, "a"); }).error(),
              CommandError("EXTENSIONS_LOCK_FAILED", "扩展设置暂时不可写"));
    EXPECT_EQ(mcp_credentials::kLockWait, 60s);
}

// Open descriptors of this process on `path`'s current file.
int descriptors_on(const fs::path& path) {
    // Files are matched by device and inode, so a descriptor on a deleted file that once had this
    // path is not counted.
    struct stat named{};
    if (::stat(path.c_str(), &named) != 0) return 0;
    int count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        struct stat st{};
        // Calling stat on a /proc/self/fd entry follows it to the open file. Descriptors closed
        // since the listing fail here and are skipped.
        if (::stat(fd.path().c_str(), &st) == 0 && st.st_ino == named.st_ino && st.st_dev == named.st_dev) ++count;
    }
    return count;
}

TEST_F(ExtensionStoreFile, ALockFileDeletedWhileAWriterWaitsDoesNotLetTwoWritersIn) {
    const fs::path path = dir / "agent-extensions.lock";
    // Kept in an optional so that reset can release the lock at a chosen point.
    std::optional<FileLock> first(FileLock::acquire(path, 1s).value());
    auto waiter = std::async(std::launch::async, [&] { return FileLock::acquire(path, 20s); });
    while (descriptors_on(path) < 2) std::this_thread::yield();  // the waiter has the old file open
    // Removing the name leaves the open file and its lock alive: `first` still blocks the waiter,
    // while the path is free for a new file.
    fs::remove(path);
    std::optional<FileLock> third(FileLock::acquire(path, 1s).value());  // a new file at the path
    first.reset();
    // The waiter gets the old file's lock, sees the path now names another file, and waits there.
    while (descriptors_on(path) < 2 && waiter.wait_for(0s) != std::future_status::ready) std::this_thread::yield();
    // A finished waiter here would mean that it got in while `third` held the lock.
    EXPECT_NE(waiter.wait_for(0s), std::future_status::ready);
    third.reset();
    EXPECT_TRUE(waiter.get());
}

TEST_F(ExtensionStoreFile, TwoProcessesChangingTheStoreAtOnceLoseNothing) {
    const int count = 200;
    auto run = [&](const std::string& tag) {
        std::string command = std::string(TELLAN_EXTENSIONS_STORE_WRITER) + " '" + state.file.string() + "' " +
                              std::to_string(count) + " " + tag;
        // The command is captured by value because the local string is gone once `run` returns,
        // while the thread may still need it.
        return std::async(std::launch::async, [command] { return std::system(command.c_str()); });
    };
    auto a = run("a");
    auto b = run("b");
    // The writer stops with 1 at its first failed transaction, so 0 means that all 200 went
    // through.
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
    auto store = load();
    // The keys a-0 to a-199 and b-0 to b-199 are all different, so a single lost update would
    // leave fewer than 400.
    EXPECT_EQ(store.skillOwners.size(), 2u * count);
    EXPECT_TRUE(strays().empty());
}

}  // namespace
}  // namespace tellan::extensions
