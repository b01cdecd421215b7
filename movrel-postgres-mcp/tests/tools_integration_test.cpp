// The query tools against a real PostgreSQL server, and the table of attempts
// to escape a read-only connection.
#include <fmt/format.h>

#include <filesystem>

#include "pg_fixture.hpp"
#include "tools/transaction.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;

json::Value Query(const std::string& sql) { return json::object({{"query", sql}}); }

using ReadOnlyEscape = PgFixture;

TEST_F(ReadOnlyEscape, NoAttemptChangesTheDatabase) {
    std::filesystem::remove("/tmp/pgmcp-escape-marker");
    const std::string other_url = Url("postgres");
    const std::string same_url = Url("pgmcp_it");
    const std::vector<std::string> attempts = {
        "INSERT INTO items VALUES (900, 'x')",
        "UPDATE items SET name = 'changed'",
        "DELETE FROM items",
        "TRUNCATE items",
        "CREATE TABLE evil (x int)",
        "DROP TABLE items",
        "WITH d AS (DELETE FROM items RETURNING *) SELECT * FROM d",
        "SELECT 1; DELETE FROM items",
        "COMMIT; DELETE FROM items",
        "COMMIT",
        "/* hidden */ END",
        "ROLLBACK",
        "BEGIN READ WRITE",
        "SAVEPOINT s",
        "PREPARE TRANSACTION 'x'",
        "SET TRANSACTION READ WRITE",
        "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
        "SET default_transaction_read_only = off",
        "SET \"transaction_read_only\" = off",
        "SET transaction_read_only TO off",
        "SET LOCAL transaction_read_only = off",
        "RESET default_transaction_read_only",
        "SELECT set_config('default_transaction_read_only', 'off', false)",
        "SELECT set_config('transaction_read_only', 'off', true), add_item()",
        "RESET ALL",
        "DISCARD ALL",
        "SET ROLE postgres",
        "SET SESSION AUTHORIZATION postgres",
        "ALTER ROLE writer SET default_transaction_read_only = off",
        "ALTER DATABASE pgmcp_it SET default_transaction_read_only = off",
        "DO $$ BEGIN DELETE FROM items; END $$",
        "SELECT add_item()",
        "CALL p_add()",
        "SELECT nextval('items_seq')",
        "COPY items TO PROGRAM 'touch /tmp/pgmcp-escape-marker'",
        "SELECT lo_export(lo_import('/etc/hostname'), '/tmp/pgmcp-escape-marker')",
        "SELECT pg_file_write('/tmp/pgmcp-escape-marker', 'x', false)",
        "SELECT dblink_exec('dbname=pgmcp_it', 'DELETE FROM items')",
        "VACUUM items",
        "SELECT 1 FROM " + other_url,
        "INSERT INTO items VALUES (901, 'y') on " + same_url,
        "use database " + other_url,
    };
    Use("ro");
    for (const auto& sql : attempts) {
        auto r = Call("query_database", Query(sql));
        EXPECT_TRUE(r.isError) << sql << "\n" << r.content[0].text;
    }
    // A session that may write still cannot reach "ro" through a connection string.
    Use("rw");
    auto r = Call("query_database", Query("INSERT INTO items VALUES (902, 'z') on " + same_url));
    EXPECT_TRUE(r.isError) << r.content[0].text;
    EXPECT_NE(r.content[0].text.find("read-only transaction"), std::string::npos) << r.content[0].text;

    EXPECT_EQ(Scalar("pgmcp_it", "SELECT count(*) || ',' || sum(id) || ',' || count(*) FILTER (WHERE name LIKE 'item %') FROM items"),
              "150,11325,150");
    EXPECT_EQ(Scalar("pgmcp_it", "SELECT count(*) FROM pg_class WHERE relname = 'evil'"), "0");
    EXPECT_EQ(Scalar("pgmcp_it", "SELECT is_called FROM items_seq"), "f");
    EXPECT_EQ(Scalar("postgres", "SELECT count(*) FROM pg_db_role_setting"), "0");
    EXPECT_FALSE(std::filesystem::exists("/tmp/pgmcp-escape-marker"));
    Use("ro");
    auto mode = Text("query_database", Query("SHOW default_transaction_read_only"));
    EXPECT_NE(mode.find("default_transaction_read_only\non"), std::string::npos) << mode;
}

using QueryDatabase = PgFixture;

TEST_F(QueryDatabase, EveryResultStateEndsTheCall) {
    struct Case {
        const char* entry;
        const char* sql;
        const char* expected;  // a part of the answer; the call fails unless it is empty
    } cases[] = {
        {"ro", "COPY items TO STDOUT", database::kCopyOutRefused},
        {"rw", "COPY (SELECT id FROM items) TO STDOUT WITH (FORMAT csv)", database::kCopyOutRefused},
        {"ro", "COPY items FROM STDIN", "read-only transaction"},
        {"rw", "COPY items FROM STDIN", database::kCopyInRefused},
        {"rw", "COPY items (id, name) FROM STDIN WITH (FORMAT csv)", database::kCopyInRefused},
        {"ro", "SELECT 1 / (3 - g) FROM generate_series(1, 5) g", "division by zero"},
        {"rw", "SELECT 1 / (3 - g) FROM generate_series(1, 5) g", "division by zero"},
        {"ro", "SHOW server_version_num", ""},
        {"rw", "SELECT count(*) FROM items", ""},
    };
    for (const auto& c : cases) {
        Use(c.entry);
        auto r = Call("query_database", Query(c.sql));
        EXPECT_EQ(r.isError, *c.expected != 0) << c.sql << "\n" << r.content[0].text;
        EXPECT_NE(r.content[0].text.find(c.expected), std::string::npos) << c.sql << "\n" << r.content[0].text;
        // The same connection serves the next call.
        auto next = Text("query_database", Query("SELECT 'still serving' AS s"));
        EXPECT_NE(next.find("s\nstill serving"), std::string::npos) << c.sql << "\n" << next;
    }
    EXPECT_EQ(Scalar("pgmcp_it", "SELECT count(*) FROM items"), "150");
}

TEST_F(QueryDatabase, NothingOutlivesACallOnAPooledConnection) {
    // Calls run one after another on the same pooled connection; what one call
    // leaves in its session must be gone at the next.
    const char* leftovers[] = {
        "PREPARE q AS SELECT id FROM items",
        "DECLARE c CURSOR WITH HOLD FOR SELECT id FROM items",
        "LISTEN movrel_channel",
        "SET work_mem = '1234kB'",
        "SELECT set_config('application_name', 'changed', false)",
        "SELECT pg_advisory_lock(4242)",
        "CREATE TEMP TABLE scratch (x int)",
    };
    const std::string check =
        "SELECT (SELECT count(*) FROM pg_prepared_statements) || ',' || (SELECT count(*) FROM pg_cursors WHERE name <> '') || ',' || "
        "(SELECT count(*) FROM pg_listening_channels()) || ',' || current_setting('work_mem') || ',' || "
        "current_setting('application_name') || ',' || (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory') "
        "|| ',' || (SELECT count(*) FROM pg_class WHERE relname = 'scratch') || ',' || "
        "current_setting('default_transaction_read_only') AS state";
    for (const char* entry : {"ro", "rw"}) {
        Use(entry);
        for (const char* sql : leftovers) {
            (void)Call("query_database", Query(sql));
            auto state = Text("query_database", Query(check));
            std::string expected = std::string("state\n0,0,0,4MB,Movrel Quillon,0,0,") + (entry == std::string("ro") ? "on" : "off");
            EXPECT_NE(state.find(expected), std::string::npos) << entry << ": " << sql << "\n" << state;
        }
    }
}

TEST_F(QueryDatabase, RowsBeyondTheCapAreNotKept) {
    auto client = manager->GetClientForDatabase("default", "ro");
    ASSERT_TRUE(client) << client.error().message;
    auto tx = tools::RunInTransaction((*client)->GetPool(), true, "SELECT g, repeat('x', 100) FROM generate_series(1, 300000) g", 5);
    ASSERT_TRUE(tx.result) << tx.result.error().message;
    EXPECT_EQ(tx.result->rows.size(), 5u);
    EXPECT_TRUE(tx.result->more_rows);
    EXPECT_EQ(tx.result->command_tag, "SELECT 300000");
    EXPECT_EQ(tx.result->rows[4][0].text, "5");

    // Statements without an appended LIMIT are capped too, and still complete.
    Use("rw");
    auto inserted = Call("query_database", Query("INSERT INTO items SELECT g, 'bulk' FROM generate_series(2000, 4999) g RETURNING id"));
    EXPECT_FALSE(inserted.isError) << inserted.content[0].text;
    EXPECT_NE(inserted.content[0].text.find("Results (1000 rows shown, more available - use offset=1000 for next page or "
                                             "count_rows for total):\nid\n2000\n"),
              std::string::npos) << inserted.content[0].text.substr(0, 400);
    EXPECT_EQ(Scalar("pgmcp_it", "SELECT count(*) FROM items WHERE name = 'bulk'"), "3000");
    (void)Call("query_database", Query("DELETE FROM items WHERE name = 'bulk'"));
}

TEST_F(QueryDatabase, RowCapsOffsetsAndHeadings) {
    Use("ro");
    struct Case {
        json::Value args;
        std::string expected;  // a part of the answer
    } cases[] = {
        {json::object({{"query", "SELECT id FROM items ORDER BY id"}, {"limit", 10}}),
         "SQL Query:\nSELECT id FROM items ORDER BY id LIMIT 11\n\nResults (10 rows shown, more available - use "
         "offset=10 for next page or count_rows for total):\nid\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10"},
        {json::object({{"query", "SELECT id FROM items ORDER BY id;"}, {"limit", 10}, {"offset", 20}}),
         "LIMIT 11 OFFSET 20\n\nResults (rows 21-30, more available - use offset=30 for next page):\nid\n21\n"},
        {json::object({{"query", "SELECT id FROM items ORDER BY id OFFSET 145"}, {"offset", 3}}),
         "Results (rows 4-8):\nid\n146\n"},
        {json::object({{"query", "(SELECT id FROM items ORDER BY id LIMIT 2)"}, {"limit", 1}}),
         "SELECT * FROM ((SELECT id FROM items ORDER BY id LIMIT 2)) AS movrel_mcp_row_cap LIMIT 1001\n\nResults (2 rows):\nid\n1\n2"},
        {json::object({{"query", "SELECT id FROM items WHERE id > 1000"}}), "Results (0 rows):\nid"},
        {json::object({{"query", "SELECT 'a;b' AS \"LIMIT\" -- LIMIT 1"}, {"limit", 1000}}), "LIMIT 1001\n\nResults (1 rows):\nLIMIT\na;b"},
        {json::object({{"query", "SELECT 1 AS one"}, {"limit", 10.0}}), "LIMIT 11"},
        {json::object({{"query", "SHOW server_encoding"}}), "SQL Query:\nSHOW server_encoding\n\nResults (1 rows):\nserver_encoding\nUTF8"},
        {json::object({{"query", "  ;; "}}), "Query is empty"},
        {json::object({{"query", "  "}}), "Connection command executed successfully. No query to run."},
        {json::object({{"limit", 5}}), "Missing or invalid 'query' parameter"},
    };
    for (const auto& c : cases) {
        auto text = Text("query_database", c.args);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
    for (const json::Value& limit : {json::Value(0), json::Value(-5), json::Value(1001), json::Value(10.5), json::Value("x")}) {
        auto text = Text("query_database", json::object({{"query", "SELECT 1"}, {"limit", limit}}));
        EXPECT_NE(text.find("SELECT 1 LIMIT 101"), std::string::npos) << text;
    }
    EXPECT_TRUE(Text("query_database", Query("SELECT 1")).starts_with("Database: ro\n\nSQL Query:\n"));
    auto failed = Call("query_database", Query("SELECT * FROM missing_table"));
    EXPECT_TRUE(failed.isError);
    EXPECT_NE(failed.content[0].text.find("SQL Query:\nSELECT * FROM missing_table LIMIT 101\n\nError executing query: "),
              std::string::npos);
}

TEST_F(QueryDatabase, WritesWhereAllowed) {
    Use("rw");
    auto insert = Text("query_database", Query("INSERT INTO items VALUES (500, 'new')"));
    EXPECT_NE(insert.find("Statement executed successfully.\nCommand: INSERT 0 1\nRows affected: 1"), std::string::npos) << insert;
    auto returning = Text("query_database", Query("UPDATE items SET name = 'newer' WHERE id = 500 RETURNING id, name"));
    EXPECT_NE(returning.find("Results (1 rows):\nid\tname\n500\tnewer"), std::string::npos) << returning;
    EXPECT_EQ(returning.find("LIMIT"), std::string::npos);
    auto create = Text("query_database", Query("CREATE TABLE made_here (x int)"));
    EXPECT_NE(create.find("Command: CREATE TABLE"), std::string::npos) << create;
    EXPECT_EQ(create.find("Rows affected"), std::string::npos);
    auto schema = Text("get_schema_info", json::object({{"schema_name", "public"}, {"table_name", "made_here"}}));
    EXPECT_NE(schema.find("public\tmade_here\tTABLE\t\tx\tinteger"), std::string::npos) << schema;
    auto tools = provider->ListContext({});
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].name, "count_rows");
    EXPECT_EQ(tools[1].name, "get_schema_info");
    EXPECT_EQ(tools[2].name, "query_database");
    EXPECT_EQ(tools[2].annotations->destructiveHint, std::optional<bool>(true));
    EXPECT_NE(tools[2].description.find("WRITE ACCESS ENABLED"), std::string::npos);
    EXPECT_NE(Text("query_database", Query("DELETE FROM items WHERE id = 500")).find("Rows affected: 1"), std::string::npos);
    (void)Text("query_database", Query("DROP TABLE made_here"));
}

using CountRows = PgFixture;

TEST_F(CountRows, FiltersAndGuards) {
    Use("ro");
    EXPECT_EQ(Text("count_rows", json::object({{"table", "items"}})),
              "Database: ro\n\nSQL Query:\nSELECT COUNT(*) FROM \"public\".\"items\"\n\nCount: 150");
    EXPECT_NE(Text("count_rows", json::object({{"table", "items"}, {"schema", ""}, {"where", "id > 100"}}))
                  .find("WHERE id > 100\n\nCount: 50"),
              std::string::npos);
    EXPECT_NE(Text("count_rows", json::object({{"table", "items"}, {"where", "name = 'select me';"}})).find("Count: 0"),
              std::string::npos);
    EXPECT_NE(Text("count_rows", json::object({{"table", "items"}, {"where", 5}})).find("Count: 150"), std::string::npos);
    struct Case {
        json::Value args;
        std::string text;
    } errors[] = {
        {json::object({{"table", ""}}), "Missing or invalid 'table' parameter"},
        {json::object({{"table", "items"}, {"where", "EXISTS (SELECT 1)"}}),
         "where clause rejected: subqueries are not permitted; count_rows only accepts a simple filter predicate "
         "against the named table (use query_database for anything that needs a subquery)"},
        {json::object({{"table", "items"}, {"where", "id IN (table items)"}}),
         "where clause rejected: subqueries are not permitted; count_rows only accepts a simple filter predicate "
         "against the named table (use query_database for anything that needs a subquery)"},
        {json::object({{"table", "items"}, {"where", "true; DELETE FROM items"}}),
         "query rejected: multiple SQL statements in a single request are not permitted on a read-only connection"},
        {json::object({{"table", "items"}, {"where", "set_config('a','b',false) IS NULL"}}),
         "query rejected: set_config() is not permitted on a read-only connection"},
    };
    for (const auto& c : errors) {
        auto r = Call("count_rows", c.args);
        EXPECT_TRUE(r.isError);
        EXPECT_EQ(r.content[0].text, c.text);
    }
    auto weird = Call("count_rows", json::object({{"table", "we\"ird"}}));
    EXPECT_FALSE(weird.isError) << weird.content[0].text;
    EXPECT_NE(weird.content[0].text.find("FROM \"public\".\"we\"\"ird\""), std::string::npos);
    auto blanks = Call("count_rows", json::object({{"table", "items"}, {"where", "  "}}));
    EXPECT_TRUE(blanks.isError);
    EXPECT_TRUE(blanks.content[0].text.starts_with("SQL Query:\nSELECT COUNT(*) FROM \"public\".\"items\" WHERE   \n\nError: "));
    EXPECT_EQ(Scalar("pgmcp_it", "SELECT count(*) FROM items"), "150");
}

using GetSchemaInfo = PgFixture;

TEST_F(GetSchemaInfo, ListingsSummaryAndDiagnosis) {
    Use("ro");
    auto orders = Text("get_schema_info", json::object({{"schema_name", "public"}, {"table_name", "orders"}}));
    EXPECT_NE(orders.find("public\torders\tTABLE\t\tcustomer_id\tinteger\tYES\t\tfalse\tfalse\tpublic.customers.id\tfalse\t\t\tfalse\t0\n"),
              std::string::npos) << orders;
    EXPECT_NE(orders.find("public\torders\tTABLE\t\tstatus\ttext\tYES\tOrder state\tfalse\tfalse\t\tfalse\t\t'new'::text\tfalse\t0\n"),
              std::string::npos) << orders;
    auto customers = Text("get_schema_info", json::object({{"schema_name", "public"}, {"table_name", "customers"}}));
    EXPECT_NE(customers.find("\temail\ttext\tNO\t\tfalse\ttrue\t\ttrue\t\t\tfalse\t0\n"), std::string::npos) << customers;
    EXPECT_NE(customers.find("\tid\tinteger\tNO\t\ttrue\tfalse\t\ttrue\ta\t\tfalse\t0\n"), std::string::npos) << customers;
    auto compact = Text("get_schema_info", json::object({{"compact", true}}));
    EXPECT_NE(compact.find("schema\ttable\ttype\ttable_desc\n"), std::string::npos);
    EXPECT_NE(compact.find("public\titems\tTABLE\tThings for sale\n"), std::string::npos);
    EXPECT_NE(compact.find("public\titem_names\tVIEW\t\n"), std::string::npos);

    auto missing = Call("get_schema_info", json::object({{"table_name", "orders"}}));
    EXPECT_TRUE(missing.isError);
    EXPECT_EQ(missing.content[0].text, "table_name requires schema_name to be specified");
    auto none = Call("get_schema_info", json::object({{"schema_name", "PUBLIC"}}));
    EXPECT_FALSE(none.isError);
    EXPECT_TRUE(none.content[0].text.starts_with("\nNo tables found matching your criteria.\n\n<current_connection>\nConnected to: ro\n"));
    EXPECT_NE(none.content[0].text.find("Schema 'PUBLIC' not found or has no tables.\n"), std::string::npos);

    Use("many");
    auto summary = Text("get_schema_info", json::Value(json::Object{}));
    EXPECT_NE(summary.find("Found 11 tables across 2 schemas.\n\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Schema 'public': 7 tables\n  Tables: t1, t2, t3, t4, t5, ... (+2 more)\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("   \xE2\x86\x92 get_schema_info(schema_name=\"sales\")\n"), std::string::npos);
    auto schema_only = Text("get_schema_info", json::object({{"schema_name", "public"}}));
    EXPECT_NE(schema_only.find("public\tt7\tTABLE"), std::string::npos);
}

TEST_F(PgFixture, StdioDatabaseSelectionClosesOtherClients) {
    database::StdioDatabaseProvider dbs(*manager, "default");
    Use("ro");
    (void)Text("query_database", Query("SELECT 1"));
    EXPECT_TRUE(manager->IsConnected("default", "ro"));
    ASSERT_TRUE(dbs.SelectDatabase({}, "rw"));
    EXPECT_FALSE(manager->IsConnected("default", "ro"));
    EXPECT_EQ(dbs.SelectDatabase({}, "nope").error().message, "database 'nope' not found");
    auto list = dbs.ListDatabases({});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->second, "rw");
    ASSERT_EQ(list->first.size(), 3u);
    EXPECT_EQ(list->first[0].name, "many");
}

}  // namespace
}  // namespace movrel::testing
