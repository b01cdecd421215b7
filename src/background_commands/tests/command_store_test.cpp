// The command record's stored form, its output text, and the store's start-up recovery and
// single-row updates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "background_commands/command_store.hpp"
#include "fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::background_commands {
namespace {

using testing::World;

constexpr const char* kStored =
    R"({"id":"c1","conversationId":"conversation-1","title":"t","command":["ls"],"workspace":"/w","cwd":"/w",)"
    R"("planHash":"h","status":"planned","createdAt":"2025-03-04T05:06:07+00:00","outputTruncated":false})";

TEST(CommandRecord, ReadsOptionalMembersAsNullAndWritesEveryMemberButTheOutput) {
    auto record = json::from_text<BackgroundCommandRecord>(kStored);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->executionMode, "");
    EXPECT_EQ(json::to_text(*record),
              R"({"id":"c1","conversationId":"conversation-1","title":"t","command":["ls"],"workspace":"/w","cwd":"/w",)"
              R"("timeoutMs":null,"planHash":"h","executionMode":"","status":"planned",)"
              R"("createdAt":"2025-03-04T05:06:07+00:00","startedAt":null,"finishedAt":null,"exitCode":null,)"
              R"("outputTruncated":false,"error":null})");
    // An extra member is read past and lost on the next write; a repeated one is refused.
    std::string extra = std::string(kStored);
    extra.insert(1, R"("note":1,)");
    auto with_extra = json::from_text<BackgroundCommandRecord>(extra);
    ASSERT_TRUE(with_extra);
    EXPECT_EQ(json::to_text(*with_extra).find("note"), std::string::npos);
    std::string twice = std::string(kStored);
    twice.insert(1, R"("id":"c0",)");
    EXPECT_FALSE(json::from_text<BackgroundCommandRecord>(twice));
    // Reading errors name the record "Record".
    auto number = json::from_value<BackgroundCommandRecord>(json::parse("7").value());
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error(), "invalid type: integer `7`, expected struct Record");
}

TEST(CommandRecord, OutputTextDropsACutTailAndReplacesOtherInvalidBytes) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"ok", "ok"},
        {"\xe4\xb8\xad\xe6\x96", "\xe4\xb8\xad"},             // cut inside the last character
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},                   // one invalid byte in the middle
        {"\xe6\x96x", "\xef\xbf\xbdx"},                       // a cut sequence before more text
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(decode_command_output(c.bytes), c.text) << c.bytes;
}

// Inserts a row as prepare does, with the given status and user.
void insert(World& world, const std::string& id, const std::string& user, const std::string& record_text) {
    auto db = open_commands_db(world.app().ledger_path);
    ASSERT_TRUE(db);
    auto insert = db->prepare(
        "INSERT INTO background_commands(id,user_id,conversation_id,idempotency_key,record) VALUES(?,?,?,?,?)");
    ASSERT_TRUE(insert);
    insert->bind(1, id).bind(2, user).bind(3, testing::kConversation).bind(4, "key-" + id).bind(5, record_text);
    ASSERT_TRUE(insert->run());
}

std::string record_text(const std::string& id, const std::string& status) {
    auto record = *json::from_text<BackgroundCommandRecord>(kStored);
    record.id = id;
    record.status = status;
    return json::to_text(record);
}

// The folder is private whatever the umask, and a folder an older start left wider is narrowed.
TEST(CommandStore, TheFolderIsPrivate) {
    namespace stdfs = std::filesystem;
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        World world(existing ? "mode-existing" : "mode-new");
        const auto dir = world.app().data_dir / "background-commands";
        const mode_t before = ::umask(0);
        if (existing) {
            stdfs::create_directories(dir / "c1");
            stdfs::permissions(dir, stdfs::perms::all);
        }
        auto store = background_commands_store_open(world.state);
        ::umask(before);
        ASSERT_TRUE(store);
        EXPECT_EQ(stdfs::status(dir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
        if (existing) EXPECT_EQ(stdfs::status(dir / "c1").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    }
}

TEST(CommandStore, ANewProcessMarksUnfinishedCommandsOfEveryUserInterrupted) {
    World world("recovery");
    ASSERT_TRUE(background_commands_store_open(world.state));
    EXPECT_TRUE(std::filesystem::is_directory(world.app().data_dir / "background-commands"));
    const std::pair<const char*, const char*> rows[] = {{"queued", "interrupted"},   {"running", "interrupted"},
                                                        {"stopping", "interrupted"}, {"planned", "planned"},
                                                        {"completed", "completed"}, {"cancelled", "cancelled"}};
    int n = 0;
    for (auto [status, _] : rows) {
        const std::string id = "c" + std::to_string(n);
        insert(world, id, n % 2 ? "user-2" : "user-1", record_text(id, status));
        ++n;
    }
    insert(world, "broken", "user-1", "{not json");

    // A second process on the same folder: the table exists, the broken row is left alone.
    app::ManagedState next;
    next.manage(world.state.shared<app::AppState>());
    ASSERT_TRUE(background_commands_store_open(next));
    n = 0;
    for (auto [_, expected] : rows) {
        const std::string id = "c" + std::to_string(n);
        auto record = load_command(world.app().ledger_path, n % 2 ? "user-2" : "user-1", testing::kConversation, id, false);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->status, expected) << id;
        if (std::string_view(expected) == "interrupted") {
            EXPECT_TRUE(record->finishedAt);
            EXPECT_EQ(json::to_text(record->error),
                      R"({"code":"COMMAND_INTERRUPTED","message":"后台已退出，命令中断。请核对已有文件后重新运行。"})");
        } else {
            EXPECT_FALSE(record->finishedAt);
        }
        ++n;
    }
    EXPECT_EQ(load_command(world.app().ledger_path, "user-1", testing::kConversation, "broken", false).error().code,
              "COMMAND_STORAGE_FAILED");
    EXPECT_EQ(active_count(next), 0u);
}

TEST(CommandStore, RowsAreFoundOnlyByTheirUserAndConversation) {
    World world("keys");
    ASSERT_TRUE(background_commands_store_open(world.state));
    insert(world, "c1", "user-1", record_text("c1", "planned"));
    const auto& db = world.app().ledger_path;
    EXPECT_TRUE(load_command(db, "user-1", testing::kConversation, "c1", false));
    EXPECT_EQ(load_command(db, "user-2", testing::kConversation, "c1", false).error(),
              CommandError("COMMAND_NOT_FOUND", "此会话中不存在该后台命令"));
    EXPECT_EQ(load_command(db, "user-1", "conversation-2", "c1", false).error().code, "COMMAND_NOT_FOUND");
    EXPECT_EQ(mark_command_running(db, {"c1", "user-1", "conversation-2"}).error().code, "COMMAND_NOT_FOUND");
}

TEST(CommandStore, OutputIsKeptUpToTheCapPerStream) {
    World world("output");
    ASSERT_TRUE(background_commands_store_open(world.state));
    insert(world, "c1", "user-1", record_text("c1", "running"));
    const auto& db = world.app().ledger_path;
    const CommandKey key{"c1", "user-1", testing::kConversation};
    ASSERT_TRUE(append_command_output(db, key, "stdout", std::string(kOutputCap - 2, 'a'), false));
    ASSERT_TRUE(append_command_output(db, key, "stderr", "err", false));
    EXPECT_FALSE(load_command(db, "user-1", testing::kConversation, "c1", false)->outputTruncated);
    // A chunk that only partly fits keeps its first bytes; later chunks add nothing.
    ASSERT_TRUE(append_command_output(db, key, "stdout", "bcd", false));
    ASSERT_TRUE(append_command_output(db, key, "stdout", "e", false));
    auto record = load_command(db, "user-1", testing::kConversation, "c1", true);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->outputTruncated);
    EXPECT_EQ(record->stdout_text->size(), kOutputCap);
    EXPECT_EQ(record->stdout_text->substr(kOutputCap - 3), "abc");
    EXPECT_EQ(record->stderr_text, "err");
    // The engine's own cap report sets the flag too; an unknown stream writes nothing.
    insert(world, "c2", "user-1", record_text("c2", "running"));
    const CommandKey second{"c2", "user-1", testing::kConversation};
    ASSERT_TRUE(append_command_output(db, second, "stderr", "x", true));
    EXPECT_TRUE(load_command(db, "user-1", testing::kConversation, "c2", false)->outputTruncated);
    EXPECT_EQ(append_command_output(db, second, "stdin", "x", false).error().code, "COMMAND_STORAGE_FAILED");
}

TEST(CommandStore, TheFinalStateFollowsTheOutcomeAndTheStopFlag) {
    struct Case {
        const char* done;  // the host's final message, or empty for the run's own error
        bool stop;
        const char* status;
        std::optional<std::int64_t> exit;
    };
    const Case cases[] = {
        {R"({"result":{"exitCode":0},"cancelled":false})", false, "completed", 0},
        {R"({"result":{"exitCode":3},"cancelled":false})", false, "failed", 3},
        {R"({"result":{"exitCode":-1}})", false, "failed", -1},
        {R"({"result":{"exitCode":0},"error":{"code":"X","message":"m"}})", false, "failed", 0},
        {R"({"result":{"exitCode":0},"cancelled":true})", false, "cancelled", 0},
        {R"({"result":{"exitCode":0}})", true, "cancelled", 0},
        {R"({"result":{}})", false, "failed", std::nullopt},
        {R"({"result":{"exitCode":1.5}})", false, "failed", std::nullopt},
        {"", false, "failed", std::nullopt},
        {"", true, "cancelled", std::nullopt},
    };
    World world("finish");
    ASSERT_TRUE(background_commands_store_open(world.state));
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c" + std::to_string(n++);
        insert(world, id, "user-1", record_text(id, "running"));
        Result<json::Value> outcome = std::unexpected(CommandError("COMMAND_ENGINE_EXITED", "m"));
        if (*c.done) outcome = *json::parse(c.done);
        auto record = finish_command(world.app().ledger_path, {id, "user-1", testing::kConversation}, outcome, c.stop);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->status, c.status) << c.done;
        EXPECT_EQ(record->exitCode, c.exit) << c.done;
        EXPECT_TRUE(record->finishedAt);
        if (!*c.done) EXPECT_EQ(json::to_text(record->error), R"({"code":"COMMAND_ENGINE_EXITED","message":"m"})");
    }
}

TEST(CommandStore, OnlyAQueuedCommandBecomesRunning) {
    World world("running");
    ASSERT_TRUE(background_commands_store_open(world.state));
    const auto& db = world.app().ledger_path;
    for (const char* status : {"queued", "stopping", "cancelled"}) {
        insert(world, status, "user-1", record_text(status, status));
        auto record = mark_command_running(db, {status, "user-1", testing::kConversation});
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, std::string_view(status) == "queued" ? "running" : status);
    }
}

}  // namespace
}  // namespace tellan::background_commands
