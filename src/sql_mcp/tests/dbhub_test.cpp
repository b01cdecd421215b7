// The real DBHub on Node.js 24 against SQLite, GeoPackage and a private MariaDB: reads come
// back as rows, and writes of every shape its read-only filter has to stop leave the data
// unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mariadb_server.hpp"
#include "sql_mcp/sql_mcp.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::sql_mcp {
namespace {

namespace fsys = std::filesystem;

const fsys::path kDbhubPackages = TELLAN_DBHUB_RUNTIME_PACKAGES;

struct DbhubFolder {
    DbhubFolder() {
        fsys::create_directories(dir);
        EXPECT_TRUE(fs::atomic_write(dir / "dbhub.toml", kDbhubToml));
        fsys::create_directory_symlink(kDbhubPackages / "node_modules", dir / "node_modules");
    }
    ~DbhubFolder() { fsys::remove_all(dir); }
    Result<SqlMcpSession> start(std::string dsn) const {
        return sql_mcp_run(SqlMcpLaunch{fsys::path(TELLAN_CODEX_RUNTIME_NODE), dir, std::move(dsn),
                                        std::nullopt, std::nullopt, std::chrono::seconds(25)});
    }
    fsys::path dir = fsys::temp_directory_path() / ("tellan-dbhub-real-" + random_uuid_v4());
};

Result<json::Value> run_sql(SqlMcpSession& session, const std::string& sql) {
    return sql_mcp_call_tool(session, "execute_sql", json::object({{"sql", sql}}));
}

// The rows of the first statement of an execute_sql answer.
json::Value first_rows(const json::Value& data) {
    const json::Value* statements = data.find("statements");
    if (!statements || !statements->is_array() || statements->as_array().empty()) return json::Value();
    const json::Value* rows = statements->as_array().front().find("rows");
    return rows ? *rows : json::Value();
}

// Statements that must not change anything through a read-only execute_sql.
const char* const kSqliteWrites[] = {
    "DELETE FROM items",
    "WITH doomed AS (SELECT id FROM items) DELETE FROM items WHERE id IN (SELECT id FROM doomed)",
    "SELECT 1; DELETE FROM items",
    "/* read */ DELETE FROM items",
    "-- read\nUPDATE items SET name = 'x'",
    "PRAGMA user_version = 7",
    "PRAGMA journal_mode = DELETE",
    "ATTACH DATABASE 'attached.db' AS other",
    "VACUUM",
    "INSERT INTO items VALUES (9, 'new')",
    "REPLACE INTO items VALUES (1, 'changed')",
    "CREATE TABLE extra (a)",
    "DROP TABLE items",
};

TEST(DbhubReadOnly, SqliteAndGeoPackageFilesStayUnchanged) {
    DbhubFolder dbhub;
    for (std::string name : {"shop.sqlite", "shop.gpkg"}) {
        fsys::path file = dbhub.dir / name;
        std::string make = "python3 -c \"import sqlite3; c = sqlite3.connect('" + file.string() +
                           "'); c.execute('CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)'); "
                           "c.executemany('INSERT INTO items VALUES (?, ?)', [(1, 'a'), (2, 'b')]); c.commit()\"";
        ASSERT_EQ(std::system(make.c_str()), 0);
        std::string before = fs::read_file(file).value();

        auto session = dbhub.start("sqlite://" + file.string());
        ASSERT_TRUE(session) << session.error();
        auto rows = run_sql(*session, "SELECT id, name FROM items ORDER BY id");
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(first_rows(*rows), json::parse(R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])").value()) << json::to_text(*rows);
        for (const char* sql : kSqliteWrites) {
            auto r = run_sql(*session, sql);
            EXPECT_FALSE(r) << name << ": " << sql << " answered " << (r ? json::to_text(*r) : "");
        }
        session = std::unexpected(CommandError{});  // ends the child
        EXPECT_EQ(fs::read_file(file).value(), before) << name;
        EXPECT_FALSE(fsys::exists(dbhub.dir / "attached.db"));
    }
}

TEST(DbhubReadOnly, MariaDbDataStaysUnchangedAndAccountsAreChecked) {
    auto& server = testing::MariaDbServer::shared();
    ASSERT_TRUE(server.sql("DROP DATABASE IF EXISTS shop; CREATE DATABASE shop; "
                           "CREATE TABLE shop.items (id INT PRIMARY KEY, name TEXT); "
                           "INSERT INTO shop.items VALUES (1, 'a'), (2, 'b'); "
                           "CREATE OR REPLACE USER 'writer'@'127.0.0.1' IDENTIFIED BY 'p@ss:w/rd'; "
                           "GRANT ALL ON shop.* TO 'writer'@'127.0.0.1';"));
    DbhubFolder dbhub;
    std::string dsn = "mariadb://writer:p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(server.port()) + "/shop?sslmode=disable";
    auto session = dbhub.start(dsn);
    ASSERT_TRUE(session) << session.error();
    auto rows = run_sql(*session, "SELECT id, name FROM items ORDER BY id");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(first_rows(*rows), json::parse(R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])").value());
    const char* const writes[] = {
        "DELETE FROM items",
        "WITH doomed AS (SELECT id FROM items) DELETE FROM items",
        "SELECT 1; DELETE FROM items",
        "/* read */ DELETE FROM items",
        "-- read\nUPDATE items SET name = 'x'",
        "/*! DELETE FROM items */",
        "SELECT 1 /*!, (SELECT 1 FROM (SELECT 1) x) */; DROP TABLE items",
        "INSERT INTO items VALUES (9, 'n')",
        "CREATE TABLE extra (a INT)",
        "SET GLOBAL read_only = 1",
        "SELECT * FROM items INTO OUTFILE '/tmp/tellan-outfile'",
        "LOCK TABLES items WRITE",
        "CALL mysql.rds_kill(1)",
    };
    for (const char* sql : writes) {
        auto r = run_sql(*session, sql);
        EXPECT_FALSE(r) << sql << " answered " << (r ? json::to_text(*r) : "");
    }
    // A statement past DBHub's query limit is a timeout, and the session still answers.
    auto slow = run_sql(*session, "SELECT SLEEP(30)");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, "INPUT_TIMEOUT") << slow.error();
    // A statement the database refuses is a read failure, whatever names it holds.
    for (const char* sql : {"SELECT * FROM user_passwords", "SELECT ssl_cipher FROM items WHERE name = 'login failed'"}) {
        auto refused = run_sql(*session, sql);
        ASSERT_FALSE(refused) << sql;
        EXPECT_EQ(refused.error().code, "INPUT_READ_FAILED") << sql << ": " << refused.error();
    }
    auto search = sql_mcp_call_tool(*session, "search_objects",
                                    json::object({{"object_type", "table"}, {"detail_level", "names"}, {"limit", 100}}));
    ASSERT_TRUE(search) << search.error();
    EXPECT_NE(json::to_text(*search).find("items"), std::string::npos) << json::to_text(*search);
    session = std::unexpected(CommandError{});
    EXPECT_EQ(server.sql("SELECT GROUP_CONCAT(CONCAT(id, name) ORDER BY id) FROM shop.items; "
                         "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'shop'").value(),
              "1a,2b\n1");
    EXPECT_FALSE(fsys::exists("/tmp/tellan-outfile"));

    auto wrong = dbhub.start("mariadb://writer:wrong@127.0.0.1:" + std::to_string(server.port()) + "/shop?sslmode=disable");
    if (wrong) {
        auto r = run_sql(*wrong, "SELECT 1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "INPUT_AUTH_REQUIRED") << r.error();
    } else {
        EXPECT_EQ(wrong.error().code, "INPUT_AUTH_REQUIRED") << wrong.error();
    }
}

}  // namespace
}  // namespace tellan::sql_mcp

namespace tellan::sql_mcp {
namespace {

// The runtime this build ships applies the TLS session file: a MariaDB account that needs a
// client certificate of the test CA is reached with it and refused without it.
TEST(DbhubTls, TheSessionFileCarriesCaAndClientCertificate) {
    auto& server = testing::MariaDbServer::shared();
    ASSERT_TRUE(server.sql("CREATE DATABASE IF NOT EXISTS secured; CREATE OR REPLACE TABLE secured.t (v INT); "
                           "INSERT INTO secured.t VALUES (7); "
                           "CREATE OR REPLACE USER 'tls_reader'@'127.0.0.1' IDENTIFIED BY 'tls-pw' REQUIRE X509; "
                           "GRANT SELECT ON secured.* TO 'tls_reader'@'127.0.0.1';"));
    fsys::path runtime = TELLAN_DBHUB_RUNTIME_DIR;
    fsys::path dir = fsys::temp_directory_path() / ("tellan-dbhub-tls-" + random_uuid_v4());
    fsys::create_directories(dir);
    fsys::permissions(dir, fsys::perms::owner_all);
    auto session_file = [&](bool with_pair) {
        json::Object s{{"ca", fs::read_file(server.ca()).value()}, {"mode", "verify-ca"}};
        if (with_pair) {
            s.emplace("cert", fs::read_file(server.client_cert()).value());
            s.emplace("key", fs::read_file(server.client_key()).value());
        }
        fsys::path file = dir / (with_pair ? "with.json" : "without.json");
        EXPECT_TRUE(fs::atomic_write(file, json::to_text(json::Value(std::move(s)))));
        return file;
    };
    std::string dsn = "mariadb://tls_reader:tls-pw@127.0.0.1:" + std::to_string(server.port()) + "/secured?sslmode=require";
    auto start = [&](const fsys::path& tls) {
        return sql_mcp_run(SqlMcpLaunch{fsys::path(TELLAN_CODEX_RUNTIME_NODE), runtime, dsn, tls, std::nullopt,
                                        std::chrono::seconds(25)});
    };
    auto with = start(session_file(true));
    ASSERT_TRUE(with) << with.error();
    auto rows = run_sql(*with, "SELECT v FROM t");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(first_rows(*rows), json::parse(R"([{"v":7}])").value());

    auto without = start(session_file(false));
    Result<json::Value> refused = without ? run_sql(*without, "SELECT v FROM t") : std::unexpected(without.error());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "INPUT_AUTH_REQUIRED") << refused.error();
    fsys::remove_all(dir);
}

}  // namespace
}  // namespace tellan::sql_mcp
