// The window's tool road: every tool of the catalogue and of the built-in connectors through
// `native_tool_call`, as the page sends them, reaching its body in a window turn while a run
// without a window keeps its own answers; and the run checks that come first.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "app/app_state.hpp"
#include "app/call_router.hpp"
#include "app/command_vocabulary.hpp"
#include "app/network_commands.hpp"
#include "data_credentials/tests/earlier_address.hpp"
#include "data_credentials/tiles3d_connections.hpp"
#include "data_credentials/tiles3d_kind.hpp"
#include "extensions/extension_network.hpp"
#include "headless_fixture.hpp"
#include "headless_tools/connector_catalogue.hpp"
#include "headless_tools/tool_args.hpp"
#include "helpers/two_tls_hosts.hpp"
#include "imagery_plan_fixture.hpp"
#include "mcp_credentials/connector_store.hpp"
#include "services/service_state.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::headless_tools {
namespace {

using app::testing::Rejected;
using testing::shown;

// An address where nothing listens: outside requests of the walk fail at once.
constexpr std::string_view kNowhere = "http://127.0.0.1:9";

// Adds to the headless fixture the states that the window's tools look up, and one live run,
// "run-1" of alice. Tests reach a tool directly through run_in_window and run, or through call,
// which sends the page's own command and so also passes the checks on the run.
class WindowTools : public testing::HeadlessTest {
protected:
    // The base must be set up first, since the ledger path, the data directory and the
    // conversation used below come from it.
    void SetUp() override {
        HeadlessTest::SetUp();
        plans_.emplace(harness_.app().ledger_path, conversation_);
        // The service state and the extension state hold this same store object, so a secret kept
        // through one is there for the other.
        auto credentials = std::make_shared<platform::MemoryCredentialStore>();
        harness_.state().manage<services::ServiceState>(std::make_shared<services::ServiceState>(
            harness_.app().data_dir / "agent-services.json", credentials, services::BrowserOpener{}));
        auto extensions = std::make_shared<mcp_credentials::ExtensionState>();
        extensions->file = harness_.app().data_dir / "agent-extensions.json";
        extensions->credentials = credentials;
        harness_.state().manage(extensions);
        // The catalogue, registry and GitHub bases all lead to the address where nothing listens,
        // so no result here depends on a public service being up.
        auto network = std::make_shared<extensions::ExtensionNetwork>();
        network->catalog_base = network->registry_primary = network->registry_backup = std::string(kNowhere);
        network->github_api = network->github_raw = std::string(kNowhere);
        // Success with an empty optional means that no proxy is set, which differs from failing to
        // find out. The machine's own proxy settings play no part.
        network->proxy_for = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
            return std::optional<std::string>();
        };
        // Every host name fails to resolve here, so the made-up addresses in the cases don't
        // depend on the machine's DNS.
        network->lookup = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
            return std::unexpected(std::string("no such host"));
        };
        harness_.state().manage(network);
        harness_.state().emplace<app::NetworkProbe>(app::NetworkProbe{std::string(kNowhere)});
        // Comes last because live runs a tool through the window, which should find the states
        // above in place.
        live("run-1", "alice", conversation_);
    }
    // Registers a run as live for an owner and a conversation, replacing a run of the same name.
    // The stop flag starts false and is shared, so a test can raise it later through the map.
    void live(const std::string& run, const std::string& owner, const std::string& conversation) {
        run_in_window("workspace_status", json::Value(json::Object{}));  // sets up the window's road
        // Taken only after the tool call above has returned, so the lock is held for nothing but
        // the write to the map.
        std::lock_guard lock(codex_->live_runs->mutex);
        codex_->live_runs->runs[run] = codex_runtime::LiveRun{owner, conversation, owner + ":" + conversation, nullptr,
                                                              std::make_shared<std::atomic<bool>>(false)};
    }
    // Sends the request as the page does and returns the raw reply. An empty conversation stands
    // for the fixture's own, so this helper can't send an empty one, and the execution id is
    // "op-1" in each call.
    app::InvokeReply call(const std::string& tool, std::string_view args, const std::string& run = "run-1",
                          std::string conversation = {}) {
        return harness_.call("native_tool_call",
                             json::object({{"runId", run},
                                           {"conversationId", conversation.empty() ? conversation_ : conversation},
                                           {"tool", tool},
                                           {"arguments", json::parse(args).value()},
                                           {"executionId", "op-1"}}));
    }
    // Arguments for planning on the fixture's source. The extra text is spliced in after a comma,
    // so it must hold at least one member and no outer braces: "zoom":10 becomes the last member
    // of the object. The doubled braces are fmt's escape for single ones.
    std::string plan_args(std::string_view extra) const {
        return fmt::format(R"({{"sourceId":"{}","outputFormats":["geotiff"],"exportOptions":{{"targetCrs":"EPSG:3857"}},{}}})",
                           plans_->source().id, extra);
    }

    // Optional because it needs the ledger path and the conversation, which exist only once the
    // base's SetUp has run.
    std::optional<app::testing::ImageryPlans> plans_;
};

// A reply that isn't JSON gives a default value instead of an exception, so the failure shows up
// where the caller compares.
json::Value value_of(const app::InvokeReply& reply) { return json::parse(reply.json).value_or(json::Value()); }

// Every tool the agent is offered, by name: the catalogue's and the built-in connectors' own.
std::map<std::string, json::Value> offered_tools() {
    std::map<std::string, json::Value> out;
    auto catalogue = fs::read_file(TELLAN_CODEX_TOOLS_JSON);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. If the file can't be read, the walk goes on with an empty catalogue and the failure
    // is already recorded.
    EXPECT_TRUE(catalogue) << catalogue.error();
    for (auto text : {catalogue.value_or("[]"), std::string(connector_tool_catalogue())}) {
        const json::Value tools = json::parse(text).value();
        // emplace keeps the first entry of a name, so where both lists offer a tool, the
        // catalogue's schema is the one used.
        for (const auto& tool : tools.as_array())
            out.emplace(tool["function"]["name"].as_string(), tool["function"]["parameters"]);
    }
    return out;
}

// The arguments' members are the schema's, its required ones among them, and a text member
// with choices holds one of them.
::testing::AssertionResult allowed_by(const json::Value& schema, const json::Value& args) {
    // Only names, choices and required members are checked. Types and number ranges are not, so a
    // case can pass here and still be refused by its reader.
    const json::Value& properties = tool_arg_member(schema, "properties");
    for (const auto& [key, value] : args.as_object()) {
        // A schema without a properties object allows no member at all, so only empty arguments
        // pass it.
        const json::Value* property = properties.is_object() ? properties.find(key) : nullptr;
        if (!property) return ::testing::AssertionFailure() << "no member " << key;
        const json::Value& choices = tool_arg_member(*property, "enum");
        if (choices.is_array() &&
            std::ranges::find(choices.as_array(), value) == choices.as_array().end())
            return ::testing::AssertionFailure() << key << " is none of its choices";
    }
    // A schema without a required list asks for nothing, and the loop is skipped.
    if (const json::Value& required = tool_arg_member(schema, "required"); required.is_array())
        for (const auto& key : required.as_array())
            if (!args.find(key.as_string())) return ::testing::AssertionFailure() << "no " << key.as_string();
    return ::testing::AssertionSuccess();
}

// The answers that mean a call never reached its body.
bool stopped_before_the_body(const Result<json::Value>& answer) {
    // A success counts as reaching the body, and so does any error not listed below, such as one
    // the body gives for an id it can't find.
    if (answer) return false;
    const std::string& code = answer.error().code;
    return code == "TOOL_INPUT_INVALID" || code == "BACKGROUND_TOOL_UNSUPPORTED" ||
           code == "LOCAL_COMMAND_UNCERTAIN" || code == "REPLY_UNREADABLE";
}

// Runs each offered tool twice, in a window turn and without a window, and compares the two
// answers. The closing comparison of names makes the table complete: a newly offered tool fails
// the test until it has a row.
TEST_F(WindowTools, EveryOfferedToolReachesItsBodyInAWindowTurn) {
    // The refusals are built in the form that shown gives an error, code, space, message, so they
    // can be compared as whole strings.
    const std::string desktop_only = "USER_INPUT_REQUIRED " + std::string(kDesktopOnly);
    const std::string ask_user = "USER_INPUT_REQUIRED " + std::string(kAskUserRefused);
    // Only the member, without braces: the two rows that use it open the object before it and
    // close it after it.
    const std::string later = R"("nextRunAt":"2030-01-01T00:00:00Z")";
    struct Case {
        const char* tool;
        std::string args;
        // Left empty in most rows, which then only ask that the body was reached. A text here is
        // the exact answer expected.
        std::string refused = {};  // the answer of a tool the executor refuses as it stands
    };
    // The arguments fit the schemas, but most name things that don't exist, such as "job-none".
    // The body then runs and gives its own answer, and little has to be prepared for the walk.
    const Case cases[] = {
        {"attachment_list", "{}"},
        {"attachment_read", R"({"id":"att-none"})"},
        {"sql_connections_list", "{}"},
        {"sql_connection_connect", R"({"kind":"sqlite","relativePath":"none.sqlite"})"},
        {"sql_objects_search", R"({"connectionId":"sql-none","objectType":"table"})"},
        {"sql_query", R"({"connectionId":"sql-none","sql":"select 1"})"},
        {"data_input_read", R"({"relativePath":"none.geojson"})"},
        {"data_connections_list", "{}"},
        {"data_connection_connect", R"({"credentialFile":"none.json"})"},
        {"data_layer_inspect", R"({"connectionId":"db-none","layer":"public.a.geom","maxFeatures":10})"},
        {"workspace_status", "{}"},
        {"workspace_boundaries_list", "{}"},
        {"workspace_gis_files_list", "{}"},
        {"workspace_boundary_use", R"({"relativePath":"none.geojson"})"},
        {"sources_list", "{}"},
        {"source_configure",
         R"({"id":"s","name":"s","urlTemplate":"https://t.example/{z}/{x}/{y}.png","scheme":"XYZ","tileSize":256,)"
         R"("minZoom":0,"maxZoom":18,"minIntervalMs":100})",
         desktop_only},
        {"source_registration_prepare",
         R"({"id":"s","name":"s","urlTemplate":"https://t.example/{z}/{x}/{y}.png","scheme":"XYZ","tileSize":256,)"
         R"("minZoom":0,"maxZoom":18,"minIntervalMs":100})",
         desktop_only},
        {"us_county_boundary", R"({"stateFips":"no","countyName":"Kings"})"},
        {"plan_imagery", plan_args(R"("zoom":10,"bounds":[116.3,39.9,116.31,39.91])")},
        {"plans_get", R"({"planId":"plan-none"})"},
        {"jobs_list", "{}"},
        {"jobs_start", R"({"planId":"plan-none"})"},
        {"jobs_get", R"({"jobId":"job-none"})"},
        {"jobs_events", R"({"jobId":"job-none"})"},
        {"artifacts_inspect", R"({"jobId":"job-none"})"},
        {"extensions_list", "{}"},
        {"workspace_skills_list", "{}"},
        {"workspace_skill_import", R"({"relativePath":"skills/a"})", desktop_only},
        {"skill_catalog_search", R"({"query":"gis"})"},
        {"skill_source_inspect", R"({"url":"https://skills.example/a/SKILL.md"})"},
        {"skill_connect", "{}", desktop_only},
        {"mcp_registry_search", R"({"query":"gis"})"},
        {"mcp_connect", "{}", desktop_only},
        {"gdal_connect", "{}", desktop_only},
        {"skill_read", R"({"name":"none"})"},
        {"mcp_call", R"({"connectorId":"builtin-agent-memory","toolName":"agent_memory_list","arguments":{}})"},
        {"mcp_result_read", R"({"executionId":"exec-none","offset":0})"},
        {"mcp_result_export", R"({"executionId":"exec-none"})"},
        {"ask_user", R"({"questions":[{"id":"q","header":"h","question":"Which area?"}]})", ask_user},
        {"agent_tasks_spawn", R"({"name":" ","prompt":"count the files"})"},
        {"agent_tasks_list", "{}"},
        {"agent_tasks_get", R"({"taskId":"task-none"})"},
        {"agent_tasks_read_file", R"({"taskId":"task-none","path":"a.txt"})"},
        {"agent_tasks_cancel", R"({"taskId":"task-none"})"},
        {"data_download_plan", R"({"kind":"osm","name":"roads","bounds":[116.3,39.9,116.31,39.91]})"},
        {"data_download_start", R"({"taskId":"task-none","planHash":"h"})"},
        {"data_download_list", "{}"},
        {"data_download_get", R"({"taskId":"task-none"})"},
        {"data_download_cancel", R"({"taskId":"task-none"})"},
        {"data_download_discard", R"({"taskId":"task-none"})"},
        {"data_download_cleanup", R"({"taskId":"task-none","action":"clean"})"},
        {"data_download_inspect", R"({"taskId":"task-none"})"},
        {"data_download_load", R"({"taskId":"task-none"})", desktop_only},
        {"imagery_tasks_list", "{}"},
        {"imagery_tasks_cleanup", R"({"planIds":["plan-none"],"action":"clean"})"},
        {"imagery_recovery_plan", R"({"jobId":"job-none","mode":"retryMissing"})"},
        {"data_schedules_create", R"({"taskId":"task-none","name":"weekly",)" + later + "}"},
        {"data_schedules_list", "{}"},
        {"data_schedules_set_enabled", R"({"scheduleId":"schedule-none","enabled":false})"},
        {"data_schedules_cancel_run", R"({"runId":"run-none"})"},
        {"cache_inventory", "{}"},
        {"cache_verify", "{}"},
        {"cache_maintenance_status", R"({"operationId":"operation-none"})"},
        {"cache_maintenance_cancel", R"({"operationId":"operation-none"})"},
        {"tiles3d_connections_list", "{}"},
        {"tiles3d_connection_prepare", R"({"name":"city","kind":"direct"})", desktop_only},
        {"tiles3d_connection_test", R"({"connectionId":"tiles-none"})"},
        {"schedules_cancel_run", R"({"runId":"run-none"})"},
        {"schedules_create", R"({"planId":"plan-none","name":"weekly",)" + later + "}"},
        {"schedules_list", "{}"},
        {"schedules_set_enabled", R"({"scheduleId":"schedule-none","enabled":true})"},
        {"boundaries_list", "{}"},
        {"boundaries_combine", R"({"boundaryIds":[]})"},
        {"plan_imagery_batch", plan_args(R"("zoom":10,"boundaryIds":["boundary-none"],"mode":"split")")},
        {"agent_memory_list", "{}"},
        {"agent_memory_save", R"({"scope":"account","title":"units","content":"metres","enabled":true})"},
        {"agent_memory_remove", R"({"id":"memory-none","expectedRevision":0})"},
        {"background_command_prepare", R"({"title":"count","command":["true"]})"},
        {"background_command_start", R"({"commandId":"command-none","planHash":"h"})"},
        {"background_command_get", R"({"commandId":"command-none"})"},
        {"background_command_list", "{}"},
        {"background_command_stop", R"({"commandId":"command-none"})"},
        {"background_command_write", R"({"commandId":"command-none","input":"y"})"},
        {"ai_schedules_list", "{}"},
        {"ai_schedules_create", R"({"name":"daily","prompt":"check","nextRunAt":"2000-01-01T00:00:00Z"})"},
        {"ai_schedules_set_enabled", R"({"scheduleId":"schedule-none","enabled":true})"},
        {"ai_schedules_cancel_run", R"({"runId":"run-none"})"},
        {"ai_schedules_retry_run", R"({"runId":"run-none"})"},
        {"ai_schedules_run_events", R"({"runId":"run-none"})"},
        {"online_connections_list", "{}"},
        {"online_services_discover", R"({"url":"https://services.example/arcgis/rest/services"})"},
    };

    auto offered = offered_tools();
    // The host answers its own two; the page never hands them over.
    offered.erase("runtime_task_state");
    offered.erase("runtime_task_update");
    std::set<std::string> walked;
    std::set<std::string> window_only;
    // These tools are in the window's own table, and the walk expects a run without a window not
    // to know them.
    for (const auto& entry : window_tool_table()) window_only.emplace(entry.name);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        walked.emplace(c.tool);
        // Must stop the test before offered[c.tool] is used: operator[] would add an unknown name
        // with an empty schema, and the comparison at the end would then accept it.
        ASSERT_TRUE(offered.contains(c.tool));
        const json::Value args = json::parse(c.args).value();
        // Makes sure that a refusal further down is the tool's answer and not the result of a row
        // with a wrong member or a missing one.
        ASSERT_TRUE(allowed_by(offered[c.tool], args)) << c.args;

        // The execution id holds the tool's name, and the run without a window uses another
        // prefix, so no two calls of the walk share an id.
        const auto windowed = run_in_window(c.tool, args, {}, std::string("op-") + c.tool);
        if (!c.refused.empty()) {
            EXPECT_EQ(shown(windowed), c.refused);
        } else {
            EXPECT_FALSE(stopped_before_the_body(windowed)) << shown(windowed);
        }
        // Without a window the executor answers as its table says.
        const auto headless = run(c.tool, args, {}, std::string("ai:run-walk:") + c.tool);
        // Asked before the fixed refusals: a window tool is unknown to a run without a window,
        // whatever its answer in the window is.
        if (window_only.contains(c.tool)) {
            EXPECT_EQ(shown(headless), "BACKGROUND_TOOL_UNSUPPORTED 后台尚未接入工具 " + std::string(c.tool));
        } else if (!c.refused.empty()) {
            EXPECT_EQ(shown(headless), c.refused);
        } else {
            EXPECT_FALSE(stopped_before_the_body(headless)) << shown(headless);
            // The window call came first, so this one sees any state it left behind. That is why
            // only success or failure and the error code are compared, and not the messages or
            // results.
            EXPECT_EQ(headless.has_value(), windowed.has_value()) << shown(headless) << " / " << shown(windowed);
            if (!headless && !windowed) {
                EXPECT_EQ(headless.error().code, windowed.error().code);
            }
        }
    }
    std::set<std::string> names;
    for (const auto& [name, schema] : offered) names.emplace(name);
    // Comparing the whole sets, and not their sizes, makes a failure print the names that differ.
    EXPECT_EQ(walked, names) << "every offered tool is walked";
}

TEST_F(WindowTools, TheWindowsConnectorOfThreeDimensionalConnectionsRunsInAWindowTurnOnly) {
    // The same request is sent both ways, so the difference in the answers comes from the window
    // alone.
    constexpr std::string_view list =
        R"({"connectorId":"builtin-tiles3d-connections","toolName":"tiles3d_connections_list","arguments":{}})";
    EXPECT_EQ(shown(run_json_in_window("mcp_call", list)), R"({"connections":[]})");
    // Its secret-taking tools are no tools of the agent.
    EXPECT_EQ(shown(run_json_in_window("mcp_call", R"({"connectorId":"builtin-tiles3d-connections",)"
                                                   R"("toolName":"tiles3d_connection_save","arguments":{}})")),
              "BACKGROUND_TOOL_UNSUPPORTED 后台尚未接入工具 tiles3d_connection_save");
    // Without a window the id is no built-in one: it is looked for among the saved connectors.
    const auto headless = run_json("mcp_call", list);
    // mcp_call itself is known without a window, so the failure must come from looking up the
    // connector. The exact code is left open.
    ASSERT_FALSE(headless);
    EXPECT_NE(headless.error().code, "BACKGROUND_TOOL_UNSUPPORTED") << shown(headless);
}

// The agent's own test of a 3D connection that an earlier version stored with a backslash
// in its authority: the saved key goes to the host the URL reader reads, and the other host
// hears nothing.
TEST_F(WindowTools, TheAgentsConnectionTestSendsTheSavedKeyToTheHostTheReaderReadsOnly) {
    // The hosts are asked by position later: 0 is tiles.example.com and 1 is other.example. Both
    // names appear in the stored address, and which one gets the request is the point of the test.
    tellan::testing::TwoTlsHosts hosts("tiles.example.com", "other.example", R"({"asset":{"version":"1.1"},"root":{}})");
    // Has to be in place before the tool runs: the extra CA file lets the client accept the test
    // hosts' certificates, and connect_to leads their names to them.
    auto& services = harness_.state().emplace<data_credentials::Tiles3dServices>();
    services.extra_ca_file = hosts.ca_file();
    services.connect_to = hosts.connect_to();
    const data_credentials::Tiles3dStore store{harness_.app().ledger_path,
                                               &harness_.state().get<services::ServiceState>().store()};
    // A connection is made in two steps: this one records the address and the name of the header,
    // and the save below adds the header's value under the id returned here.
    auto connection = data_credentials::prepare_tiles3d_connection(
        store, "alice", {"City", "direct", "https://tiles.example.com/a/tileset.json", std::nullopt, {"X-Api-Key"}, {}});
    ASSERT_TRUE(connection) << connection.error().message;
    secret("saved-secret");
    ASSERT_TRUE(data_credentials::save_tiles3d_connection(
        store, "alice", connection->id, {std::nullopt, std::map<std::string, std::string>{{"X-Api-Key", "saved-secret"}}, {}, {}}));
    // The doubled backslash is one character in the stored text. Read as a slash, it ends the host
    // at tiles.example.com and leaves "/@other.example/a/tileset.json" as the path; read as an
    // ordinary character, everything before the @ would be user information and other.example the
    // host.
    ASSERT_TRUE(data_credentials::testing::store_earlier_address(store, "alice", connection->id,
                                                                 "https://tiles.example.com\\@other.example/a/tileset.json"));

    const auto answer = run_in_window("tiles3d_connection_test", json::object({{"connectionId", connection->id}}));
    EXPECT_EQ(shown(answer), R"({"connected":true,"version":"1.1"})");
    EXPECT_TRUE(hosts.heard(1).all().empty());
    const auto heard = hosts.heard(0).all();
    // Exactly one request is expected, and the check must be fatal because heard[0] is read next.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].target, "/@other.example/a/tileset.json");
    EXPECT_EQ(heard[0].get_header_value("X-Api-Key"), "saved-secret");
}

TEST_F(WindowTools, AnAddressTheAgentGivesMustBePublicInAWindowTurnToo) {
    ASSERT_TRUE(fs::atomic_write(workspace_ / "local.geojson",
                                 R"({"type":"Polygon","coordinates":[[[116,39],[117,39],[117,40],[116,40],[116,39]]]})"));
    for (const char* tool : {"online_services_discover", "data_input_read"}) {
        SCOPED_TRACE(tool);
        // A loopback address, written as a layer URL so that both tools take the same arguments.
        const std::string args = R"({"url":"http://127.0.0.1:9/arcgis/rest/services/a/FeatureServer/0"})";
        const auto windowed = run_json_in_window(tool, args);
        const auto headless = run_json(tool, args);
        ASSERT_FALSE(windowed) << shown(windowed);
        // The code matters: it shows that the address rule refused the call, where a mere failure
        // to connect would also have been an error.
        EXPECT_EQ(windowed.error().code, "SOURCE_PRIVATE_ADDRESS") << shown(windowed);
        EXPECT_EQ(shown(windowed), shown(headless)) << "the same rule on both roads";
    }
}

// In the desktop process the runtime's router carries the window calls of the tools whose
// work the background runtime owns; the executor there answers them, unchanged here.
TEST_F(WindowTools, ToolsWhoseWorkTheRuntimeOwnsAreSentThere) {
    // Shared by the forward function, which writes, and the loop below, which reads once a call
    // has been answered.
    std::mutex lock;
    std::vector<json::Value> sent;
    app::CallRouter router;
    // The real vocabulary decides which names are routed, and only the forwarding is replaced. The
    // test therefore also fails if a tool's routing changes.
    router.routes = [](std::string_view name) { return app::vocabulary_routed(name); };
    router.forward = [&](app::InvokeCall call, const app::Responder& responder) {
        // The payload must be the JSON alternative of the variant; std::get throws on any other.
        json::Value payload = std::get<json::Value>(call.payload);
        {
            // The call is recorded before it is answered, so the entry is there when the caller
            // gets its reply.
            std::lock_guard hold(lock);
            sent.push_back(json::object({{"command", call.command}, {"payload", payload}}));
        }
        // One tool is rejected so that an error from the other side is also seen to come back with
        // its code and message intact.
        if (payload["tool"] == json::Value("jobs_start"))
            return responder.reject(R"({"code":"APPROVAL_REQUIRED","message":"当前工作区要求确认下载计划"})");
        responder.resolve(json::to_text(json::object({{"ranIn", "runtime"}, {"tool", payload["tool"]}})));
    };
    // The forward function refers to locals of this test, while the router is kept in the harness
    // state. No routed call may be made once the test body has ended.
    harness_.state().emplace<app::CallRouter>(std::move(router));

    // The key is made of the window run's name, which contains the conversation, and the execution
    // id "op-1". It must arrive exactly in this form.
    const std::string key = "codex:window-run-" + conversation_ + ":op-1";
    struct Case {
        const char* tool;
        const char* args;
        const char* sent_tool;  // null: answered in this process
        const char* answer;
    };
    // The mcp_call row is sent under the inner tool's name, so a call through a connector arrives
    // like a direct one. The jobs_start row carries a confirmation that must not be passed on. The
    // last two rows are answered in this process.
    const Case cases[] = {
        {"jobs_start", R"({"planId":"plan-1","confirmed":true})", "jobs_start",
         "APPROVAL_REQUIRED 当前工作区要求确认下载计划"},
        {"data_download_list", "{}", "data_download_list", R"({"ranIn":"runtime","tool":"data_download_list"})"},
        {"cache_verify", "{}", "cache_verify", R"({"ranIn":"runtime","tool":"cache_verify"})"},
        {"mcp_call", R"({"connectorId":"builtin-agent-tasks","toolName":"agent_tasks_list","arguments":{}})",
         "agent_tasks_list", R"({"ranIn":"runtime","tool":"agent_tasks_list"})"},
        {"workspace_boundaries_list", "{}", nullptr, R"({"files":[]})"},
        {"boundaries_list", "{}", nullptr, R"({"boundaries":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // Emptied for each row, so that the size check counts the calls of that row alone.
        sent.clear();
        EXPECT_EQ(shown(run_json_in_window(c.tool, c.args)), c.answer);
        if (!c.sent_tool) {
            EXPECT_TRUE(sent.empty()) << json::to_text(json::Value(json::Array(sent.begin(), sent.end())));
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        // Whatever the tool, the command sent is the same one, and the tool's name travels in the
        // payload.
        EXPECT_EQ(sent[0]["command"], json::Value(std::string(kBackgroundToolCommand)));
        const json::Value& payload = sent[0]["payload"];
        EXPECT_EQ(payload["tool"], json::Value(c.sent_tool));
        EXPECT_EQ(payload["conversationId"], json::Value(conversation_));
        EXPECT_EQ(payload["executionKey"], json::Value(key));
        // Only the jobs_start row gives this member, and it has to be gone by the time the
        // arguments are sent.
        EXPECT_EQ(payload["arguments"].find("confirmed"), nullptr) << json::to_text(payload);
    }
    // A run without a window runs everything where it is.
    sent.clear();
    // The same tool was forwarded from the window above. The empty task list is the local
    // executor's answer, and it differs from the router's "ranIn" reply.
    EXPECT_EQ(shown(run_json("data_download_list", "{}")), R"({"tasks":[]})");
    EXPECT_TRUE(sent.empty());
}

TEST_F(WindowTools, CatalogueToolsRunAsTheExecutorAnswersThem) {
    // A real plan is made first, because the rows for plans_get and jobs_start need an id that
    // exists.
    const auto made = call("plan_imagery", plan_args(R"("zoom":10,"bounds":[116.3,39.9,116.31,39.91])"));
    ASSERT_TRUE(made.ok) << made.json;
    const std::string plan_id = value_of(made)["planId"].as_string();

    // Set after the plan is made and before the rows run: workspace_status must report it, and
    // jobs_start must be held back by it.
    set_permission(WorkspacePermission::confirmEach);
    const std::string start = fmt::format(R"({{"planId":"{}","confirmed":true}})", plan_id);
    struct Case {
        const char* tool;
        std::string args;
        bool ok;
        // Searched for as a part of the reply text, so it can be one member of a large result or
        // the complete error object.
        std::string expected;  // a member the result holds, or the error
    };
    const Case cases[] = {
        {"workspace_status", "{}", true, R"("permission":"confirmEach")"},
        {"plans_get", fmt::format(R"({{"planId":"{}"}})", plan_id), true, "\"planId\":\"" + plan_id + "\""},
        {"jobs_list", "{}", true, R"({"jobs":[]})"},
        // Nothing here stands for the user: a confirmation in the arguments starts nothing.
        {"jobs_start", start, false, R"({"code":"APPROVAL_REQUIRED","message":"当前工作区要求确认下载计划"})"},
        {"ask_user", R"({"questions":[]})", false,
         R"({"code":"USER_INPUT_REQUIRED","message":"此任务需要用户补充需求。后台不会代填答案，请回到会话明确要求后重试。"})"},
        {"mcp_call", R"({"connectorId":"builtin-openlayers-mcp","toolName":"map_view_get","arguments":{}})", false,
         R"({"code":"VIEW_REQUIRED","message":"地图操作需要打开桌面窗口；后台没有地图视图"})"},
        // Program commands are not tools.
        {"approvals_grant", fmt::format(R"({{"planId":"{}"}})", plan_id), false,
         R"({"code":"BACKGROUND_TOOL_UNSUPPORTED","message":"后台尚未接入工具 approvals_grant"})"},
        {"runtime_task_state", "{}", false,
         R"({"code":"BACKGROUND_TOOL_UNSUPPORTED","message":"后台尚未接入工具 runtime_task_state"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const auto reply = call(c.tool, c.args);
        EXPECT_EQ(reply.ok, c.ok) << reply.json;
        EXPECT_NE(reply.json.find(c.expected), std::string::npos) << reply.json;
        // No reply, whether a result or an error, may show the workspace's path on disk.
        EXPECT_EQ(reply.json.find(workspace_.string()), std::string::npos) << reply.json;
    }
    // Asked again after the rows, because the jobs_list row ran before jobs_start and could not
    // show whether a job came of it.
    EXPECT_EQ(json::to_text(value_of(call("jobs_list", "{}"))), R"({"jobs":[]})") << "nothing was started";
}

TEST_F(WindowTools, ThumbnailMetadataIsACommandOnTheShippedInspection) {
    // A plain HTTP address is refused by the inspection's address check, before any request.
    const auto reply = harness_.call("source_thumbnail_metadata", json::object({{"url", "http://gis.example.com/ImageServer"}}));
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(value_of(reply)["code"].as_string(), "INVALID_SOURCE_URL") << reply.json;
}

TEST_F(WindowTools, OnlyTheLiveRunOfTheUserAndItsConversationIsServed) {
    // Bob's run is live in the same conversation, so only its owner sets it apart from run-1. It
    // gets the same answer as run-2, which was never registered, and the reply doesn't reveal that
    // it exists.
    live("run-bob", "bob", conversation_);
    EXPECT_TRUE(Rejected(call("workspace_status", "{}", "run-2"), "CODEX_RUN_NOT_FOUND", "本轮对话已结束"));
    EXPECT_TRUE(Rejected(call("workspace_status", "{}", "run-bob"), "CODEX_RUN_NOT_FOUND", "本轮对话已结束"));
    // The run is the user's own, but the conversation isn't the one it was registered with, which
    // gives a conflict and not "not found".
    EXPECT_TRUE(Rejected(call("workspace_status", "{}", "run-1", "conv-other"), "CODEX_RUN_CONFLICT",
                         "工具请求与当前会话不匹配"));
    // Stops the run that SetUp registered. The flag stays raised for the rest of the test, so
    // checks that need a working run-1 belong above this line.
    codex_->live_runs->runs["run-1"].stop_requested->store(true);
    EXPECT_TRUE(Rejected(call("workspace_status", "{}"), "EXECUTION_CANCELLED", "执行已取消或账号已切换；未派发工具"));
    // An empty name signs the user out. The run is still marked as stopped, yet the answer is
    // about signing in, which shows that this check comes before those on the run.
    sign_in("");
    EXPECT_TRUE(Rejected(call("workspace_status", "{}"), "AUTH_REQUIRED", "请先登录 Tellan"));
}

}  // namespace
}  // namespace tellan::headless_tools
