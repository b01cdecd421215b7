// The lexical half of similarity search: rows cut into text chunks, ranked against
// the query with BM25, a varied subset picked by maximal marginal relevance and cut
// to a token budget; and which text column stands for which vector column.
// Every function is pure: no input, output or state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/client.hpp"
#include "tellan/base/json/value.hpp"

namespace movrel::search {

namespace json = tellan::json;

struct SearchConfig {
    std::int64_t TopN = 10;
    std::int64_t ChunkSizeTokens = 100;
    std::int64_t OverlapTokens = 25;
    double Lambda = 0.6;
    std::int64_t MaxOutputTokens = 1000;
    std::string DistanceMetric = "cosine";
};

SearchConfig DefaultSearchConfig();

// One row: column name to value. Chunks of a row share it, read only.
using RowMap = json::Object;
using RowPtr = std::shared_ptr<const RowMap>;

struct ScoredChunk {
    std::string SourceTable;
    json::Value SourceRowID;
    std::string SourceColumn;
    std::int64_t ChunkIndex = 0;
    std::string Text;
    double Score = 0;
    std::int64_t OriginalRank = 0;
    RowPtr RowData;
};

struct ColumnWeight {
    std::string ColumnName;
    std::string VectorName;
    bool IsTitle = false;
    double Weight = 0;
};

struct VectorSearchResult {
    RowPtr RowData;
    double Distance = 0;
    std::shared_ptr<const std::map<std::string, double>> VectorWeights;
};

using IDFTable = std::unordered_map<std::string, double>;

struct BM25Scorer {
    double K1 = 1.5;
    double B = 0.75;
    double Score(const std::vector<std::string>& query, const std::vector<std::string>& doc, const IDFTable& idf,
                 double avgLen) const;
};

BM25Scorer NewBM25Scorer();

// Lower-cased runs of letters and numbers; one-byte runs other than a digit dropped.
std::vector<std::string> Tokenize(std::string_view text);
IDFTable CalculateIDF(const std::vector<std::vector<std::string>>& docs);
// Scores the chunks against the query and sorts them best first; a query without
// terms leaves them as they are.
std::vector<ScoredChunk>& RankChunks(std::vector<ScoredChunk>& chunks, std::string_view query);

// Words times 0.75, at least 1 when there is a word.
std::int64_t EstimateTokens(std::string_view text);
std::vector<std::string> ChunkText(std::string_view text, std::int64_t chunkTokens, std::int64_t overlapTokens);
std::vector<ScoredChunk> ChunkRow(const RowPtr& row, const std::vector<std::string>& textColumns,
                                  const json::Value& rowID, const std::string& table, std::int64_t rank,
                                  std::int64_t chunkTokens, std::int64_t overlapTokens);
// The longest prefix whose estimated tokens stay within the budget.
std::vector<ScoredChunk> SelectChunksWithinBudget(const std::vector<ScoredChunk>& chunks, std::int64_t budget);

std::vector<ColumnWeight> DetectColumnTypes(const database::TableInfo& table,
                                            const std::map<std::string, std::string>& sample);
std::string inferTextColumnName(std::string_view vectorColumn);
bool isTitleName(std::string_view lowerName);
bool isContentName(std::string_view lowerName);
bool isTextColumn(std::string_view dataType);

struct MMRSelector {
    double Lambda = 0.6;
    std::vector<ScoredChunk> SelectChunks(const std::vector<ScoredChunk>& chunks, std::int64_t n) const;
};

MMRSelector NewMMRSelector(double lambda);
double diversityScore(const ScoredChunk& candidate, const std::vector<ScoredChunk>& selected);
double calculateSimilarity(const ScoredChunk& a, const ScoredChunk& b);
double jaccardSimilarity(std::string_view x, std::string_view y);

// The plain text form of a value: a text as it is, a number in decimal.
std::string ValueText(const json::Value& v);

}  // namespace movrel::search
