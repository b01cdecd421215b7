// Chunking, BM25 ranking, MMR selection, the token budget and column roles.
#include <gtest/gtest.h>

#include <cmath>

#include "search/types.hpp"

namespace movrel::search {
namespace {

using Terms = std::vector<std::string>;

// Tokens are lower-cased, beyond ASCII too, and split at punctuation. A token of a single byte is
// dropped unless it is a digit: "I" goes, "3" stays, and "R&D" falls apart into two letters that
// both go.
TEST(SearchText, TokensAndEstimates) {
    struct Case {
        std::string text;
        Terms terms;
    };
    for (const auto& c : std::vector<Case>{
             {"Hello, World! I have 3 cats", {"hello", "world", "have", "3", "cats"}},
             {"a b c", {}},
             {"x 7 y", {"7"}},
             {"R&D and Q&A", {"and"}},
             {"Ärger ÜBER é x", {"ärger", "über", "é"}},  // one non-ASCII letter is two bytes
         }) {
        EXPECT_EQ(Tokenize(c.text), c.terms) << c.text;
    }
    struct Est {
        std::string text;
        std::int64_t tokens;
    };
    // The estimate is three quarters of the word count, rounded down: 133 words give 99.75 and so
    // 99. A single word would come to 0 and is raised to 1, while blank text stays at 0.
    std::string words133;
    for (int i = 0; i < 133; ++i) words133 += "w ";
    for (const auto& c : std::vector<Est>{{"", 0}, {"   ", 0}, {"one", 1}, {"a b c d", 3}, {words133, 99}}) {
        EXPECT_EQ(EstimateTokens(c.text), c.tokens) << c.text;
    }
}

// Builds "w<from>" up to, but not including, "w<to>", separated by single spaces. As the words are
// numbered, comparing a chunk with words(100, 233) checks its exact bounds.
std::string words(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += (i > from ? " w" : "w") + std::to_string(i);
    return out;
}

TEST(SearchText, ChunksOfTextAndRows) {
    // 250 words with the defaults: words 0-132, 100-232 and 200-249.
    auto chunks = ChunkText(words(0, 250), 100, 25);
    // A size of 100 tokens is 133 words at three quarters of a token per word, and an overlap of
    // 25 is 33 words, so a new chunk starts every 100 words. The size is asserted because the
    // lines below index into the result.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], words(0, 133));
    EXPECT_EQ(chunks[1], words(100, 233));
    EXPECT_EQ(chunks[2], words(200, 250));
    // A value within one chunk comes back unchanged, its spacing included.
    EXPECT_EQ(ChunkText("  two  words ", 100, 25), Terms{"  two  words "});
    EXPECT_TRUE(ChunkText("", 100, 25).empty());
    EXPECT_TRUE(ChunkText(" \n ", 100, 25).empty());
    // A size of 0 or less means 100 words; an overlap not below the size is a quarter of it.
    EXPECT_EQ(ChunkText(words(0, 150), 0, 0).size(), 2u);
    auto quarter = ChunkText(words(0, 10), 3, 300);  // 4 words, overlap 1, step 3
    // The third chunk already reaches the last word, so no fourth one starts at word 9 to repeat
    // it.
    EXPECT_EQ(quarter, (Terms{words(0, 4), words(3, 7), words(6, 10)}));

    auto row = std::make_shared<RowMap>(RowMap{{"title", "Short"}, {"body", words(0, 140)}, {"n", 5}, {"empty", ""}});
    // "title" gives one chunk and the 140 words of "body" give two, words 0-132 and 100-139. The
    // number, the empty string and the column absent from the row give none and cause no error.
    auto rc = ChunkRow(row, {"title", "body", "n", "empty", "missing"}, json::Value(7), "docs", 2, 100, 25);
    ASSERT_EQ(rc.size(), 3u);
    EXPECT_EQ(rc[0].SourceColumn, "title");
    EXPECT_EQ(rc[1].SourceColumn, "body");
    // The index counts within a column: the second chunk of "body" has index 1 although it is the
    // third of the row.
    EXPECT_EQ(rc[2].ChunkIndex, 1);
    EXPECT_EQ(rc[2].OriginalRank, 2);
    // This compares shared pointers, so the chunks must refer to the very same row and not to an
    // equal copy.
    EXPECT_EQ(rc[2].RowData, row);
}

// Fills the fields that these tests do not vary with constants: table "t", rank 0 and no row data.
// The initialiser is positional, so the order of fields in ScoredChunk matters here.
ScoredChunk chunk(json::Value row, std::string column, std::int64_t index, std::string text, double score = 0) {
    return ScoredChunk{"t", std::move(row), std::move(column), index, std::move(text), score, 0, nullptr};
}

TEST(SearchRanking, BM25AndBudget) {
    std::vector<ScoredChunk> cs = {chunk(1, "c", 0, "nothing relevant here"), chunk(2, "c", 0, "postgres vacuum tuning"),
                                   chunk(3, "c", 0, "vacuum")};
    // Sorts in place, best score first. Row 2 holds both query terms and overtakes row 3, which
    // holds one.
    RankChunks(cs, "vacuum postgres");
    EXPECT_EQ(ValueText(cs[0].SourceRowID), "2");
    EXPECT_GT(cs[0].Score, cs[1].Score);
    // A chunk without any query term is kept at the end with score 0, not removed.
    EXPECT_EQ(cs[2].Score, 0);
    // idf = ln((N - df + 0.5) / (df + 0.5) + 1)
    auto idf = CalculateIDF({{"a1", "b1"}, {"a1"}});
    // "a1" occurs in both documents, giving ln(1.2), about 0.18; "b1" occurs in one, giving ln(2),
    // about 0.69. The added 1 keeps the value positive even for a term found in every document.
    EXPECT_NEAR(idf["a1"], std::log(0.5 / 2.5 + 1), 1e-12);
    EXPECT_NEAR(idf["b1"], std::log(1.5 / 1.5 + 1), 1e-12);

    // A query without terms leaves order and scores alone.
    std::vector<ScoredChunk> same = {chunk(1, "c", 0, "zeta"), chunk(2, "c", 0, "alpha")};
    RankChunks(same, "a ? b");
    EXPECT_EQ(same[0].Text, "zeta");

    // The first chunk over the budget ends the walk, even if later ones would fit.
    std::vector<ScoredChunk> budget = {chunk(1, "c", 0, "one two three four"), chunk(2, "c", 0, words(0, 20)),
                                       chunk(3, "c", 0, "x")};
    // At three quarters of a token per word the texts cost 3, 15 and 1. The second would bring the
    // total to 18, over the budget of 10, so the walk stops there although 3 + 1 would fit.
    EXPECT_EQ(SelectChunksWithinBudget(budget, 10).size(), 1u);
    EXPECT_TRUE(SelectChunksWithinBudget(budget, 0).empty());
    EXPECT_EQ(SelectChunksWithinBudget(budget, 100).size(), 3u);
}

TEST(SearchRanking, MMRSelection) {
    EXPECT_NEAR(jaccardSimilarity("alpha beta", "beta gamma"), 1.0 / 3, 1e-12);
    // Two texts without any terms count as identical, and one without terms against one with terms
    // counts as 0. The first case would otherwise divide by an empty union.
    EXPECT_EQ(jaccardSimilarity("a", "b ?"), 1);
    EXPECT_EQ(jaccardSimilarity("a", "word"), 0);
    // Position decides within one row: 0.9 for neighbouring chunks of a column, 0.6 for chunks
    // further apart, 0.5 across columns. It goes before the text, since "x" and "y" have no terms
    // and would compare as 1. The number 5 and the string "5" are the same row.
    EXPECT_EQ(calculateSimilarity(chunk(5, "c", 1, "x"), chunk("5", "c", 2, "y")), 0.9);
    EXPECT_EQ(calculateSimilarity(chunk(5, "c", 1, "x"), chunk(5, "c", 3, "y")), 0.6);
    EXPECT_EQ(calculateSimilarity(chunk(5, "c", 1, "x"), chunk(5, "d", 1, "y")), 0.5);

    // Three chunks of one row and a weaker one of another row: the second pick
    // goes to the other row, since the neighbours of the first are too alike.
    std::vector<ScoredChunk> ranked = {chunk(1, "c", 0, "vacuum analyze", 4), chunk(1, "c", 1, "vacuum full", 3.9),
                                       chunk(2, "c", 0, "index bloat", 2)};
    // By the usual MMR formula raw scores would still favour "vacuum full", 0.6 * 3.9 - 0.4 * 0.9
    // = 1.98 against 0.6 * 2 = 1.2. Relevance has to be scaled to the range of similarity first:
    // as shares of the top score the two come to 0.225 and 0.3.
    auto picked = NewMMRSelector(0.6).SelectChunks(ranked, 2);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[1].Text, "index bloat");
    EXPECT_EQ(picked[1].Score, 2);  // the score it came with
    // A factor of 1 leaves similarity out, so the picks follow the scores.
    auto relevance = NewMMRSelector(1).SelectChunks(ranked, 2);
    EXPECT_EQ(relevance[1].Text, "vacuum full");
    EXPECT_TRUE(NewMMRSelector(0.6).SelectChunks(ranked, 0).empty());
    EXPECT_EQ(NewMMRSelector(0.6).SelectChunks(ranked, 3).size(), 3u);
}

TEST(SearchColumns, RolesAndWeights) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"content_embedding", "content"},
                                           {"Title_Vector", "Title"},
                                           {"doc_embeddings", "doc"},
                                           {"summary_emb", "summary"},
                                           {"bodyvector", "body"},
                                           {"embedding", ""},
                                           {"notes_", "notes"}}) {
        // The suffix is matched without regard to case and with or without an underscore before
        // it, and the rest keeps its case. A trailing underscore goes even where no suffix was
        // found, and a bare "embedding" leaves nothing to name a column.
        EXPECT_EQ(inferTextColumnName(c.in), c.out) << c.in;
    }
    auto column = [](std::string name, std::string type, bool vec, std::string desc = "") {
        database::ColumnInfo c;
        c.ColumnName = std::move(name);
        c.DataType = std::move(type);
        c.IsVectorColumn = vec;
        c.Description = std::move(desc);
        return c;
    };
    database::TableInfo t;
    t.Columns = std::make_shared<std::vector<database::ColumnInfo>>(std::vector<database::ColumnInfo>{
        column("title", "text", false), column("title_embedding", "vector(3)", true), column("content", "text", false),
        column("content_embedding", "vector(3)", true), column("id", "integer", false)});
    auto w = DetectColumnTypes(t, {{"title", std::string(40, 'x')}, {"content", std::string(900, 'y')}});
    // A text column is reported when a vector column's name leads back to it. "id" has no such
    // partner and is left out, and the two weights share a total of 1.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(w[0].IsTitle);
    EXPECT_NEAR(w[0].Weight, 0.3, 1e-12);
    EXPECT_EQ(w[1].VectorName, "content_embedding");
    EXPECT_NEAR(w[1].Weight, 0.7, 1e-12);
    // One match weighs 1 whatever the rules said.
    database::TableInfo one;
    one.Columns = std::make_shared<std::vector<database::ColumnInfo>>(
        std::vector<database::ColumnInfo>{column("label", "character varying", false), column("label_vector", "vector", true)});
    // No sample values are given here, so detection must also work from the column definitions
    // alone.
    auto single = DetectColumnTypes(one, {});
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].Weight, 1.0);
}

}  // namespace
}  // namespace movrel::search
