// similarity_search: table lookup and quoting, the weighted statement, the MMR count,
// the layouts, the diagnostics a real database gives before any vector search, and
// whole searches on PGlite's pgvector with the loopback embedding service.
#include <fmt/format.h>

#include <cmath>
#include <set>
#include <sstream>

#include "embed_server.hpp"
#include "pg_fixture.hpp"
#include "pglite_server.hpp"
#include "tools/similarity_search.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;
using movrel::tools::buildWeightedSearchSQL;
using movrel::tools::discoverTextColumns;
using movrel::tools::findTableInMetadataMap;
using movrel::tools::formatEmbeddingForPostgres;
using movrel::tools::formatSearchResults;
using movrel::tools::formatSearchResultsIDsOnly;
using movrel::tools::formatSearchResultsSummary;
using movrel::tools::mmrCount;
using movrel::tools::quoteTableName;
using movrel::tools::validateEmbeddingDimensions;

// Builds column metadata by hand, so the text tests need no database. A dims of 0 stands for a
// vector column without a declared dimension; vtype is ignored for a plain column.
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
    // Keys have the form schema.table, and this table name holds dots itself. A name with one dot
    // is read as schema and table, but "a.b.c" has two, so it counts as a bare name in public.
    // quoteTableName below follows the same rule and quotes it as one identifier.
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
    // Without given weights each vector column gets an equal share, here 1 / 2 = 0.5, and the last
    // argument receives the shares by vector column name. The caller must bind the query vector as
    // $1 and the row limit as $2.
    auto sql = buildWeightedSearchSQL("kb.pages", vectors, {"title"}, {}, "L2", used);
    EXPECT_EQ(sql,
              "\n        SELECT *, \"title\", ((\"title_embedding\" <-> $1::vector) * 0.500000 + (\"body_vec\" <-> "
              "$1::halfvec) * 0.500000) as weighted_distance\n        FROM \"kb\".\"pages\"\n        ORDER BY "
              "weighted_distance\n        LIMIT $2\n    ");
    EXPECT_EQ(used.at("body_vec"), 0.5);
    std::map<std::string, double> w;
    // Given weights replace the equal split. The parenthesis right after 1.000000 closes the sum,
    // so body_vec, which has no weight here, adds no term after it. The metric manhattan falls
    // back to <=>, pgvector's cosine distance.
    auto weighted = buildWeightedSearchSQL("docs", vectors, {"title"}, {{"title", "title_embedding", true, 1}}, "manhattan", w);
    EXPECT_NE(weighted.find("(\"title_embedding\" <=> $1::vector) * 1.000000)"), std::string::npos) << weighted;
    EXPECT_NE(buildWeightedSearchSQL("docs", vectors, {}, {}, "inner_product", w).find("<#>"), std::string::npos);

    // Column v has dimension 0, so it is passed over; w declares 4 against an embedding of 3 and
    // is the one reported.
    auto dims = validateEmbeddingDimensions({column("v", "vector", true, 0), column("w", "vector(4)", true, 4)}, 3);
    ASSERT_FALSE(dims);
    EXPECT_EQ(dims.error().message, "embedding dimension 3 does not match column \"w\" dimension 4");

    // Two vector columns that infer one text column name it once.
    auto text = discoverTextColumns({column("content_embedding", "vector", true), column("content_vector", "vector", true)},
                                    {column("content", "character varying(20)", false), column("other", "text", false)});
    EXPECT_EQ(text, (std::vector<std::string>{"content"}));
    // The plain name "embedding" leads to no text column, so the table's own text column is taken
    // instead. In the case above "other" is left out because a name inferred from the vector
    // columns matched.
    EXPECT_EQ(discoverTextColumns({column("embedding", "vector", true)}, {column("embedding", "vector", true), column("a", "text", false)}),
              (std::vector<std::string>{"a"}));
}

TEST(SimilaritySearchText, CountsAndLayouts) {
    struct Case {
        std::int64_t budget, size, want;
    };
    // The count is twice the number of chunks that fit the budget, but at least 10: 1000 / 100 =
    // 10 gives 20, while 100 / 100 = 1 gives 2 and is raised to 10. A size of 0 or -5 is taken as
    // 100, so there is no division by zero.
    for (const auto& c : std::vector<Case>{{1000, 100, 20}, {100, 100, 10}, {1000, 0, 20}, {1000, -5, 20}, {5000, 50, 200}}) {
        EXPECT_EQ(mmrCount(c.budget, c.size), c.want) << c.budget << "/" << c.size;
    }
    // This row has no id value, so the layout prints the position from 0 as the ID, while the
    // number in front of it counts from 1.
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
    // The formatter does not clamp lambda to the range 0 to 1: 1.5 prints as 150% relevance, and 1
    // - 1.5 as -50% diversity.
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
    // A query of spaces counts as empty. The items table has no vector column either, yet the
    // answer is about query_text, so the arguments are checked before the table.
    auto blank = Call("similarity_search", json::object({{"table_name", "items"}, {"query_text", "  "}}));
    EXPECT_EQ(blank.content[0].text, "query_text cannot be empty");
    EXPECT_EQ(Call("similarity_search", json::object({{"query_text", "x"}})).content[0].text,
              "Missing or invalid 'table_name' argument");
}

// Three near copies about ships in a harbour, one more harbour text, eight others.
const std::vector<std::string> kDocs = {
    "Ships sail into the harbour at dawn",      "Ships sail into the harbour at dusk",
    "Ships sail into the harbour at noon",      "Bread rises slowly in a warm kitchen",
    "Glaciers carve deep valleys over centuries", "The orchestra tuned violins before the concert",
    "Bees gather nectar from clover fields",    "A lighthouse keeper watches the harbour lights",
    "Chess players study openings for years",   "Rain fills the reservoir in spring",
    "Volcanoes vent ash across the island",     "Tailors measure cloth twice before cutting",
};

// The tests share one database, one embedding service and one configuration through static
// members. They change cfg_ between searches and expect the provider to act on the new values, so
// a test must put back what it changed.
class SimilaritySearchOnPglite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string sql = fmt::format("CREATE TABLE docs (id int PRIMARY KEY, content text, content_embedding vector({}));\n",
                                      EmbedServer::kDimensions);
        // Ids start at 1, so the text of id n is kDocs[n - 1], which the distance test relies on.
        // The text goes between single quotes unescaped, so an entry of kDocs must not contain an
        // apostrophe.
        for (std::size_t i = 0; i < kDocs.size(); ++i)
            sql += fmt::format("INSERT INTO docs VALUES ({}, '{}', '{}');\n", i + 1, kDocs[i], EmbedServer::Literal(kDocs[i]));
        // Both tables store a vector of three, but only small declares that dimension. The
        // mismatch with the query embedding can be found from the metadata of small, while for
        // loose it shows only when the server computes the distance.
        sql += "CREATE TABLE small (id int, body text, body_embedding vector(3)); INSERT INTO small VALUES (1, 'x', '[1,0,0]');\n"
               "CREATE TABLE loose (id int, body text, body_embedding vector); INSERT INTO loose VALUES (1, 'x', '[1,0,0]');\n";
        pglite_ = new PgliteServer("similarity", sql);
        embed_ = new EmbedServer();
        cfg_ = new config::Config();
        if (!pglite_->started()) return;
        cfg_->databases = {pglite_->Entry("vectors")};
        cfg_->embedding.enabled = true;
        cfg_->embedding.provider = "openai";
        cfg_->embedding.openai_api_key = EmbedServer::kKey;
        cfg_->embedding.openai_base_url = embed_->url() + "/v1";
        // One manager for the suite: the server takes one connection at a time.
        manager_ = new database::ClientManager(cfg_->databases);
        provider_ = new tools::ContextAwareProvider(*manager_, false, nullptr, *cfg_);
    }
    // Reverse order of construction: the provider goes before the manager and configuration it was
    // built on. After a failed start some pointers are still null, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete provider_;
        delete manager_;
        delete cfg_;
        delete embed_;
        delete pglite_;
    }
    // If the database did not start, provider_ was never created. A fatal failure in SetUp makes
    // GoogleTest skip the test body, which would otherwise call through a null pointer.
    void SetUp() override {
        if (!pglite_->started()) GTEST_FAIL() << pglite_->failure();
    }

    // A failed search normally arrives as a response with isError set, which the caller checks. An
    // error value instead of a response fails the test here, and a substitute is returned so that
    // the empty result is not read.
    static mcp::ToolResponse Search(json::Object args) {
        auto r = provider_->Execute({}, "similarity_search", json::Value(std::move(args)));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        if (!r) return mcp::NewToolError("error value");
        EXPECT_EQ(r->content.size(), 1u);
        EXPECT_EQ(r->content[0].text.find(EmbedServer::kKey), std::string::npos);
        return *r;
    }
    // The rows of the identifier layout: id and distance.
    static std::vector<std::pair<int, double>> Ids(const std::string& text) {
        std::vector<std::pair<int, double>> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            int n = 0, id = 0;
            double d = 0;
            // A line counts only when three values are read, which passes over headings and blank
            // lines. "2. ID: 5 | Distance: 0.2500" gives the pair (5, 0.25).
            if (std::sscanf(line.c_str(), "%d. ID: %d | Distance: %lf", &n, &id, &d) == 3) out.emplace_back(id, d);
        }
        return out;
    }
    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    static inline PgliteServer* pglite_ = nullptr;
    static inline EmbedServer* embed_ = nullptr;
    static inline config::Config* cfg_ = nullptr;
    static inline database::ClientManager* manager_ = nullptr;
    static inline tools::ContextAwareProvider* provider_ = nullptr;
};

TEST_F(SimilaritySearchOnPglite, DistancesOfEachMetricAndProvider) {
    const std::string query = "ships in the harbour";
    const auto q = EmbedServer::Vector(query);
    struct Case {
        std::string metric, provider;
        double (*distance)(double cosine);
    };
    // Each function gives the expected distance from the cosine of two unit vectors. For a cosine
    // of 0.5, the cosine distance is 0.5, L2 is sqrt(2 - 1) = 1, and pgvector's inner product
    // operator gives the negated product, -0.5, so smaller still means closer. The max keeps a
    // cosine rounded just above 1 from turning the root into NaN. The manhattan case expects the
    // cosine distance, as in the statement test.
    const std::vector<Case> cases = {
        {"cosine", "openai", [](double c) { return 1 - c; }},
        {"l2", "openai", [](double c) { return std::sqrt(std::max(0.0, 2 - 2 * c)); }},
        {"inner_product", "openai", [](double c) { return -c; }},
        {"manhattan", "ollama", [](double c) { return 1 - c; }},
    };
    for (const auto& c : cases) {
        cfg_->embedding.provider = c.provider;
        cfg_->embedding.ollama_url = embed_->url();
        // The heading checked below shows the query without its padding, so it must be trimmed.
        // The table holds twelve documents, so 12.9 gives twelve rows whether it is cut or
        // rounded.
        auto r = Search({{"table_name", "docs"}, {"query_text", "  " + query + "\n"}, {"top_n", 12.9},
                         {"distance_metric", c.metric}, {"output_format", "ids_only"}});
        ASSERT_FALSE(r.isError) << r.content[0].text;
        const auto& text = r.content[0].text;
        EXPECT_TRUE(text.starts_with("Database: vectors\nTable: docs\n\nSimilarity Search Results (IDs Only): \"ships in the harbour\"\n"))
            << text;
        auto ids = Ids(text);
        ASSERT_EQ(ids.size(), 12u) << c.metric << "\n" << text;
        std::set<int> seen;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto [id, d] = ids[i];
            seen.insert(id);
            // Distances are printed with four decimals, so rounding alone can shift one by
            // 0.00005. The rest of the tolerance covers the six-decimal query literal and
            // pgvector's single-precision storage.
            EXPECT_NEAR(d, c.distance(EmbedServer::Cosine(q, EmbedServer::Vector(kDocs.at(id - 1)))), 2e-4) << c.metric << " id " << id;
            if (i > 0) {
                EXPECT_LE(ids[i - 1].second, d) << c.metric;
            }
        }
        EXPECT_EQ(seen.size(), 12u);
        // The three ship texts share the most words with the query.
        EXPECT_EQ((std::set<int>{ids[0].first, ids[1].first, ids[2].first}), (std::set<int>{1, 2, 3})) << text;
    }
    // The configuration outlives this test, and the refused-key test needs the provider that
    // checks a key.
    cfg_->embedding.provider = "openai";
}

TEST_F(SimilaritySearchOnPglite, LayoutsAndDiversity) {
    auto full = Search({{"table_name", "docs"}, {"query_text", "ships in the harbour"}});
    ASSERT_FALSE(full.isError) << full.content[0].text;
    const auto& text = full.content[0].text;
    EXPECT_TRUE(text.starts_with("Database: vectors\nTable: docs\n\nSimilarity Search Results: \"ships in the harbour\"\n" +
                                 std::string(80, '=') + "\n\nConfiguration:\n  - Vector Search: Top 10 rows\n"))
        << text;
    EXPECT_NE(text.find("  - Column Weights:\n      content (100.0%) [content]\n"), std::string::npos) << text;
    // BM25 puts a ship text first; ten rows, one chunk each, all within the budget.
    EXPECT_NE(text.find("Result 1/10\nSource: docs.content (vector search rank: #"), std::string::npos);
    // The first ship text after this heading must start directly after the blank line that follows
    // the Tokens line. That makes it the body of result 1 and not of a later one.
    auto first = text.find("Result 1/10");
    EXPECT_EQ(text.find("Ships sail into the harbour", first), text.find("\n\n", text.find("Tokens: ~", first)) + 2) << text;
    EXPECT_NE(text.find("\nTotal: 10 chunks, ~"), std::string::npos) << text;

    auto summary = Search({{"table_name", "docs"}, {"query_text", "ships in the harbour"}, {"output_format", "summary"}});
    EXPECT_NE(summary.content[0].text.find("Found 10 relevant chunks. Showing summaries:\n\n1. Score: "), std::string::npos)
        << summary.content[0].text;

    // Twelve chunks against a count of ten: MMR runs. Pure relevance keeps the three
    // near copies; pure diversity keeps one of them and drops the other two.
    auto diverse = [&](double lambda, double chunk) {
        // The MMR count is 200 / 100 = 2, doubled to 4 and raised to the minimum of 10. Twelve
        // one-chunk rows therefore lose two.
        auto r = Search({{"table_name", "docs"}, {"query_text", "ships in the harbour"}, {"top_n", 12}, {"lambda", lambda},
                         {"max_output_tokens", 200}, {"chunk_size_tokens", chunk}});
        EXPECT_FALSE(r.isError) << r.content[0].text;
        const auto& t = r.content[0].text;
        // Lines before the diversity setting are cut off, so the comparisons of whole outputs
        // below start there. If that line is absent, substr throws and the test fails.
        return t.substr(t.find("  - Diversity:"));
    };
    auto relevant = diverse(1, 100);
    EXPECT_EQ(Count(relevant, "Ships sail into the harbour"), 3u) << relevant;
    EXPECT_NE(relevant.find("Total: 10 chunks"), std::string::npos);
    auto varied = diverse(0, 100);
    EXPECT_EQ(Count(varied, "Ships sail into the harbour"), 1u) << varied;
    EXPECT_NE(varied.find("Total: 10 chunks"), std::string::npos);
    // A chunk size of 0 or less counts as 100 in the count as in the chunking.
    EXPECT_EQ(diverse(0, 0), varied);
    EXPECT_EQ(diverse(0, -5), varied);
}

TEST_F(SimilaritySearchOnPglite, EmptyResultsBudgetAndDimensions) {
    // A refused key is a failed embedding, and the key is not shown.
    cfg_->embedding.openai_api_key = std::string(EmbedServer::kKey) + "-wrong";
    auto refused = Search({{"table_name", "docs"}, {"query_text", "ships"}});
    // Restored before the checks because the cases below embed with the same configuration. The
    // refused key contains kKey, so the leak check inside Search covers it as well.
    cfg_->embedding.openai_api_key = EmbedServer::kKey;
    EXPECT_TRUE(refused.isError);
    EXPECT_TRUE(refused.content[0].text.starts_with("Failed to generate query embedding: ")) << refused.content[0].text;

    // The args hold only what differs from a plain search for "ships" in docs. An empty has is
    // found at position 0, so it demands nothing.
    struct Case {
        std::string name;
        json::Object args;
        bool is_error;
        std::string start, has;
    };
    // PGlite answers a statement that fails while its rows are computed with one
    // ReadyForQuery too many (libpq notes it as arriving while idle): that case is last.
    const std::vector<Case> cases = {
        {"no rows asked", {{"top_n", 0}}, false, "No results found for query: \"ships\"\n\n<diagnosis>\n", ""},
        {"negative row count", {{"top_n", -1}}, true, "Vector search failed: ", "LIMIT must not be negative"},
        {"no budget", {{"max_output_tokens", 0}}, false,
         "Search completed successfully, but no chunks fit within the token budget.\n\n<diagnosis>\n"
         "All matching chunks exceed the max_output_tokens limit of 0 tokens.\n"
         "Found 10 diverse chunks after MMR filtering, but all too large.\n",
         ""},
        {"declared dimension differs", {{"table_name", "small"}}, true,
         "Embedding dimension mismatch: embedding dimension 128 does not match column \"body_embedding\" dimension 3. "
         "Check that the embedding model matches the target column.",
         ""},
        {"undeclared dimension differs", {{"table_name", "loose"}}, true, "Vector search failed: ", "different vector dimensions"},
    };
    // Taken by value because the defaults are added to args. A key that is already present is kept
    // by emplace, so small and loose stay the searched tables in their cases.
    for (auto c : cases) {
        c.args.emplace("query_text", "ships");
        c.args.emplace("table_name", "docs");
        auto r = Search(c.args);
        EXPECT_EQ(r.isError, c.is_error) << c.name;
        // A budget of 0 still gives the minimum MMR count of 10, hence "Found 10" although no
        // chunk fits. A top_n of -1 is not caught before the query, so the text after the prefix
        // is PostgreSQL's own complaint about LIMIT.
        EXPECT_TRUE(r.content[0].text.starts_with(c.start)) << c.name << ":\n" << r.content[0].text;
        EXPECT_NE(r.content[0].text.find(c.has), std::string::npos) << c.name << ":\n" << r.content[0].text;
    }
}

}  // namespace
}  // namespace movrel::testing
