/*
 * Checks the quoting helpers, the feature limit and the WHERE text of a selection, first as exact
 * strings and then by running the text in PostgreSQL with PostGIS. Selections written as JSON pass
 * through `selection_of` and `where_of`, which hands them to `database_filter_sql` with one shared
 * column list. Accepted selections are compared with their SQL, refused ones with the whole error.
 * The last test builds its own database and table, so it needs a server from `PgServer` but no
 * state from the other tests.
 */
#include <gtest/gtest.h>

#include <limits>

#include "database_query/sql_text.hpp"
#include "pg_server.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::database_query {
namespace {

// `we"ird` is there for its inner quote, which has to come out doubled, and `geom` is the spatial
// column that an attribute filter must refuse.
const std::vector<ColumnRow> kColumns = {
    {"id", "integer", false}, {"name", "text", false}, {"we\"ird", "text", false}, {"flag", "boolean", false},
    {"geom", "geometry", true}, {"score", "double precision", false}};

// `value()` takes the parse as successful, so even a selection that is meant to be refused later
// has to be a readable record here.
Selection selection_of(std::string_view json_text) { return json::from_text<Selection>(json_text).value(); }

// `geometry` arrives with its double quotes already on, since the function under test puts it into
// the SQL as it stands. `std::nullopt` describes a table without a spatial column.
Result<std::string> where_of(std::string_view json_text, std::uint32_t srid = 4326, bool geography = false,
                             std::optional<std::string> geometry = "\"geom\"") {
    return database_filter_sql(selection_of(json_text), kColumns, geometry, srid, geography);
}

TEST(SqlQuoting, NamesAndValuesAreQuotedWhole) {
    struct Case {
        std::string_view in, identifier, literal;
    };
    // In `\'` the backslash is doubled first and the quote second, which gives `E'\\'''`. A single
    // backslash would escape the quote after it and leave the literal open. Identifiers double the
    // double quote and keep the backslash; literals do the reverse.
    const Case cases[] = {
        {"", "\"\"", "E''"},
        {"\"", "\"\"\"\"", "E'\"'"},
        {"Schema.Table 名", "\"Schema.Table 名\"", "E'Schema.Table 名'"},
        {"\\'", "\"\\'\"", "E'\\\\'''"},
        {"a\nb", "\"a\nb\"", "E'a\nb'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_sql_identifier(c.in), c.identifier) << c.in;
        EXPECT_EQ(quote_sql_literal(c.in), c.literal) << c.in;
    }
    // The replacement contains the searched character, so this also shows that inserted text isn't
    // scanned again.
    EXPECT_EQ(replace_char_with_text("a-b-c", '-', "--"), "a--b--c");
}

TEST(SqlQuoting, FeatureLimitsAreRefusedNotCut) {
    // An empty second value means a refusal is expected. 0 and 10,001 sit just outside the range,
    // and the largest 64-bit number would show a wrap or a narrowing that brought it back inside.
    const std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> cases[] = {
        {std::nullopt, 10'000}, {1, 1}, {10'000, 10'000}, {0, std::nullopt}, {10'001, std::nullopt},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt}};
    for (auto [given, limit] : cases) {
        Selection s;
        s.maxFeatures = given;
        auto r = selection_feature_limit(s);
        if (limit) {
            EXPECT_EQ(r.value(), *limit);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CommandError("INPUT_FILTER_INVALID", "要素上限为 1 至 10,000"));
        }
    }
}

TEST(LayerFilters, SelectionsBecomeWhereText) {
    // Left without its closing bracket, which the case below adds. 200 values, 0 to 199, is the
    // longest `in` list accepted; the refusal test uses 201.
    std::string two_hundred = "[";
    for (int i = 0; i < 200; ++i) two_hundred += (i ? "," : "") + std::to_string(i);
    std::string thirty_two = "[";
    for (int i = 0; i < 32; ++i) thirty_two += std::string(i ? "," : "") + R"({"field":"id","op":"isNull"})";
    struct Case {
        std::string selection;
        std::string where;
    };
    // An empty `where` checks acceptance alone, for the inputs at a limit whose SQL would be long.
    // `contains` uses `position`, so `%` and `_` in the text are no wildcards. `startsWith` counts
    // characters, not bytes: 北京市区 is 4 characters in 12 bytes of UTF-8, hence `left(...,4)`.
    // `isNotNull` ignores the value given with it.
    const Case cases[] = {
        {"{}", "TRUE"},
        {R"({"maxFeatures":1})", "TRUE"},
        {R"({"maxFeatures":10000})", "TRUE"},
        {R"({"filters":[{"field":"name","op":"eq","value":null}]})", R"(("name" IS NULL))"},
        {R"({"filters":[{"field":"name","op":"ne","value":null}]})", R"(("name" IS NOT NULL))"},
        {R"({"filters":[{"field":"id","op":"eq","value":7},{"field":"score","op":"lte","value":1.5}]})",
         R"(("id" = 7) AND ("score" <= 1.5))"},
        {R"({"filters":[{"field":"flag","op":"ne","value":true},{"field":"id","op":"gt","value":-3}]})",
         R"(("flag" <> TRUE) AND ("id" > -3))"},
        {R"({"filters":[{"field":"we\"ird","op":"eq","value":"it's \\"}]})", R"(("we""ird" = E'it''s \\'))"},
        {R"({"filters":[{"field":"name","op":"in","value":["a",2,false]}]})", R"(("name" IN (E'a',2,FALSE)))"},
        {R"({"filters":[{"field":"name","op":"in","value":)" + two_hundred + "]}]}", ""},
        {R"({"filters":[{"field":"name","op":"contains","value":"x"}]})", R"((position(E'x' in "name"::text)>0))"},
        {R"({"filters":[{"field":"name","op":"startsWith","value":"北京市区"}]})", R"((left("name"::text,4)=E'北京市区'))"},
        {R"({"filters":[{"field":"id","op":"isNotNull","value":[1]}],"bounds":[-180,-0.5,180,90]})",
         R"(("id" IS NOT NULL) AND ST_Intersects("geom",ST_Transform(ST_MakeEnvelope(-180,-0.5,180,90,4326),4326)))"},
        {R"({"bounds":[116.25,39.5,117,40.125]})",
         R"(ST_Intersects("geom",ST_Transform(ST_MakeEnvelope(116.25,39.5,117,40.125,4326),4326)))"},
        {R"({"filters":)" + thirty_two + "]}", ""},
        {R"({"filters":[{"field":"name","op":"eq","value":")" + std::string(8192, 'a') + R"("}]})", ""},
    };
    for (const auto& c : cases) {
        auto r = where_of(c.selection);
        ASSERT_TRUE(r) << c.selection.substr(0, 120) << ": " << r.error();
        if (!c.where.empty()) EXPECT_EQ(*r, c.where) << c.selection;
    }
    // The box is stated in 4326 and transformed to the layer's SRID, here 3857; for a geography
    // column the cast comes after the transform.
    EXPECT_EQ(where_of(R"({"bounds":[0,0,1,1]})", 3857, true).value(),
              R"(ST_Intersects("geom",ST_Transform(ST_MakeEnvelope(0,0,1,1,4326),3857)::geography))");
}

TEST(LayerFilters, RefusalsNameTheirCause) {
    // These filters also name an unknown field and an unsupported operation, so getting the count
    // message proves that the count is checked before the filters themselves.
    std::string thirty_three = "[";
    for (int i = 0; i < 33; ++i) thirty_three += std::string(i ? "," : "") + R"({"field":"nope","op":"bad"})";
    std::string two_hundred_one = "[";
    for (int i = 0; i < 201; ++i) two_hundred_one += (i ? "," : "") + std::to_string(i);
    const std::string wgs = "查询范围需要有效的 WGS84 边界框，图层必须声明坐标系";
    struct Case {
        std::string selection;
        std::string message;
        // 0 stands for a layer that declares no coordinate system; a box is then refused even when
        // its numbers are valid.
        std::uint32_t srid = 4326;
        bool has_geometry = true;
    };
    const Case cases[] = {
        {R"({"maxFeatures":0})", "要素上限为 1 至 10,000"},
        {R"({"maxFeatures":10001})", "要素上限为 1 至 10,000"},
        {R"({"filters":)" + thirty_three + "]}", "筛选条件超过 32 个"},
        {R"({"filters":[{"field":"geom","op":"isNull"}]})", "筛选字段不存在或不是属性字段：geom"},
        {R"({"filters":[{"field":"Name","op":"isNull"}]})", "筛选字段不存在或不是属性字段：Name"},
        {R"({"filters":[{"field":"id","op":"like","value":1}]})", "不支持的筛选操作"},
        {R"({"filters":[{"field":"id","op":"lt","value":null}]})", "筛选值需要文本、数字或布尔值"},
        {R"({"filters":[{"field":"id","op":"in","value":[]}]})", "in 条件需要 1 至 200 个属性值"},
        {R"({"filters":[{"field":"id","op":"in","value":)" + two_hundred_one + "]}]}", "in 条件需要 1 至 200 个属性值"},
        {R"({"filters":[{"field":"id","op":"in","value":[1,{"a":1}]}]})", "筛选值需要文本、数字或布尔值"},
        {R"({"filters":[{"field":"id","op":"contains","value":1}]})", "文本筛选需要文本值"},
        {R"({"filters":[{"field":"name","op":"eq","value":")" + std::string(8193, 'a') + R"("}]})",
         "筛选值需要文本、数字或布尔值"},
        {R"({"filters":[{"field":"name","op":"eq","value":"a\u0000b"}]})", "筛选值需要文本、数字或布尔值"},
        {R"({"bounds":[10,0,10,1]})", wgs},
        {R"({"bounds":[0,0,1,90.5]})", wgs},
        {R"({"bounds":[-181,0,1,1]})", wgs},
        {R"({"bounds":[0,0,1,1]})", wgs, 0},
        {R"({"bounds":[0,0,1,1]})", "此表没有可筛选的空间列", 4326, false},
    };
    for (const auto& c : cases) {
        auto r = where_of(c.selection, c.srid, false, c.has_geometry ? std::optional<std::string>("\"geom\"") : std::nullopt);
        ASSERT_FALSE(r) << c.selection.substr(0, 120);
        EXPECT_EQ(r.error(), CommandError("INPUT_FILTER_INVALID", c.message)) << c.selection.substr(0, 120);
    }
    // JSON has no way to write infinity, so this selection is built directly instead of through
    // `where_of`.
    Selection infinite;
    infinite.bounds = records::Bounds{0, 0, std::numeric_limits<double>::infinity(), 1};
    EXPECT_EQ(database_filter_sql(infinite, kColumns, "\"geom\"", 4326, false).error().message, wgs);
}

// Hostile names and values reach PostgreSQL as data: each selection matches exactly the rows
// it names, and the table survives.
TEST(LayerFilters, HostileValuesStayValuesInPostgreSQL) {
    auto& pg = movrel::testing::PgServer::Shared();
    // Dropping first lets the test run again on a server that still has the database. PostgreSQL
    // refuses both statements inside a transaction block, so they are sent one at a time.
    ASSERT_TRUE(pg.Psql("postgres", "DROP DATABASE IF EXISTS filters"));
    ASSERT_TRUE(pg.Psql("postgres", "CREATE DATABASE filters"));
    // Dollar quoting puts the hostile texts into the rows without the escaping that is under test.
    // Row 3 holds NULLs for the null filter.
    ASSERT_TRUE(pg.Psql("filters",
                        "CREATE EXTENSION postgis; CREATE TABLE t (id int, name text, \"we\"\"ird\" text, flag boolean, "
                        "score double precision, geom geometry(Point,4326));"
                        "INSERT INTO t VALUES (1, $$it's$$, $$a\\$$, true, 1.5, ST_SetSRID(ST_Point(116.3,39.9),4326)),"
                        "(2, $$x'); DROP TABLE t; --$$, $$\"$$, false, 2, ST_SetSRID(ST_Point(-70,40),4326)),"
                        "(3, $$北京市区东城$$, NULL, NULL, NULL, NULL)"));
    struct Case {
        std::string selection;
        std::string ids;
    };
    // `\' OR TRUE --` would match all rows if its quote ended the literal; as plain data it
    // matches none, and row 2 comes from the other list member.
    const Case cases[] = {
        {R"({"filters":[{"field":"name","op":"eq","value":"it's"}]})", "1"},
        {R"({"filters":[{"field":"name","op":"eq","value":"x'); DROP TABLE t; --"}]})", "2"},
        {R"({"filters":[{"field":"we\"ird","op":"eq","value":"a\\"}]})", "1"},
        {R"({"filters":[{"field":"we\"ird","op":"in","value":["\"","\\' OR TRUE --"]}]})", "2"},
        {R"({"filters":[{"field":"name","op":"contains","value":"'); DROP"}]})", "2"},
        {R"({"filters":[{"field":"name","op":"startsWith","value":"北京市区"}]})", "3"},
        {R"({"filters":[{"field":"we\"ird","op":"eq","value":null}]})", "3"},
        {R"({"filters":[{"field":"flag","op":"eq","value":true},{"field":"score","op":"gte","value":1.5}]})", "1"},
        {R"({"bounds":[116,39,117,40.5]})", "1"},
        {R"({"filters":[{"field":"id","op":"ne","value":3}],"bounds":[-180,-90,180,90]})", "1,2"},
    };
    for (const auto& c : cases) {
        auto where = where_of(c.selection);
        ASSERT_TRUE(where) << c.selection;
        std::string out;
        // `ORDER BY id` inside the aggregate fixes the order, so `1,2` can be compared as text.
        ASSERT_TRUE(pg.Psql("filters", "SELECT string_agg(id::text, ',' ORDER BY id) FROM t WHERE " + *where, &out))
            << *where << "\n" << out;
        EXPECT_EQ(out, c.ids) << *where;
    }
    std::string count;
    // Had a value run as `DROP TABLE t`, this query would fail instead of counting three rows.
    ASSERT_TRUE(pg.Psql("filters", "SELECT count(*) FROM t", &count));
    EXPECT_EQ(count, "3");
}

}  // namespace
}  // namespace tellan::database_query
