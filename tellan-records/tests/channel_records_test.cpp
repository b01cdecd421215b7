// Channel, route and sponsor records, and the value checks of the agent and channel arguments.
#include <gtest/gtest.h>

#include "tellan/records/channel_records.hpp"
#include "tellan/records/drafts.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::text_error;
using testing::value_error;

// Exercises channel and sponsor records in two stages: first how they are read from JSON, with
// defaults, array forms and unknown keys, then the checks applied to values that have already been
// read. This model text is the valid sample that the tests read alone, embed in a channel, or turn
// into a draft and spoil one member at a time. Reading errors are compared as message text. The
// checks return an error with a code and a message, some of them in Chinese, and the tests compare
// whichever of the two tells the cases apart.
constexpr std::string_view kModel =
    R"({"id":"gpt-x","name":"GPT X","contextWindow":128000,"maxOutputTokens":16000})";

TEST(ChannelRecords, ModelsDraftsAndPreferencesRead) {
    auto model = from_value_text<ChannelModel>(kModel);
    // The sample names no modalities, so the default of text applies, and it is then written out
    // like a given value. The unset thinking member is written as null.
    EXPECT_EQ(model.inputModalities, std::vector<std::string>{"text"});
    EXPECT_EQ(json::to_text(model),
              R"({"id":"gpt-x","name":"GPT X","contextWindow":128000,"maxOutputTokens":16000,"inputModalities":["text"],"thinking":null})");
    EXPECT_EQ(from_value_text<ChannelModel>(R"(["m","M",16000,128,["text"],null])").name, "M");
    EXPECT_EQ(from_value_text<AgentTaskDraft>(R"(["survey","count roads"])"),
              from_value_text<AgentTaskDraft>(R"({"name":"survey","prompt":"count roads"})"));
    auto prefs = from_value_text<ContextPreferences>(R"({"autoCompactPercent":80})");
    EXPECT_EQ(prefs.contextWindowTokens, std::nullopt);
    EXPECT_EQ(prefs.maxModelRequests, std::nullopt);

    // The default covers a missing key and not a null one: null modalities are a type error. The
    // short array names Model with 6 elements, although 4 are enough.
    const ErrorCase cases[] = {
        {R"({"id":"m","name":"M","contextWindow":16000,"maxOutputTokens":128,"inputModalities":null})",
         "invalid type: null, expected a sequence"},
        {R"({"id":"m","name":"M","contextWindow":-1,"maxOutputTokens":128})", "invalid value: integer `-1`, expected u32"},
        {R"(["m","M",16000])", "invalid length 3, expected struct Model with 6 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<ChannelModel>(c.text), c.error) << c.text;
    // Drafts refuse unknown keys, and the message lists the accepted names in declared order.
    EXPECT_EQ(value_error<ChannelDraft>(R"({"name":"n","baseUrl":"u","protocol":"responses","enabled":true,"models":[],"mode":1})"),
              "unknown field `mode`, expected one of `id`, `name`, `baseUrl`, `protocol`, `enabled`, `models`, `apiKey`");
    EXPECT_EQ(value_error<ContextPreferences>("{}"), "missing field `autoCompactPercent`");
    EXPECT_EQ(value_error<MemoryDraft>(R"({"scope":"account","title":"t","content":"c","enabled":true,"expectedRevision":-2})"),
              "invalid value: integer `-2`, expected u64");
}

TEST(ChannelRecords, StoredChannelSkipsUnknownKeysButItsModelsDoNot) {
    const std::string channel = R"({"id":"c","name":"Mine","baseUrl":"https://api.example.com/v1","protocol":"responses",)"
                                R"("enabled":true,"models":[)" + std::string(kModel) +
                                R"(],"credentialRef":"ref-1","revision":"r1","future":true})";
    auto read = json::from_text<Channel>(channel);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->models.size(), 1u);
    std::string bad_model = channel;
    // The 23 is the length of the text being replaced, so the new key lands inside the nested
    // model and not in the channel, whose own unknown key, future, is skipped.
    bad_model.replace(bad_model.find(R"("maxOutputTokens":16000)"), 23, R"("maxOutputTokens":16000,"x":1)");
    EXPECT_NE(text_error<Channel>(bad_model).find("unknown field `x`"), std::string::npos);

    // Unset members of a route are left out when written, unlike a model's thinking, which becomes
    // null.
    const RouteSnapshot hosted{"u1", "hosted", {}, {}, {}};
    EXPECT_EQ(json::to_text(hosted), R"({"ownerId":"u1","billingScope":"hosted"})");
    RouteSnapshot sponsored{"u1", "sponsored", {}, {}, SponsorRoute{"s", "Sponsor", "r", "chatCompletions"}};
    // The sponsor part alone does not complete a sponsored route; it counts as complete once the
    // model is set as well.
    EXPECT_FALSE(sponsored.sponsored_complete());
    sponsored.model = from_value_text<ChannelModel>(kModel);
    EXPECT_TRUE(sponsored.sponsored_complete());
    EXPECT_EQ(json::from_text<RouteSnapshot>(json::to_text(sponsored)).value(), sponsored);
}

TEST(ChannelRecords, SponsorCatalogueDefaultsAndViewForm) {
    const std::string usage = R"({"quotaEnforced":true,"limitTokens":null,"remainingTokens":5,"committedTokens":1,)"
                              R"("reservedTokens":2,"pendingReconcile":0,"totalLimitTokens":null})";
    const std::string sponsor = R"({"id":"s","name":"S","description":"d","website":null,"revision":"r","enabled":true,)"
                                R"("models":[],"billingScope":"sponsored","usage":)" + usage + "}";
    // The sponsor text has no protocol and its usage has no unknownUsageRequests, so both get
    // their defaults: chatCompletions and 0.
    auto catalogue = json::from_text<Catalogue>(R"({"sponsors":[)" + sponsor + "]}");
    ASSERT_TRUE(catalogue) << catalogue.error();
    const Sponsor& s = catalogue->sponsors.at(0);
    EXPECT_EQ(s.protocol, "chatCompletions");
    EXPECT_EQ(s.usage.unknownUsageRequests, 0u);
    // Two kinds of empty member meet here: the token limits are written as null, while the
    // optional members that follow unknownUsageRequests are left out.
    EXPECT_EQ(json::to_text(s.usage),
              R"({"quotaEnforced":true,"limitTokens":null,"remainingTokens":5,"committedTokens":1,"reservedTokens":2,)"
              R"("pendingReconcile":0,"totalLimitTokens":null,"unknownUsageRequests":0})");
    // Array forms: a model of 4 to 6 elements, a usage of 7 to 12.
    EXPECT_EQ(from_value_text<ChannelModel>(R"(["m","M",16000,128])").inputModalities, std::vector<std::string>{"text"});
    EXPECT_EQ(from_value_text<ChannelModel>(R"(["m","M",16000,128,["text","image"]])").thinking, std::nullopt);
    EXPECT_EQ(from_value_text<Usage>(R"([true,null,5,1,2,0,null])"), s.usage);
    // The full twelve elements: the eighth, 3, is the count that defaults to 0 in shorter arrays,
    // and the last, 9, lands in priorReservedTokens.
    EXPECT_EQ(from_value_text<Usage>(R"([true,null,5,1,2,0,null,3,"month",null,null,9])").priorReservedTokens, 9u);
    // Six elements are one short of the required seven, but the message names the full twelve.
    EXPECT_EQ(value_error<Usage>(R"([true,null,5,1,2,0])"), "invalid length 6, expected struct Usage with 12 elements");
    EXPECT_EQ(value_error<Usage>(R"([true,null,5,1,2,0,null,0,null,null,null,null,1])"),
              "invalid length 13, expected fewer elements in array");
    EXPECT_EQ(value_error<ChannelModel>(R"(["m","M",16000,128,["text"],null,1])"),
              "invalid length 7, expected fewer elements in array");
    // Cuts the sponsor text before its usage key and closes it again. The expected message is 21
    // characters long, so the comparison stops before the position.
    std::string without_usage = sponsor.substr(0, sponsor.find(R"(,"usage")")) + "}";
    EXPECT_EQ(text_error<Sponsor>(without_usage).substr(0, 21), "missing field `usage`");
    EXPECT_EQ(value_error<Catalogue>(R"({"sponsors":[)" + sponsor.substr(0, sponsor.size() - 1) + R"(,"extra":1}]})"),
              "unknown field `extra`, expected one of `id`, `name`, `description`, `website`, `revision`, `enabled`, "
              "`protocol`, `startsAt`, `endsAt`, `models`, `billingScope`, `usage`");
}

TEST(ChannelRecords, BaseAddressRule) {
    struct Case {
        std::string_view text, normalized, message;
    };
    // An empty message marks an address that must pass. Passing means trimmed, with the host in
    // lower case and no trailing slash. Plain HTTP is accepted here for localhost and [::1] but
    // refused for a remote host. User information, a query, or a path that already ends in an
    // endpoint is refused.
    const Case cases[] = {
        {"  https://API.example.com/v1/  ", "https://api.example.com/v1", ""},
        {"http://localhost:8080/v1", "http://localhost:8080/v1", ""},
        {"http://[::1]/v1", "http://[::1]/v1", ""},
        {"api.example.com/v1", "", "请输入完整的 API 基础地址"},
        {"https://key@api.example.com/v1", "", "基础地址不能包含密钥、查询参数或账号密码"},
        {"https://api.example.com/v1?key=x", "", "基础地址不能包含密钥、查询参数或账号密码"},
        {"http://api.example.com/v1", "", "在线服务使用 HTTPS；本机服务可使用 HTTP"},
        {"https://api.example.com/v1/chat/completions", "", "请填写 API 基础地址，例如 https://api.example.com/v1"},
        {"https://g.example.com/v1/models/x:generateContent", "", "请填写 API 基础地址，例如 https://api.example.com/v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = normalize_channel_base_url(c.text);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, c.normalized);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "AI_CHANNEL_URL");
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // The 24 characters of the prefix and 2048 more make 2072, which is too long.
    EXPECT_FALSE(normalize_channel_base_url("https://api.example.com/" + std::string(2048, 'v')));
}

TEST(ChannelRecords, CommandChecks) {
    ChannelDraft draft{std::nullopt, "Mine", "https://api.example.com/v1", "anthropic", true,
                       {from_value_text<ChannelModel>(kModel)}, "  "};
    EXPECT_TRUE(check_channel_draft(draft));
    // A key of blanks counts as no key given, not as an error. A line break inside a key, as in
    // the next check, is an error.
    EXPECT_EQ(usable_api_key(draft.apiKey).value(), std::nullopt);
    EXPECT_EQ(usable_api_key(std::string("sk\nx")).error().code, "AI_KEY_INVALID");
    // Applies one change to a copy of the valid draft, so the cases cannot affect each other, and
    // returns the error code, or an empty string when the draft passes.
    auto model_error = [&](auto change) {
        ChannelDraft d = draft;
        change(d.models[0]);
        auto r = check_channel_draft(d);
        return r ? std::string() : r.error().code;
    };
    // The output limit must stay below the context window: with both at 128000 the model is
    // refused.
    EXPECT_EQ(model_error([](ChannelModel& m) { m.maxOutputTokens = m.contextWindow; }), "AI_MODEL_INVALID");
    EXPECT_EQ(model_error([](ChannelModel& m) { m.inputModalities = {"image"}; }), "AI_MODEL_INVALID");
    EXPECT_EQ(model_error([](ChannelModel& m) { m.thinking = "adaptive"; }), "");
    EXPECT_EQ(model_error([](ChannelModel& m) { m.thinking = "enabled"; m.maxOutputTokens = 1024; }), "AI_MODEL_INVALID");
    // Listing the same model twice is refused, although each entry is valid by itself.
    draft.models.push_back(draft.models[0]);
    EXPECT_EQ(check_channel_draft(draft).error().code, "AI_MODEL_INVALID");
    // Protocol names are matched by case, so a capital R fails. The duplicate model is still in
    // the draft, yet the expected message is the general one about name, protocol and having a
    // model.
    draft.protocol = "Responses";
    EXPECT_EQ(check_channel_draft(draft).error().message, "请填写渠道名称、接口类型和至少一个模型");
    EXPECT_EQ(check_probe(Probe{"https://api.example.com/v1", {}, {}, "Responses"}).error().message, "接口类型无效");

    EXPECT_EQ(check_memory_draft("team", "t", "c").error().message, "请选择账号或工作区范围");
    // The title limit lies between these two lines: 120 characters pass and 121 do not.
    EXPECT_TRUE(check_memory_draft("account", std::string(120, 'x'), "c"));
    EXPECT_FALSE(check_memory_draft("account", std::string(121, 'x'), "c"));
    // The explicit length 3 keeps the zero byte in the string. Without it the string would end
    // after "a" and the check would have nothing to refuse.
    EXPECT_FALSE(check_memory_draft("workspace", "t", std::string("a\0b", 3)));
    EXPECT_EQ(check_agent_task_draft(" ", "p", 0, "k").error().code, "AGENT_INPUT");
    EXPECT_FALSE(check_agent_task_draft("n", "p", 17, "k"));

    // Repeated formats are merged and the rest put in a fixed order, so gpkg, gpkg, geotiff
    // becomes geotiff, gpkg. A list that is given but empty is refused below.
    auto conditions = normalize_conditions({"user asked", std::nullopt,
                                            std::vector{PlanningOutputFormat::gpkg, PlanningOutputFormat::gpkg,
                                                        PlanningOutputFormat::geotiff}});
    ASSERT_TRUE(conditions);
    EXPECT_EQ(json::to_text(conditions->outputFormats), R"(["geotiff","gpkg"])");
    EXPECT_EQ(normalize_conditions({"x", {}, std::vector<PlanningOutputFormat>{}}).error().message, "输出格式条件无效");

    // The two range values must rise, so 5 and 5 fail while 1 and 2 pass below. The last member
    // must lie within 1 to 200: 0 and 201 fail, 200 passes.
    EXPECT_FALSE(check_credit_history_query({"usage", 5, 5, {}, {}}, false));
    EXPECT_FALSE(check_credit_history_query({"usage", {}, {}, {}, 201}, false));
    EXPECT_FALSE(check_credit_history_query({"usage", {}, {}, {}, 0}, false));
    EXPECT_FALSE(check_credit_history_query({"usage", {}, {}, "c", {}}, true));
    EXPECT_TRUE(check_credit_history_query({"orders", 1, 2, "c", 200}, false));
    EXPECT_FALSE(check_context_preferences({{}, 96, {}}, std::nullopt));
    // The percentage of 80 is acceptable, so the budget of 0 is what fails; its message gives the
    // range as 1 to 100,000,000, or blank.
    EXPECT_EQ(check_context_preferences({{}, 80, {}}, 0).error().message, "会话预算需为 1–100,000,000 Credits，或留空。");
}

}  // namespace
}  // namespace tellan::records
