// Command arguments, the CommandError form and the workspace settings forms.
#include <gtest/gtest.h>

#include "tellan/base/command_error_json.hpp"
#include "tellan/base/json/args.hpp"
#include "tellan/base/workspace.hpp"

namespace json = tellan::json;
using tellan::CommandError;
using tellan::WorkspacePermission;
using tellan::WorkspaceSettings;

namespace {

json::Value args(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : json::Value();
}

std::string rejection_text(const json::Rejection& r) { return json::to_text(r.to_value()); }

// Reads workspace_set's three arguments in their declared order.
std::string workspace_set(const json::Args& a) {
    auto id = a.required<std::string>("conversationId");
    if (!id) return rejection_text(id.error());
    auto dir = a.required<std::string>("directory");
    if (!dir) return rejection_text(dir.error());
    auto perm = a.required<WorkspacePermission>("permission");
    if (!perm) return rejection_text(perm.error());
    return "ok " + std::string(json::name_of(*perm));
}

TEST(CommandArgs, LocalCommandsRejectWithPlainText) {
    struct Case {
        std::string_view args;
        std::string_view answer;
    };
    const Case cases[] = {
        {R"({"conversationId":"c-12345678","directory":"/w","permission":"fullAccess"})", "ok fullAccess"},
        {R"({"conversationId":"c-12345678","directory":"/w","permission":{"fullAccess":null}})", "ok fullAccess"},
        {R"({"conversationId":"c-12345678","permission":"fullAccess"})",
         R"("invalid args `directory` for command `workspace_set`: command workspace_set missing required key directory")"},
        {R"({"conversationId":7,"directory":"/w"})",
         R"("invalid args `conversationId` for command `workspace_set`: invalid type: integer `7`, expected a string")"},
        {R"({"conversationId":"c","directory":"/w","permission":"FullAccess"})",
         R"("invalid args `permission` for command `workspace_set`: unknown variant `FullAccess`, expected `confirmEach` or `fullAccess`")"},
        {R"({"conversationId":"c","directory":"/w","permission":{"fullAccess":true}})",
         R"("invalid args `permission` for command `workspace_set`: invalid type: boolean `true`, expected unit")"},
        {R"({"conversationId":"c","directory":"/w","permission":{"fullAccess":null,"confirmEach":null}})",
         R"("invalid args `permission` for command `workspace_set`: invalid value: map, expected map with a single key")"},
        {R"([1])",
         R"("invalid args `conversationId` for command `workspace_set`: command workspace_set missing required key conversationId")"},
    };
    for (const auto& c : cases) {
        json::Value v = args(c.args);
        EXPECT_EQ(workspace_set(json::Args("workspace_set", v)), c.answer) << c.args;
    }
    EXPECT_EQ(workspace_set(json::Args::bytes("workspace_set")),
              R"("invalid args `conversationId` for command `workspace_set`: command workspace_set expected a value for key conversationId but the IPC call used a bytes payload")");
}

TEST(CommandArgs, RoutedCommandsAnswerBackgroundInput) {
    json::Value v = args(R"({"conversationId":"c","permission":"fullAccess"})");
    EXPECT_EQ(workspace_set(json::Args("workspace_set", v, json::Args::Mode::routed)),
              R"({"code":"BACKGROUND_INPUT","message":"后台参数 directory 无效"})");
    json::Value bad = args(R"({"conversationId":1})");
    EXPECT_EQ(workspace_set(json::Args("workspace_set", bad, json::Args::Mode::routed)),
              R"({"code":"BACKGROUND_INPUT","message":"后台参数 conversationId 无效"})");
    EXPECT_EQ(json::to_text(json::to_value(json::routed_bytes_payload())),
              R"({"code":"BACKGROUND_INPUT","message":"后台任务需要结构化参数"})");
}

TEST(CommandArgs, OptionalArguments) {
    json::Value v = args(R"({"crs":null,"limit":5})");
    json::Args a("workspace_set_output_crs", v);
    auto crs = a.optional<std::string>("crs");
    ASSERT_TRUE(crs);
    EXPECT_FALSE(*crs);
    auto absent = a.optional<std::string>("other");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto limit = a.optional<std::uint32_t>("limit");
    ASSERT_TRUE(limit);
    EXPECT_EQ(**limit, 5u);
    auto wrong = a.optional<std::string>("limit");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(rejection_text(wrong.error()),
              R"("invalid args `limit` for command `workspace_set_output_crs`: invalid type: integer `5`, expected a string")");
}

TEST(CommandErrorForm, WritesExactlyCodeAndMessage) {
    EXPECT_EQ(json::to_text(CommandError("AUTH_REQUIRED", "")), R"({"code":"AUTH_REQUIRED","message":""})");
    EXPECT_EQ(json::to_text(json::to_value(CommandError("B", "m"))), R"({"code":"B","message":"m"})");
}

TEST(WorkspaceSettingsForm, ReadsAndWritesTheFileForm) {
    auto s = json::from_text<WorkspaceSettings>(
        R"( {"permission":{"confirmEach":null},"x":[1],"directory":"/home/u/Tellan Agent","outputCrs":null} )");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->permission, WorkspacePermission::confirmEach);
    EXPECT_EQ(json::to_text(*s), R"({"directory":"/home/u/Tellan Agent","permission":"confirmEach"})");
    s->outputCrs = "EPSG:3857";
    EXPECT_EQ(json::to_text(*s), R"({"directory":"/home/u/Tellan Agent","permission":"confirmEach","outputCrs":"EPSG:3857"})");

    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {R"({"directory":"/w","directory":"/v","permission":"fullAccess"})", "duplicate field `directory` at line 1 column 29"},
        {R"({"directory":"/w"})", "missing field `permission` at line 1 column 18"},
        {R"({"directory":"/w","permission":"fullAccess"} x)", "trailing characters at line 1 column 46"},
        {"7", "invalid type: integer `7`, expected struct WorkspaceSettings at line 1 column 1"},
        {"[]", "invalid length 0, expected struct WorkspaceSettings with 3 elements at line 1 column 2"},
        {R"({"directory":"/w","permission":{"fullAccess":null "x"}})", "expected value at line 1 column 50"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<WorkspaceSettings>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

}  // namespace
