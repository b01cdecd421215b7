// The host's "embeddedData": inline map geometry kept in the MCP call records and answered with
// its stored form, alone and in a real turn whose later model request carries the reference.
#include <set>

#include "codex_runtime/embedded_data.hpp"
#include "extensions/mcp_call_records.hpp"
#include "mcp_credentials/connector_store.hpp"
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace embedded_data_test {

// A closed ring of `n` points as a map view's feature collection.
json::Value outline(int n) {
    // Index n wraps to 0 through i % n, so the last point repeats the first and closes the ring:
    // outline(120) has 121 positions. n must be at least 1, or the remainder divides by zero.
    json::Array ring;
    for (int i = 0; i <= n; ++i) ring.push_back(json::array({116.0 + (i % n) * 0.001, 39.5 + (i % n) * 0.0005}));
    json::Value polygon = json::object({{"type", "Polygon"}, {"coordinates", json::array({json::Value(std::move(ring))})}});
    return json::object({{"type", "FeatureCollection"},
                         {"features", json::array({json::object({{"type", "Feature"}, {"geometry", std::move(polygon)}})})}});
}

// The call records in a store of their own, reached as the program reaches them.
std::shared_ptr<mcp_credentials::ExtensionState> install_records(app::ManagedState& state, const stdfs::path& dir) {
    // The lambda below holds a copy of this shared pointer, so the records live as long as either
    // the state or the test keeps them, and both work on the same store. Credentials stay in
    // memory; only the records file goes into `dir`.
    auto records = std::make_shared<mcp_credentials::ExtensionState>();
    records->file = dir / "agent-extensions.json";
    records->credentials = std::make_shared<platform::MemoryCredentialStore>();
    state.emplace<EmbeddedResults>(EmbeddedResults{
        [records](const std::string& owner, const std::string& conversation_id, const std::string& connector_id,
                  const std::string& tool_name, const json::Value& arguments, const std::string& execution_id,
                  json::Value result) {
            return extensions::embedded_mcp_result_store(*records, owner, conversation_id, connector_id, tool_name,
                                                         arguments, execution_id, std::move(result));
        }});
    return records;
}

std::optional<records::McpCallRecord> record_of(const mcp_credentials::ExtensionState& records, const std::string& id) {
    // Loads the store afresh on every call, so a test sees what was really saved and not an
    // earlier snapshot. The record is returned as a copy.
    const auto store = mcp_credentials::extension_store_load(records).value();
    for (const auto& record : store.mcpCalls)
        if (record.executionId == id) return record;
    return std::nullopt;
}

TEST(EmbeddedData, AnswersWithTheStoredFormOrTheFailuresMessage) {
    const auto dir = fresh_dir("embedded-answer");
    // Starts without EmbeddedResults on purpose: the first answer below must be the "not
    // supported" error, and the same line succeeds once install_records has run.
    app::ManagedState state;
    const json::Value heavy = outline(80);
    // The call id is a JSON value, not a string, so a case can pass one that is no text. The
    // numeric requestId 7 must come back unchanged in each answer.
    auto line = [&](json::Value call_id, std::string connector, json::Value result) {
        return json::object({{"type", "embeddedData"},
                             {"requestId", 7},
                             {"connectorId", std::move(connector)},
                             {"toolName", "map_features_get"},
                             {"arguments", json::Value(json::Object{})},
                             {"callId", std::move(call_id)},
                             {"result", std::move(result)}});
    };
    const json::Value unsupported = json::object({{"type", "response"}, {"requestId", 7}, {"error", "此版本的本机运行时暂不支持该请求"}});
    EXPECT_EQ(embedded_data_answer(state, "user-1", "conv-1", line("call_1", "builtin-openlayers-mcp", heavy)), unsupported);

    auto records = install_records(state, dir);
    // The answer holds a reference in place of the geometry. Its id is joined from "codex:", the
    // conversation and the call id, here "codex:conv-1:call_1", and finds the full result in the
    // records.
    const json::Value saved = embedded_data_answer(state, "user-1", "conv-1", line("call_1", "builtin-openlayers-mcp", heavy));
    EXPECT_EQ(saved["requestId"], json::Value(7));
    EXPECT_EQ(saved["value"]["bulkData"], json::Value(true));
    EXPECT_EQ(saved["value"]["executionId"], json::Value("codex:conv-1:call_1"));
    const auto kept = record_of(*records, "codex:conv-1:call_1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->owner, std::optional<std::string>("user-1"));
    EXPECT_EQ(kept->conversationId, std::optional<std::string>("conv-1"));
    EXPECT_EQ(kept->result, std::optional<json::Value>(heavy));
    // Saved again unchanged: the same answer; a changed result under the same id is refused.
    EXPECT_EQ(embedded_data_answer(state, "user-1", "conv-1", line("call_1", "builtin-openlayers-mcp", heavy)), saved);

    struct Case {
        const char* what;
        json::Value line;
        const char* error;  // null: the result comes back as it was, nothing stored
    };
    // The first case reuses "call_1" with 90 points where 80 are saved, and must not overwrite
    // them. The second has enough points but an unknown connector. The third has a ring of only 21
    // positions, which is too little to store, so it is passed through.
    const Case cases[] = {
        {"another result under a saved id", line("call_1", "builtin-cesium-mcp", outline(90)),
         "原始地图结果已改变，未覆盖已保存的数据"},
        {"not a map view", line("call_2", "user-connector", heavy), "地图数据保存参数无效"},
        {"few coordinates", line("call_3", "builtin-cesium-mcp", outline(20)), nullptr},
    };
    for (const auto& c : cases) {
        const json::Value answer = embedded_data_answer(state, "user-1", "conv-1", c.line);
        if (c.error) {
            EXPECT_EQ(answer["error"], json::Value(c.error)) << c.what;
            // An answer carries either an error or a value; the refused result must not slip out
            // beside the message.
            EXPECT_EQ(answer.find("value"), nullptr) << c.what;
        } else {
            EXPECT_EQ(answer["value"], c.line["result"]) << c.what;
        }
    }
    // Neither the refused call nor the passed-through one may leave a record behind.
    EXPECT_FALSE(record_of(*records, "codex:conv-1:call_2"));
    EXPECT_FALSE(record_of(*records, "codex:conv-1:call_3"));
    // A call id that is no text leaves the id's end empty.
    EXPECT_EQ(embedded_execution_id("conv-1", line(json::Value(5), "builtin-cesium-mcp", heavy)), "codex:conv-1:");
}

// Looks the member up with find, so an event without a type, or with one that is not text, simply
// does not match.
bool of_type(const json::Value& event, std::string_view type) {
    const json::Value* t = event.find("type");
    return t && t->is_string() && t->as_string() == type;
}

// Answers the turn's `n`-th tool request (from 1) with `value`, as the page does.
json::Value answer_tool(World& world, const std::string& run, std::size_t n, const json::Value& value) {
    auto tools = [&] {
        std::vector<json::Value> out;
        for (const auto& e : world.pages.events(1))
            if (of_type(e, "tool")) out.push_back(e);
        return out;
    };
    // Collects distinct request ids, so an event that the predicate is shown more than once is
    // still counted once.
    std::set<std::string> requests;
    EXPECT_TRUE(world.pages.wait_for(1, [&](const json::Value& e) {
        if (of_type(e, "tool")) requests.insert(json::to_text(e["requestId"]));
        return requests.size() >= n;
    }));
    const auto seen = tools();
    // If the wait ran out, the failure is already recorded; returning null avoids indexing past
    // the end of the list.
    if (seen.size() < n) return json::Value();
    const json::Value tool = seen[n - 1];
    // The reply goes through the same codex_command path a page uses, under the tool request's own
    // id, which lets the waiting turn go on.
    auto answered = world.call("codex_command",
                               json::object({{"runId", run},
                                             {"command", json::object({{"type", "response"},
                                                                       {"requestId", tool["requestId"]},
                                                                       {"value", value}})}})).get();
    EXPECT_TRUE(answered.ok) << answered.json;
    return tool;
}

TEST(EmbeddedData, AMapResultWithManyCoordinatesReachesTheNextModelRequestAsItsSavedReference) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("embedded-turn");
    auto records = install_records(world.state, world.root);
    const json::Value drawn = outline(120);
    // Three model answers are queued in the order the turn will ask for them: a call that lists
    // the extensions, the map call, and the closing text. They must be in place before the turn
    // starts.
    world.gateway.script_generation(
        {{"generation",
          generation_record("", R"([{"id":"call_list","function":{"name":"extensions_list","arguments":"{}"}}])"), 0}});
    world.gateway.script_generation(
        {{"generation",
          generation_record("", R"([{"id":"call_map","function":{"name":"mcp_call","arguments":)"
                                R"("{\"connectorId\":\"builtin-openlayers-mcp\",\"toolName\":\"map_features_get\",\"arguments\":{}}"}}])"),
          0}});
    world.gateway.script_generation(text_answer("outlined"));
    // The future is kept and not waited on yet: the turn cannot finish until both tool requests
    // have been answered from this thread.
    auto turn = world.call("codex_turn", world.turn_args(uuid(40), 1));
    // The page lists its map view with the tool's contract, then answers with the view's own
    // result, coordinates and all.
    const json::Value listing = json::object(
        {{"connectors",
          json::array({json::object({{"connectorId", "builtin-openlayers-mcp"},
                                     {"enabled", true},
                                     {"tools", json::array({json::object({{"name", "map_features_get"},
                                                                          {"inputSchema", json::object({{"type", "object"}})}})})}})})},
         {"desktopMapAvailable", true}});
    EXPECT_EQ(answer_tool(world, uuid(40), 1, json::object({{"result", listing}}))["tool"], json::Value("extensions_list"));
    // Request 2 exists only after the listing has been answered and the model has been asked
    // again, so these two calls cannot change places.
    EXPECT_EQ(answer_tool(world, uuid(40), 2, json::object({{"result", drawn}}))["tool"], json::Value("mcp_call"));
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "outlined");

    const std::string id = std::string("codex:") + kConversation + ":call_map";
    const auto outputs = call_outputs(world);
    // One output for each tool call, in order, so index 1 is the map call's result as the model
    // was given it.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_NE(outputs[1].find(R"("bulkData":true)"), std::string::npos) << outputs[1];
    EXPECT_NE(outputs[1].find(R"("executionId":")" + id + "\""), std::string::npos) << outputs[1];
    // A point from the middle of the ring, about [116.061, 39.5305] for index 61. Its text must be
    // missing from the model's request, which shows that the reference took the geometry's place
    // and was not merely added to it.
    const std::string coordinate = json::to_text(
        drawn["features"].as_array()[0]["geometry"]["coordinates"].as_array()[0].as_array()[61]);
    EXPECT_EQ(outputs[1].find(coordinate), std::string::npos) << outputs[1];
    const auto kept = record_of(*records, id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->owner, std::optional<std::string>("user-1"));
    // The whole result, as the host read it back (Node writes 116.0 as 116).
    ASSERT_TRUE(kept->result);
    json::Value features = (*kept->result)["features"];
    ASSERT_TRUE(features.is_array());
    // 120 points plus the closing one: nothing was cut from the stored copy. The count is compared
    // and not the whole JSON, because numbers may be written differently after the trip through
    // the host.
    EXPECT_EQ(features.as_array()[0]["geometry"]["coordinates"].as_array()[0].as_array().size(), 121u);
}

}  // namespace embedded_data_test
}  // namespace tellan::codex_runtime::testing
