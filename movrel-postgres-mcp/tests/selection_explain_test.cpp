// execute_explain against the integration database and its plan remarks; the
// connection listing and switching tools.
#include <fmt/format.h>

#include "jsontext/jsontext.hpp"
#include "pg_fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;

using ExecuteExplain = PgFixture;

// Refusals come at two stages. A query that does not begin with SELECT, such as WITH or a leading
// comment, gets the fixed message; leading blanks and lower case are accepted. Two statements or a
// set_config call pass that test and are then refused with "query rejected". The analysis section
// belongs to text plans that were run with analyze, so JSON output and plain planning lack it.
TEST_F(ExecuteExplain, OptionsRefusalsAndFailures) {
    struct Case {
        const char* what;
        json::Value args;
        bool error;
        // Fragments that the answer must contain and must not contain. Whole answers cannot be
        // compared, because costs and timings differ from run to run.
        std::vector<std::string> has, lacks;
    } cases[] = {
        {"defaults", json::object({{"query", "SELECT * FROM items WHERE name = 'x'"}}), false,
         {"Database: rw\n\nQuery:\nSELECT * FROM items WHERE name = 'x'\n\nExecution Plan:\n" + std::string(80, '='),
          "actual time=", "Analysis:\n<issues>\n⚠️  Sequential scan(s) detected on: items\n</issues>\n\n"
                          "<recommendations>\n1. Consider adding indexes on frequently filtered columns\n"},
         {}},
        {"planning only", json::object({{"query", "  select * from items"}, {"analyze", false}, {"buffers", false}}),
         false, {"Seq Scan on items"}, {"actual time=", "Analysis:"}},
        {"no analysis without analyze", json::object({{"query", "SELECT * FROM items"}, {"analyze", false}}), false,
         {"Seq Scan on items"}, {"Analysis:"}},
        {"json", json::object({{"query", "SELECT 1"}, {"format", "json"}}), false, {"\"Plan\"", "\"Actual Total Time\""},
         {"Analysis:"}},
        {"flags of other types count as true", json::object({{"query", "SELECT 1"}, {"analyze", "no"}}), false,
         {"actual time="}, {}},
        {"missing query", json::object({}), true, {"Parameter 'query' is required and must be a non-empty string"}, {}},
        {"WITH", json::object({{"query", "WITH x AS (SELECT 1) SELECT * FROM x"}}), true,
         {"Only SELECT queries are supported."}, {}},
        {"leading comment", json::object({{"query", "/* c */ SELECT 1"}}), true, {"Only SELECT queries are supported."},
         {}},
        {"two statements", json::object({{"query", "SELECT 1; SELECT 2"}}), true, {"query rejected: "}, {}},
        {"set_config", json::object({{"query", "SELECT set_config('work_mem', '1MB', false)"}}), true,
         {"query rejected: "}, {}},
        {"fails while it runs", json::object({{"query", "SELECT 1/0"}}), true,
         {"Error executing EXPLAIN: ", "division by zero", "\n\nQuery: EXPLAIN (ANALYZE TRUE, BUFFERS TRUE) SELECT 1/0"},
         {}},
    };
    // A database that allows writes gets the read-only rules all the same.
    Use("rw");
    // The cases share one connection and run in order; what names the failing case in the output.
    for (const auto& c : cases) {
        auto r = Call("execute_explain", c.args);
        const auto& text = r.content.at(0).text;
        EXPECT_EQ(r.isError, c.error) << c.what << "\n" << text;
        for (const auto& h : c.has) EXPECT_NE(text.find(h), std::string::npos) << c.what << ": " << h << "\n" << text;
        for (const auto& l : c.lacks) EXPECT_EQ(text.find(l), std::string::npos) << c.what << ": " << l << "\n" << text;
    }
    // EXPLAIN with ANALYZE really executes the statement, so the table is counted afterwards to
    // show that its 150 rows are still there.
    EXPECT_EQ(Scalar("pgmcp_it", "SELECT count(*) FROM items"), "150");
}

// The remarks depend on the plan text alone, so these cases need no database and can compare the
// whole result. A plan that gives no remarks yields an empty string, and the recommendations block
// is left out when there is nothing to recommend.
TEST(ExplainRemarks, PlanTexts) {
    // Left without its closing tag so that a row can append the rest of the block.
    const std::string seq = "<recommendations>\n1. Consider adding indexes on frequently filtered columns\n";
    struct Case {
        const char* plan;
        std::string want;
    } cases[] = {
        {"Index Scan using items_pkey on items", ""},
        {"Seq Scan on a\n  Seq Scan on b\nSeq Scan on a",
         "<issues>\n⚠️  Sequential scan(s) detected on: a, b, a\n</issues>\n\n" + seq + "</recommendations>\n"},
        {"Result (actual time=0.1..1500.25 rows=1)", "<issues>\n⚠️  Query execution took over 1 second\n</issues>\n\n"},
        {"Result (actual time=0.1..999.9 rows=1)", ""},
        {"Hash Join (cost=1..2)", "<issues>\nℹ️  Hash join detected\n</issues>\n\n"},
        {"Hash Join\n  Buckets: 1024  Batches: 4\nSort Method: external merge  Disk: 900kB\nSeq Scan on t",
         "<issues>\n⚠️  Sequential scan(s) detected on: t\nℹ️  Hash join detected\n⚠️  Sort operation spilling to "
         "disk\n</issues>\n\n<recommendations>\n1. Consider adding indexes on frequently filtered columns\n2. Consider "
         "increasing work_mem if hash join is spilling to disk\n3. Consider increasing work_mem or adding an index to "
         "avoid sorting\n</recommendations>\n"},
        {"Buffers: shared hit=4 read=2",
         "<issues>\nℹ️  Some blocks read from disk (not cached)\n</issues>\n\n<recommendations>\n1. Consider "
         "increasing shared_buffers or running the query again to warm the cache\n</recommendations>\n"},
        {"Buffers: shared read=2", ""},
    };
    // Tables are named in plan order, repeats included: "a, b, a". The time limit is compared with
    // the end of the range in milliseconds, so 0.1..1500.25 is over a second and 0.1..999.9 is
    // not. A hash join alone brings a remark, and the advice on work_mem joins it in the plan that
    // shows batches. The advice is numbered as it is added, without gaps.
    for (const auto& c : cases) EXPECT_EQ(tools::analyzeExplainOutput(c.plan), c.want) << c.plan;
}

using ConnectionTools = PgFixture;

TEST_F(ConnectionTools, ListSwitchAndRefusals) {
    // The connection tools are off unless this is set, as the last test shows.
    cfg.builtins.tools.llm_connection_selection = true;
    // Points at a database that works but is closed to switching, so its refusal below comes from
    // the setting and not from a failed connection.
    auto hidden = Entry("hidden", "pgmcp_it", false);
    hidden.allow_llm_switching = false;
    auto down = Entry("down", "nowhere", false);
    // The first host uses a port where no server is expected, so connecting fails. The second has
    // port 0, which the listing must show as the default 5432.
    down.hosts = {{"127.0.0.1", 1}, {"127.0.0.1", 0}};
    down.target_session_attrs = "read-write";
    cfg.databases.push_back(hidden);
    cfg.databases.push_back(down);
    // The manager made by the fixture does not know the two added entries. Replacing it destroys
    // the one the old provider was built on, so the provider has to be replaced next, before any
    // tool is called.
    manager = std::make_unique<database::ClientManager>(cfg.databases);
    provider = std::make_unique<tools::ContextAwareProvider>(*manager, false, nullptr, cfg);

    // Calls the tool anew each time, so a later call shows the state after a switch. If the answer
    // is not JSON, the failure is recorded and a null value returned.
    auto listing = [&] {
        auto v = json::parse(Text("list_database_connections", json::object({})));
        EXPECT_TRUE(v.has_value());
        return v ? *v : json::Value();
    };
    // Keeps the order of the answer, so that the comparison below checks the sorting too.
    auto names = [](const json::Value& v) {
        std::vector<std::string> out;
        for (const auto& d : v["databases"].as_array()) out.push_back(d["name"].as_string());
        return out;
    };
    auto before = listing();
    // The names are sorted although "down" was added last, and "hidden" does not appear at all.
    EXPECT_EQ(names(before), (std::vector<std::string>{"down", "many", "ro", "rw"}));
    EXPECT_EQ(before["current"].as_string(), manager->GetDefaultDatabaseName());
    const auto& first = before["databases"].as_array()[0];
    // "host" and "port" repeat the first entry of "hosts". Comparing the encoded text also fixes
    // the set of keys, so a field added to the listing has to be added here.
    EXPECT_EQ(jsontext::Encode(first),
              R"({"allow_writes":false,"database":"nowhere","host":"127.0.0.1","hosts":[{"host":"127.0.0.1","port":1},)"
              R"({"host":"127.0.0.1","port":5432}],"name":"down","port":1,"status":"unavailable",)"
              R"("target_session_attrs":"read-write"})");
    // Index 1 is "many", which has a single host and therefore no "hosts" list.
    EXPECT_FALSE(before["databases"].as_array()[1].find("hosts"));

    struct Case {
        json::Value args;
        bool error;
        std::string text;
    } cases[] = {
        {json::object({}), true, "Missing or invalid 'name' parameter"},
        {json::object({{"name", 7}}), true, "Missing or invalid 'name' parameter"},
        {json::object({{"name", "hidden"}}), true, "Access denied to database 'hidden'"},
        {json::object({{"name", "nope"}}), true, "Access denied to database 'nope'"},
        {json::object({{"name", "down"}}), true, "Failed to connect to database 'down': "},
        {json::object({{"name", "rw"}}), false, "\"message\": \"Switched to database: rw\""},
    };
    // The order matters: the switch to rw comes last and is what the checks after the loop rely
    // on. A hidden and an unknown name get the same refusal, so the answer does not tell which
    // names exist. "down" passes that check and fails at the connection instead.
    for (const auto& c : cases) {
        auto r = Call("select_database_connection", c.args);
        EXPECT_EQ(r.isError, c.error) << r.content[0].text;
        EXPECT_NE(r.content[0].text.find(c.text), std::string::npos) << r.content[0].text;
    }
    auto after = listing();
    EXPECT_EQ(after["current"].as_string(), "rw");
    for (const auto& d : after["databases"].as_array()) {
        // "unavailable" also covers a database that has not been connected to yet: ro is sound,
        // but this test has not opened it.
        EXPECT_EQ(d["status"].as_string(), d["name"].as_string() == "rw" ? "connected" : "unavailable")
            << d["name"].as_string();
    }
    // Later tools run on the chosen database.
    EXPECT_NE(Text("query_database", json::object({{"query", "SELECT 1"}})).find("Database: rw"), std::string::npos);
    // A current database that the listing leaves out is reported as none.
    ASSERT_TRUE(manager->SetCurrentDatabase("default", "hidden"));
    EXPECT_EQ(listing()["current"].as_string(), "");
}

TEST_F(ConnectionTools, OffByDefault) {
    // The call itself succeeds and carries the refusal as a tool error, so both levels are
    // checked. The provider here is the fixture's own, with the configuration unchanged.
    auto r = provider->Execute({}, "list_database_connections", json::object({}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isError);
    EXPECT_EQ(r->content[0].text, "Tool 'list_database_connections' is not available");
}

}  // namespace
}  // namespace movrel::testing
