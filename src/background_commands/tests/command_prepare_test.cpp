// Preparing commands from drafts, the plan hash, idempotent repeats, and reading commands.
#include <gtest/gtest.h>

#include "background_commands/command_store.hpp"
#include "background_commands/commands.hpp"
#include "fixture.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::background_commands {
namespace {

using records::BackgroundCommandDraft;
using testing::kConversation;
using testing::World;

// Checks what prepare accepts, stores and answers, and what list and get then read back. The
// helper gives a plain valid draft, and the tests change it one field at a time, so that a refusal
// can be put down to that field. Calls run against the ledger of a World, with
// mark_command_stopped used once to move a row directly. Tables that share a World number their
// keys, because a key used twice would be measured against the command stored first.
BackgroundCommandDraft draft(std::vector<std::string> command = {"ls", "-l"}) {
    return {"List files", std::move(command), std::nullopt, std::nullopt};
}

// Folds a result into one word, so that tables and single checks can compare success and refusal
// in the same way.
std::string code_of(const Result<json::Value>& r) { return r ? "ok" : r.error().code; }

TEST(Prepare, RefusesDraftsOutsideTheLimits) {
    World world("limits");
    struct Case {
        std::string name;
        BackgroundCommandDraft draft;
        std::string key = "key";
        std::string conversation = kConversation;
        bool ok;
    };
    auto titled = [](std::string title) {
        auto d = draft();
        d.title = std::move(title);
        return d;
    };
    auto timed = [](std::uint32_t ms) {
        auto d = draft();
        d.timeoutMs = ms;
        return d;
    };
    // 100 elements of 297 UTF-16 units plus 3 each: exactly 30,000 ("中" counts one).
    std::vector<std::string> at_limit(100, std::string(297, 'a'));
    // One three-byte character replaces a letter, so the list still counts 30,000 units but takes
    // 30,002 by UTF-8 bytes. A check that counted bytes would refuse this case.
    at_limit[0] = "中" + std::string(296, 'a');
    auto over_limit = at_limit;
    over_limit[1].push_back('a');
    // Limits come in pairs of accepted and refused values, such as 256 and 257 elements. The title
    // of 120 characters is 122 bytes long, so it too fails if bytes are counted. The NUL string
    // states its length 3, since the literal alone would end at the zero byte.
    const Case cases[] = {
        {"120 characters", titled(std::string(119, 'a') + "题"), "key", kConversation, true},
        {"121 characters", titled(std::string(121, 'a')), "key", kConversation, false},
        {"blank title", titled(" \t\u3000"), "key", kConversation, false},
        {"256 elements", draft(std::vector<std::string>(256, "a")), "key", kConversation, true},
        {"257 elements", draft(std::vector<std::string>(257, "a")), "key", kConversation, false},
        {"no program", draft({}), "key", kConversation, false},
        {"blank program", draft({"  ", "a"}), "key", kConversation, false},
        {"NUL", draft({"ls", std::string("a\0b", 3)}), "key", kConversation, false},
        {"30000 units", draft(at_limit), "key", kConversation, true},
        {"30001 units", draft(over_limit), "key", kConversation, false},
        {"zero time limit", timed(0), "key", kConversation, false},
        {"empty key", draft(), "", kConversation, false},
        {"key of 257 bytes", draft(), std::string(257, 'k'), kConversation, false},
        {"empty conversation", draft(), "key", "", false},
        {"conversation of 129 bytes", draft(), "key", std::string(129, 'c'), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A valid key gets a number, so that a case does not meet a command stored by an earlier
        // one. The empty key and the key of 257 bytes go in unchanged, as they are what their
        // cases test.
        auto key = c.key.empty() || c.key.size() > 256 ? c.key : c.key + std::to_string(n++);
        auto r = prepare(world.state, c.conversation, key, c.draft);
        EXPECT_EQ(code_of(r), c.ok ? "ok" : "COMMAND_INPUT_INVALID") << c.name;
    }
    // A conversation id that passes the length check is still checked by the workspace lookup.
    EXPECT_EQ(code_of(prepare(world.state, "short", "key", draft())), "WORKSPACE_INVALID");
    // Comes last, because the cases above need a signed-in user.
    world.sign_in("");
    EXPECT_EQ(code_of(prepare(world.state, kConversation, "key-x", draft())), "AUTH_REQUIRED");
}

TEST(Prepare, PinsTheWorkingFolderInsideTheWorkspace) {
    World world("folders");
    std::filesystem::create_directories(world.workspace / "sub" / "deeper");
    auto outside = world.root / "outside";
    std::filesystem::create_directories(outside);
    // Two links with opposite results: this one leads out of the workspace and must be refused,
    // while "inner" leads to another folder inside it and is accepted as that folder.
    std::filesystem::create_directory_symlink(outside, world.workspace / "escape");
    std::filesystem::create_symlink(world.workspace / "sub", world.workspace / "inner");
    // The expected paths are built from the resolved folder, since the World's root may itself lie
    // behind a link and the answers are compared as text.
    const auto workspace = std::filesystem::canonical(world.workspace);
    struct Case {
        std::optional<std::string> relative;
        std::string outcome;  // "ok:<cwd below the workspace>" or an error message
    };
    // The messages tell three refusals apart: by the form of the path, by where a link leads, and
    // by absence. "sub/../.." goes down one level and up two, so it ends above the workspace. The
    // backslash and drive forms are refused here too, although Linux would take them as plain
    // names.
    const Case cases[] = {
        {std::nullopt, "ok:"},
        {"", "ok:"},
        {".", "ok:"},
        {"sub/deeper", "ok:sub/deeper"},
        {"inner", "ok:sub"},
        {"../outside", "命令工作目录需要位于当前工作区"},
        {"sub/../..", "命令工作目录需要位于当前工作区"},
        {"/etc", "命令工作目录需要位于当前工作区"},
        {"\\sub", "命令工作目录需要位于当前工作区"},
        {"C:sub", "命令工作目录需要位于当前工作区"},
        {"escape", "命令工作目录超出当前工作区"},
        {"missing", "命令工作目录不存在"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto d = draft();
        d.relativeCwd = c.relative;
        auto r = prepare(world.state, kConversation, "key-" + std::to_string(n++), d);
        const std::string label = c.relative.value_or("<none>");
        if (c.outcome.starts_with("ok:")) {
            ASSERT_TRUE(r) << label << ": " << r.error();
            const auto& command = *r->find("command");
            EXPECT_EQ(command.find("workspace")->as_string(), workspace.string()) << label;
            // "ok:sub" becomes workspace/sub. The bare "ok:" is kept apart because joining an
            // empty path adds a trailing slash, and the texts would differ.
            auto expected = c.outcome == "ok:" ? workspace : workspace / c.outcome.substr(3);
            EXPECT_EQ(command.find("cwd")->as_string(), expected.string()) << label;
        } else {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error().message, c.outcome) << label;
        }
    }
    // A workspace folder that is gone.
    std::filesystem::rename(world.workspace, world.root / "moved");
    EXPECT_EQ(prepare(world.state, kConversation, "key-gone", draft()).error(),
              CommandError("WORKSPACE_READ_FAILED", "工作区不存在"));
}

TEST(Prepare, AnswersAPlannedRecordAndTheWorkspacePermission) {
    for (auto permission : {WorkspacePermission::confirmEach, WorkspacePermission::fullAccess}) {
        World world("answer", permission);
        auto d = draft();
        d.timeoutMs = 5000;
        auto r = prepare(world.state, kConversation, "key", d);
        ASSERT_TRUE(r) << r.error();
        const bool full = permission == WorkspacePermission::fullAccess;
        EXPECT_EQ(r->find("permission")->as_string(), full ? "fullAccess" : "confirmEach");
        EXPECT_EQ(r->find("confirmationRequired")->as_bool(), !full);
        EXPECT_FALSE(r->find("windowRequired")->as_bool());
        const auto& command = *r->find("command");
        EXPECT_EQ(command.find("status")->as_string(), "planned");
        EXPECT_EQ(command.find("id")->as_string().size(), 36u);
        EXPECT_EQ(command.find("executionMode")->as_string(), kExecutionMode);
        // A start time is present but null before the start, while stdout is missing altogether:
        // prepare answers without output.
        EXPECT_TRUE(command.find("startedAt")->is_null());
        EXPECT_FALSE(command.find("stdout"));
        EXPECT_TRUE(command.find("createdAt")->as_string().ends_with("+00:00"));
        // The draft names no folder, so workspace and working folder are the same path and one
        // value serves for both. Computing the hash again from the answer shows that the paths
        // returned are the ones that were hashed.
        const auto cwd = command.find("cwd")->as_string();
        EXPECT_EQ(command.find("planHash")->as_string(), plan_hash(d, cwd, cwd));
    }
}

TEST(Prepare, ThePlanHashCoversTheCompactPlanObject) {
    // A quote, a backslash, a newline, a control character, a tab and non-ASCII text bring the
    // escaping rules into the digest.
    BackgroundCommandDraft d{"T\"\\\n\x01", {"echo", "中文\t"}, std::nullopt, 7};
    const std::string text =
        R"({"command":["echo","中文\t"],"cwd":"/w/a","executionMode":"linuxUser","timeoutMs":7,)"
        R"("title":"T\"\\\n\u0001","workspace":"/w"})";
    EXPECT_EQ(plan_hash(d, "/w", "/w/a"), sha256_hex(text));
    d.timeoutMs.reset();
    EXPECT_NE(plan_hash(d, "/w", "/w/a"), sha256_hex(text));
    // The same draft in a moved workspace is another plan.
    EXPECT_NE(plan_hash(d, "/w", "/w/a"), plan_hash(d, "/v", "/v/a"));
}

TEST(Prepare, TheSameKeyAnswersTheStoredCommandOnlyForTheSamePlan) {
    World world("idempotent");
    std::filesystem::create_directories(world.workspace / "sub");
    auto first = prepare(world.state, kConversation, "key", draft());
    ASSERT_TRUE(first);
    const auto id = first->find("command")->find("id")->as_string();
    // A stop has finished it meanwhile: the repeat answers its current state.
    ASSERT_TRUE(mark_command_stopped(world.app().ledger_path, {id, "user-1", kConversation}));
    auto again = prepare(world.state, kConversation, "key", draft());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->find("command")->find("id")->as_string(), id);
    EXPECT_EQ(again->find("command")->find("status")->as_string(), "cancelled");

    auto retitled = draft();
    retitled.title = "Other";
    auto moved = draft();
    moved.relativeCwd = "sub";
    auto timed = draft();
    timed.timeoutMs = 1;
    // The variants differ from the first draft in title, command, folder or time limit, one at a
    // time, so the conflict shows that each of these four counts as part of the plan.
    for (const auto& changed : {retitled, draft({"ls"}), moved, timed})
        EXPECT_EQ(prepare(world.state, kConversation, "key", changed).error(),
                  CommandError("COMMAND_IDEMPOTENCY_CONFLICT", "同一请求已保存不同的命令，请重新准备"));

    // Same user, key and workspace, but another conversation. The table's uniqueness covers user,
    // conversation and key together, so this makes a new command.
    world.bind("conversation-2", world.workspace, WorkspacePermission::confirmEach);
    auto other = prepare(world.state, "conversation-2", "key", draft());
    ASSERT_TRUE(other);
    EXPECT_NE(other->find("command")->find("id")->as_string(), id);
}

TEST(ListAndGet, PageNewestFirstAndReadOnlyTheCallersCommands) {
    World world("pages");
    std::vector<std::string> ids;
    for (int i = 0; i < 120; ++i) {
        auto r = prepare(world.state, kConversation, "key-" + std::to_string(i), draft({"echo", std::to_string(i)}));
        ASSERT_TRUE(r);
        ids.push_back(r->find("command")->find("id")->as_string());
    }
    struct Case {
        std::optional<std::uint32_t> offset;
        std::size_t count;
        json::Value next;
    };
    // With 120 rows, no offset gives 50 and the next offset 50; offset 100 gives the last 20 and
    // no next; offset 200 lies past the end and gives an empty page, not an error.
    const Case cases[] = {{std::nullopt, 50, 50}, {100, 20, nullptr}, {200, 0, nullptr}};
    for (const auto& c : cases) {
        auto page = list(world.state, kConversation, c.offset);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->find("total")->as_u64(), 120u);
        EXPECT_EQ(page->find("commands")->as_array().size(), c.count);
        EXPECT_EQ(*page->find("nextOffset"), c.next);
        if (c.count) {
            const auto& newest = page->find("commands")->as_array().front();
            // ids is in order of creation and the page runs the other way: without an offset the
            // first entry is ids[119], at offset 100 it is ids[19].
            EXPECT_EQ(newest.find("id")->as_string(), ids[119 - c.offset.value_or(0)]);
            EXPECT_FALSE(newest.find("stdout"));
        }
    }
    auto got = get(world.state, kConversation, ids[3]);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->find("stdout")->as_string(), "");
    EXPECT_EQ(got->find("stderr")->as_string(), "");
    // First the same user in another conversation, then another user in the same conversation:
    // either mismatch alone hides the command.
    world.bind("conversation-2", world.workspace, WorkspacePermission::confirmEach);
    EXPECT_EQ(code_of(get(world.state, "conversation-2", ids[3])), "COMMAND_NOT_FOUND");
    EXPECT_EQ(list(world.state, "conversation-2", std::nullopt)->find("total")->as_u64(), 0u);
    world.sign_in("user-2");
    EXPECT_EQ(code_of(get(world.state, kConversation, ids[3])), "COMMAND_NOT_FOUND");
}

}  // namespace
}  // namespace tellan::background_commands
