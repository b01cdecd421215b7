// The memory store and its commands: scopes, limits, revisions, listing and the turn block.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "agent_memory/memory_commands.hpp"
#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"

namespace tellan::agent_memory {
namespace {

namespace fs = std::filesystem;
using records::MemoryDraft;
using records::MemoryEntry;

// Gives a test its own root with workspace folders a and b. The random name keeps tests running
// side by side apart.
class MemoryFolder {
public:
    MemoryFolder() : root(fs::temp_directory_path() / ("tellan-memory-" + random_uuid_v4())) {
        fs::create_directories(root / "a");
        fs::create_directories(root / "b");
    }
    ~MemoryFolder() {
        // The error_code form keeps a failed clean-up from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Builds the context directly, without an account or settings lookup. All contexts of one
    // MemoryFolder share a database file, so only folder and owner set them apart. The folder must
    // exist, since value() throws on an error.
    MemoryStoreContext in(const std::string& folder, const std::string& owner = "u1") const {
        return {root / "agent-memory.sqlite", owner, workspace_key(root / folder).value()};
    }
    fs::path root;
};

// A clock that moves one second on every reading, from 2026-03-01T00:00:00Z.
struct SteppingClock {
    std::int64_t next = 1772323200;
    Clock clock() {
        // The function points back at this object, which must outlive it. Functions from repeated
        // clock() calls share one counter, so time keeps advancing from save to save.
        return [this] { return UtcTime{next++, 0}; };
    }
};

// Leaves id and expected revision unset, which makes the draft a new entry; tests that change an
// entry fill both in.
MemoryDraft draft(std::string scope, std::string title, std::string content = "c", bool enabled = true) {
    return MemoryDraft{std::nullopt, std::nullopt, std::move(scope), std::move(title), std::move(content), enabled};
}

std::vector<std::string> titles(const std::vector<MemoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.title);
    return out;
}

TEST(MemoryStore, WorkspaceEntriesStayInTheirFolderAndAccountEntriesShowEverywhere) {
    MemoryFolder f;
    SteppingClock t;
    ASSERT_TRUE(memory_save(f.in("a"), draft("account", "acct"), t.clock()));
    auto in_a = memory_save(f.in("a"), draft("workspace", "only-a"), t.clock()).value();
    // The same folder under another owner: this entry must not appear in any u1 list below.
    ASSERT_TRUE(memory_save(f.in("a", "u2"), draft("account", "other owner"), t.clock()));

    // Workspace entries first, newest first within a group.
    EXPECT_EQ(titles(memory_list(f.in("a"), {}, {}).value().entries), (std::vector<std::string>{"only-a", "acct"}));
    EXPECT_EQ(titles(memory_list(f.in("b"), {}, {}).value().entries), (std::vector<std::string>{"acct"}));
    // The id and revision are both right, so only the folder can cause the refusal. The save below
    // checks the same for changes.
    EXPECT_EQ(memory_remove(f.in("b"), in_a.id, 1).error().code, "MEMORY_NOT_FOUND");
    auto change = draft("workspace", "x");
    change.id = in_a.id;
    change.expectedRevision = 1;
    EXPECT_EQ(memory_save(f.in("b"), change, t.clock()).error().message, "未找到当前范围内的记忆");

    // The same folder through a link is the same workspace; folders differing in case are not.
    fs::create_directory_symlink(f.root / "a", f.root / "link");
    // Relies on a file system that tells a from A; where case is ignored, both names would reach
    // the same folder.
    fs::create_directories(f.root / "A");
    // Two entries are visible through the link: only-a and acct.
    EXPECT_EQ(memory_list(f.in("link"), {}, {}).value().total, 2u);
    EXPECT_EQ(titles(memory_list(f.in("A"), {}, {}).value().entries), (std::vector<std::string>{"acct"}));
}

TEST(MemoryStore, TheStoreAndItsJournalsAreTheUsersAlone) {
    MemoryFolder f;
    SteppingClock t;
    ASSERT_TRUE(memory_save(f.in("a"), draft("account", "acct"), t.clock()));
    // The connection stays open through the loop, because SQLite normally deletes the -wal and
    // -shm files when the last connection closes.
    auto db = open_memory_store(f.root / "agent-memory.sqlite").value();
    for (const char* name : {"agent-memory.sqlite", "agent-memory.sqlite-wal", "agent-memory.sqlite-shm"}) {
        struct stat st{};
        ASSERT_EQ(::stat((f.root / name).c_str(), &st), 0) << name;
        // The mask keeps the permission bits alone; 0600 is read and write for the owner and
        // nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST(MemoryStore, WorkspaceKeyNeedsAnExistingFolder) {
    MemoryFolder f;
    EXPECT_EQ(workspace_key(f.root / "gone").error().message, "当前工作区无法访问");
    { std::ofstream(f.root / "file") << "x"; }
    EXPECT_EQ(workspace_key(f.root / "file").error().message, "当前工作区不是文件夹");
}

TEST(MemorySave, LimitsAreCheckedOnTrimmedCharacters) {
    // Title and content faults share one message, so a failing case does not tell which of the two
    // was refused.
    const std::string limit_msg = "标题限 120 字，内容限 4000 字，均不能为空";
    std::string han120;
    // Each character takes three bytes in UTF-8, so this title is 120 characters but 360 bytes; a
    // limit counted in bytes would refuse it.
    for (int i = 0; i < 120; ++i) han120 += "记";
    struct Case {
        std::string scope, title, content;
        std::string error;  // empty: accepted
    };
    // The cases sit on both sides of each limit. The ideographic space U+3000 is trimmed like a
    // blank, so the first title becomes empty and the second is exactly 120 characters; one more
    // character is refused. Content passes at 4000 and fails at 4001. The explicit length 3 keeps
    // the NUL inside the string, and scope names must match in letter case.
    const Case cases[] = {
        {"account", "  \u3000 ", "c", limit_msg},
        {"account", " \t" + han120 + "\u3000 ", "c", ""},
        {"account", han120 + "x", "c", limit_msg},
        {"account", "t", std::string(4000, 'c'), ""},
        {"account", "t", std::string(4001, 'c'), limit_msg},
        {"account", "t", std::string("a\0b", 3), limit_msg},
        {"Account", "t", "c", "请选择账号或工作区范围"},
        {"", "t", "c", "请选择账号或工作区范围"},
    };
    MemoryFolder f;
    for (const auto& c : cases) {
        auto saved = memory_save(f.in("a"), draft(c.scope, c.title, c.content));
        if (c.error.empty()) {
            ASSERT_TRUE(saved) << saved.error().message;
            // The stored title is the trimmed one, not the text as sent.
            EXPECT_EQ(saved->title, text::trim(c.title));
        } else {
            ASSERT_FALSE(saved) << c.title;
            EXPECT_EQ(saved.error().message, c.error);
        }
    }
}

TEST(MemorySave, RevisionsGuardEveryChangeAndRemoval) {
    MemoryFolder f;
    SteppingClock t;
    auto with_revision = draft("account", "t");
    // A revision without an id is refused: there is no earlier version it could refer to.
    with_revision.expectedRevision = 1;
    EXPECT_EQ(memory_save(f.in("a"), with_revision, t.clock()).error().message, "新记忆不使用修订版本");

    // Restarts the clock, so the times expected below do not depend on whether the refused save
    // took a reading.
    t.next = 1772323200;
    const MemoryEntry first = memory_save(f.in("a"), draft("account", "t"), t.clock()).value();
    EXPECT_EQ(first.revision, 1u);
    EXPECT_EQ(first.createdAt, "2026-03-01T00:00:00+00:00");
    EXPECT_TRUE(uuid_text_valid(first.id));

    // One change alters scope, title, content and enabled together, to show that a single save
    // carries them all.
    auto change = draft("workspace", "moved", "new", false);
    change.id = first.id;
    // The change has an id but no revision yet, and a missing revision counts as a conflict rather
    // than as permission to overwrite.
    EXPECT_EQ(memory_save(f.in("a"), change, t.clock()).error().message, "这条记忆已被修改，请重新读取后保存");
    change.expectedRevision = 2;
    EXPECT_EQ(memory_save(f.in("a"), change, t.clock()).error().code, "MEMORY_CONFLICT");
    change.expectedRevision = 1;
    const MemoryEntry second = memory_save(f.in("a"), change, t.clock()).value();
    // The first save reads second 0, the two refused changes take seconds 1 and 2, and this one
    // gets second 3. The id and creation time stay, and the revision goes from 1 to 2.
    EXPECT_EQ(second, (MemoryEntry{first.id, "workspace", "moved", "new", false, 2, first.createdAt,
                                   "2026-03-01T00:00:03+00:00"}));
    // Moved into workspace a: gone from b; read back as written.
    EXPECT_EQ(memory_list(f.in("b"), {}, {}).value().total, 0u);
    EXPECT_EQ(memory_list(f.in("a"), {}, {}).value().entries, std::vector<MemoryEntry>{second});

    // The change raised the revision to 2, so removing with 1 is refused; the count that follows
    // shows the entry is still there.
    EXPECT_EQ(memory_remove(f.in("a"), first.id, 1).error().message, "这条记忆已被修改，请重新读取后删除");
    EXPECT_EQ(memory_list(f.in("a"), {}, {}).value().total, 1u);
    EXPECT_EQ(json::to_text(memory_remove(f.in("a"), first.id, 2).value()),
              R"({"removed":true,"id":")" + first.id + R"("})");
    // With the entry gone, the same revision now gives not found instead of a conflict.
    EXPECT_EQ(memory_remove(f.in("a"), first.id, 2).error().code, "MEMORY_NOT_FOUND");
}

// Six threads change the same entry, all expecting revision 1. Whichever commits first makes it
// revision 2, and the other five must see the conflict.
TEST(MemorySave, ConcurrentChangesOfOneRevisionLetOneThrough) {
    MemoryFolder f;
    const MemoryEntry entry = memory_save(f.in("a"), draft("account", "t")).value();
    // Every slot starts as an error and is overwritten by its own thread, so the writers need no
    // lock between them.
    std::vector<Result<MemoryEntry>> results(6, std::unexpected(CommandError("", "")));
    {
        // The jthreads join when this inner block ends, so every result is complete before it is
        // read.
        std::vector<std::jthread> writers;
        for (std::size_t i = 0; i < results.size(); ++i)
            writers.emplace_back([&, i] {
                auto change = draft("account", "writer " + std::to_string(i));
                change.id = entry.id;
                change.expectedRevision = 1;
                results[i] = memory_save(f.in("a"), change);
            });
    }
    std::size_t saved = 0;
    for (const auto& r : results) {
        if (r) {
            ++saved;
        } else {
            // Losers must report a conflict; a storage error from a busy database would fail here.
            EXPECT_EQ(r.error().code, "MEMORY_CONFLICT");
        }
    }
    EXPECT_EQ(saved, 1u);
    // Revision 2 means exactly one increment reached the table.
    EXPECT_EQ(memory_list(f.in("a"), {}, {}).value().entries.front().revision, 2u);
}

TEST(MemorySave, TimesKeepTheirFractionOnlyWhenNotZero) {
    EXPECT_EQ(memory_time_text({1772323200, 0}), "2026-03-01T00:00:00+00:00");
    EXPECT_EQ(memory_time_text({1772323200, 500'000'000}), "2026-03-01T00:00:00.500+00:00");
    // 1,000 nanoseconds is one microsecond, so the fraction grows to six digits; 7 nanoseconds
    // below needs all nine.
    EXPECT_EQ(memory_time_text({1772323200, 1'000}), "2026-03-01T00:00:00.000001+00:00");
    EXPECT_EQ(memory_time_text({1772323200, 7}), "2026-03-01T00:00:00.000000007+00:00");
}

TEST(MemorySave, TheThousandthEntryIsTheLastAcrossEveryScope) {
    MemoryFolder f;
    // This entry and the 999 rows inserted below bring owner u1 to exactly 1000.
    auto kept = memory_save(f.in("a"), draft("account", "kept")).value();
    {
        auto db = open_memory_store(f.root / "agent-memory.sqlite").value();
        // The rows belong to folder b while the saves come from folder a, so the limit has to
        // count entries that are not visible from there.
        const std::string other_key = f.in("b").workspace_key;
        ASSERT_TRUE(db.exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<999) INSERT INTO agent_memory "
            "SELECT 'u1','id'||i,'{}','t','c',1,1,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00' FROM n",
            other_key)));
    }
    const auto full = memory_save(f.in("a"), draft("workspace", "one more"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, "MEMORY_CAPACITY");
    EXPECT_EQ(full.error().message, "记忆已达 1000 条，请整理后继续添加");
    // The limit is per owner: u2 can still add to the same full database.
    EXPECT_TRUE(memory_save(f.in("a", "u2"), draft("account", "another owner")));
    // Changing an existing entry adds no row, so it still works at the limit.
    auto change = draft("account", "changed");
    change.id = kept.id;
    change.expectedRevision = 1;
    EXPECT_TRUE(memory_save(f.in("a"), change));
}

TEST(MemoryList, PagesOfFiftyOverTheMatches) {
    MemoryFolder f;
    {
        auto db = open_memory_store(f.root / "agent-memory.sqlite").value();
        // Inserts 130 account entries, 120 of them titled Match. The times are all equal, which
        // leaves the order to the id, and the zero padding makes text order follow the number.
        ASSERT_TRUE(db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<130) INSERT INTO agent_memory "
            "SELECT 'u1',printf('id%03d',i),'',CASE WHEN i<=120 THEN 'Match' ELSE 'other' END,'c',1,1,"
            "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00' FROM n"));
    }
    struct Case {
        std::optional<std::uint64_t> offset;
        std::size_t count;
        std::optional<std::uint64_t> next;
        std::string first_id;
    };
    // Without an offset the page holds 50 and points to 50. From 100 only 20 of the 120 matches
    // remain, so there is no next offset. An offset equal to the total is still valid and gives an
    // empty page.
    for (const Case& c : {Case{std::nullopt, 50, 50, "id001"}, Case{100, 20, std::nullopt, "id101"},
                          Case{120, 0, std::nullopt, ""}}) {
        auto page = memory_list(f.in("a"), "MATCH", c.offset).value();
        EXPECT_EQ(page.total, 120u);
        EXPECT_EQ(page.entries.size(), c.count);
        EXPECT_EQ(page.nextOffset, c.next);
        if (c.count) {
            EXPECT_EQ(page.entries.front().id, c.first_id) << "equal times by id";
        }
    }
    // One past the total is an error, unlike the total itself.
    EXPECT_EQ(memory_list(f.in("a"), "match", 121).error().message, "读取位置超出范围");
    // Without a query the total is all 130 entries, so 130 is the last accepted offset here.
    EXPECT_EQ(memory_list(f.in("a"), {}, 130).value().entries.size(), 0u);
}

TEST(MemoryList, SearchIsCaseFreeAcrossTitleAndContent) {
    MemoryFolder f;
    ASSERT_TRUE(memory_save(f.in("a"), draft("account", "Ünits", "Metric ΣΑΣ")));
    ASSERT_TRUE(memory_save(f.in("a"), draft("account", "other", "nothing")));
    // The queries match in title, in content, and across the line break between the two. A capital
    // sigma at the end of a word lowers to ς, so ΣΑΣ has to become σας.
    for (const char* query : {"üNITS", "ünits\nmetric", "σας", "ÜNITS\nMETRIC ΣΑΣ"})
        EXPECT_EQ(titles(memory_list(f.in("a"), query, {}).value().entries), (std::vector<std::string>{"Ünits"}))
            << query;
    // Joins the end of one entry's title to the start of the other's content, so it must match
    // neither.
    EXPECT_EQ(memory_list(f.in("a"), "s\nn", {}).value().total, 0u);

    std::string long_query;
    // É is two bytes, so 120 of them are 240 bytes and still allowed; the limit counts characters,
    // and the extra e makes 121.
    for (int i = 0; i < 120; ++i) long_query += "É";
    EXPECT_TRUE(memory_list(f.in("a"), long_query, {}));
    EXPECT_EQ(memory_list(f.in("a"), long_query + "e", {}).error().message, "搜索内容过长");
}

TEST(MemoryBlock, FillsSixteenThousandCharactersSkippingWhatDoesNotFit) {
    MemoryFolder f;
    EXPECT_EQ(json::to_text(memory_block(f.in("a")).value()), R"({"entries":[],"omitted":0})");
    SteppingClock t;
    // The entry text without its content, at a fixed time and revision.
    const std::string title(120, 't');
    // Must have the same field lengths as the entries saved below: a 36-character id, the same
    // scope and title, a one-digit revision and times without a fraction. Otherwise the computed
    // sizes would be off.
    const MemoryEntry probe{random_uuid_v4(), "account", title, "", true, 1, "2026-03-01T00:00:00+00:00",
                            "2026-03-01T00:00:00+00:00"};
    const std::size_t overhead = text::char_count(write_memory_entry_text(probe).value());
    // Saves an entry whose JSON text has exactly the given number of characters, by adding one
    // content character for each one missing above the overhead.
    auto sized = [&](std::size_t chars, bool enabled = true) {
        std::string content;
        for (std::size_t i = overhead; i < chars; ++i) content += "字";
        return memory_save(f.in("a"), draft("account", title, content, enabled), t.clock()).value();
    };
    // Saved oldest first: display order is 4300 x4, then 2000; a disabled one in between.
    const auto small = sized(2000);
    // Would take up space or count as omitted if disabled entries were not left out first.
    sized(4300, false);
    std::vector<MemoryEntry> big;
    for (int i = 0; i < 4; ++i) big.push_back(sized(4300));

    const MemoryBlock block = memory_block(f.in("a")).value();
    // Three entries of 4300 use 12,900 characters. The fourth would reach 17,200, over 16,000, so
    // it is omitted, while the 2000 after it still fits.
    EXPECT_EQ(block.omitted, 1u);
    ASSERT_EQ(block.entries.size(), 4u);
    // Newest first, big[3], big[2] and big[1] are taken; the skipped one is big[0], the oldest of
    // the four.
    EXPECT_EQ(block.entries[0].id, big[3].id);
    EXPECT_EQ(block.entries[2].id, big[1].id);
    EXPECT_EQ(block.entries[3].id, small.id);
    std::size_t used = 0;
    for (const auto& e : block.entries) used += text::char_count(write_memory_entry_text(e).value());
    // 3 × 4300 + 2000 = 14,900.
    EXPECT_EQ(used, 14900u);
}

// The web view's commands on a signed-in account and a conversation's workspace.
class MemoryCommands : public ::testing::Test {
protected:
    MemoryCommands() {
        // Stands in for the account: an empty user means signed out. The lock keeps sign_in from
        // racing a command that asks from another thread.
        h.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard lock(user_lock);
            if (user.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user;
        }});
        add_memory_commands(h.table());
        EXPECT_TRUE(app::save_workspace_settings(h.app(), h.state(), kConversation, (f.root / "a").string(),
                                                 WorkspacePermission::confirmEach));
    }
    void sign_in(std::string who) {
        std::lock_guard lock(user_lock);
        user = std::move(who);
    }
    const std::string kConversation = "conv-" + random_uuid_v4();
    // Declared before the harness, so the folder is deleted only after the harness is destroyed.
    MemoryFolder f;
    app::testing::AppHarness h;
    std::mutex user_lock;
    std::string user = "u1";
};

TEST_F(MemoryCommands, CommandsFollowTheirRows) {
    for (std::string name : {"agent_memory_list", "agent_memory_save", "agent_memory_remove"}) {
        const auto* row = app::vocabulary_entry(name);
        // Must stop the test on null, because the checks below dereference the row.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(h.table().find(name)->kind, row->kind) << name;
        EXPECT_TRUE(app::testing::MatchesRow(h.table().find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

TEST_F(MemoryCommands, SaveListAndRemoveForTheSignedInAccountsWorkspace) {
    // The doubled braces are fmt's escape for literal ones in the JSON.
    auto saved = h.call_json("agent_memory_save", fmt::format(R"({{"conversationId":"{}","draft":{{"scope":"workspace",)"
                                                              R"("title":" Units ","content":"metric","enabled":true}}}})",
                                                              kConversation));
    ASSERT_TRUE(saved.ok) << saved.json;
    const auto entry = json::from_text<MemoryEntry>(saved.json).value();
    EXPECT_EQ(entry.title, "Units");
    EXPECT_EQ(entry.scope, "workspace");

    auto listed = h.call_json("agent_memory_list", fmt::format(R"({{"conversationId":"{}","query":"UNITS"}})", kConversation));
    // The saved JSON is pasted in unchanged, so the list must return the entry exactly as the save
    // did. The upper-case query also covers the search.
    EXPECT_TRUE(app::testing::Resolved(listed, R"({"entries":[)" + saved.json + R"(],"total":1,"nextOffset":null})"));
    // The turn block finds the same entry from the conversation id alone.
    EXPECT_EQ(agent_memory_for_turn(h.state(), kConversation).value().entries, std::vector<MemoryEntry>{entry});

    EXPECT_TRUE(app::testing::Resolved(
        h.call_json("agent_memory_remove", fmt::format(R"({{"conversationId":"{}","id":"{}","expectedRevision":1}})",
                                                       kConversation, entry.id)),
        R"({"removed":true,"id":")" + entry.id + R"("})"));

    sign_in("");
    EXPECT_TRUE(app::testing::Rejected(
        h.call_json("agent_memory_list", fmt::format(R"({{"conversationId":"{}"}})", kConversation)), "AUTH_REQUIRED",
        "请先登录 Tellan"));
    // Signing in again leaves the missing folder as the only fault. The database lies in the root,
    // outside folder a, so it survives the removal.
    sign_in("u1");
    fs::remove_all(f.root / "a");
    EXPECT_TRUE(app::testing::Rejected(
        h.call_json("agent_memory_list", fmt::format(R"({{"conversationId":"{}"}})", kConversation)),
        "WORKSPACE_INVALID", "当前工作区无法访问"));
}

}  // namespace
}  // namespace tellan::agent_memory
