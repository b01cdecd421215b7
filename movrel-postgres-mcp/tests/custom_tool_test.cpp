// Custom tools: placeholders and binding order, the write judgement, the wrappers,
// and real calls per procedural language with arguments that try to break out of
// their quoting.
#include <fmt/format.h>

#include "pg_fixture.hpp"
#include "tools/custom_tool.hpp"
#include "tsv/tsv.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;
using definitions::ToolDefinition;
using definitions::ToolProperty;

// The highest $n decides how many parameters are bound, so text that only looks like a placeholder
// must not count. PostgreSQL refuses a call whose parameter count differs from what the statement
// needs.
TEST(CustomToolText, PlaceholdersAndBindingOrder) {
    struct Case {
        std::string sql;
        std::size_t want;
    };
    // Skipped are string literals, quoted identifiers, dollar-quoted text and both kinds of
    // comment, and also `a$4`, where the dollar is part of a name. The number is what counts, not
    // how many there are: `$2` alone gives 2, and `$12` is read as twelve.
    for (const auto& c : std::vector<Case>{
             {"SELECT $2", 2},
             {"SELECT '$1'", 0},
             {"SELECT $1, 'costs $7' -- $9\n/* $8 */", 1},
             {"SELECT \"col$5\", $$ $6 $$, $3", 3},
             {"SELECT $12", 12},
             {"SELECT a$4 FROM t", 0},
             {"SELECT 1", 0},
         }) {
        EXPECT_EQ(tools::findMaxParamPlaceholder(c.sql), c.want) << c.sql;
    }
    ToolDefinition def;
    def.input_schema.required = {"req"};
    def.input_schema.properties["zeta"] = ToolProperty{"string"};
    def.input_schema.properties["alpha"] = ToolProperty{"integer"};
    def.input_schema.properties["alpha"].default_value = json::Value(7);
    def.input_schema.properties["req"] = ToolProperty{"object"};
    // Worked through for four slots: `req` is required and takes $1 as compact JSON, `alpha` was
    // not sent and takes $2 from its default 7, `zeta` takes $3. No property is left for $4, so it
    // is NULL; the undeclared `other` is dropped and does not fill it.
    auto p = tools::buildSQLParams(def, json::Object{{"req", json::object({{"k", "<v>"}})}, {"zeta", nullptr}, {"other", 1}}, 4);
    // required first, then the optional ones by name; a sent null binds NULL.
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0], std::optional<std::string>(R"({"k":"<v>"})"));
    EXPECT_EQ(p[1], std::optional<std::string>("7"));
    EXPECT_EQ(p[2], std::nullopt);
    EXPECT_EQ(p[3], std::nullopt);
}

TEST(CustomToolText, WriteJudgementAndWrappers) {
    // `writes` is passed as the first argument, and when it is false the answer is false whatever
    // the tool contains.
    struct Case {
        bool writes;
        std::string type, sql;
        bool want;
    };
    // The judgement leans towards "may write": procedural code counts, and so does WITH, even when
    // it only reads. A SELECT is searched further, which finds INTO and a second statement in
    // lower case. Whole words are compared, so the column `updated_at` is not taken for UPDATE.
    for (const auto& c : std::vector<Case>{
             {false, "pl-do", "", false},
             {true, "pl-do", "", true},
             {true, "sql", "WITH x AS (SELECT 1) SELECT * FROM x", true},
             {true, "sql", "  select * from t", false},
             {true, "sql", "SELECT * INTO t2 FROM t", true},
             {true, "sql", "SELECT updated_at FROM t", false},
             {true, "sql", "SELECT 1; delete from t", true},
             {true, "sql", "UPDATE t SET x = 1", true},
         }) {
        ToolDefinition d;
        d.type = c.type;
        d.sql = c.sql;
        EXPECT_EQ(tools::customToolMayWrite(c.writes, d), c.want) << c.sql;
    }
    // plv8 is checked as text: the arguments are a script literal, and the result
    // goes back through set_config with a parameter.
    const std::string args = tools::argumentsJSON(json::Object{{"q", "it's \"x\"\u2028</script>"}});
    auto v8 = tools::wrapPLDOCode("plv8", "mcp_return(args.q);", args, "$mcp_args_1$");
    EXPECT_NE(v8.find("var args = " + args + ";\n"), std::string::npos) << v8;
    EXPECT_NE(v8.find("plv8.execute(\"SELECT set_config('mcp.tool_result', $1, true)\", [value]);"), std::string::npos);
    EXPECT_EQ(args.find("\xE2\x80\xA8"), std::string::npos) << "a line separator would end the script literal";
    // A language without a wrapper of its own gets its code unchanged, with the arguments only as
    // a comment in front.
    EXPECT_EQ(tools::wrapPLDOCode("sql", "SELECT 1", "{}", "$t$"), "-- args: {}\nSELECT 1");

    ToolDefinition f;
    f.language = "PLV8";
    f.returns = "table(id int)";
    f.code = "return [];";
    // The 32 characters become the end of the function's name, so that calls don't clash. The
    // arguments travel as one jsonb parameter, and the DROP names that type because PostgreSQL
    // identifies a function by its argument types. A table result is called with SELECT * FROM,
    // even with "table" in lower case.
    auto sql = tools::buildPLFuncSQL(f, {}, std::string(32, 'a'));
    ASSERT_TRUE(sql);
    const std::string name = "_mcp_custom_tool_" + std::string(32, 'a');
    EXPECT_EQ(sql->callSQL, "SELECT * FROM " + name + "($1::jsonb);");
    EXPECT_EQ(sql->dropSQL, "DROP FUNCTION IF EXISTS " + name + "(jsonb);");
    EXPECT_NE(sql->createSQL.find("var argsObj = JSON.parse(args);"), std::string::npos);
    EXPECT_TRUE(sql->createSQL.ends_with(" LANGUAGE PLV8;"));
    // This is the tag that quotes the function body. Code containing it would end the quote early
    // and have its remainder read as SQL, so the build is refused.
    f.code = "x $mcp_func_" + std::string(32, 'a') + "$ y";
    EXPECT_FALSE(tools::buildPLFuncSQL(f, {}, std::string(32, 'a')));
    // JSON is parsed and written again with indentation and sorted keys; anything that doesn't
    // parse is passed through as it is.
    EXPECT_EQ(tools::formatJSONResult(R"({"b":1,"a":[true]})"), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
    EXPECT_EQ(tools::formatJSONResult("hello"), "hello");
}

// A superuser database entry, since the untrusted languages need one.
class CustomTools : public PgFixture {
protected:
    void SetUp() override {
        PgFixture::SetUp();
        // The static runs this once per test program, not once per test. If it throws, the
        // variable stays uninitialised and the next test tries again.
        static bool ready = [] {
            std::string out;
            if (!Server().Psql("pgmcp_it", "CREATE EXTENSION IF NOT EXISTS plperl; CREATE EXTENSION IF NOT EXISTS plpython3u", &out))
                throw std::runtime_error("procedural languages: " + out);
            return true;
        }();
        (void)ready;
        auto su = Entry("su", "pgmcp_it", true);
        su.user = "postgres";
        su.password = PgServer::kSuperPassword;
        // Has to come before the manager is built from this list, or the client for "su" could not
        // be found.
        cfg.databases.push_back(su);
        provider.reset();  // it holds the manager replaced here
        manager = std::make_unique<database::ClientManager>(cfg.databases);
        provider = std::make_unique<tools::ContextAwareProvider>(*manager, false, nullptr, cfg);
    }
    database::ClientPtr client(const std::string& name) {
        auto c = manager->GetClientForDatabase("default", name);
        EXPECT_TRUE(c) << (c ? "" : c.error().message);
        return c ? *c : nullptr;
    }
    // Runs a tool the way a client would. A tool that fails still returns a response, with
    // `isError` set, and the tests look into that; an error value from the handler is itself a
    // test failure. "PLPERL" is spelled in capitals to show that allowed languages match without
    // regard to case, and plv8 is left out so that a refusal can be tested.
    mcp::ToolResponse run(const std::string& db, ToolDefinition def, json::Object args) {
        if (def.name.empty()) def.name = "t";
        auto exec = tools::NewCustomToolExecutor(client(db), {"plpgsql", "PLPERL", "plpython3u"});
        auto r = exec->CreateTool(def).handler(mcp::Context{}, args);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : mcp::NewToolError("error value");
    }
};

TEST_F(CustomTools, SQLToolsBindAndStayReadOnly) {
    ToolDefinition def;
    def.type = "sql";
    // '$9' and $12 stand in a literal and a comment. Counting either would bind more than three
    // parameters and the query would fail.
    def.sql = "SELECT $1::text AS one, $2::text AS two, $3::text AS three, '$9' AS lit -- $12";
    def.input_schema.required = {"req"};
    def.input_schema.properties["zeta"] = ToolProperty{"string"};
    def.input_schema.properties["alpha"] = ToolProperty{"string"};
    def.input_schema.properties["alpha"].default_value = json::Value("A");
    def.input_schema.properties["req"] = ToolProperty{"string"};
    // Bound in the order req, alpha, zeta, so the default "A" lands in $2. The DROP TABLE text is
    // a parameter value and must come back as the third cell, unchanged.
    auto r = run("ro", def, {{"req", "R"}, {"zeta", "Z'; DROP TABLE items; --"}});
    ASSERT_FALSE(r.isError) << r.content[0].text;
    using tsv::Cell;
    EXPECT_EQ(r.content[0].text, tsv::FormatResults({"one", "two", "three", "lit"},
                                                    {{Cell::Text("R"), Cell::Text("A"), Cell::Text("Z'; DROP TABLE items; --"), Cell::Text("$9")}}));

    ToolDefinition write;
    write.type = "sql";
    write.sql = "INSERT INTO items VALUES (5000, $1)";
    write.input_schema.properties["name"] = ToolProperty{"string"};
    auto w = run("ro", write, {{"name", "x"}});
    EXPECT_TRUE(w.isError);
    EXPECT_NE(w.content[0].text.find("read-only transaction"), std::string::npos) << w.content[0].text;
    // On this connection even an INSERT tool is marked read-only, since the database would refuse
    // the write.
    auto exec = tools::NewCustomToolExecutor(client("ro"), {});
    EXPECT_EQ(exec->CreateTool(write).Definition.annotations->readOnlyHint, true);

    // With no time at all the call fails before its transaction begins, so nothing is written even
    // on the writable connection. The count at the end covers both attempts.
    write.timeout = "0s";
    auto late = run("rw", write, {{"name", "x"}});
    EXPECT_TRUE(late.isError);
    EXPECT_TRUE(late.content[0].text.starts_with("failed to begin transaction: ")) << late.content[0].text;
    EXPECT_EQ(Scalar("pgmcp_it", "SELECT count(*) FROM items WHERE id = 5000"), "0");
}

// Every wrapper hands the arguments over as data: the echo of each hostile text is
// that text.
TEST_F(CustomTools, HostileArgumentsStayData) {
    // Each text aims at a way of quoting used by one of the wrappers or languages: SQL quotes,
    // backslashes, Python's triple quotes, dollar quotes and their tags, statement ends, and line
    // breaks including U+2028.
    const std::vector<std::string> hostile = {
        "it's", "back\\slash", "'''", "\"\"\"", "$$", "$mcp_args_$", "line\nend\r\n", "');DROP TABLE items;--",
        "\\'; die; '", "}; x = {", "tab\there", "ünïcödé \xE2\x80\xA8",
    };
    struct Lang {
        std::string language, echo;
    };
    const std::vector<Lang> langs = {
        {"plpgsql", "PERFORM set_config('mcp.tool_result', args->>'text', true);"},
        {"plperl", "mcp_return($args->{text});"},
        {"plpython3u", "mcp_return(args['text'])"},
    };
    // If one of the DROP texts ran, the same count after the loop would fail.
    const std::string before = Scalar("pgmcp_it", "SELECT count(*) FROM items");
    for (const auto& l : langs) {
        for (const auto& h : hostile) {
            SCOPED_TRACE(l.language + ": " + h);
            ToolDefinition def;
            def.type = "pl-do";
            def.language = l.language;
            def.code = l.echo;
            // The prefix keeps the result from being valid JSON, which would come back reformatted
            // and no longer equal to the input.
            auto r = run("su", def, {{"text", "v:" + h}});
            ASSERT_FALSE(r.isError) << r.content[0].text;
            EXPECT_EQ(r.content[0].text, "v:" + h);
        }
    }
    EXPECT_EQ(Scalar("pgmcp_it", "SELECT count(*) FROM items"), before);
}

TEST_F(CustomTools, ProceduralResultsAndFunctions) {
    ToolDefinition def;
    def.type = "pl-do";
    def.language = "PLPGSQL";  // allowed as plpgsql, written as given
    def.code = "NULL;";
    // Code that sets no result gets this fixed text, so success is never an empty answer.
    EXPECT_EQ(run("ro", def, {}).content[0].text, "Tool executed successfully");
    // The result travels in a transaction-local setting, and as it is JSON it comes back indented
    // with its keys sorted.
    def.code = "PERFORM set_config('mcp.tool_result', '{\"b\": 1, \"a\": 2}', true);";
    EXPECT_EQ(run("ro", def, {}).content[0].text, "{\n  \"a\": 2,\n  \"b\": 1\n}");
    def.language = "plv8";
    auto denied = run("ro", def, {});
    EXPECT_TRUE(denied.isError);
    EXPECT_EQ(denied.content[0].text, "PL language 'plv8' is not allowed for this database connection");

    ToolDefinition fn;
    fn.type = "pl-func";
    fn.language = "plpython3u";
    fn.returns = "TABLE(word text, n int)";
    // Each tuple becomes a row, with names and types taken from `returns`. With w = a'b the second
    // row holds a'ba'b, so the quote gets through twice.
    fn.code = "return [(args['w'], 1), (args['w'] * 2, 2)]";
    auto r = run("su", fn, {{"w", "a'b"}});
    ASSERT_FALSE(r.isError) << r.content[0].text;
    using tsv::Cell;
    EXPECT_EQ(r.content[0].text, tsv::FormatResults({"word", "n"}, {{Cell::Text("a'b"), Cell::Of(Cell::Kind::integer, "1")},
                                                                   {Cell::Text("a'ba'b"), Cell::Of(Cell::Kind::integer, "2")}}));
    // On a read-only connection the database is not touched at all.
    auto ro = run("ro", fn, {});
    EXPECT_TRUE(ro.isError);
    EXPECT_TRUE(ro.content[0].text.starts_with("pl-func tools create a temporary function")) << ro.content[0].text;
    // A failing function leaves nothing behind.
    fn.language = "plperl";
    fn.returns = "text";
    fn.code = "die 'broken: ' . $args->{w};";
    auto failed = run("su", fn, {{"w", "x"}});
    EXPECT_TRUE(failed.isError);
    EXPECT_TRUE(failed.content[0].text.starts_with("function execution failed: ")) << failed.content[0].text;
    EXPECT_NE(failed.content[0].text.find("broken: x"), std::string::npos);
    // Covers the function that succeeded as well as the one that died.
    EXPECT_EQ(Scalar("pgmcp_it", "SELECT count(*) FROM pg_proc WHERE proname LIKE '_mcp_custom_tool_%'"), "0");
}

// Through the provider: tools of the definitions file enter each client's registry,
// the procedural ones only where the database allows their language.
TEST_F(CustomTools, RegisteredThroughTheProvider) {
    ToolDefinition sql;
    sql.name = "item_name";
    sql.type = "sql";
    sql.sql = "SELECT name FROM items WHERE id = $1";
    sql.input_schema.required = {"id"};
    sql.input_schema.properties["id"] = ToolProperty{"integer"};
    ToolDefinition perl;
    perl.name = "perl_echo";
    perl.type = "pl-do";
    perl.language = "plperl";
    perl.code = "mcp_return('hi');";
    // Both registrations succeed. The language is judged per database when a client's tools are
    // put together, so the Perl tool is accepted here and still missing on "ro".
    ASSERT_TRUE(provider->RegisterCustomTool(sql));
    ASSERT_TRUE(provider->RegisterCustomTool(perl));
    Use("ro");
    // The integer 3 is bound to $1, and the answer is a header line followed by the row.
    EXPECT_EQ(Text("item_name", json::object({{"id", 3}})), "name\nitem 3");
    // No allowed_pl_languages on "ro": plpgsql only.
    EXPECT_EQ(Text("perl_echo", json::object({})), "Tool not found: perl_echo");
}

}  // namespace
}  // namespace movrel::testing
