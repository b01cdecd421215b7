// Planning output conditions: validation, normalisation, revisions, the read view and the command.
#include <gtest/gtest.h>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "planning_requirements/planning_requirements.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::planning_requirements {
namespace {

namespace stdfs = std::filesystem;
using records::Conditions;
using F = records::PlanningOutputFormat;

// Each test gets a directory of its own under a random name. The members initialise in the order
// written, which matters: the comma expression in ledger creates the directory before db opens a
// file inside it.
class PlanningTest : public ::testing::Test {
protected:
    // The database is still open here, since members are destroyed after this body; Linux allows
    // removing open files. The error_code form keeps a failed removal from throwing out of the
    // destructor.
    ~PlanningTest() override {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
    // The conversation is fixed, so a second save for the same owner replaces the first one's row.
    Result<json::Value> save(const std::optional<Conditions>& c, const std::string& owner = "u1") {
        return planning_requirements_save(db, owner, "conv-1", c);
    }
    stdfs::path dir = stdfs::temp_directory_path() / ("tellan-planning-" + random_uuid_v4());
    stdfs::path ledger = (stdfs::create_directories(dir), dir / "agent-tasks.sqlite");
    sqlite::Database db = sqlite::Database::open(ledger).value();
};

TEST_F(PlanningTest, ConditionsAreCheckedAndNormalised) {
    std::string chinese_66, chinese_67;
    // Each character takes three bytes in UTF-8, giving 198 and 201 bytes around the limit of 200,
    // which shows that bytes are counted and not characters.
    for (int i = 0; i < 66; ++i) chinese_66 += "图";
    chinese_67 = chinese_66 + "图";
    struct Case {
        Conditions conditions;
        const char* body;     // none: refused
        const char* message;  // the refusal
    };
    // A case without a message must be accepted; if it has no body either, only the revision and
    // the view are compared with what was stored. The message "*" stands for a refusal recognised
    // by its code instead of its text.
    const Case cases[] = {
        {{std::string(200, 'o')}, nullptr, nullptr},
        {{std::string(201, 'o')}, nullptr, "缺少实际用户要求的归属"},
        {{""}, nullptr, "缺少实际用户要求的归属"},
        {{chinese_66}, nullptr, nullptr},
        {{chinese_67}, nullptr, "缺少实际用户要求的归属"},
        {{"o", std::nullopt, std::vector{F::png, F::geotiff, F::png}},
         R"({"taskOrigin":"o","targetCrs":null,"outputFormats":["geotiff","png"]})", nullptr},
        {{"o", std::nullopt, std::vector{F::tiles, F::gpkg, F::jpeg, F::png, F::mbtiles, F::geotiff, F::tiles}},
         R"({"taskOrigin":"o","targetCrs":null,"outputFormats":["geotiff","mbtiles","png","jpeg","gpkg","tiles"]})", nullptr},
        {{"o", std::nullopt, std::vector<F>{}}, nullptr, "输出格式条件无效"},
        {{"o", std::string("not a crs"), std::nullopt}, nullptr, "*"},
    };
    for (const auto& c : cases) {
        auto saved = save(c.conditions);
        if (c.message) {
            ASSERT_FALSE(saved) << c.conditions.taskOrigin;
            if (std::string_view(c.message) != "*") EXPECT_EQ(saved.error().message, c.message);
            else EXPECT_EQ(saved.error().code, "INVALID_OUTPUT_CRS");
            continue;
        }
        ASSERT_TRUE(saved) << saved.error().message;
        // Reads the row directly instead of trusting the returned view, so the revision is checked
        // against the stored bytes. Accepted cases overwrite one another, so there is a single row
        // for u1.
        auto stored = db.prepare("SELECT body FROM planning_output_requirements WHERE owner='u1'").value();
        ASSERT_TRUE(stored.step().value());
        const std::string body = stored.column_text(0);
        if (c.body) EXPECT_EQ(body, c.body);
        EXPECT_EQ((*saved)["revision"].as_string(), sha256_hex(body));
        EXPECT_EQ((*saved)["conditions"], json::parse(body).value());
    }
    // Reordered or repeated formats keep the revision.
    auto a = save(Conditions{"o", std::nullopt, std::vector{F::png, F::geotiff}}).value();
    auto b = save(Conditions{"o", std::nullopt, std::vector{F::geotiff, F::png, F::png}}).value();
    EXPECT_EQ(a["revision"], b["revision"]);
}

TEST_F(PlanningTest, ClearingReadingAndAccounts) {
    const std::string empty = R"({"available":true,"conditions":null,"revision":null})";
    EXPECT_EQ(json::to_text(planning_requirements_read(db, "u1", "conv-1").value()), empty);  // no table yet
    // Clearing before anything was saved creates the table, deletes nothing and succeeds.
    EXPECT_EQ(json::to_text(save(std::nullopt).value()), empty);
    ASSERT_TRUE(save(Conditions{"o"}));
    EXPECT_EQ(json::to_text(planning_requirements_read(db, "u2", "conv-1").value()), empty);
    EXPECT_EQ(planning_requirements_for_turn(ledger, "u1", "conv-1")["available"].as_bool(), true);
    // The cut-off body is still text, so it passes the column type check and fails only at the
    // JSON parse.
    ASSERT_TRUE(db.exec("UPDATE planning_output_requirements SET body='{broken'"));
    EXPECT_EQ(json::to_text(planning_requirements_for_turn(ledger, "u1", "conv-1")), R"({"available":false})");
    // Clearing does not parse the old body, so a damaged row can still be removed.
    EXPECT_EQ(json::to_text(save(std::nullopt).value()), empty);
    // A ledger file that does not exist counts as unreadable, unlike an existing one without the
    // table, which gives the empty view.
    EXPECT_EQ(json::to_text(planning_requirements_for_turn(dir / "missing.sqlite", "u1", "conv-1")), R"({"available":false})");
}

// A read-back that fails answers failure and leaves nothing stored.
TEST_F(PlanningTest, AFailedReadBackStoresNothing) {
    ASSERT_TRUE(save(Conditions{"first"}));
    // The upsert of the second save fires this trigger, which replaces the new body with "{". The
    // read-back in the same transaction then fails to parse, although the write itself succeeded.
    // Bodies containing "first" are left alone.
    ASSERT_TRUE(db.exec("CREATE TRIGGER spoil AFTER UPDATE ON planning_output_requirements WHEN new.body NOT LIKE '%first%' "
                        "BEGIN UPDATE planning_output_requirements SET body='{' WHERE rowid=new.rowid; END;"));
    auto second = save(Conditions{"second"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), CommandError("PLANNING_STATE_UNAVAILABLE", std::string(kPlanningStateUnavailable)));
    ASSERT_TRUE(db.exec("DROP TRIGGER spoil"));
    // The row of the first save is intact, so the spoiled update was rolled back as a whole.
    EXPECT_EQ(planning_requirements_read(db, "u1", "conv-1").value()["conditions"]["taskOrigin"].as_string(), "first");
}

TEST(PlanningCommand, SavesForTheSignedInAccountOnly) {
    app::testing::AppHarness h;
    const stdfs::path dir = stdfs::temp_directory_path() / ("tellan-planning-cmd-" + random_uuid_v4());
    stdfs::create_directories(dir / "ws");
    h.app().data_dir = dir;
    h.app().ledger_path = dir / "agent-tasks.sqlite";
    // Answers u1 as the signed-in account without a real sign-in.
    h.state().emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string("u1"); }});
    add_planning_requirements_commands(h.table());
    const auto* row = app::vocabulary_entry("planning_output_requirements_set");
    ASSERT_NE(row, nullptr);
    // The parameters registered for the command must agree with its entry in the command
    // vocabulary.
    EXPECT_TRUE(app::testing::MatchesRow(h.table().find("planning_output_requirements_set")->params, *app::vocabulary_params(*row)));
    auto saved = h.call_json("planning_output_requirements_set",
                             R"({"accountId":"u1","conversationId":"conversation-1","conditions":{"taskOrigin":"下载影像","outputFormats":["png"]}})");
    ASSERT_TRUE(saved.ok) << saved.json;
    // The view's keys come in alphabetical order, while the stored body keeps the field order of
    // the record. The targetCrs left out of the request comes back as null.
    EXPECT_NE(saved.json.find(R"("conditions":{"outputFormats":["png"],"targetCrs":null,"taskOrigin":"下载影像"})"), std::string::npos);
    // The request would only clear, yet the account check refuses it just the same.
    EXPECT_TRUE(app::testing::Rejected(
        h.call_json("planning_output_requirements_set", R"({"accountId":"u2","conversationId":"conversation-1","conditions":null})"),
        "ACCOUNT_CHANGED", "账号已切换，未把原规划条件写入其他账号"));
    // A field the record does not know makes the whole call fail instead of being dropped.
    EXPECT_FALSE(h.call_json("planning_output_requirements_set",
                             R"({"accountId":"u1","conversationId":"conversation-1","conditions":{"taskOrigin":"o","extra":1}})")
                     .ok);
    std::error_code ec;
    stdfs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tellan::planning_requirements
