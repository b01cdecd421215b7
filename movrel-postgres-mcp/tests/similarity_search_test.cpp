// similarity_search: table lookup and quoting, the weighted statement, the MMR count,
// the layouts, and the diagnostics a real database gives before any vector search.
#include <fmt/format.h>

#include "pg_fixture.hpp"
#include "tools/similarity_search.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;
using namespace movrel::tools;

database::ColumnInfo column(std::string name, std::string type, bool vec, int dims = 0, std::string vtype = "vector") {
    database::ColumnInfo c;
    c.ColumnName = std::move(name);
    c.DataType = std::move(type);
    c.IsVectorColumn = vec;
    c.VectorDimensions = dims;
    c.VectorType = vec ? std::move(vtype) : "";
    return c;
}

TEST(SimilaritySearchText, LookupQuotingAndStatement) {
    database::Metadata meta;
    meta["public.docs"] = database::TableInfo{"public", "docs"};
    meta["public.a.b.c"] = database::TableInfo{"public", "a.b.c"};
    meta["kb.pages"] = database::TableInfo{"kb", "pages"};
    EXPECT_TRUE(findTableInMetadataMap(meta, "docs"));
    EXPECT_TRUE(findTableInMetadataMap(meta, "a.b.c"));
    EXPECT_TRUE(findTableInMetadataMap(meta, "kb.pages"));
    auto miss = findTableInMetadataMap(meta, "Docs");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().message, "table 'Docs' not found in schema 'public'");
    EXPECT_EQ(quoteTableName("docs"), "\"docs\"");
    EXPECT_EQ(quoteTableName("kb.pa\"ges"), "\"kb\".\"pa\"\"ges\"");
    EXPECT_EQ(quoteTableName("a.b.c"), "\"a.b.c\"");
    EXPECT_EQ(formatEmbeddingForPostgres({0.5, -1, 0.0000004}), "[0.500000,-1.000000,0.000000]");

    const std::vector<database::ColumnInfo> vectors = {column("title_embedding", "vector(3)", true, 3),
                                                       column("body_vec", "halfvec(3)", true, 3, "halfvec")};
    std::map<std::string, double> used;
    auto sql = buildWeightedSearchSQL("kb.pages", vectors, {"title"}, {}, "L2", used);
    EXPECT_EQ(sql,
              "\n        SELECT *, \"title\", ((\"title_embedding\" <-> $1::vector) * 0.500000 + (\"body_vec\" <-> "
              "$1::halfvec) * 0.500000) as weighted_distance\n        FROM \"kb\".\"pages\"\n        ORDER BY "
              "weighted_distance\n        LIMIT $2\n    ");
    EXPECT_EQ(used.at("body_vec"), 0.5);
    std::map<std::string, double> w;
    auto weighted = buildWeightedSearchSQL("docs", vectors, {"title"}, {{"title", "title_embedding", true, 1}}, "manhattan", w);
    EXPECT_NE(weighted.find("(\"title_embedding\" <=> $1::vector) * 1.000000)"), std::string::npos) << weighted;
    EXPECT_NE(buildWeightedSearchSQL("docs", vectors, {}, {}, "inner_product", w).find("<#>"), std::string::npos);

    auto dims = validateEmbeddingDimensions({column("v", "vector", true, 0), column("w", "vector(4)", true, 4)}, 3);
    ASSERT_FALSE(dims);
    EXPECT_EQ(dims.error().message, "embedding dimension 3 does not match column \"w\" dimension 4");

    // Two vector columns that infer one text column name it once.
    auto text = discoverTextColumns({column("content_embedding", "vector", true), column("content_vector", "vector", true)},
                                    {column("content", "character varying(20)", false), column("other", "text", false)});
    EXPECT_EQ(text, (std::vector<std::string>{"content"}));
    EXPECT_EQ(discoverTextColumns({column("embedding", "vector", true)}, {column("embedding", "vector", true), column("a", "text", false)}),
              (std::vector<std::string>{"a"}));
}

TEST(SimilaritySearchText, CountsAndLayouts) {
    struct Case {
        std::int64_t budget, size, want;
    };
    for (const auto& c : std::vector<Case>{{1000, 100, 20}, {100, 100, 10}, {1000, 0, 20}, {1000, -5, 20}, {5000, 50, 200}}) {
        EXPECT_EQ(mmrCount(c.budget, c.size), c.want) << c.budget << "/" << c.size;
    }
    auto row = std::make_shared<search::RowMap>(search::RowMap{{"title", "T"}});
    std::vector<search::VectorSearchResult> rows = {{row, 0.12345, nullptr}, {row, 1, nullptr}};
    auto ids = formatSearchResultsIDsOnly(rows, "q");
    EXPECT_NE(ids.find("1. ID: 0 | Distance: 0.1235\n2. ID: 1 | Distance: 1.0000\n"), std::string::npos) << ids;

    std::string longText(120, 'x');
    std::vector<search::ScoredChunk> kept = {{"docs", 3, "body", 0, longText, 1.5, 2, row}};
    auto summary = formatSearchResultsSummary(kept, "q");
    EXPECT_NE(summary.find("1. Score: 1.500 | Source: docs.body (rank #3)\n   " + std::string(100, 'x') + "...\n\n"),
              std::string::npos)
        << summary;
    search::SearchConfig c;
    c.Lambda = 1.5;
    c.DistanceMetric = "L2";
    auto full = formatSearchResults(kept, "q", c, {{"body", "body_embedding", false, 1}});
    EXPECT_NE(full.find("  - Diversity: \xCE\xBB=1.50 (150% relevance, -50% diversity)\n  - Distance Metric: L2\n"
                        "  - Column Weights:\n      body (100.0%) [content]\n"),
              std::string::npos)
        << full;
    EXPECT_NE(full.find("Source: docs.body (vector search rank: #3, chunk: 1)\nRelevance Score: 1.500\nTokens: ~1\n\n"),
              std::string::npos);
}

using SimilaritySearchDiagnostics = PgFixture;

TEST_F(SimilaritySearchDiagnostics, TablesWithoutVectors) {
    auto missing = Call("similarity_search", json::object({{"table_name", "nope"}, {"query_text", "x"}}));
    EXPECT_TRUE(missing.isError);
    EXPECT_TRUE(missing.content[0].text.starts_with("Table 'nope' not found.\n\n<current_connection>\nConnected to: "))
        << missing.content[0].text;
    EXPECT_NE(missing.content[0].text.find("similarity_search(table_name=\"schema_name.nope\", query_text=\"...\")"),
              std::string::npos);
    auto plain = Call("similarity_search", json::object({{"table_name", "items"}, {"query_text", "x"}}));
    EXPECT_TRUE(plain.isError);
    EXPECT_TRUE(plain.content[0].text.starts_with("No vector columns found in table 'items'.\n\n<diagnosis>\n"));
    auto blank = Call("similarity_search", json::object({{"table_name", "items"}, {"query_text", "  "}}));
    EXPECT_EQ(blank.content[0].text, "query_text cannot be empty");
    EXPECT_EQ(Call("similarity_search", json::object({{"query_text", "x"}})).content[0].text,
              "Missing or invalid 'table_name' argument");
}

}  // namespace
}  // namespace movrel::testing
