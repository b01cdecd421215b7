// SQL text scanning, the read-only rules, clause detection, tab-separated
// values and key redaction.
#include <gtest/gtest.h>

#include "jsontext/jsontext.hpp"
#include "redact/redact.hpp"
#include "sqltext/sqltext.hpp"
#include "tools/readonly_guard.hpp"
#include "tsv/tsv.hpp"

namespace movrel {
namespace {

// Strip returns two texts from one scan, and both must agree on where a literal or comment ends. A
// comment becomes one space and its line break stays, which is why "'a;b' -- c;" leaves two spaces
// before the line break.
TEST(SqlText, StripMasksLiteralsAndComments) {
    struct Case {
        const char* sql;
        // The contents of literals, quoted names and dollar quotes are removed while prefixes and
        // delimiters stay, so keywords and semicolons found here are real SQL. An unclosed literal
        // gets its closing quote: "'open" becomes "''".
        const char* masked;
        // Literals stay whole and comments go, except for a comment between two parts of a literal
        // continued over a line break: there the masked text shows a single "''" and this one
        // keeps the source unchanged.
        const char* clean;
    } cases[] = {
        {"", "", ""},
        {"SELECT 'a;b' -- c;\nFROM t", "SELECT ''  \nFROM t", "SELECT 'a;b'  \nFROM t"},
        {"/* a /* b */ c */x", " x", " x"},
        {"E'it\\'s;' x", "E'' x", "E'it\\'s;' x"},
        {"nameE'a\\'b", "nameE''b", "nameE'a\\'b"},  // plain literal: the backslash does not escape
        {"\"we;\"\"ird\"", "\"\"", "\"we;\"\"ird\""},
        {"$tag$ ; $tag$ y", "$tag$$tag$ y", "$tag$ ; $tag$ y"},
        {"$1 a$b $$ x", "$1 a$b $$ x", "$1 a$b $$ x"},  // no closing tag: ordinary text
        {"'open", "''", "'open"},
        {"x -- end", "x  ", "x  "},
        // Names of any script may hold "$": no dollar quote opens inside one.
        {"SELECT 1 AS \xC3\xA9$$; SELECT 2 AS y$$", "SELECT 1 AS \xC3\xA9$$; SELECT 2 AS y$$",
         "SELECT 1 AS \xC3\xA9$$; SELECT 2 AS y$$"},
        {"$\xC3\xA9$;$\xC3\xA9$ x", "$\xC3\xA9$$\xC3\xA9$ x", "$\xC3\xA9$;$\xC3\xA9$ x"},
        {"1$$;$$", "1$$$$", "1$$;$$"},
        {"x --c\r; y", "x  \r; y", "x  \r; y"},  // a carriage return ends a line comment
        {"X'', f(), ''", "X'', f(), ''", "X'', f(), ''"},  // bit strings have no doubled quotes
        {"N'a''b' x", "N'' x", "N'a''b' x"},
        {"E'a'\n'\\' ; b' x", "E'' x", "E'a'\n'\\' ; b' x"},  // continued over a line break, escapes still on
        {"'a' 'b'", "'' ''", "'a' 'b'"},
        {"'a' -- c\n  'b;'", "''", "'a' -- c\n  'b;'"},
        {"U&\"d\\0061\"(1) U&'x'", "U&\"\"(1) U&''", "U&\"d\\0061\"(1) U&'x'"},
    };
    for (const auto& c : cases) {
        auto [masked, clean] = sqltext::Strip(c.sql);
        EXPECT_EQ(masked, c.masked) << c.sql;
        EXPECT_EQ(clean, c.clean) << c.sql;
    }
}

// A semicolon separates statements only if something other than white space or another semicolon
// follows it. "SELECT 1;;" is therefore one statement, while "; SELECT 1" counts as several
// although nothing stands before the semicolon.
TEST(SqlText, MultipleStatements) {
    struct Case {
        const char* sql;
        bool multiple;
    } cases[] = {
        {"", false},
        {"SELECT 1;; \t\r\n", false},
        {"SELECT 1; -- trailing comment", false},
        {"; SELECT 1", true},
        {"SELECT 1; SELECT 2", true},
        {"SELECT ';'", false},
        {"SELECT $$;$$", false},
        {"SELECT \";\"", false},
        {"SELECT 1 /* ; */", false},
        {"SELECT $x$ ; SELECT 2", true},  // unclosed dollar quote is ordinary SQL
    };
    for (const auto& c : cases) {
        // The check needs the masked text, the first of the pair; in the raw SQL the semicolon of
        // "SELECT ';'" would count.
        EXPECT_EQ(sqltext::HasMultipleStatements(sqltext::Strip(c.sql).first), c.multiple) << c.sql;
    }
}

// Names must come out as PostgreSQL resolves them, or a rule on function names could miss another
// spelling. Unquoted names are folded to lower case, quoted ones lose their doubled quotes, and U&
// escapes are decoded, with UESCAPE able to change the escape character. The six-digit form
// \+01F600 and the surrogate pair \D83D\DE00 give the same four UTF-8 bytes.
TEST(SqlText, NamesAsTheServerReadsThem) {
    struct Case {
        const char* sql;
        std::vector<std::string> called;  // names right before "("
    } cases[] = {
        {"SELECT \"dblink_exec\"('x'), count(*) FROM t", {"dblink_exec", "count"}},
        {"SELECT pg_catalog . PG_Terminate_Backend /* c */ (1)", {"pg_terminate_backend"}},
        {"SELECT U&\"pg\\005fcancel\\005fbackend\"(1)", {"pg_cancel_backend"}},
        {"SELECT u&\"pg!005fcancel!005fbackend\" UESCAPE '!' (1)", {"pg_cancel_backend"}},
        {"SELECT U&\"\\+01F600\\D83D\\DE00\\\\\"(1)", {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\\"}},
        {"SELECT \"we\"\"ird\"(1), f$1(2)", {"we\"ird", "f$1"}},
        {"SELECT 'f(1)', $$g(2)$$, \"col\" FROM t", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> called;
        for (const auto& n : sqltext::Names(c.sql)) {
            // White space, comments and a UESCAPE clause may stand between the name and the
            // parenthesis. In a qualified call only the last part qualifies, so pg_catalog is not
            // collected.
            if (n.before_paren) called.push_back(n.value);
        }
        EXPECT_EQ(called, c.called) << c.sql;
    }
    // The result is the offset just past the last piece of code, with trailing spaces, semicolons
    // and comments left out: "SELECT 1" is 8 bytes long. In the next check the dashes lie inside a
    // literal, so the end is 7 + 4 = 11.
    EXPECT_EQ(sqltext::CodeEnd("SELECT 1 ; -- x\n /* y */ ;"), 8u);
    EXPECT_EQ(sqltext::CodeEnd("SELECT '--' -- x"), 11u);
    EXPECT_EQ(sqltext::CodeEnd(" ; "), 0u);
}

// The rules look at code and resolved names, not at raw text: 'read write' in a literal passes,
// while a quoted or escaped function name is still caught. Function rules need a following
// parenthesis, so "pg_terminate_backend" as a column is accepted. ANALYZE is refused as the
// leading word only, which leaves EXPLAIN ANALYZE and a column called analyze usable.
TEST(ReadOnlyGuard, RulesInOrder) {
    struct Case {
        const char* sql;
        const char* reason;  // empty: accepted
    } cases[] = {
        {"SELECT * FROM t", ""},
        {"SELECT 'read write' FROM t", ""},
        {"SHOW transaction_read_only", ""},
        {"SELECT 1; DELETE FROM t", "multiple SQL statements in a single request are not permitted on a read-only connection"},
        {"SET TRANSACTION READ WRITE", "read-write transaction mode cannot be requested on a read-only connection"},
        {"SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL SERIALIZABLE",
         "session transaction characteristics cannot be changed on a read-only connection"},
        {"reset all", "RESET ALL is not permitted on a read-only connection"},
        {"DISCARD PLANS", "DISCARD is not permitted on a read-only connection"},
        {"  commit", "transaction control statements are not permitted on a read-only connection"},
        {"/* x */ END", "transaction control statements are not permitted on a read-only connection"},
        {"prepare   transaction 'x'", "transaction control statements are not permitted on a read-only connection"},
        {"SET SESSION AUTHORIZATION bob", "SET SESSION AUTHORIZATION is not permitted on a read-only connection"},
        {"set local role admin", "SET ROLE is not permitted on a read-only connection"},
        {"ALTER USER x SET a = 1", "ALTER ROLE, ALTER USER and ALTER DATABASE are not permitted on a read-only connection"},
        {"ANALYZE t", "maintenance statements (VACUUM, ANALYZE) are not permitted on a read-only connection"},
        {"  vacuum full t", "maintenance statements (VACUUM, ANALYZE) are not permitted on a read-only connection"},
        {"EXPLAIN ANALYZE SELECT 1", ""},
        {"SELECT analyze FROM t", ""},
        {"DO $$ BEGIN END $$", "DO blocks are not permitted on a read-only connection; use a configured custom tool instead"},
        {"COPY t TO PROGRAM 'x'", "COPY ... TO PROGRAM is not permitted on a read-only connection"},
        {"SELECT lo_export(1, '/tmp/x')", "server-side file modification is not permitted on a read-only connection"},
        {"SELECT dblink_exec('x', 'y')", "dblink is not permitted on a read-only connection"},
        {"SELECT set_config('a', 'b', false)", "set_config() is not permitted on a read-only connection"},
        {"SELECT \"dblink_exec\"('a', 'b')", "dblink is not permitted on a read-only connection"},
        {"SELECT pg_catalog.\"pg_terminate_backend\"(1)",
         "signalling other sessions or the server is not permitted on a read-only connection"},
        {"SELECT U&\"pg\\005fadvisory\\005flock\"(1)",
         "session-level advisory locks are not permitted on a read-only connection; the transaction-level "
         "pg_advisory_xact_lock functions are"},
        {"SELECT \"lo_import\"('/etc/hostname')", "server-side file access is not permitted on a read-only connection"},
        {"SELECT query_to_xml('select 1', true, false, '')",
         "functions that run SQL given as text are not permitted on a read-only connection"},
        {"SELECT 1 AS \xC3\xA9$$; DELETE FROM t --$$",
         "multiple SQL statements in a single request are not permitted on a read-only connection"},
        {"SELECT pg_advisory_xact_lock(1), \"pg_terminate_backend\" FROM t", ""},
        {"SET U&\"transaction\\005fread\\005fonly\" = off",
         "queries cannot change 'transaction_read_only' or 'default_transaction_read_only' when the database "
         "connection is in read-only mode"},
        {"SET \"transaction_read_only\" = off",
         "queries cannot change 'transaction_read_only' or 'default_transaction_read_only' when the database "
         "connection is in read-only mode"},
        {"RESET default_transaction_read_only",
         "queries cannot change 'transaction_read_only' or 'default_transaction_read_only' when the database "
         "connection is in read-only mode"},
    };
    for (const auto& c : cases) {
        auto r = tools::validateReadOnlyQuery(c.sql);
        // The guard returns no value for an accepted query and the reason for a refused one.
        if (*c.reason == '\0') {
            EXPECT_FALSE(r) << c.sql << ": " << r.value_or("");
        } else {
            // This must stop the test, because the next line dereferences the result.
            ASSERT_TRUE(r) << c.sql;
            EXPECT_EQ(*r, std::string("query rejected: ") + c.reason) << c.sql;
        }
    }
}

TEST(ReadOnlyGuard, ClausesAtTheStatementLevel) {
    using tools::Clause;
    EXPECT_TRUE(tools::queryHasClause(Clause::limit, "SELECT * FROM t LIMIT 5"));
    EXPECT_TRUE(tools::queryHasClause(Clause::limit, "(SELECT * FROM t LIMIT 5)"));
    // Only the outermost statement counts: this LIMIT bounds the subquery and not the rows the
    // whole query returns. Parentheses around the entire statement, as in the check above, do not
    // hide the clause.
    EXPECT_FALSE(tools::queryHasClause(Clause::limit, "SELECT * FROM (SELECT * FROM t LIMIT 5) s"));
    EXPECT_FALSE(tools::queryHasClause(Clause::limit, "SELECT 'LIMIT 5', \"limit\" FROM t -- LIMIT 3"));
    EXPECT_TRUE(tools::queryHasClause(Clause::fetch, "SELECT * FROM t FETCH FIRST 3 ROWS ONLY"));
    EXPECT_TRUE(tools::queryHasClause(Clause::offset, "SELECT * FROM t OFFSET 2"));
    EXPECT_EQ(tools::redundantWrapDepth("((SELECT 1))"), 2);
    // The first parenthesis closes before the end, so it does not wrap the whole statement.
    // Removing the outer characters would leave "SELECT 1) UNION (SELECT 2".
    EXPECT_EQ(tools::redundantWrapDepth("(SELECT 1) UNION (SELECT 2)"), 0);
    // Just the leading operand remains, in upper case and without the UNION part, so the result
    // serves to tell the kind of statement and cannot be run in its place.
    EXPECT_EQ(tools::normalizeForClassification("  ((select 1) union select 2)"), "SELECT 1");
}

TEST(TabSeparated, ResultsAndValues) {
    using K = tsv::Cell::Kind;
    // A null cell becomes an empty field. Tabs, carriage returns and line feeds inside a value are
    // written as backslash escapes, so one row stays on one line and a real tab still separates
    // columns.
    std::vector<tsv::Row> rows = {{tsv::Cell::Of(K::integer, "1"), tsv::Cell::Text("x")},
                                  {tsv::Cell::Null(), tsv::Cell::Text("y\tz\r\n")}};
    EXPECT_EQ(tsv::FormatResults({"a", "b"}, rows), "a\tb\n1\tx\n\ty\\tz\\r\\n");
    // Without rows the header stands alone, with no line break after it; without columns the
    // result is empty even if rows are passed.
    EXPECT_EQ(tsv::FormatResults({"a"}, {}), "a");
    EXPECT_EQ(tsv::FormatResults({}, rows), "");
    // Each cell pairs the server's text with a kind that selects the conversion. The same number
    // can differ by place: a single float of 1000000 prints as 1e+06, but inside an array, which
    // is written as JSON, as 1000000. Timestamps lose their fraction, and one without a zone gets
    // Z. In arrays a bare NULL becomes null while a quoted "NULL" stays a string, and an array
    // that cannot be expressed or parsed falls back to the server's text.
    struct Case {
        tsv::Cell cell;
        const char* text;
    } cases[] = {
        {tsv::Cell::Of(K::boolean, "t"), "true"},
        {tsv::Cell::Of(K::float64, "123456"), "123456"},
        {tsv::Cell::Of(K::float64, "1000000"), "1e+06"},
        {tsv::Cell::Of(K::float64, "1234567"), "1.234567e+06"},
        {tsv::Cell::Of(K::float64, "0.00001"), "1e-05"},
        {tsv::Cell::Of(K::float64, "NaN"), "NaN"},
        {tsv::Cell::Of(K::float64, "-Infinity"), "-Inf"},
        {tsv::Cell::Of(K::numeric, "1.50"), "1.50"},
        {tsv::Cell::Of(K::numeric, "NaN"), "NaN"},
        {tsv::Cell::Of(K::timestamptz, "2024-01-02 12:00:00.123+00"), "2024-01-02T12:00:00Z"},
        {tsv::Cell::Of(K::timestamptz, "2024-01-02 12:00:00+05:30"), "2024-01-02T12:00:00+05:30"},
        {tsv::Cell::Of(K::timestamp, "2024-01-02 12:00:00"), "2024-01-02T12:00:00Z"},
        {tsv::Cell::Of(K::date, "2024-01-02"), "2024-01-02"},
        {tsv::Cell::Of(K::interval, "00:00:00"), "0"},
        {tsv::Cell::Of(K::interval, "1 day"), "1 day(s)"},
        {tsv::Cell::Of(K::interval, "00:00:00.25"), "0.250000 second(s)"},
        {tsv::Cell::Of(K::interval, "-00:00:00.25"), "-0.250000 second(s)"},
        {tsv::Cell::Of(K::interval, "-00:00:01.5"), "-1.500000 second(s)"},
        {tsv::Cell::Of(K::interval, "1 year 2 mons 3 days 01:01:01.5"),
         "1 year(s) 2 month(s) 3 day(s) 1 hour(s) 1 minute(s) 1.500000 second(s)"},
        {tsv::Cell::Of(K::interval, "-1 years -2 mons"), "-1 year(s) -2 month(s)"},
        {tsv::Cell::Of(K::bytes, "\\x6869"), "hi"},
        // Arrays in list form.
        {tsv::Cell::Array(K::text, R"({x,"y z",NULL,"NULL","a\"b\\c",""})"), R"(["x","y z",null,"NULL","a\"b\\c",""])"},
        {tsv::Cell::Array(K::integer, "{{1,2},{3,NULL}}"), "[[1,2],[3,null]]"},
        {tsv::Cell::Array(K::integer, "[0:1]={7,8}"), "[7,8]"},
        {tsv::Cell::Array(K::boolean, "{t,f}"), "[true,false]"},
        {tsv::Cell::Array(K::float64, "{1e+06,0.5}"), "[1000000,0.5]"},
        {tsv::Cell::Array(K::text, "{\"<a>\tb\"}"), R"(["\u003ca\u003e\tb"])"},
        {tsv::Cell::Array(K::timestamptz, "{\"2024-01-02 12:00:00+00\"}"), R"(["2024-01-02T12:00:00Z"])"},
        {tsv::Cell::Array(K::json, R"({"{\"b\":1,\"a\":2}"})"), R"([{"a":2,"b":1}])"},
        {tsv::Cell::Array(K::text, "{}"), "[]"},
        {tsv::Cell::Array(K::numeric, "{1.50,NaN}"), "{1.50,NaN}"},  // no JSON form: the server's own
        {tsv::Cell::Array(K::text, "{x,\"y\tz"), "{x,\"y\\tz"},
        {{K::json, "", tellan::json::object({{"b", 1}, {"a", "<&>"}})}, "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(tsv::FormatValue(c.cell), c.text) << c.cell.text;
    // The first argument is in microseconds: 5400000000 is 5400 seconds, or 1 hour and 30 minutes.
    // Units that are zero are left out.
    EXPECT_EQ(tsv::FormatInterval(5400000000LL, 0, 0), "1 hour(s) 30 minute(s)");
    EXPECT_EQ(tsv::BuildRow({"a\tb", "c"}), "a\\tb\tc");
    std::string json_text;
    // The text is appended to the string passed in. The byte FF is not valid UTF-8 and becomes the
    // replacement character, and U+2028 is escaped. With false as the last argument "<" stays as
    // it is, unlike in the array cases above.
    jsontext::AppendString(json_text, "x\xff\xe2\x80\xa8<", false);
    EXPECT_EQ(json_text, "\"x\\ufffd\\u2028<\"");
}

TEST(Redaction, KeysAndPatterns) {
    // Registered keys are kept beyond this call, and the String calls below use them. Surrounding
    // spaces are trimmed, so the second and third entries are the same key, and the seven-byte
    // entry is too short to be masked.
    redact::Register({"short7x", "  registered-key-0123456789  ", "registered-key-0123456789"});
    EXPECT_EQ(redact::String("k=registered-key-0123456789"), "k=[REDACTED]");
    EXPECT_EQ(redact::String("k=registered-k and"), "k=[REDACTED] and");  // first 12+ bytes of a long key
    EXPECT_EQ(redact::String("k=registered-"), "k=registered-");          // 11 bytes: left to the patterns
    EXPECT_EQ(redact::String("short7x"), "short7x");
    // No registration is needed here: the form of the text alone triggers the mask. The full stop
    // is not part of the key and survives.
    EXPECT_EQ(redact::String("use sk-abcdefgh1234."), "use [REDACTED].");
    EXPECT_EQ(redact::String("Authorization: Bearer abcdefgh"), "Authorization: [REDACTED]");
    EXPECT_EQ(redact::String("BEARER abcdefg"), "BEARER abcdefg");
    EXPECT_EQ(redact::String("AIzaSyA1234567890"), "[REDACTED]");
    tellan::CommandError plain{"X", "nothing here"};
    // An error without a key must come back equal, not merely similar.
    EXPECT_EQ(redact::ErrorValue(plain), plain);
    EXPECT_EQ(redact::ErrorValue({"X", "key sk-abcdefgh1234"}).message, "key [REDACTED]");
    // The password runs to the last @ before the host, so "p@ss" is masked whole and no part of it
    // is left behind. A URL that has only a user name stays unchanged.
    EXPECT_EQ(redact::URLPasswords("at postgres://u:p@ss@h:1/db and postgresql://v@h/x"),
              "at postgres://u:***@h:1/db and postgresql://v@h/x");
}

}  // namespace
}  // namespace movrel
