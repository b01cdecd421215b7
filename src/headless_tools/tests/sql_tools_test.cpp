// The SQL connection tools through the executor, with the real DBHub child on a SQLite file
// in the workspace and a private MariaDB.
#include <gtest/gtest.h>

#include <cstdlib>

#include "headless_fixture.hpp"
#include "mariadb_server.hpp"
#include "services/service_state.hpp"
#include "sql_connections/sql_operations.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::headless_tools {
namespace sql_tools_test {

using testing::shown;

// Runs the SQL tools against two real databases: a small SQLite file made for the test in the
// workspace, and a MariaDB server. A connection is saved first, then its id is used to search
// objects and run queries, which go through a separate DBHub process. The tests check what the
// agent gets to see, that writes are refused and leave the data as it was, and that a password
// does not show up in the answers checked. SetUp registers the service state and the runtime's
// location before a tool is called, since the tools find both through the harness.
class SqlTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // The credentials live in memory and are shared with the fixture, so saving a password
        // does not touch the system's credential store. The browser opener is left empty.
        harness_.state().manage<services::ServiceState>(std::make_shared<services::ServiceState>(
            harness_.app().data_dir / "agent-services.json", credentials_, services::BrowserOpener{}));
        // The runtime directory and the Node path are fixed by the build through macros, and the
        // manifest hash is a constant of the SQL code.
        harness_.state().emplace<sql_connections::SqlRuntimeSource>(sql_connections::SqlRuntimeSource{
            {std::filesystem::path(TELLAN_DBHUB_RUNTIME_DIR)}, std::string(sql_mcp::kDbhubManifestSha256),
            std::filesystem::path(TELLAN_CODEX_RUNTIME_NODE)});
        std::filesystem::create_directories(workspace_ / "data");
        // Python's sqlite3 module writes the database, so python3 must be on the path. The commit
        // is needed for the two rows to be in the file when the script ends.
        std::string make = "python3 -c \"import sqlite3; c = sqlite3.connect('" + (workspace_ / "data/shop.db").string() +
                           "'); c.execute('CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)'); "
                           "c.executemany('INSERT INTO items VALUES (?, ?)', [(1, 'a'), (2, 'b')]); c.commit()\"";
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs without
        // its database.
        ASSERT_EQ(std::system(make.c_str()), 0);
    }
    void TearDown() override {
        HeadlessTest::TearDown();
        std::filesystem::remove_all(harness_.app().data_dir / "sql-inputs");
    }

    // Saves the SQLite file through the tool and gives the new connection's id.
    std::string connect_shop() {
        auto saved = run_json("sql_connection_connect", R"({"kind":"sqlite","name":"shop","relativePath":"data/shop.db"})");
        // Success alone is not enough: a call can succeed with an `error` member and no
        // `connection`, as the MariaDB test shows.
        EXPECT_TRUE(saved && saved->find("connection")) << shown(saved);
        return saved && saved->find("connection") ? (*saved)["connection"]["id"].as_string() : std::string();
    }
    // The arguments are built as a JSON object, not spliced into text, so quotes, line breaks and
    // zero bytes in the SQL arrive intact.
    Result<json::Value> query(const std::string& id, std::string_view sql) {
        return run("sql_query", json::object({{"connectionId", id}, {"sql", std::string(sql)}}));
    }

    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
};

TEST_F(SqlTools, ASqliteFileIsConnectedListedSearchedAndQueried) {
    auto saved = run_json("sql_connection_connect", R"({"kind":"sqlite","name":"shop","relativePath":"data/shop.db"})");
    ASSERT_TRUE(saved) << shown(saved);
    const std::string id = (*saved)["connection"]["id"].as_string();
    // The agent sees the connection only by id, name and kind.
    EXPECT_EQ(json::to_text((*saved)["connection"]),
              R"({"id":")" + id + R"(","kind":"sqlite","name":"shop","readOnly":true})");
    // A SQLite file needs no login, so the answer has no authentication part.
    EXPECT_EQ(saved->find("authentication"), nullptr);
    // Connecting also reads the catalog, which accounts for the single tool call counted on the
    // next line.
    EXPECT_NE(json::to_text((*saved)["catalog"]).find("items"), std::string::npos) << shown(saved);
    EXPECT_EQ((*saved)["mcp"]["toolCalls"].as_u64(), 1u);

    // The unknown argument is ignored, and the entry has the same four members as the answer to
    // the connect call.
    EXPECT_EQ(shown(run_json("sql_connections_list", R"({"x":1})")),
              R"({"connections":[{"id":")" + id + R"(","kind":"sqlite","name":"shop","readOnly":true}]})");

    // The spaces in front and the line break at the end are part of the test: they must not get
    // the query refused.
    auto rows = query(id, "  SELECT name FROM items ORDER BY id\n");
    ASSERT_TRUE(rows) << shown(rows);
    // Looks for the rows as a fragment of the text, so the structure around them in the DBHub
    // answer stays open.
    EXPECT_NE(json::to_text((*rows)["result"]).find(R"([{"name":"a"},{"name":"b"}])"), std::string::npos) << shown(rows);
    EXPECT_TRUE((*rows)["readOnly"].as_bool());
    // Rows come from a database whose content nobody has vouched for, and the answer has to carry
    // that mark; the search result below has it too.
    EXPECT_TRUE((*rows)["untrustedContent"].as_bool());
    EXPECT_EQ((*rows)["mcp"]["maxRows"].as_u64(), 500u);

    // The pattern is matched as in SQL LIKE, with % for any run of characters.
    auto search = run("sql_objects_search", json::object({{"connectionId", id}, {"pattern", "it%"}}));
    ASSERT_TRUE(search) << shown(search);
    EXPECT_NE(json::to_text((*search)["result"]).find("items"), std::string::npos) << shown(search);
    EXPECT_TRUE((*search)["untrustedContent"].as_bool());
    // A pattern without a match is a successful search with an empty outcome, not an error.
    auto none = run("sql_objects_search", json::object({{"connectionId", id}, {"pattern", "zz%"}}));
    ASSERT_TRUE(none) << shown(none);
    EXPECT_EQ(json::to_text((*none)["result"]).find("items"), std::string::npos) << shown(none);
}

// Writes that a read-only query must refuse, on either engine.
const char* const kToolWrites[] = {
    "DELETE FROM items",
    "SELECT 1; DELETE FROM items",
    "/* read */ UPDATE items SET name = 'x'",
    "INSERT INTO items VALUES (9, 'new')",
    "CREATE TABLE extra (a INT)",
    "DROP TABLE items",
};

TEST_F(SqlTools, SqliteQueriesStayReadOnly) {
    const std::string id = connect_shop();
    ASSERT_FALSE(id.empty());
    // The whole file is kept as bytes, so a change outside the table, such as in the header, would
    // show up as well.
    const std::string before = fs::read_file(workspace_ / "data/shop.db").value();
    std::vector<std::string> writes(std::begin(kToolWrites), std::end(kToolWrites));
    writes.insert(writes.end(), {"ATTACH DATABASE 'other.db' AS o", "PRAGMA user_version = 7", "VACUUM"});
    for (const auto& write : writes) {
        // The loop asks only for a refusal; the exact code and message are checked once, for the
        // plain DELETE below.
        auto refused = query(id, write);
        EXPECT_FALSE(refused) << write << ": " << shown(refused);
    }
    EXPECT_EQ(shown(query(id, "DELETE FROM items")), "INPUT_READ_ONLY 当前数据连接用于读取，不执行写入 SQL");
    EXPECT_EQ(fs::read_file(workspace_ / "data/shop.db").value(), before);
    // The attached name is relative, so both the workspace and the folder of the database are
    // checked for a stray file.
    EXPECT_FALSE(std::filesystem::exists(workspace_ / "other.db"));
    EXPECT_FALSE(std::filesystem::exists(workspace_ / "data/other.db"));
}

TEST_F(SqlTools, MariaDbQueriesStayReadOnlyAndPasswordsNeverComeFromTheAgent) {
    secret("right-pw-4711");
    // The server is shared, so the statements below drop and recreate what they need and can be
    // repeated on a server already in use.
    auto& server = sql_mcp::testing::MariaDbServer::shared();
    // The account gets full rights on purpose: when a write is refused later, it is not the
    // database's permissions that refused it.
    ASSERT_TRUE(server.sql("DROP DATABASE IF EXISTS tools; CREATE DATABASE tools; "
                           "CREATE TABLE tools.items (id INT PRIMARY KEY, name TEXT); "
                           "INSERT INTO tools.items VALUES (1, 'a'), (2, 'b'); "
                           "CREATE OR REPLACE USER 'tools'@'127.0.0.1' IDENTIFIED BY 'right-pw-4711'; "
                           "GRANT ALL ON tools.* TO 'tools'@'127.0.0.1';"));
    // The same draft is used twice, by the agent through the tool and by the user through the
    // direct save, so the different outcome is due to the caller and not to the data.
    auto draft = json::object({{"kind", "mysql"}, {"name", "maria"}, {"host", "127.0.0.1"},
                               {"port", std::uint64_t(server.port())}, {"database", "tools"}, {"user", "tools"},
                               {"password", "right-pw-4711"}, {"sslMode", "disable"}});
    // The right password, given by the agent, is blanked: the user must set it up in the app.
    auto answer = run("sql_connection_connect", draft);
    ASSERT_TRUE(answer) << shown(answer);
    // The tool call itself succeeds and the problem sits in an `error` member, which is why the
    // answer is asserted true before this.
    EXPECT_EQ(json::to_text(*answer),
              R"({"error":{"code":"USER_INPUT_REQUIRED","message":"请在应用的数据库连接中配置认证信息和证书后重试后台任务"}})");
    EXPECT_EQ(shown(answer).find("right-pw-4711"), std::string::npos);
    // The refused attempt must not leave a half-configured connection behind.
    EXPECT_EQ(shown(run_json("sql_connections_list", "{}")), R"({"connections":[]})");

    // Saved by the user with its password, an account that may write still only reads.
    auto saved = sql_connections::sql_connection_save(sql_connections::sql_env_of(harness_.state()).value(), conversation_,
                                                      json::from_value<records::SqlConnectionDraft>(draft).value());
    ASSERT_TRUE(saved && saved->find("connection")) << shown(saved);
    const std::string id = (*saved)["connection"]["id"].as_string();
    for (const char* write : kToolWrites) {
        auto refused = query(id, write);
        EXPECT_FALSE(refused) << write << ": " << shown(refused);
        // An error message is checked too, since a failed statement could otherwise repeat the
        // connection's details.
        EXPECT_EQ(shown(refused).find("right-pw-4711"), std::string::npos);
    }
    // Asks the server directly instead of the tool. The names in id order would differ after the
    // UPDATE, the DELETE or the inserted row 9, and the query would fail after the DROP.
    EXPECT_EQ(server.sql("SELECT GROUP_CONCAT(name ORDER BY id) FROM tools.items"), "a,b");
    auto rows = query(id, "SELECT name FROM items ORDER BY id");
    EXPECT_NE(shown(rows).find(R"([{"name":"a"},{"name":"b"}])"), std::string::npos) << shown(rows);
    EXPECT_EQ(shown(rows).find("right-pw-4711"), std::string::npos);
}

TEST_F(SqlTools, ArgumentsAreCheckedBeforeAnyServerStarts) {
    // An unknown connection would answer INPUT_CONNECTION_NOT_FOUND once a server is asked for.
    const std::string nul("SELECT 1\0", 9);
    // The third text is 32769 spaces and one letter. Trimmed it would be a single character, so
    // its refusal shows that the length is measured before trimming.
    for (const std::string& sql : {std::string("   "), std::string(), std::string(32769, ' ') + "x", nul})
        EXPECT_EQ(shown(query("missing", sql)), "INPUT_INVALID SQL 为空或过长") << sql.size();
    // The text has 11 characters before the padding, so it is exactly 32768 bytes, the longest
    // accepted. It passes the check and fails at the next step, the connection lookup.
    EXPECT_EQ(query("missing", "SELECT 1 --" + std::string(32768 - 11, ' ')).error().code, "INPUT_CONNECTION_NOT_FOUND");
    EXPECT_EQ(shown(run_json("sql_query", R"({"connectionId":"missing"})")), "TOOL_INPUT_INVALID 参数 sql 无效");
    EXPECT_EQ(shown(run_json("sql_query", R"({"sql":"SELECT 1"})")), "TOOL_INPUT_INVALID 参数 connectionId 无效");
    EXPECT_EQ(shown(run_json("sql_objects_search", R"({"pattern":"%"})")), "TOOL_INPUT_INVALID 参数 connectionId 无效");
    // A missing pattern is not an argument error: the call gets as far as looking up the
    // connection, so the pattern is optional.
    EXPECT_EQ(shown(run_json("sql_objects_search", R"({"connectionId":"missing"})")),
              "INPUT_CONNECTION_NOT_FOUND 数据库连接不存在");
    EXPECT_EQ(shown(run_json("sql_connection_connect", R"({"name":"no kind"})")), "INPUT_INVALID 请提供数据库类型及连接信息");
    // None of the calls above may have saved a connection, not even the connect call without a
    // kind.
    EXPECT_EQ(shown(run_json("sql_connections_list", "{}")), R"({"connections":[]})");
}

}  // namespace sql_tools_test
}  // namespace tellan::headless_tools
