// The server program as a child process: command line, start-up banner,
// serving over standard input and output, and a real MCP client on Node.js.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "child_process.hpp"
#include "pg_fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;

std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / fmt::format("pgmcp-{}-{}", ::getpid(), name)).string();
}

std::string write_config(const std::string& name, const std::string& text) {
    auto path = temp_path(name);
    std::ofstream(path) << text;
    return path;
}

// The desktop program's way: one entry without connection fields, the
// connection in MOVREL_DB_* variables.
std::vector<std::string> connection_env(int port) {
    return EnvWith({"MOVREL_DB_HOST=127.0.0.1", fmt::format("MOVREL_DB_PORT={}", port), "MOVREL_DB_NAME=pgmcp_it",
                    "MOVREL_DB_USER=writer", std::string("MOVREL_DB_PASSWORD=") + kWriterPassword,
                    "MOVREL_DB_SSLMODE=disable", "MOVREL_MCP_LOG_LEVEL=info", "MOVREL_DB_LOG_LEVEL=debug",
                    "PGPASSFILE=/nonexistent/pgpass"});
}

TEST(ServerCommandLine, ExitCodesAndMessages) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err_start;
    } cases[] = {
        {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of " PGMCP_SERVER_BINARY ":\n"},
        {{"-db-port", "x"}, 2, "invalid value \"x\" for flag -db-port: parse error\n"},
        {{"-help"}, 0, "Usage of "},
        {{"serve", "-http"}, 1, "Error: unexpected arguments: serve -http\nRun with -help for usage information.\n"},
        {{"-tls"}, 1, "ERROR: TLS options (-tls, -cert, -key, -chain) require -http flag\nUsage of "},
        {{"-db-host", "a", "-db-hosts", "b:1"}, 1, "ERROR: -db-host and -db-hosts are mutually exclusive\n"},
        {{"-config", "/nonexistent/x.yaml", "-db-hosts", "h:x"}, 1,
         "ERROR: applying CLI flags: invalid --db-hosts value: invalid port in host entry \"h:x\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {PGMCP_SERVER_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = RunChild(argv, EnvWith({}));
        EXPECT_EQ(r.exit_code, c.code) << c.args[0] << ": " << r.err;
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // -tls given the value false without -http passes the TLS rule and serves.
    auto r = RunChild({PGMCP_SERVER_BINARY, "-tls=false", "-config", "/nonexistent/x.yaml"}, EnvWith({}),
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
    EXPECT_NE(r.err.find("Database: Not configured\nMode: STDIO\n"), std::string::npos) << r.err;
}

using StdioServer = PgFixture;

TEST_F(StdioServer, ServesUntilInputEndsWithoutLeakingThePassword) {
    auto trace = temp_path("trace.jsonl");
    auto config = write_config("stdio.yaml", "databases:\n  - name: default\ntrace_file: " + trace + "\n");
    std::string input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
        "\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"query_database\","
        "\"arguments\":{\"query\":\"SELECT name FROM items WHERE id = 7\",\"password\":\"" +
        std::string(kWriterPassword) +
        "\"}}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"query_database\","
        "\"arguments\":{\"query\":\"use database " + Url("postgres") + "\"}}}\n"
        // A copy call answers, and the server goes on serving.
        "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"query_database\","
        "\"arguments\":{\"query\":\"COPY items TO STDOUT\"}}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\"}\n";
    auto r = RunChild({PGMCP_SERVER_BINARY, "-config", config}, connection_env(Server().port()), input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(fmt::format("Tracing: ENABLED ({})\n", trace)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(fmt::format("Connected to database: writer@127.0.0.1:{}/pgmcp_it\nMode: STDIO\n",
                                     Server().port())),
              std::string::npos)
        << r.err;
    std::vector<std::string> lines;
    for (std::size_t p = 0, n; (n = r.out.find('\n', p)) != std::string::npos; p = n + 1) lines.push_back(r.out.substr(p, n - p));
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_NE(lines[0].find(R"("serverInfo":{"name":"movrel-postgres-mcp","version":"1.1.0"})"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
    EXPECT_NE(lines[1].find(R"({"name":"query_database")"), std::string::npos);
    EXPECT_NE(lines[2].find(R"(Results (1 rows):\nname\nitem 7")"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(R"("isError":true)"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find(R"("isError":true)"), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find("COPY ... TO STDOUT is not supported"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":6,"result":{}})");

    std::ifstream in(trace);
    std::string traced((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(traced.find(R"("type":"session_start")"), std::string::npos);
    EXPECT_NE(traced.find(R"("type":"session_end")"), std::string::npos);
    EXPECT_NE(traced.find(R"("password":"[REDACTED]")"), std::string::npos) << traced;
    for (const auto* where : {&r.out, &r.err, &traced}) {
        EXPECT_EQ(where->find(kWriterPassword), std::string::npos) << *where;
    }
    std::filesystem::remove(trace);
    std::filesystem::remove(config);
}

TEST(StdioServerUnreachable, AnswersAndRetriesOnDemand) {
    auto config = write_config("down.yaml", "databases:\n  - {name: a, host: 127.0.0.1, port: 1, user: u, sslmode: disable}\n");
    auto r = RunChild({PGMCP_SERVER_BINARY, "-config", config}, EnvWith({}),
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"count_rows\","
                      "\"arguments\":{\"table\":\"x\"}}}\n");
    std::filesystem::remove(config);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.starts_with("WARNING: Failed to connect to database 'a' (u@127.0.0.1:1/): unable to ping database: "))
        << r.err;
    EXPECT_NE(r.err.find("WARNING: No databases are currently reachable; the server will retry connections on demand\nMode: STDIO\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(R"("name":"count_rows")"), std::string::npos);
    EXPECT_NE(r.out.find(R"(Failed to get database client: no database connection configured: failed to connect to database 'a': )"),
              std::string::npos)
        << r.out;
}

TEST(StdioServerDefinitions, CustomPromptsAndResourcesAtStartUp) {
    auto defs = write_config("defs.yaml", R"(
prompts:
  - name: design-schema
    description: Mine
    arguments: [{name: table, required: true}]
    messages: [{role: user, content: {type: text, text: "Design {{table}}"}}]
resources:
  - {uri: "custom://static", name: s, type: static, data: {a: [1, "two"]}}
  - {uri: "custom://sql", name: q, type: sql, sql: "SELECT 1"}
)");
    auto config = write_config("defs-config.yaml", "custom_definitions_path: " + defs + "\n");
    auto r = RunChild({PGMCP_SERVER_BINARY, "-config", config}, EnvWith({}),
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"prompts/get\",\"params\":{\"name\":\"design-schema\","
                      "\"arguments\":{\"table\":\"orders\"}}}\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"resources/list\"}\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(fmt::format("Loading custom definitions from: {}\nRegistered custom prompt: design-schema\n"
                                     "Registered custom static resource: custom://static\n"
                                     "Registered custom SQL resource: custom://sql\n"
                                     "Loaded 1 custom prompt(s), 2 custom resource(s), and 0 custom tool(s)\n",
                                     defs)),
              std::string::npos)
        << r.err;
    // The custom prompt replaced the built-in of the same name.
    EXPECT_NE(r.out.find(R"("description":"Mine")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("text":"Design orders")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("uri":"custom://static")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("uri":"custom://sql")"), std::string::npos) << r.out;

    std::ofstream(defs) << "prompts: [{name: a, messages: [{role: user, content: {type: text, text: '{{x}}'}}]}]\n";
    auto bad = RunChild({PGMCP_SERVER_BINARY, "-config", config}, EnvWith({}), "");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("ERROR: Failed to load custom definitions: validation failed: prompt 0: message 0: "
                           "template references undefined argument: x\n"),
              std::string::npos)
        << bad.err;
    std::filesystem::remove(defs);
    std::filesystem::remove(config);
}

using NodeClient = PgFixture;

TEST_F(NodeClient, McpSdkClientDrivesTheServer) {
    if (!std::filesystem::exists(PGMCP_E2E_DIR "/node_modules/@modelcontextprotocol/sdk")) {
        GTEST_FAIL() << "npm packages missing: run scripts/setup";
    }
    auto config = write_config("node.yaml", "databases:\n  - name: default\n");
    auto r = RunChild({"node", PGMCP_E2E_DIR "/client.mjs", PGMCP_SERVER_BINARY, config},
                      connection_env(Server().port()));
    std::filesystem::remove(config);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto parsed = json::parse(r.out);
    ASSERT_TRUE(parsed) << r.out;
    const auto& v = *parsed;
    EXPECT_EQ(v["server"]["name"].as_string(), "movrel-postgres-mcp");
    EXPECT_EQ(v["server"]["version"].as_string(), "1.1.0");
    EXPECT_EQ(v["tools"], json::array({"count_rows", "execute_explain", "generate_embedding", "get_schema_info", "query_database", "read_resource", "similarity_search"}));
    EXPECT_EQ(v["query"]["content"].as_array().at(0)["text"].as_string(),
              "Database: default\n\nSQL Query:\nSELECT id, name FROM items ORDER BY id LIMIT 3\n\nResults (2 rows shown, "
              "more available - use offset=2 for next page or count_rows for total):\nid\tname\n1\titem 1\n2\titem 2");
    EXPECT_EQ(v["rejected"]["isError"], json::Value(true));
    EXPECT_NE(v["schema"]["content"].as_array().at(0)["text"].as_string().find("public\titems\tTABLE\tThings for sale\tid\tinteger\tNO"),
              std::string::npos);
    EXPECT_TRUE(v["count"]["content"].as_array().at(0)["text"].as_string().ends_with("Count: 10"));
    EXPECT_EQ(v["prompts"], json::array({"design-schema", "diagnose-query-issue", "explore-database", "setup-semantic-search"}));
    ASSERT_EQ(v["resources"].as_array().size(), 1u) << r.out;
    EXPECT_EQ(v["resources"].as_array()[0]["uri"].as_string(), "pg://system_info");
    EXPECT_EQ(v["resources"].as_array()[0]["mimeType"].as_string(), "application/json");
    const auto& contents = v["systemInfo"]["contents"].as_array();
    ASSERT_EQ(contents.size(), 1u) << r.out;
    auto info = json::parse(contents[0]["text"].as_string());
    ASSERT_TRUE(info) << r.out;
    EXPECT_EQ((*info)["database"].as_string(), "pgmcp_it");
    EXPECT_EQ((*info)["connection_name"].as_string(), "default");
    EXPECT_TRUE((*info)["port"].is_integer());
    EXPECT_TRUE((*info)["postgresql_version"].as_string().starts_with("15")) << r.out;
    // The tool answers the same text as the resource.
    EXPECT_EQ(v["viaTool"]["content"].as_array().at(0)["text"], contents[0]["text"]);
}

}  // namespace
}  // namespace movrel::testing
