// The data input tools through the executor: a workspace GeoJSON read into a boundary, the
// agent's view of saved connections, addresses the agent chose kept to public hosts, and a
// PostGIS connection on a private PostgreSQL behind the real database server.
#include <gtest/gtest.h>

#include "data_inputs/data_commands.hpp"
#include "headless_fixture.hpp"
#include "pg_server.hpp"
#include "runtime_components/gis_python.hpp"
#include "services/service_state.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::headless_tools {
namespace data_input_tools_test {

using testing::shown;

class DataInputTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        harness_.state().manage<services::ServiceState>(std::make_shared<services::ServiceState>(
            harness_.app().data_dir / "agent-services.json", credentials_, services::BrowserOpener{}));
        harness_.state().emplace<runtime_components::GisRuntime>(runtime_components::GisRuntime{"/usr/bin/python3"});
    }
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
};

TEST_F(DataInputTools, WorkspaceFilesConnectionsAndAddresses) {
    ASSERT_TRUE(fs::atomic_write(
        workspace_ / "zone.geojson",
        R"({"type":"Polygon","coordinates":[[[116,39],[117,39],[117,40],[116,40],[116,39]]]})"));
    auto read = run_json("data_input_read", R"({"relativePath":"zone.geojson"})");
    ASSERT_TRUE(read) << shown(read);
    // The boundary is saved in the conversation and answered by its view, without geometry.
    const json::Value& boundary = (*read)["boundary"];
    EXPECT_EQ(boundary["name"].as_string(), "zone.geojson");
    EXPECT_EQ(boundary["bounds"].as_array()[2].to_f64(), 117.0);
    EXPECT_EQ(boundary["attachedToDesktopPlan"], json::Value(true));
    EXPECT_EQ(boundary.find("geometry"), nullptr) << shown(read);
    ASSERT_TRUE(boundary["boundaryId"].is_string()) << shown(read);
    const auto saved = run_json("boundaries_list", "{}");
    ASSERT_TRUE(saved) << shown(saved);
    ASSERT_EQ((*saved)["boundaries"].as_array().size(), 1u);
    EXPECT_EQ((*saved)["boundaries"].as_array()[0]["boundaryId"], boundary["boundaryId"]);
    // A download can be planned over it by its id.
    const auto planned = run("data_download_plan", json::object({{"kind", "osm"},
                                                                 {"name", "roads"},
                                                                 {"boundaryId", boundary["boundaryId"]}}));
    ASSERT_FALSE(planned);
    EXPECT_NE(planned.error().code, "BOUNDARY_NOT_IN_CONVERSATION") << shown(planned);

    // Arguments that are no data request are refused as such.
    for (const char* args : {R"({"relativePath":5})", R"({"bounds":"all"})", R"({"maxFeatures":-1})"})
        EXPECT_EQ(shown(run_json("data_input_read", args)), "INPUT_INVALID 数据参数无效") << args;

    EXPECT_EQ(shown(run_json("data_connections_list", "{}")), R"({"connections":[]})");
    auto inspected = run_json("data_layer_inspect", R"({"connectionId":"nope","layer":"public.a.geom"})");
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().code, "INPUT_CONNECTION_NOT_FOUND");
    auto bad = run_json("data_layer_inspect", R"({"connectionId":"nope","layer":"x","limit":"five"})");
    ASSERT_FALSE(bad);
    // The selection is read first, from the members the tool offers.
    for (const char* args : {R"({"filters":"name = 'a'"})", R"({"bounds":[1,2],"connectionId":"nope","layer":"x"})",
                             R"({"maxFeatures":"many","connectionId":"nope","layer":"x"})",
                             R"({"filters":[{"op":"eq","value":1}],"connectionId":"nope","layer":"x"})"})
        EXPECT_EQ(shown(run_json("data_layer_inspect", args)), "INPUT_INVALID 筛选参数无效") << args;

    // An address on this machine is refused before any request, and nothing is staged.
    auto local = run_json("data_input_read", R"({"url":"http://127.0.0.1:9/zone.geojson"})");
    ASSERT_FALSE(local) << shown(local);
    std::size_t staged = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(harness_.app().data_dir / "data-inputs"))
        staged += e.path().filename() == "input-manifest.json";
    EXPECT_EQ(staged, 1u);
}

constexpr std::string_view kReaderPassword = "tools-reader-pw-51c9";

// The agent saves a PostGIS connection from a credential file of its workspace, inspects a
// layer and reads it as a boundary; the fixture finds the password in no answer, no stored
// file but that credential file, and no log line.
TEST_F(DataInputTools, APostgisConnectionIsSavedInspectedAndRead) {
    secret(std::string(kReaderPassword));
    auto& pg = movrel::testing::PgServer::Shared();
    ASSERT_TRUE(pg.Psql("postgres", "DROP DATABASE IF EXISTS tools"));
    ASSERT_TRUE(pg.Psql("postgres", "CREATE DATABASE tools"));
    ASSERT_TRUE(pg.Psql("tools", "CREATE EXTENSION postgis;DROP ROLE IF EXISTS tools_reader;"
                                 "CREATE ROLE tools_reader LOGIN PASSWORD '" + std::string(kReaderPassword) + "';"
                                 "CREATE TABLE parcels (id int, name text, geom geometry(Polygon,4326));"
                                 "INSERT INTO parcels VALUES (1,'a',ST_GeomFromText('POLYGON((116 39,117 39,117 40,116 40,116 39))',4326)),"
                                 "(2,'b',ST_GeomFromText('POLYGON((117 39,118 39,118 40,117 40,117 39))',4326));"
                                 "GRANT SELECT ON ALL TABLES IN SCHEMA public TO tools_reader;"));
    harness_.state().emplace<data_inputs::DataInputRuntime>(
        data_inputs::DataInputRuntime{postgis_mcp::PostgisRuntime{std::filesystem::path(TELLAN_MOVREL_RUNTIME_DIR)}});
    ASSERT_TRUE(fs::atomic_write(workspace_ / "pg.json",
                                 json::to_text(json::object({{"name", "gis"},
                                                             {"host", "127.0.0.1"},
                                                             {"port", static_cast<std::uint64_t>(pg.port())},
                                                             {"database", "tools"},
                                                             {"user", "tools_reader"},
                                                             {"password", std::string(kReaderPassword)},
                                                             {"sslMode", "disable"}}))));
    given(workspace_ / "pg.json");
    auto saved = run_json("data_connection_connect", R"({"credentialFile":"pg.json"})");
    ASSERT_TRUE(saved) << shown(saved);
    ASSERT_TRUE((*saved)["error"].is_null()) << shown(saved);
    EXPECT_EQ((*saved)["connection"]["type"].as_string(), "PostGIS");
    EXPECT_NE(json::to_text((*saved)["layers"]).find("public.parcels.geom"), std::string::npos) << shown(saved);
    const std::string id = (*saved)["connection"]["id"].as_string();

    auto listed = run_json("data_connections_list", "{}");
    EXPECT_EQ(shown(listed), R"({"connections":[{"id":")" + id + R"(","name":"gis","readOnly":true}]})");
    auto inspected = run("data_layer_inspect", json::object({{"connectionId", id}, {"layer", "public.parcels.geom"}}));
    ASSERT_TRUE(inspected) << shown(inspected);
    EXPECT_EQ((*inspected)["featureCount"].as_u64(), 2u) << shown(inspected);
    // The selection narrows what is counted: by a filter, and by the bounds.
    const std::string layer = R"("connectionId":")" + id + R"(","layer":"public.parcels.geom")";
    for (const std::string selection : {R"("filters":[{"field":"name","op":"eq","value":"b"}])",
                                        R"("bounds":[117.2,39.2,117.8,39.8])"}) {
        auto narrowed = run_json("data_layer_inspect", "{" + layer + "," + selection + "}");
        ASSERT_TRUE(narrowed) << shown(narrowed);
        EXPECT_EQ((*narrowed)["featureCount"].as_u64(), 1u) << selection << " " << shown(narrowed);
    }
    auto read = run("data_input_read", json::object({{"connectionId", id}, {"layer", "public.parcels.geom"}}));
    ASSERT_TRUE(read) << shown(read);
    EXPECT_EQ((*read)["boundary"]["name"].as_string(), "public.parcels.geom.geojson");
    EXPECT_TRUE((*read)["boundary"]["boundaryId"].is_string()) << shown(read);
    const auto& bounds = (*read)["boundary"]["bounds"].as_array();
    EXPECT_NEAR(bounds[0].to_f64(), 116.0, 1e-9);
    EXPECT_NEAR(bounds[2].to_f64(), 118.0, 1e-9);
    // A layer the connection did not list is answered as an error of the inspection.
    auto missing = run("data_layer_inspect", json::object({{"connectionId", id}, {"layer", "public.nothing.geom"}}));
    ASSERT_TRUE(missing) << shown(missing);
    EXPECT_EQ((*missing)["error"]["code"].as_string(), "INPUT_LAYER_NOT_FOUND") << shown(missing);
}

// A login the database refuses, or a certificate the program cannot use, is the user's to
// settle in the application: the agent is told so, and never the connection's host, user or
// certificate path.
TEST_F(DataInputTools, ARefusedLoginOrCertificateAsksTheUserWithoutTheConnectionsDetails) {
    // An account of its own: the data folder is the test process's, and another test's
    // connections stay in its account.
    sign_in("refused-login");
    set_permission(WorkspacePermission::fullAccess);
    ASSERT_EQ(shown(run_json("data_connections_list", "{}")), R"({"connections":[]})");
    auto& pg = movrel::testing::PgServer::Shared();
    ASSERT_TRUE(pg.Psql("postgres", "DROP DATABASE IF EXISTS tools_login"));
    ASSERT_TRUE(pg.Psql("postgres", "CREATE DATABASE tools_login"));
    ASSERT_TRUE(pg.Psql("tools_login", "DROP ROLE IF EXISTS tools_login_user;"
                                       "CREATE ROLE tools_login_user LOGIN PASSWORD 'login-pw-77a1';"));
    harness_.state().emplace<data_inputs::DataInputRuntime>(
        data_inputs::DataInputRuntime{postgis_mcp::PostgisRuntime{std::filesystem::path(TELLAN_MOVREL_RUNTIME_DIR)}});
    auto draft = [&](std::string_view extra_key, std::string_view extra) {
        auto args = json::object({{"name", "gis"},
                                  {"host", "127.0.0.1"},
                                  {"port", static_cast<std::uint64_t>(pg.port())},
                                  {"database", "tools_login"},
                                  {"user", "tools_login_user"},
                                  {"sslMode", "disable"}});
        args.as_object()[std::string(extra_key)] = json::Value(std::string(extra));
        return args;
    };
    struct Case {
        const char* name;
        json::Value args;
    };
    const Case cases[] = {
        // The agent's password is never used: the database refuses the empty one.
        {"a refused login", draft("password", "login-pw-77a1")},
        {"a certificate that is none", draft("sslRootCert", "not a certificate")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = run("data_connection_connect", c.args);
        ASSERT_TRUE(answer) << shown(answer);
        EXPECT_EQ(json::to_text((*answer)["error"]),
                  R"({"code":"USER_INPUT_REQUIRED","message":"请在应用的数据库连接中配置认证信息和证书后重试后台任务"})");
        EXPECT_EQ(answer->find("authentication"), nullptr) << shown(answer);
        const std::string text = json::to_text(*answer);
        for (const char* detail : {"127.0.0.1", "tools_login_user", "login-pw-77a1", "certificate"})
            EXPECT_EQ(text.find(detail), std::string::npos) << detail << " in " << text;
    }
    EXPECT_EQ(shown(run_json("data_connections_list", "{}")), R"({"connections":[]})");
}

}  // namespace data_input_tools_test
}  // namespace tellan::headless_tools
