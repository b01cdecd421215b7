// The service fixture's scripted model: the tool outputs a generation request carries back,
// and a scripted answer filled from the last of them.
#include <gtest/gtest.h>

#include "identity_fixture.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::services::testing {
namespace {

// The parse result is unwrapped with no check here, so pass only literals that are valid JSON.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// A generation request as the gateway receives it: a user message, then each call and its
// output (a JSON text, content parts or plain text).
std::string request_of(std::initializer_list<std::tuple<const char*, const char*, json::Value>> calls) {
    // The leading message is neither a call nor an output, so a reader of the input has to pass
    // over it: three calls make seven items but only three outputs.
    json::Array input{json::object({{"type", "message"}, {"role", "user"}, {"content", "Plan it."}})};
    for (const auto& [id, name, output] : calls) {
        input.push_back(json::object({{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", "{}"}}));
        // An output item carries no tool name. Only the shared call_id ties it to the
        // function_call before it, which is where tool_outputs has to find the name.
        input.push_back(json::object({{"type", "function_call_output"}, {"call_id", id}, {"output", output}}));
    }
    return json::to_text(json::object({{"generationId", "g-1"}, {"request", json::object({{"input", json::Value(std::move(input))}})}}));
}

TEST(ScriptedModel, ToolOutputsAreNamedByTheirCallsAndReadAsJsonWhereTheyAreJson) {
    const std::string body = request_of({
        {"call_1", "plan_imagery", json::Value(R"({"planId":"p-1","outputFolder":"imagery-1"})")},
        {"call_2", "jobs_start", json::array({json::object({{"type", "input_text"}, {"text", R"({"error":)"}}),
                                              json::object({{"type", "input_text"}, {"text", R"({"code":"APPROVAL_REQUIRED"}})"}})})},
        {"call_3", "ask_user", json::Value("not JSON")},
    });
    const auto outputs = tool_outputs(body);
    // This stops the test on a wrong count, before the indexing below could run past the end.
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].call_id, "call_1");
    EXPECT_EQ(outputs[0].tool, "plan_imagery");
    EXPECT_EQ(outputs[0].output, parsed(R"({"planId":"p-1","outputFolder":"imagery-1"})"));
    // Content parts are joined by lines before they are read.
    EXPECT_EQ(outputs[1].tool, "jobs_start");
    // Neither part is JSON by itself: the first ends after "error": and the second has one closing
    // brace too many. Equality therefore shows that the parts were joined before parsing; the line
    // break between them is plain JSON whitespace.
    EXPECT_EQ(outputs[1].output, parsed(R"({"error":{"code":"APPROVAL_REQUIRED"}})"));
    EXPECT_EQ(outputs[2].output, json::Value("not JSON"));
    // A body that does not parse, and one whose input is a string instead of an array, both give
    // an empty list and not a failure.
    EXPECT_TRUE(tool_outputs("not a request").empty());
    EXPECT_TRUE(tool_outputs(R"({"request":{"input":"none"}})").empty());
}

TEST(ScriptedModel, ScriptIsFilledFromTheLastToolOutput) {
    // Only the earlier output has a planId. A lookup of "$prev.planId" that fell back past the
    // last output would find it and break the cases that expect it missing.
    const std::string body = request_of({
        {"call_1", "sources_list", json::Value(R"({"planId":"an earlier call's"})")},
        {"call_2", "data_download_plan",
         json::Value(R"({"tasks":[{"taskId":"t-7","planHash":"h-7"}],"outputFolder":"roads-1","count":2})")},
    });
    struct Case {
        const char* name;
        const char* script;
        const char* filled;
        std::size_t missing;
    };
    // The x delimiter of the second case is needed because its text contains )" after "tasks",
    // which would end a plain raw string early. The last case misses in four ways: an absent
    // member, place 1 of a one-element array, a place that is not a number, and a step into the
    // number 2.
    const Case cases[] = {
        {"a member path through an array place",
         R"({"toolCalls":[{"name":"data_download_start","arguments":{"taskId":"$prev.tasks.0.taskId","planHash":"$prev.tasks.0.planHash"}}]})",
         R"({"toolCalls":[{"name":"data_download_start","arguments":{"taskId":"t-7","planHash":"h-7"}}]})", 0},
        {"a delta takes the value, a number or an object as it is",
         R"x({"deltas":["It is in ","$prev.outputFolder"," (","$prev.count"," tasks)"],"more":"$prev.tasks.0"})x",
         R"x({"deltas":["It is in ","roads-1"," (",2," tasks)"],"more":{"taskId":"t-7","planHash":"h-7"}})x", 0},
        {"the whole output",
         R"({"echo":"$prev"})",
         R"({"echo":{"tasks":[{"taskId":"t-7","planHash":"h-7"}],"outputFolder":"roads-1","count":2}})", 0},
        {"only whole strings are names; other dollars are text",
         R"({"deltas":["costs $prev.count","$previous","$5"]})",
         R"({"deltas":["costs $prev.count","$previous","$5"]})", 0},
        {"a part the output lacks is kept and reported",
         R"({"a":"$prev.planId","b":"$prev.tasks.1.taskId","c":"$prev.tasks.x","d":"$prev.count.0"})",
         R"({"a":"$prev.planId","b":"$prev.tasks.1.taskId","c":"$prev.tasks.x","d":"$prev.count.0"})", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto filled = fill_from_previous(parsed(c.script), body);
        EXPECT_EQ(json::to_text(filled.script), json::to_text(parsed(c.filled)));
        // The text alone cannot tell an unresolved name from ordinary text: the last two cases
        // both come back unchanged, yet one reports 0 and the other 4.
        EXPECT_EQ(filled.missing.size(), c.missing);
    }
    // The report names the string and the output it was looked up in.
    const auto lacking = fill_from_previous(parsed(R"({"a":"$prev.planId"})"), body);
    ASSERT_EQ(lacking.missing.size(), 1u);
    EXPECT_NE(lacking.missing[0].find("$prev.planId"), std::string::npos);
    // "roads-1" occurs only in the second call's output, so finding it shows that the report
    // quotes the last output.
    EXPECT_NE(lacking.missing[0].find("roads-1"), std::string::npos);
}

TEST(ScriptedModel, WithNoToolOutputEveryNameIsReported) {
    const auto filled = fill_from_previous(parsed(R"({"toolCalls":[{"name":"jobs_start","arguments":{"planId":"$prev.planId"}}]})"),
                                           request_of({}));
    // The expected text puts "arguments" before "name", the reverse of the script, so this literal
    // depends on the writer's member order. The table test avoids that by writing out both sides.
    EXPECT_EQ(json::to_text(filled.script), R"({"toolCalls":[{"arguments":{"planId":"$prev.planId"},"name":"jobs_start"}]})");
    ASSERT_EQ(filled.missing.size(), 1u);
    EXPECT_NE(filled.missing[0].find("there is none"), std::string::npos);
}

}  // namespace
}  // namespace tellan::services::testing
