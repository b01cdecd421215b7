// Reading a command's parameters from a call, and answering a body's outcome.
#include <gtest/gtest.h>

#include <mutex>

#include "app/command_params.hpp"
#include "app_fixture.hpp"

namespace tellan::app {
namespace {

using testing::Rejected;
using testing::Resolved;

struct Extent {
    double west = 0;
    double south = 0;
};
// Describes how an Extent is read and written as JSON. The name appears in refusals and in
// parameter descriptions, and the order of the fields decides how an array is read: [1,2] gives
// west 1 and south 2.
constexpr auto json_record(json::tag<Extent>) {
    using namespace json::decl;
    return record<Extent>("Extent", rejecting, field("west", &Extent::west), field("south", &Extent::south));
}

// Managed state that only some tests register.
struct Gauge {
    int level = 0;
};

// Sends back what the argument became after reading, so the reply shows the conversion: 7 read as
// a double comes back as 7.0.
template <class T>
Result<json::Value> echo(CommandContext&, T value) {
    return json::to_value(value);
}

// The cast is there because an 8-bit integer is a character type in C++, and the reply must hold a
// number.
Result<json::Value> pair(CommandContext&, std::string first, std::uint8_t second) {
    return json::array({json::Value(first), json::Value(static_cast<unsigned>(second))});
}

// State comes before the JSON argument so that tests can see which of the two is looked up first.
Result<json::Value> gauge_then_arg(CommandContext&, Managed<Gauge> gauge, std::string label) {
    return json::array({json::Value(gauge->level), json::Value(label)});
}

Result<std::string> window_label(CommandContext&, CallingWindow window) { return window.label; }

// Each message is the JSON text of its index, so count 3 sends 0, 1 and 2. A count of zero sends
// nothing and still answers null.
Result<std::nullptr_t> stream(CommandContext&, Channel events, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) events.send(std::to_string(i));
    return nullptr;
}

// From here on, one body for each kind of outcome: no value, a plain text error, an error that is
// already JSON, and an error with a code and a message.
Result<void> nothing(CommandContext&) { return {}; }
std::expected<bool, std::string> text_error(CommandContext&) { return std::unexpected(std::string("托盘不可用")); }
std::expected<json::Value, json::Value> value_error(CommandContext&) {
    // The members are deliberately not in alphabetical order; the reply shows them sorted.
    return std::unexpected(json::object({{"message", "x"}, {"code", "DESKTOP_SETTINGS"}, {"path", "/tmp"}}));
}
Result<int> coded_error(CommandContext&) { return fail("PLAN_STALE", "计划已过期"); }

class CommandParamsTest : public ::testing::Test {
protected:
    // The names and keys given here are the ones that turn up in the refusals. The keys follow the
    // order of the C++ parameters after the context, including those filled from state or the
    // window, which are never read from the call.
    CommandParamsTest() {
        auto& t = harness_.table();
        t.add("string", sync_command(&echo<std::string>, {"v"}));
        t.add("boolean", sync_command(&echo<bool>, {"v"}));
        t.add("u8", sync_command(&echo<std::uint8_t>, {"v"}));
        t.add("u16", async_command(&echo<std::uint16_t>, {"v"}));
        t.add("u32", sync_command(&echo<std::uint32_t>, {"v"}));
        t.add("i32", sync_command(&echo<std::int32_t>, {"v"}));
        t.add("u64", sync_command(&echo<std::uint64_t>, {"v"}));
        t.add("number", sync_command(&echo<double>, {"v"}));
        t.add("datetime", sync_command(&echo<UtcTime>, {"v"}));
        t.add("list", sync_command(&echo<std::vector<std::string>>, {"v"}));
        t.add("record", sync_command(&echo<Extent>, {"v"}));
        t.add("any", async_command(&echo<json::Value>, {"v"}));
        t.add("optional", sync_command(&echo<std::optional<std::uint32_t>>, {"v"}));
        t.add("pair", sync_command(&pair, {"first", "second"}));
        t.add("gauge", sync_command(&gauge_then_arg, {"gauge", "label"}));
        t.add("window", inline_command(&window_label, {"window"}));
        t.add("stream", async_command(&stream, {"events", "count"}));
        t.add("nothing", sync_command(&nothing, {}));
        t.add("text_error", inline_command(&text_error, {}));
        t.add("value_error", inline_command(&value_error, {}));
        t.add("coded_error", async_command(&coded_error, {}));
    }

    // Makes a call on behalf of a named window, using a dispatcher of its own over the harness's
    // state and table. The command may answer on another thread, so the callback fills a promise
    // and get() blocks until then, which also keeps the captured local alive. The arguments must
    // be valid JSON.
    InvokeReply call_from(std::string window, std::string_view command, std::string_view args) {
        std::promise<InvokeReply> reply;
        Dispatcher d(harness_.state(), harness_.table(), false);
        d.invoke(InvokeCall{std::string(command), json::parse(args).value(), std::move(window)},
                 [&](InvokeReply r) { reply.set_value(std::move(r)); });
        return reply.get_future().get();
    }

    testing::AppHarness harness_;
};

// The message is itself a JSON string, so it goes through the writer, which escapes quotes in the
// detail such as those around "true".
std::string invalid(std::string_view key, std::string_view command, std::string_view detail) {
    return json::to_text(json::Value("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                                     "`: " + std::string(detail)));
}

TEST_F(CommandParamsTest, EachTypeReadsWhatItAcceptsAndNamesWhatItRefuses) {
    struct Case {
        const char* command;
        const char* args;
        bool ok;
        std::string answer;  // the resolved JSON, or the rejection's detail
    };
    // Integers are tried at the edges of their range: u8 takes 255 and refuses 256, i32 takes
    // -2147483648 and refuses 2147483648. Out of range is an invalid value, while a fraction or
    // another JSON kind is an invalid type. Date-times are converted to UTC: 08:00 at +08:00
    // becomes 00:00, and 08:00 at -05:30 becomes 13:30.
    const Case cases[] = {
        {"string", R"({"v":" a "})", true, R"(" a ")"},
        {"string", R"({})", false, "command string missing required key v"},
        {"string", R"({"v":null})", false, "invalid type: null, expected a string"},
        {"string", R"({"v":1})", false, "invalid type: integer `1`, expected a string"},
        {"boolean", R"({"v":false})", true, "false"},
        {"boolean", R"({"v":"true"})", false, R"(invalid type: string "true", expected a boolean)"},
        {"u8", R"({"v":255})", true, "255"},
        {"u8", R"({"v":256})", false, "invalid value: integer `256`, expected u8"},
        {"u8", R"({"v":-1})", false, "invalid value: integer `-1`, expected u8"},
        {"u16", R"({"v":65535})", true, "65535"},
        {"u16", R"({"v":70000})", false, "invalid value: integer `70000`, expected u16"},
        {"u16", R"({"v":-1})", false, "invalid value: integer `-1`, expected u16"},
        {"u16", R"({"v":1.5})", false, "invalid type: floating point `1.5`, expected u16"},
        {"u32", R"({"v":4294967295})", true, "4294967295"},
        {"u32", R"({"v":4294967296})", false, "invalid value: integer `4294967296`, expected u32"},
        {"i32", R"({"v":-2147483648})", true, "-2147483648"},
        {"i32", R"({"v":2147483648})", false, "invalid value: integer `2147483648`, expected i32"},
        {"u64", R"({"v":18446744073709551615})", true, "18446744073709551615"},
        {"number", R"({"v":7})", true, "7.0"},
        {"number", R"({"v":"7"})", false, R"(invalid type: string "7", expected f64)"},
        {"datetime", R"({"v":"2025-06-01T08:00:00+08:00"})", true, R"("2025-06-01T00:00:00Z")"},
        {"datetime", R"({"v":"2025-06-01T08:00:00-05:30"})", true, R"("2025-06-01T13:30:00Z")"},
        {"datetime", R"({"v":"2025-06-01T08:00:00Z"})", true, R"("2025-06-01T08:00:00Z")"},
        {"list", R"({"v":["a","b"]})", true, R"(["a","b"])"},
        {"list", R"({"v":["a",2]})", false, "invalid type: integer `2`, expected a string"},
        {"record", R"({"v":{"west":1,"south":2}})", true, R"({"south":2.0,"west":1.0})"},
        {"record", R"({"v":[1,2]})", true, R"({"south":2.0,"west":1.0})"},
        {"record", R"({"v":"x"})", false, R"(invalid type: string "x", expected struct Extent)"},
        {"any", R"({"v":null})", true, "null"},
        {"any", R"({"v":{"k":[1]}})", true, R"({"k":[1]})"},
        {"any", R"({})", false, "command any missing required key v"},
        {"optional", R"({})", true, "null"},
        {"optional", R"({"v":null})", true, "null"},
        {"optional", R"({"v":3})", true, "3"},
        {"optional", R"({"v":-3})", false, "invalid value: integer `-3`, expected u32"},
        // Keys are matched exactly; members no parameter names are ignored.
        {"optional", R"({"V":3,"extra":true})", true, "null"},
        {"string", R"({"V":"x"})", false, "command string missing required key v"},
        // Not an object: no keys at all.
        {"string", R"([1])", false, "command string missing required key v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto reply = harness_.call_json(c.command, c.args);
        EXPECT_EQ(reply.ok, c.ok);
        // Refusals in the table share the same frame around the detail, so the table lists the
        // detail alone.
        EXPECT_EQ(reply.json, c.ok ? c.answer : invalid("v", c.command, c.answer));
    }
    // A date-time without an offset, or no date-time at all, is refused.
    for (const char* text : {R"({"v":"2025-06-01T08:00:00"})", R"({"v":"yesterday"})", R"({"v":1})"}) {
        SCOPED_TRACE(text);
        auto reply = harness_.call_json("datetime", text);
        EXPECT_FALSE(reply.ok);
        // Only the start of the message is compared, which leaves the wording of the date-time
        // detail open.
        EXPECT_TRUE(reply.json.starts_with(R"("invalid args `v` for command `datetime`: )")) << reply.json;
    }
}

TEST_F(CommandParamsTest, FirstUnreadableParameterInDeclarationOrderIsNamed) {
    EXPECT_TRUE(Resolved(harness_.call_json("pair", R"({"first":"a","second":2,"third":3})"), R"(["a",2])"));
    // Both values are bad, 256 being too large for u8, yet the reply speaks of the first alone:
    // reading stops at the first failure.
    auto both_bad = harness_.call_json("pair", R"({"first":1,"second":256})");
    EXPECT_EQ(both_bad.json, invalid("first", "pair", "invalid type: integer `1`, expected a string"));
    auto both_missing = harness_.call_json("pair", "{}");
    EXPECT_EQ(both_missing.json, invalid("first", "pair", "command pair missing required key first"));
    // The second parameter is named only once the first can be read.
    auto second = harness_.call_json("pair", R"({"first":"a","second":256})");
    EXPECT_EQ(second.json, invalid("second", "pair", "invalid value: integer `256`, expected u8"));
}

TEST_F(CommandParamsTest, BytesPayloadFailsAtTheFirstJsonArgumentOnly) {
    // A bytes payload has no keys, so the refusal says what kind of payload was used instead of
    // reporting a missing key.
    auto reply = harness_.call("pair", RawBytes{{0xff, 0}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, invalid("first", "pair",
                                  "command pair expected a value for key first but the IPC call used a bytes payload"));
    // No JSON argument: the payload is never looked at.
    EXPECT_TRUE(Resolved(harness_.call("nothing", RawBytes{{1}}), "null"));
    // State comes first and is still found with a bytes payload.
    harness_.state().emplace<Gauge>(Gauge{4});
    EXPECT_EQ(harness_.call("gauge", RawBytes{{1}}).json,
              invalid("label", "gauge",
                      "command gauge expected a value for key label but the IPC call used a bytes payload"));
}

TEST_F(CommandParamsTest, StateAndWindowAreTakenBeforeArguments) {
    // Missing state is refused before the bad argument after it is looked at.
    auto missing = harness_.call_json("gauge", R"({"label":1})");
    EXPECT_FALSE(missing.ok);
    // A missing state is reported as a plain sentence of its own, without the "invalid args" frame
    // used for JSON arguments.
    EXPECT_EQ(missing.json,
              R"("state not managed for field `gauge` on command `gauge`. You must call `.manage()` before using this command")");
    // State is looked up at the time of the call, so registering it after the command was added is
    // enough.
    harness_.state().emplace<Gauge>(Gauge{4});
    EXPECT_TRUE(Resolved(harness_.call_json("gauge", R"({"label":"x"})"), R"([4,"x"])"));

    EXPECT_TRUE(Resolved(call_from("main", "window", "{}"), R"("main")"));
    // An empty label stands for a call that does not come from a window. The command is then
    // refused before its body runs.
    auto no_window = call_from("", "window", "{}");
    EXPECT_FALSE(no_window.ok);
    EXPECT_EQ(no_window.json, R"("current webview is not a WebviewWindow")");
}

TEST_F(CommandParamsTest, ChannelMessagesReachTheCallingWindowInOrderBeforeTheAnswer) {
    // The command is asynchronous, so the sink may be called on a thread other than the test's.
    std::mutex m;
    std::vector<std::string> seen;
    // Takes the place of the real delivery to a window and notes window, channel ID and message in
    // one string, so a single comparison checks target and order.
    harness_.state().manage(std::make_shared<ChannelSink>(
        ChannelSink{[&](std::string_view window, std::uint64_t, std::uint32_t id, std::string json) {
            std::lock_guard lock(m);
            seen.push_back(std::string(window) + "/" + std::to_string(id) + ":" + json);
            return true;
        }}));
    // 4294967295 is the largest 32-bit value and therefore the highest channel ID that fits.
    EXPECT_TRUE(Resolved(call_from("main", "stream", R"({"events":"__CHANNEL__:4294967295","count":3})"), "null"));
    // Read without the lock: call_from has returned, and the messages come before the answer.
    EXPECT_EQ(seen, (std::vector<std::string>{"main/4294967295:0", "main/4294967295:1", "main/4294967295:2"}));

    // In turn: one above the 32-bit limit, no digits, a minus sign, the wrong prefix, and a space
    // after the number. The whole text has to match, not just its start.
    for (const char* bad : {"__CHANNEL__:4294967296", "__CHANNEL__:", "__CHANNEL__:-1", "channel:1", "__CHANNEL__:1 "}) {
        SCOPED_TRACE(bad);
        auto reply = harness_.call("stream", json::object({{"events", bad}, {"count", 1}}));
        EXPECT_FALSE(reply.ok);
        // A string in the wrong format gets a message of its own, without key or command name. A
        // value that is no string, or is absent, is refused below like an ordinary string
        // argument.
        EXPECT_EQ(reply.json, json::to_text(json::Value("invalid channel value `" + std::string(bad) +
                                                        "`, expected a string in the `__CHANNEL__:ID` format")));
    }
    EXPECT_EQ(harness_.call_json("stream", R"({"events":12,"count":1})").json,
              invalid("events", "stream", "invalid type: integer `12`, expected a string"));
    EXPECT_EQ(harness_.call_json("stream", R"({"count":1})").json,
              invalid("events", "stream", "command stream missing required key events"));
    // Still the three messages from the first call: the refused calls asked for one message each,
    // but their bodies never ran.
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(CommandParamsTest, AnswersFollowTheBodysOutcome) {
    EXPECT_TRUE(Resolved(harness_.call("nothing"), "null"));
    EXPECT_TRUE(Rejected(harness_.call("coded_error"), "PLAN_STALE", "计划已过期"));
    auto text = harness_.call("text_error");
    EXPECT_FALSE(text.ok);
    // A text error becomes a bare JSON string, with no code or message members around it.
    EXPECT_EQ(text.json, R"("托盘不可用")");
    auto value = harness_.call("value_error");
    EXPECT_FALSE(value.ok);
    // An error that is already a JSON value is passed on with its extra members, here the path.
    EXPECT_EQ(value.json, R"({"code":"DESKTOP_SETTINGS","message":"x","path":"/tmp"})");
}

TEST(CommandDescription, ParametersAreDescribedByKeyAndTypeInOrder) {
    // The description is derived from the function's parameter types together with the keys; the
    // command is not run for it. The context parameter does not appear in it.
    auto entry = async_command(&stream, {"events", "count"});
    EXPECT_EQ(entry.kind, CommandKind::asynchronous);
    EXPECT_EQ(entry.params, (std::vector<CommandParam>{{"events", "channel"}, {"count", "u32"}}));
    auto gauge = sync_command(&gauge_then_arg, {"gauge", "label"});
    // A parameter filled from state is listed as well, under its key and with the word state
    // before the type, so a reader can tell it from one the caller has to send.
    EXPECT_EQ(gauge.params, (std::vector<CommandParam>{{"gauge", "state Gauge"}, {"label", "string"}}));
    // Descriptions nest from the inside out: Extent, then "list of Extent" for the vector, then
    // "or null" added at the end for the optional.
    EXPECT_EQ(sync_command(&echo<std::optional<std::vector<Extent>>>, {"v"}).params,
              (std::vector<CommandParam>{{"v", "list of Extent or null"}}));
    EXPECT_EQ(sync_command(&echo<UtcTime>, {"v"}).params, (std::vector<CommandParam>{{"v", "date-time"}}));
}

}  // namespace
}  // namespace tellan::app
