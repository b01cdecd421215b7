// The extension store text byte for byte, its defaults and refusals, and the MCP settings,
// connector secret and hook target readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tellan/records/extension_records.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::text_error;
using testing::value_error;

// Fixes the exact text of the extension store and the rules for reading it and its parts back. A
// store is filled in memory, written, searched for expected fragments and read again to prove
// nothing was lost. The remaining tests take single records, MCP settings and hook targets
// straight from JSON, and turn timeout seconds into nanoseconds. Strictness differs by type: the
// store and the MCP settings pass over unknown keys, while a hook target refuses them.
TEST(ExtensionRecords, EmptyStoreWritesAllSevenKeysWithoutTrailingNewline) {
    EXPECT_EQ(write_extension_store_text(ExtensionStore{}),
              "{\n  \"skills\": [],\n  \"connectors\": [],\n  \"mcpCalls\": [],\n  \"connectorSettings\": {},\n"
              "  \"skillOwners\": {},\n  \"plugins\": [],\n  \"pluginMarketplaces\": []\n}");
    // Just skills and connectors are required. The other five collections start empty when their
    // keys are absent, and the unknown key future is dropped, so the result equals a fresh store.
    auto read = read_extension_store_text(R"({"skills":[],"connectors":[],"future":{"x":1}})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, ExtensionStore{});
    EXPECT_TRUE(read_extension_store_text(R"({"connectors":[]})").error().starts_with("missing field `skills`"));
    EXPECT_TRUE(read_extension_store_text(R"({"skills":[]})").error().starts_with("missing field `connectors`"));
}

TEST(ExtensionRecords, SkillsConnectorsAndSettingsInTheirWrittenForm) {
    ExtensionStore store;
    Skill skill{"s1", "Roads", "d", "# Roads", true, {}, {}, {}};
    // The explicit length builds a string of one raw byte that is not valid UTF-8. File contents
    // are therefore written as arrays of numbers from 0 to 255: this byte becomes 255, and "hi"
    // becomes 104, 105.
    skill.files["b.txt"] = SkillFileBytes{std::string("\xff", 1)};
    skill.files["a.txt"] = SkillFileBytes{"hi"};
    store.skills.push_back(skill);
    store.connectors.push_back(Connector{"c1", "GDAL", "stdio://gdal", true, ConnectorTransport::gdalStdio});
    // The result's keys are given as z, then content, and must come out sorted; otherwise the
    // written text would depend on the order in which a server happened to send them.
    store.mcpCalls.push_back(McpCallRecord{"e1", "f1", json::parse(R"({"z":1,"content":[]})").value(), "u1", {}});
    // The ids go in as b, a, c so that the position checks below show sorted output and not
    // insertion order.
    for (const char* id : {"b", "a", "c"}) store.connectorSettings[id] = ConnectorMetadata{.owner = "u1"};
    store.skillOwners["s1"] = "u1";

    const std::string text = write_extension_store_text(store);
    const std::string skill_text =
        "  \"skills\": [\n    {\n      \"id\": \"s1\",\n      \"name\": \"Roads\",\n      \"description\": \"d\",\n"
        "      \"content\": \"# Roads\",\n      \"enabled\": true,\n      \"sourceUrl\": null,\n"
        "      \"contentSha256\": null,\n      \"files\": {\n        \"a.txt\": [\n          104,\n          105\n"
        "        ],\n        \"b.txt\": [\n          255\n        ]\n      }\n    }\n  ],\n";
    // Unset optionals of a skill are written as explicit nulls in the store, and files are listed
    // by name, so a.txt precedes b.txt although it was added second.
    EXPECT_NE(text.find(skill_text), std::string::npos) << text;
    EXPECT_NE(text.find("\"transport\": \"gdalStdio\""), std::string::npos);
    EXPECT_NE(text.find("\"result\": {\n        \"content\": [],\n        \"z\": 1\n      },"), std::string::npos) << text;
    EXPECT_LT(text.find("\"a\": {"), text.find("\"b\": {"));
    EXPECT_LT(text.find("\"b\": {"), text.find("\"c\": {"));
    EXPECT_NE(text.find("\"runtime\": {\n        \"cwd\": null,\n        \"envVars\": [],\n        \"envHttpHeaders\": {},\n"
                        "        \"bearerTokenEnvVar\": null,\n        \"startupTimeoutSec\": null,\n"
                        "        \"toolTimeoutSec\": null,\n        \"enabledTools\": null,\n        \"disabledTools\": []\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("}") && !text.ends_with("\n}\n"));
    // Reading the written text must give an equal store, including the non-UTF-8 file byte and the
    // empty optionals.
    EXPECT_EQ(read_extension_store_text(text).value(), store);
}

TEST(ExtensionRecords, StoredRecordsReadWithDefaultsAndRefusals) {
    // A connector without a transport key reads as http, and the default is then written out, so a
    // record gains the key once it has been saved again.
    auto connector = json::from_text<Connector>(R"({"id":"c","name":"n","url":"u","enabled":false})").value();
    EXPECT_EQ(connector.transport, ConnectorTransport::http);
    EXPECT_EQ(json::to_text(json::to_value(connector)), R"({"enabled":false,"id":"c","name":"n","transport":"http","url":"u"})");
    // oauth and runtime may be absent and fall back to false and to default settings; the case
    // further down shows that headerNames may not.
    auto metadata = json::from_text<ConnectorMetadata>(R"({"owner":"u","headerNames":[],"envNames":["K"],"argumentCount":2})");
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_FALSE(metadata->oauth);
    EXPECT_EQ(metadata->runtime, McpServerSettings{});
    // A null result reads as no result, not as a stored JSON null.
    auto call = json::from_text<McpCallRecord>(R"({"executionId":"e","fingerprint":"f","result":null})").value();
    EXPECT_EQ(call.result, std::nullopt);

    const ErrorCase cases[] = {
        {R"({"id":"c","name":"n","url":"u","enabled":true,"transport":"Stdio"})",
         "unknown variant `Stdio`, expected one of `http`, `gdalStdio`, `stdio`"},
    };
    for (const auto& c : cases) EXPECT_TRUE(text_error<Connector>(c.text).starts_with(c.error)) << text_error<Connector>(c.text);
    EXPECT_TRUE(text_error<Skill>(R"({"id":"s","name":"n","description":"d","content":"c","enabled":true,"files":{"a":[256]}})")
                    .starts_with("invalid value: integer `256`, expected u8"));
    EXPECT_TRUE(text_error<ConnectorMetadata>(R"({"owner":"u","envNames":[],"argumentCount":0})")
                    .starts_with("missing field `headerNames`"));
    EXPECT_EQ(value_error<ConnectorSecret>(R"({"headers":{},"args":[]})"), "missing field `env`");
}

TEST(ExtensionRecords, McpTimeoutsAsDurations) {
    using std::chrono::nanoseconds;
    // Seconds become whole nanoseconds by rounding, so 6e-10 s, or 0.6 ns, gives 1. A large value
    // is capped instead of refused: 1e12 s would be 1e21 ns, beyond the signed 64-bit maximum of
    // about 9.22e18, and yields that maximum.
    const std::pair<double, std::int64_t> accepted[] = {
        {2.5, 2'500'000'000}, {1e-9, 1}, {6e-10, 1}, {30, 30'000'000'000}, {1e12, nanoseconds::max().count()},
    };
    for (auto [seconds, nanos] : accepted) {
        auto d = mcp_timeout(seconds);
        ASSERT_TRUE(d) << seconds;
        EXPECT_EQ(d->count(), nanos) << seconds;
    }
    // The small positive values are refused because they round to zero nanoseconds; 5e-10 s is
    // exactly half a nanosecond and does not round up. At the other end 2^64 seconds is refused,
    // although the smaller 1e12 is merely capped.
    for (double refused : {-1.0, -0.0, 0.0, 4e-10, 5e-10, 18446744073709551616.0, 1e300, std::nan(""),
                           std::numeric_limits<double>::infinity()}) {
        auto d = mcp_timeout(refused);
        ASSERT_FALSE(d) << refused;
        EXPECT_EQ(d.error(), tellan::CommandError("MCP_CONFIG_INVALID", "MCP 超时须为有效的正数秒"));
    }
}

TEST(ExtensionRecords, McpSettingsAndTargets) {
    EXPECT_EQ(from_value_text<McpServerSettings>("{}"), McpServerSettings{});
    // The reader accepts a negative toolTimeoutSec unchanged. Positivity is enforced by
    // mcp_timeout, so code that uses these numbers without going through it gets no range check
    // from the reader.
    auto settings = from_value_text<McpServerSettings>(
        R"({"startupTimeoutSec":2.5,"toolTimeoutSec":-1,"enabledTools":null,"envHttpHeaders":{"X-Key":"KEY"},"extra":1})");
    EXPECT_EQ(settings.startupTimeoutSec, 2.5);
    EXPECT_EQ(settings.toolTimeoutSec, -1.0);
    EXPECT_EQ(settings.enabledTools, std::nullopt);
    // An empty enabledTools list stays distinct from null: null means no list was given, while []
    // is a list naming no tools. Merging the two would lose that difference.
    EXPECT_EQ(from_value_text<McpServerSettings>(R"({"enabledTools":[]})").enabledTools, std::vector<std::string>{});
    // Array elements follow declared order, cwd first and envVars second. Members past the end of
    // the array take their defaults, so a short array is accepted here.
    EXPECT_EQ(from_value_text<McpServerSettings>(R"(["/tmp",["A"]])").envVars, std::vector<std::string>{"A"});

    // The list and map members refuse null although they may be absent, unlike enabledTools. The
    // last case has nine elements for eight settings and fails on the surplus one.
    const ErrorCase settings_errors[] = {
        {R"({"envVars":null})", "invalid type: null, expected a sequence"},
        {R"({"disabledTools":null})", "invalid type: null, expected a sequence"},
        {R"({"envHttpHeaders":null})", "invalid type: null, expected a map"},
        {R"({"envHttpHeaders":{"X":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"startupTimeoutSec":"2"})", "invalid type: string \"2\", expected f64"},
        {R"("x")", "invalid type: string \"x\", expected struct Settings"},
        {R"([null,[],{},null,null,null,null,[],1])", "invalid length 9, expected fewer elements in array"},
    };
    for (const auto& c : settings_errors) EXPECT_EQ(value_error<McpServerSettings>(c.text), c.error) << c.text;

    auto target = from_value_text<McpTarget>(R"({"pluginId":"p","sha256":"h","groupIndex":0,"handlerIndex":2,"connectorId":"c"})");
    EXPECT_EQ(target.handlerIndex, 2u);
    // A target has no defaults, so an array of four for its five members is refused, unlike a
    // short settings array. When pluginId and connectorId are both missing, the earlier declared
    // pluginId is named.
    const ErrorCase target_errors[] = {
        {R"({"pluginId":"p","sha256":"h","groupIndex":0,"handlerIndex":2,"connectorId":"c","x":1})",
         "unknown field `x`, expected one of `pluginId`, `sha256`, `groupIndex`, `handlerIndex`, `connectorId`"},
        {R"({"pluginId":"p","sha256":"h","groupIndex":1.5,"handlerIndex":2,"connectorId":"c"})",
         "invalid type: floating point `1.5`, expected usize"},
        {R"({"pluginId":"p"})", "missing field `sha256`"},
        {R"({"sha256":"h","groupIndex":0,"handlerIndex":2})", "missing field `pluginId`"},
        {R"({"pluginId":"p","sha256":"h","groupIndex":-1,"handlerIndex":2,"connectorId":"c"})",
         "invalid value: integer `-1`, expected usize"},
        // Of two faulty members the key that sorts first is reported.
        {R"({"pluginId":null,"sha256":7,"groupIndex":0,"handlerIndex":2,"connectorId":"c"})",
         "invalid type: null, expected a string"},
        {R"(["p","h",0,2])", "invalid length 4, expected struct McpTarget with 5 elements"},
    };
    for (const auto& c : target_errors) EXPECT_EQ(value_error<McpTarget>(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tellan::records
