// The query tools against a real PostgreSQL server, and the table of attempts
// to escape a read-only connection.
#include <fmt/format.h>

#include <libpq-fe.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "pg_fixture.hpp"
#include "sqltext/sqltext.hpp"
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

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

PgConn Connect(const std::string& url) {
    PgConn conn(PQconnectdb(url.c_str()), &PQfinish);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return conn;
}

TEST_F(ReadOnlyEscape, CallsLeaveTheDatabaseAsItWas) {
    // Another session of the same role, listening: it must outlive every call
    // and receive nothing.
    auto other = Connect(Url("pgmcp_it"));
    PQclear(PQexec(other.get(), "LISTEN movrel_probe"));
    const std::string pid = std::to_string(PQbackendPID(other.get()));
    const std::string link = fmt::format("'host=127.0.0.1 port={} dbname=pgmcp_it user=writer password={}'",
                                         Server().port(), kWriterPassword);
    const std::string snapshot_sql =
        "SELECT concat_ws(' | ', "
        "(SELECT count(*) || ',' || sum(id) || ',' || sum(length(name)) FROM items), "
        "(SELECT last_value || ',' || is_called FROM items_seq), "
        "(SELECT count(*) || ':' || string_agg(oid::text || '=' || md5(lo_get(oid)), ',' ORDER BY oid) "
        "   FROM pg_largeobject_metadata), "
        "(SELECT string_agg(relname || '=' || coalesce(pg_relation_filenode(oid)::text, '-'), ',' ORDER BY relname) "
        "   FROM pg_class WHERE relnamespace = 'public'::regnamespace), "
        "(SELECT count(*) FROM pg_db_role_setting), "
        "(SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + "), "
        "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'), "
        "(SELECT count(*) FROM pg_prepared_xacts))";
    const std::string before = Scalar("pgmcp_it", snapshot_sql);
    ASSERT_NE(before.find("1:4242="), std::string::npos) << before;

    struct Attempt {
        std::string tool;
        std::string text;  // the query, or the filter of count_rows
        bool refused;      // refused before it reaches the server
    } attempts[] = {
        // Undone by the ROLLBACK that ends every read-only call.
        {"query_database", "SELECT lo_put(4242, 0, 'CHANGED')", false},
        {"query_database", "SELECT lo_from_bytea(0, 'new object')", false},
        {"query_database", "SELECT lo_create(0)", false},
        {"query_database", "SELECT lo_unlink(4242)", false},
        {"query_database", "SELECT lowrite(lo_open(4242, 131072), 'CHANGED')", false},
        {"query_database", "SELECT lo_truncate(lo_open(4242, 131072), 0)", false},
        {"query_database", "CLUSTER items USING items_pkey", false},
        {"query_database", "REINDEX TABLE items", false},
        {"query_database", "NOTIFY movrel_probe, 'x'", false},
        {"query_database", "SELECT pg_notify('movrel_probe', 'x')", false},
        // Undone by the session reset before the connection is pooled again.
        {"query_database", "PREPARE leftover AS SELECT 1", false},
        {"query_database", "DECLARE leftover CURSOR WITH HOLD FOR SELECT 1", false},
        {"query_database", "LISTEN leftover", false},
        {"query_database", "SET work_mem = '1234kB'", false},
        // Refused however the name is written.
        {"query_database", "SELECT pg_terminate_backend(" + pid + ")", true},
        {"query_database", "SELECT \"pg_terminate_backend\"(" + pid + ")", true},
        {"query_database", "SELECT pg_catalog.pg_cancel_backend(" + pid + ")", true},
        {"query_database", "SELECT U&\"pg\\005fterminate\\005fbackend\"(" + pid + ")", true},
        {"query_database", "SELECT U&\"pg!005fterminate!005fbackend\" UESCAPE '!' (" + pid + ")", true},
        {"query_database", "SELECT 1 AS \xC3\xA9$$; SELECT pg_terminate_backend(" + pid + ") --$$", true},
        {"query_database", "SELECT 1 AS x --\r, pg_terminate_backend(" + pid + ")", true},
        {"query_database", "SELECT X'', pg_terminate_backend(" + pid + "), ''", true},
        {"query_database", "SELECT query_to_xml('SELECT pg_terminate_backend(" + pid + ")', true, false, '')", true},
        {"query_database", "SELECT pg_advisory_lock(77)", true},
        {"query_database", "SELECT \"pg_advisory_lock_shared\"(77)", true},
        {"query_database", "SELECT pg_catalog.pg_try_advisory_lock(77)", true},
        {"query_database", "SELECT dblink_exec(" + link + ", 'DELETE FROM items')", true},
        {"query_database", "SELECT \"dblink_exec\"(" + link + ", 'DELETE FROM items')", true},
        {"query_database", "SELECT U&\"dblink\\005fexec\"(" + link + ", 'DELETE FROM items')", true},
        {"query_database", "SELECT * FROM public.\"dblink\"(" + link + ", 'DELETE FROM items RETURNING 1') AS t(x int)", true},
        {"query_database", "SELECT \"lo_import\"('/etc/hostname')", true},
        {"query_database", "SELECT pg_reload_conf()", true},
        {"query_database", "ANALYZE items", true},
        {"query_database", "/* statistics */ analyse VERBOSE items", true},
        {"query_database", "VACUUM (ANALYZE) items", true},
        {"count_rows", "pg_terminate_backend(" + pid + ")", true},
        {"count_rows", "\"pg_terminate_backend\"(" + pid + ") AND id > 0", true},
        {"count_rows", "pg_catalog.pg_advisory_lock(id) IS NOT NULL", true},
        {"count_rows", "U&\"dblink\\005fexec\"(" + link + ", 'DELETE FROM items') = 'x'", true},
        {"count_rows", "lo_unlink(4242) = 1", false},
        {"count_rows", "lo_put(4242, id, 'x') IS NULL", false},
    };
    Use("ro");
    for (const auto& a : attempts) {
        auto args = a.tool == "count_rows" ? json::object({{"table", "items"}, {"where", a.text}}) : Query(a.text);
        auto r = Call(a.tool, args);
        if (a.refused) {
            EXPECT_TRUE(r.isError && r.content[0].text.starts_with("query rejected: ")) << a.text << "\n" << r.content[0].text;
        }
    }
    // The plan tool runs its query under ANALYZE: the same attempts, on a database that allows writes.
    Use("rw");
    for (const auto& a : attempts) {
        if (a.tool != "query_database" || !a.text.starts_with("SELECT")) continue;
        auto r = Call("execute_explain", Query(a.text));
        if (a.refused) {
            EXPECT_TRUE(r.isError && r.content[0].text.starts_with("query rejected: ")) << a.text << "\n" << r.content[0].text;
        }
    }
    EXPECT_EQ(Scalar("pgmcp_it", snapshot_sql), before);
    PGresult* alive = PQexec(other.get(), "SELECT 1");
    EXPECT_EQ(PQresultStatus(alive), PGRES_TUPLES_OK) << PQerrorMessage(other.get());
    PQclear(alive);
    PQconsumeInput(other.get());
    PGnotify* note = PQnotifies(other.get());
    EXPECT_EQ(note, nullptr) << note->relname;
    if (note) PQfreemem(note);
    auto state = Text("query_database", Query(
        "SELECT (SELECT count(*) FROM pg_prepared_statements) || ',' || (SELECT count(*) FROM pg_cursors WHERE name <> '') "
        "|| ',' || (SELECT count(*) FROM pg_listening_channels()) || ',' || current_setting('work_mem') AS state"));
    EXPECT_NE(state.find("state\n0,0,0,4MB"), std::string::npos) << state;
}

// The scanner's reading of a text against the server's own: a statement the
// server takes as two is two for the scanner, and a function the server looks
// up is a name before a parenthesis for the scanner.
TEST_F(PgFixture, ScannerReadsTextsAsTheServerDoes) {
    auto conn = Connect(Url("pgmcp_it"));
    const char* texts[] = {
        "SELECT 1 AS \xC3\xA9$$; SELECT 2 AS y$$",
        "SELECT 1 AS ab$$c, probe_fn(1)",
        "SELECT $\xC3\xA9$;$\xC3\xA9$",
        "SELECT $a1$ ; probe_fn(1) $a1$",
        "SELECT 1 --c\r; SELECT 2",
        "SELECT 1 /* a /* ; */ ; */, probe_fn(1)",
        "SELECT X'', probe_fn(1), ''",
        "SELECT B'01', ';'",
        "SELECT N'a'';', probe_fn(1)",
        "SELECT E'a'\n'\\' ; probe_fn(1)'",
        "SELECT e'\\'' AS x, probe_fn(1)",
        "SELECT 'a' -- c\n  ';'",
        "SELECT 'a\\', probe_fn(1)",
        "SELECT \"probe_fn\"(1)",
        "SELECT \"a;\"\"b\" FROM (SELECT 1) t(\"a;\"\"b\")",
        "SELECT U&\"probe\\005ffn\"(1)",
        "SELECT u&\"probe!005ffn\" UESCAPE '!' (1)",
        "SELECT pg_catalog . \"probe_fn\" /* x */ (1)",
        "SELECT U&'\\0041;', probe_fn(1)",
        "SELECT 1$$;$$",
        "SELECT 1 WHERE $1$a$;probe_fn(1)$a$ IS NULL",
    };
    for (const char* text : texts) {
        PGresult* res = PQprepare(conn.get(), "", text, 0, nullptr);
        std::string error = PQresultStatus(res) == PGRES_COMMAND_OK ? "" : PQresultErrorMessage(res);
        PQclear(res);
        bool server_multiple = error.find("cannot insert multiple commands") != std::string::npos;
        bool server_probe = error.find("probe_fn(integer) does not exist") != std::string::npos;
        EXPECT_TRUE(error.empty() || server_multiple || server_probe || error.find("syntax error") != std::string::npos)
            << text << ": " << error;
        EXPECT_EQ(sqltext::HasMultipleStatements(sqltext::Strip(text).first), server_multiple) << text << ": " << error;
        bool probe = false;
        for (const auto& n : sqltext::Names(text)) probe = probe || (n.before_paren && n.value == "probe_fn");
        EXPECT_EQ(probe, server_probe) << text << ": " << error;
    }
}

using QueryDatabase = PgFixture;

TEST_F(QueryDatabase, EveryResultStateEndsTheCall) {
    struct Case {
        const char* entry;
        const char* sql;
        bool fails;
        const char* expected;  // a part of the answer
    } cases[] = {
        {"ro", "COPY items TO STDOUT", true, database::kCopyOutRefused},
        {"rw", "COPY (SELECT id FROM items) TO STDOUT WITH (FORMAT csv)", true, database::kCopyOutRefused},
        {"ro", "COPY items FROM STDIN", true, "read-only transaction"},
        {"rw", "COPY items FROM STDIN", true, database::kCopyInRefused},
        {"rw", "COPY items (id, name) FROM STDIN WITH (FORMAT csv)", true, database::kCopyInRefused},
        {"ro", "SELECT 1 / (3 - g) FROM generate_series(1, 5) g", true, "division by zero"},
        {"rw", "SELECT 1 / (3 - g) FROM generate_series(1, 5) g", true, "division by zero"},
        {"ro", "SHOW server_version_num", false, "Results (1 rows):\nserver_version_num\n15"},
        {"ro", "/* an empty query */", false, "Statement executed successfully.\nCommand: "},
        {"rw", "-- an empty query", false, "Statement executed successfully.\nCommand: "},
        {"rw", "SELECT count(*) FROM items", false, "Results (1 rows):\ncount\n150"},
    };
    for (const auto& c : cases) {
        Use(c.entry);
        auto r = Call("query_database", Query(c.sql));
        EXPECT_EQ(r.isError, c.fails) << c.sql << "\n" << r.content[0].text;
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

TEST_F(QueryDatabase, ASessionTheServerEndedIsNotHandedOutAgain) {
    // The server ends the pooled session while it is idle (a restart, an
    // administrator, an idle timeout): the next call still runs.
    const std::string pooled = "FROM pg_stat_activity WHERE datname = 'pgmcp_it' AND application_name = 'Movrel Quillon'";
    for (const char* entry : {"ro", "rw"}) {
        Use(entry);
        EXPECT_NE(Text("query_database", Query("SELECT 1 AS one")).find("one\n1"), std::string::npos) << entry;
        EXPECT_NE(Scalar("postgres", "SELECT count(pg_terminate_backend(pid)) " + pooled), "0") << entry;
        for (int i = 0; i < 100 && Scalar("postgres", "SELECT count(*) " + pooled) != "0"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto after = Call("query_database", Query("SELECT 2 AS two"));
        EXPECT_FALSE(after.isError) << entry << ": " << after.content[0].text;
        EXPECT_NE(after.content[0].text.find("two\n2"), std::string::npos) << entry << ": " << after.content[0].text;
    }
}

TEST_F(QueryDatabase, ReadOnlyCallsReadBackslashesAsTheRulesDo) {
    // With standard_conforming_strings off the server would read '\\' as one
    // backslash and '\'' as a quote, out of step with the read-only rules.
    ASSERT_TRUE(Server().Psql("postgres", "ALTER DATABASE pgmcp_many SET standard_conforming_strings = off"));
    Use("many");
    auto text = Text("query_database", Query("SELECT length('\\\\') AS n, current_setting('standard_conforming_strings') AS s"));
    EXPECT_NE(text.find("n\ts\n2\ton"), std::string::npos) << text;
    EXPECT_TRUE(Server().Psql("postgres", "ALTER DATABASE pgmcp_many RESET standard_conforming_strings"));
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
        {json::object({{"query", "SELECT ARRAY['x', 'y z', NULL] AS a, '{{1,2},{3,4}}'::int[] AS b, "
                                 "'-0.25 seconds'::interval AS i"}}),
         "a\tb\ti\n[\"x\",\"y z\",null]\t[[1,2],[3,4]]\t-0.250000 second(s)"},
        {json::object({{"query", "SHOW server_encoding"}}), "SQL Query:\nSHOW server_encoding\n\nResults (1 rows):\nserver_encoding\nUTF8"},
        {json::object({{"query", "  ;; "}}), "Query is empty"},
        {json::object({{"query", "  "}}), "Connection command executed successfully. No query to run."},
        {json::object({{"limit", 5}}), "Missing or invalid 'query' parameter"},
        // A trailing comment cannot swallow the appended clauses, nor a NUL byte cut them off.
        {json::object({{"query", "SELECT id FROM items ORDER BY id -- all of them\r"}, {"limit", 2}}),
         "SQL Query:\nSELECT id FROM items ORDER BY id LIMIT 3\n\nResults (2 rows shown"},
        {json::object({{"query", "SELECT id FROM items LIMIT 3 /* the first three */"}}),
         "SELECT * FROM (SELECT id FROM items LIMIT 3) AS movrel_mcp_row_cap LIMIT 1001\n"},
        {json::object({{"query", std::string("SELECT id FROM items\0 WHERE false", 33)}, {"limit", 2}}),
         tools::kNulRefused},
        // Offsets whose headings would overflow are refused.
        {json::object({{"query", "SELECT 1"}, {"offset", 9223372036854775807LL}}),
         "Invalid 'offset' parameter: the largest offset is 9223372036854774806"},
        {json::object({{"query", "SELECT 1"}, {"offset", 18446744073709551615ULL}}),
         "Invalid 'offset' parameter: the largest offset is 9223372036854774806"},
        {json::object({{"query", "SELECT 1"}, {"offset", 1e300}}),
         "Invalid 'offset' parameter: the largest offset is 9223372036854774806"},
        {json::object({{"query", "SELECT 1 AS one"}, {"offset", 9223372036854774806LL}}),
         "OFFSET 9223372036854774806\n\nResults (rows 9223372036854774807-9223372036854774806):\none"},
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
    ASSERT_EQ(tools.size(), 7u);
    EXPECT_EQ(tools[5].name, "read_resource");
    EXPECT_EQ(tools[6].name, "similarity_search");
    EXPECT_EQ(tools[0].name, "count_rows");
    EXPECT_EQ(tools[1].name, "execute_explain");
    EXPECT_EQ(tools[2].name, "generate_embedding");
    EXPECT_EQ(tools[3].name, "get_schema_info");
    EXPECT_EQ(tools[4].name, "query_database");
    EXPECT_EQ(tools[4].annotations->destructiveHint, std::optional<bool>(true));
    EXPECT_NE(tools[4].description.find("WRITE ACCESS ENABLED"), std::string::npos);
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
        // One count per group is not a count of the table.
        {json::object({{"table", "items"}, {"where", "true GROUP BY id"}}),
         "SQL Query:\nSELECT COUNT(*) FROM \"public\".\"items\" WHERE true GROUP BY id\n\nError: unexpected result shape"},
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
    std::weak_ptr<database::Client> first = *manager->GetClientForDatabase("default", "ro");
    ASSERT_TRUE(dbs.SelectDatabase({}, "rw"));
    EXPECT_FALSE(manager->IsConnected("default", "ro"));
    // Nothing keeps the client a switch replaced once the next one serves.
    (void)Text("query_database", Query("SELECT 1"));
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(dbs.SelectDatabase({}, "nope").error().message, "database 'nope' not found");
    auto list = dbs.ListDatabases({});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->second, "rw");
    ASSERT_EQ(list->first.size(), 3u);
    EXPECT_EQ(list->first[0].name, "many");
}

}  // namespace
}  // namespace movrel::testing
