// The server program in HTTP mode with two databases, the private PostgreSQL and
// PGlite's pgvector, a knowledge-base file, custom definitions and the loopback
// embedding service; the SDK's MCP client reads resources and runs the tools
// with one API token per database.
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "child_process.hpp"
#include "embed_server.hpp"
#include "pg_fixture.hpp"
#include "pglite_server.hpp"
#include "tellan/base/json/reader.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;

// Row ids in docs are the index plus one. The test searches for "ships in the harbour" and expects
// the first sentence, id 1, to rank first.
const std::vector<std::string> kShips = {"Ships sail into the harbour at dawn", "Bread rises slowly in a warm kitchen",
                                         "A lighthouse keeper watches the harbour lights",
                                         "Glaciers carve deep valleys over centuries"};

struct Chunk {
    const char *text, *title, *project, *version;
};
// The first entry is the one the test expects as the best match for "window functions over
// partitions"; its project, version and title appear word for word in the expected text.
const std::vector<Chunk> kChunks = {{"Window functions compute over partitions", "Windows", "PostgreSQL", "17"},
                                    {"Connection pools keep sessions warm", "Pools", "Movrel Quillon", "1"},
                                    {"Vacuum reclaims dead tuples", "Vacuum", "PostgreSQL", "17"}};

// The knowledge base: one chunk a row, its Ollama vector as float32 bytes.
void writeKnowledgebase(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE chunks (id INTEGER PRIMARY KEY, text TEXT, title TEXT, section TEXT, project_name "
                           "TEXT, project_version TEXT, file_path TEXT, openai_embedding BLOB, voyage_embedding BLOB, "
                           "ollama_embedding BLOB)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Only the Ollama vector is filled, so the two other embedding columns stay NULL. The section
    // is an empty string, not NULL.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO chunks (text, title, section, project_name, project_version, file_path, ollama_embedding) "
                           "VALUES (?, ?, '', ?, ?, 'doc.md', ?)", -1, &st, nullptr);
    for (const auto& c : kChunks) {
        // A stepped statement must be reset before it can be bound again; on the first round this
        // does nothing.
        sqlite3_reset(st);
        // SQLITE_STATIC makes no copy, which holds because the texts are string literals that
        // outlive the statement.
        sqlite3_bind_text(st, 1, c.text, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, c.title, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, c.project, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, c.version, -1, SQLITE_STATIC);
        std::vector<float> v;
        for (double x : EmbedServer::Vector(c.text)) v.push_back(static_cast<float>(x));
        // The length is in bytes, four for each float. SQLITE_TRANSIENT makes SQLite copy the
        // vector, since v is gone at the end of this round.
        sqlite3_bind_blob(st, 5, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Adds a scratch folder to the PostgreSQL fixture for the configuration, tokens, definitions,
// knowledge base and server log.
class RealData : public PgFixture {
protected:
    // The base SetUp must run too: it creates the pgmcp_it database that the configuration points
    // to.
    void SetUp() override {
        PgFixture::SetUp();
        dir_ = (std::filesystem::temp_directory_path() / fmt::format("pgmcp-real-{}", ::getpid())).string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the server program once to create a token bound to the given database, so the
    // configuration file must already be written. The token is the 44 characters after the
    // 7-character "Token: " label. Without the label the result is empty, which the caller's
    // length check catches.
    std::string token(const std::string& config, const std::string& database) {
        auto r = RunChild({PGMCP_SERVER_BINARY, "-config", config, "-add-token", "-token-note", database,
                           "-token-expiry", "1d", "-token-database", database},
                          EnvWith({}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto at = r.out.find("Token: ");
        return at == std::string::npos ? std::string() : r.out.substr(at + 7, 44);
    }

    std::string dir_;
};

// Prepares the backends first, then the files that refer to their ports, then the tokens, and only
// then starts the server. A node client makes all the MCP calls and prints one JSON object, and
// the rest of the test checks its fields.
TEST_F(RealData, SDKClientOverHTTPWithTwoDatabases) {
    if (!std::filesystem::exists(PGMCP_E2E_DIR "/node_modules/@modelcontextprotocol/sdk")) {
        GTEST_FAIL() << "npm packages missing: run scripts/setup";
    }
    // The column's dimension has to equal that of the embedding service, because pgvector rejects
    // vectors of another length.
    std::string sql = fmt::format("CREATE TABLE docs (id int PRIMARY KEY, content text, content_embedding vector({}));\n",
                                  EmbedServer::kDimensions);
    // The sentences contain no single quotes, so they can go into the SQL text as they are.
    for (std::size_t i = 0; i < kShips.size(); ++i)
        sql += fmt::format("INSERT INTO docs VALUES ({}, '{}', '{}');\n", i + 1, kShips[i], EmbedServer::Literal(kShips[i]));
    PgliteServer pglite("real", sql);
    ASSERT_TRUE(pglite.started()) << pglite.failure();
    EmbedServer embed;
    writeKnowledgebase(dir_ + "/kb.db");

    // The count is limited to ids up to 150 so that rows which other tests add through add_item
    // (1000) or p_add (1001) do not change the result.
    std::ofstream(dir_ + "/definitions.yaml") << R"(resources:
  - {uri: "custom://item-count", name: item_count, description: Items for sale, type: sql, sql: "SELECT count(*) AS n FROM items WHERE id <= 150"}
  - uri: custom://about
    name: about
    type: static
    data: {shop: Tellan, open: true}
tools:
  - name: item_name
    description: The name of one item
    type: sql
    sql: "SELECT name FROM items WHERE id = $1"
    input_schema:
      properties:
        id: {type: integer, description: the item}
      required: [id]
)";
    const auto vectors = pglite.Entry("vectors");
    const auto config = dir_ + "/config.yaml";
    // Doubled braces are fmt's escape for literal ones, so {{name: main becomes {name: main, while
    // {pg} and the like are filled in. One embedding service plays both providers: the OpenAI one
    // under /v1 for the tools and the Ollama one at its root for the knowledge base.
    std::ofstream(config) << fmt::format(
        R"(http:
  auth:
    token_file: {dir}/tokens.yaml
    user_file: {dir}/users.yaml
databases:
  - {{name: main, host: 127.0.0.1, port: {pg}, database: pgmcp_it, user: writer, password: {pw}, sslmode: disable}}
  - {{name: vectors, host: 127.0.0.1, port: {pglite}, database: postgres, user: postgres, password: {pglitepw}, sslmode: disable, pool_max_conns: 1}}
embedding:
  enabled: true
  provider: openai
  openai_api_key: {key}
  openai_base_url: {embed}/v1
knowledgebase:
  enabled: true
  database_path: {dir}/kb.db
  embedding_provider: ollama
  embedding_ollama_url: {embed}
custom_definitions_path: {dir}/definitions.yaml
)",
        fmt::arg("dir", dir_), fmt::arg("pg", Server().port()), fmt::arg("pw", kWriterPassword),
        fmt::arg("pglite", vectors.port), fmt::arg("pglitepw", vectors.password), fmt::arg("key", EmbedServer::kKey),
        fmt::arg("embed", embed.url()));
    // Each token is tied to one database, so the client picks the database by the token it sends.
    auto mainToken = token(config, "main");
    auto vectorsToken = token(config, "vectors");
    ASSERT_EQ(mainToken.size(), 44u);
    ASSERT_EQ(vectorsToken.size(), 44u);

    const int port = FreeLoopbackPort();
    ServerProcess server({PGMCP_SERVER_BINARY, "-http", "-addr", fmt::format("127.0.0.1:{}", port), "-config", config},
                         dir_ + "/server.err");
    // The newline in the awaited text makes sure the whole port number was printed. The client
    // starts only after this, so it does not meet a closed port.
    ASSERT_TRUE(server.WaitFor(fmt::format("Starting MCP server in HTTP mode on 127.0.0.1:{}\n", port))) << server.Err();
    // The tokens travel in the environment, not in the arguments.
    auto r = RunChild({"node", PGMCP_E2E_DIR "/real_data_client.mjs", fmt::format("http://127.0.0.1:{}/mcp/v1", port)},
                      EnvWith({"PGMCP_MAIN_TOKEN=" + mainToken, "PGMCP_VECTORS_TOKEN=" + vectorsToken}));
    ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << server.Err();
    // The client's standard output must be nothing but JSON.
    auto v = json::parse(r.out);
    ASSERT_TRUE(v) << r.out;

    // An exact comparison, so adding, removing or renaming a tool changes this list. The custom
    // item_name stands among the built-in tools, in alphabetical order.
    EXPECT_EQ((*v)["tools"], json::array({"count_rows", "execute_explain", "generate_embedding", "get_schema_info", "item_name",
                                          "query_database", "read_resource", "search_knowledgebase", "similarity_search"}));
    EXPECT_EQ((*v)["resources"], json::array({"custom://about", "custom://item-count", "pg://system_info"}));
    EXPECT_EQ((*v)["systemInfo"]["connection_name"].as_string(), "main");
    EXPECT_EQ((*v)["systemInfo"]["database"].as_string(), "pgmcp_it");
    // A column header line followed by the one value, from the seeded rows 1 to 150.
    EXPECT_EQ((*v)["itemCount"].as_string(), "n\n150\n");
    // The keys come back sorted, open before shop, though the definitions file has them the other
    // way round.
    EXPECT_EQ((*v)["about"].as_string(), "{\n  \"open\": true,\n  \"shop\": \"Tellan\"\n}");

    const auto explain = (*v)["explain"]["text"].as_string();
    EXPECT_FALSE((*v)["explain"]["isError"].as_bool());
    EXPECT_TRUE(explain.starts_with("Database: main\n\nQuery:\nSELECT name FROM items WHERE id = 7\n\nExecution Plan:\n")) << explain;
    EXPECT_NE(explain.find("Index Scan using items_pkey on items"), std::string::npos) << explain;
    // PostgreSQL prints actual times only when the query was really executed, not just planned.
    EXPECT_NE(explain.find("actual time="), std::string::npos);
    EXPECT_TRUE((*v)["refused"]["isError"].as_bool());
    EXPECT_NE((*v)["refused"]["text"].as_string().find("Only SELECT queries are supported."), std::string::npos);

    EXPECT_FALSE((*v)["custom"]["isError"].as_bool());
    // The seed row with id 42, whose name was built as 'item ' || 42.
    EXPECT_EQ((*v)["custom"]["text"].as_string(), "name\nitem 42");

    const auto knowledge = (*v)["knowledge"]["text"].as_string();
    EXPECT_FALSE((*v)["knowledge"]["isError"].as_bool()) << knowledge;
    // The expected score is worked out from the same deterministic vectors instead of being
    // written down, so it follows any change to the embedding service. It is printed with three
    // decimals: a cosine of 0.8125 would be looked for as 0.812 and 0.75 as 0.750.
    const auto q = EmbedServer::Vector("window functions over partitions");
    EXPECT_NE(knowledge.find(fmt::format("Found 2 relevant chunks:\n\nResult 1/2\nProject: PostgreSQL 17\nTitle: Windows\n"
                                         "Similarity: {:.3f}\n\nWindow functions compute over partitions\n",
                                         EmbedServer::Cosine(q, EmbedServer::Vector(kChunks[0].text)))),
              std::string::npos)
        << knowledge;

    // The second token reaches PGlite: its own system information and pgvector.
    EXPECT_EQ((*v)["vectorInfo"]["connection_name"].as_string(), "vectors");
    // The version string of the WebAssembly build names wasm32, which shows that the answer came
    // from PGlite and not from the native server.
    EXPECT_NE((*v)["vectorInfo"]["full_version"].as_string().find("wasm32"), std::string::npos) << r.out;
    const auto similar = (*v)["similar"]["text"].as_string();
    EXPECT_FALSE((*v)["similar"]["isError"].as_bool()) << similar;
    EXPECT_TRUE(similar.starts_with("Database: vectors\nTable: docs\n\nSimilarity Search Results (Summary): \"ships in the "
                                    "harbour\"\n"))
        << similar;
    // All four seeded sentences are reported, and the first must hold rank one.
    EXPECT_NE(similar.find("Found 4 relevant chunks. Showing summaries:\n\n1. Score: "), std::string::npos) << similar;
    EXPECT_NE(similar.find("(rank #1)\n   Ships sail into the harbour at dawn\n"), std::string::npos) << similar;
    const auto ids = (*v)["ids"]["text"].as_string();
    // The tool reports a distance, not a similarity, hence one minus the cosine: 0.75 would show
    // as 0.2500. ID 1 is the first sentence, as ids start at one.
    const auto qs = EmbedServer::Vector("ships in the harbour");
    EXPECT_NE(ids.find(fmt::format("Found 3 matching rows. Row IDs and distances:\n\n1. ID: 1 | Distance: {:.4f}\n",
                                   1 - EmbedServer::Cosine(qs, EmbedServer::Vector(kShips[0])))),
              std::string::npos)
        << ids;

    // Stopping comes before the log checks so that shutdown output is searched as well. Exit code
    // 0 means SIGTERM led to an orderly end.
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    // A lower bound: it shows that the server fetched vectors from the loopback service, and
    // further requests do not fail the test.
    EXPECT_GE(embed.requests(), 3);
    // Looks for four secrets in three outputs, twelve checks in all. The message quotes at most
    // 2000 characters of the output.
    for (const auto& where : {server.Err(), server.Out(), r.out}) {
        for (const auto& secret : {mainToken, vectorsToken, std::string(EmbedServer::kKey), std::string(kWriterPassword)})
            EXPECT_EQ(where.find(secret), std::string::npos) << secret << " in:\n" << where.substr(0, 2000);
    }
}

}  // namespace
}  // namespace movrel::testing
