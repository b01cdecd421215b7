// The argument readers over the edge cases of each kind, the date-time forms, the listing
// check and the outcome encoder.
#include <gtest/gtest.h>

#include <functional>

#include "headless_tools/tool_args.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools {
namespace {

// The text must be valid JSON: value() is taken without a check, so a slip in a literal below ends
// the test with an exception instead of passing some other value to the reader.
json::Value args_of(std::string_view text) { return json::parse(text).value(); }

// A reader run as text: the value's JSON, "none", or the error message.
using ReaderRun = std::function<std::string(const json::Value&)>;

// Flattens a result to one string so that readers of different value types fit one table: an error
// becomes its code, a space and its message. A text value keeps its JSON quotes, so an empty
// string shows as a pair of quotes and can't be taken for "none".
template <class R>
std::string shown(const Result<R>& r) {
    if (!r) return r.error().code + " " + r.error().message;
    // Picks out the readers whose value is itself an optional. The branch must be constexpr, since
    // has_value() and the second dereference don't compile for a plain string or number.
    if constexpr (requires { r->has_value(); }) {
        if (!r->has_value()) return "none";
        return json::to_text(json::to_value(**r));
    } else {
        return json::to_text(json::to_value(*r));
    }
}

// One row of the table: args is JSON text parsed anew for the row, and expected is compared with
// the whole string that run returns.
struct ReaderCase {
    const char* name;
    ReaderRun run;
    const char* args;
    const char* expected;
};

// Each lambda ties one reader to one key, so a row differs only in its arguments. The key is part
// of the error message, which lets the expected text prove that the failure names the argument
// asked for.
TEST(ToolArgs, ReadersAcceptTheirTypeAndNameTheKeyOnEveryFailure) {
    const ReaderRun string = [](const auto& a) { return shown(tool_arg_string(a, "planId")); };
    const ReaderRun opt_string = [](const auto& a) { return shown(tool_arg_optional_string(a, "query")); };
    const ReaderRun u8 = [](const auto& a) { return shown(tool_arg_optional_u8(a, "maxRetries")); };
    const ReaderRun zoom = [](const auto& a) { return shown(tool_arg_u8(a, "zoom")); };
    const ReaderRun u32 = [](const auto& a) { return shown(tool_arg_optional_u32(a, "repeatSeconds")); };
    const ReaderRun u64 = [](const auto& a) { return shown(tool_arg_offset(a, "offset")); };
    const ReaderRun flag = [](const auto& a) { return shown(tool_arg_bool(a, "enabled")); };
    const ReaderRun list = [](const auto& a) { return shown(tool_arg_string_list(a, "boundaryIds")); };
    // No key is passed here: the reader looks up zoomLevels itself, as its error row shows.
    const ReaderRun zooms = [](const auto& a) { return shown(tool_arg_zoom_levels(a)); };
    // This reader returns a plain value and not a Result, so it has no error to show, and an
    // absent member comes out as null.
    const ReaderRun value = [](const auto& a) { return json::to_text(tool_arg_value(a, "arguments")); };
    // The limits are tried on both sides: 255 fits a u8, while 256 is refused and not wrapped to
    // 0. The written form counts too, so 2.0 and 3e0 fail although they are whole numbers. Null
    // means "none" to the optional u8 reader but is an error to the required text reader.
    const ReaderCase cases[] = {
        {"empty string", string, R"({"planId":""})", R"("")"},
        {"number for text", string, R"({"planId":7})", "TOOL_INPUT_INVALID 参数 planId 无效"},
        {"null text", string, R"({"planId":null})", "TOOL_INPUT_INVALID 参数 planId 无效"},
        {"missing text", string, R"({})", "TOOL_INPUT_INVALID 参数 planId 无效"},
        {"key case", string, R"({"PlanId":"p"})", "TOOL_INPUT_INVALID 参数 planId 无效"},
        {"optional absent", opt_string, R"({})", "none"},
        {"optional wrong", opt_string, R"({"query":1})", "TOOL_INPUT_INVALID 参数 query 无效"},
        {"u8 top", u8, R"({"maxRetries":255})", "255"},
        {"u8 over", u8, R"({"maxRetries":256})", "TOOL_INPUT_INVALID 参数 maxRetries 无效"},
        {"u8 negative", u8, R"({"maxRetries":-1})", "TOOL_INPUT_INVALID 参数 maxRetries 无效"},
        {"u8 float", u8, R"({"maxRetries":2.0})", "TOOL_INPUT_INVALID 参数 maxRetries 无效"},
        {"u8 null", u8, R"({"maxRetries":null})", "none"},
        {"required u8 exponent", zoom, R"({"zoom":3e0})", "TOOL_INPUT_INVALID 参数 zoom 无效"},
        {"u32 top", u32, R"({"repeatSeconds":4294967295})", "4294967295"},
        {"u32 over", u32, R"({"repeatSeconds":4294967296})", "TOOL_INPUT_INVALID 参数 repeatSeconds 无效"},
        {"u64 top", u64, R"({"offset":18446744073709551615})", "18446744073709551615"},
        {"u64 missing", u64, R"({})", "TOOL_INPUT_INVALID 参数 offset 无效"},
        {"bool", flag, R"({"enabled":false})", "false"},
        {"bool as text", flag, R"({"enabled":"true"})", "TOOL_INPUT_INVALID 参数 enabled 无效"},
        {"bool as number", flag, R"({"enabled":1})", "TOOL_INPUT_INVALID 参数 enabled 无效"},
        {"empty list", list, R"({"boundaryIds":[]})", "[]"},
        {"mixed list", list, R"({"boundaryIds":["a",1]})", "TOOL_INPUT_INVALID 参数 boundaryIds 无效"},
        {"single string", list, R"({"boundaryIds":"a"})", "TOOL_INPUT_INVALID 参数 boundaryIds 无效"},
        {"zoom levels keep order", zooms, R"({"zoomLevels":[12,12,3]})", "[12,12,3]"},
        {"zoom level over", zooms, R"({"zoomLevels":[300]})", "TOOL_INPUT_INVALID 参数 zoomLevels 无效"},
        {"value absent", value, R"({})", "null"},
        {"value number", value, R"({"arguments":5})", "5"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(args_of(c.args)), c.expected) << c.name;
}

TEST(ToolArgs, DateTimesNeedAnOffsetAndComeBackInUtc) {
    // The instant that all the accepted texts must give: 08:00 at +08:00 is 00:00 in UTC.
    const UtcTime march_first = UtcTime::from_unix(1740787200);  // 2025-03-01T00:00:00Z
    for (const char* text : {"2025-03-01T08:00:00+08:00", "2025-03-01 00:00:00Z", "2025-03-01t00:00:00z",
                             "2025-03-01T00:00:00 UTC", "2025-03-01T08:00:00+0800"}) {
        auto t = tool_arg_time(json::Object{{"nextRunAt", text}}, "nextRunAt");
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(*t, march_first) << text;
    }
    // Refused in turn: a time without an offset, a bare date, a day the calendar lacks, a number
    // and a default value.
    for (json::Value bad : {json::Value("2025-03-01T00:00:00"), json::Value("2025-03-01"),
                            json::Value("2025-02-30T00:00:00Z"), json::Value(5), json::Value()}) {
        auto t = tool_arg_time(json::Object{{"nextRunAt", bad}}, "nextRunAt");
        ASSERT_FALSE(t) << json::to_text(bad);
        EXPECT_EQ(t.error().message, "参数 nextRunAt 无效");
    }
    // Optional covers only absence: a missing key gives no value, but a text that is present and
    // can't be read is still an error.
    EXPECT_EQ(tool_arg_optional_time(json::Object{}, "nextRunAt").value(), std::nullopt);
    EXPECT_FALSE(tool_arg_optional_time(json::Object{{"nextRunAt", "soon"}}, "nextRunAt"));
}

TEST(ToolArgs, ListedMatchesByJsonEquality) {
    // The second id is the text "7", so the number 7 in the arguments must not match it.
    const auto listing = args_of(R"([{"scheduleId":"s-1"},{"scheduleId":"7"},{"other":1}])");
    EXPECT_TRUE(tool_arg_listed(listing, "scheduleId", args_of(R"({"scheduleId":"7"})")));
    EXPECT_FALSE(tool_arg_listed(listing, "scheduleId", args_of(R"({"scheduleId":7})")));
    // An entry without the member is null, and so is an absent argument: they match.
    EXPECT_TRUE(tool_arg_listed(listing, "scheduleId", args_of(R"({})")));
    // Here the entry has the member, so an absent argument finds no null to equal.
    EXPECT_FALSE(tool_arg_listed(args_of(R"([{"scheduleId":"s-1"}])"), "scheduleId", args_of(R"({})")));
    EXPECT_FALSE(tool_arg_listed(args_of("[]"), "scheduleId", args_of(R"({"scheduleId":"s-1"})")));
}

// A failed call is wrapped as data: the encoder succeeds for both inputs, and only the Ok or Err
// member tells them apart.
TEST(ToolArgs, OutcomeIsASuccessfulResultEitherWay) {
    Result<std::vector<std::string>> ok = std::vector<std::string>{"plan-1"};
    Result<std::vector<std::string>> err = std::unexpected(CommandError{"PLAN_NOT_FOUND", "计划不存在"});
    EXPECT_EQ(json::to_text(tool_result_outcome(ok).value()), R"({"Ok":["plan-1"]})");
    EXPECT_EQ(json::to_text(tool_result_outcome(err).value()),
              R"({"Err":{"code":"PLAN_NOT_FOUND","message":"计划不存在"}})");
}

}  // namespace
}  // namespace tellan::headless_tools
