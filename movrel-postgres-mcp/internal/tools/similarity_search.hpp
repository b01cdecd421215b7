// The similarity_search tool and its steps.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "search/types.hpp"
#include "tools/registry.hpp"

namespace movrel::tools {

// Pieces of a weighted vector search, from table metadata to printable text. The column names that
// discoverTextColumns returns have the type that both buildWeightedSearchSQL and chunkResults
// take, so one list can serve the statement and the chunking. Database rows become scored chunks
// in chunkResults, and two of the formatters work on those chunks while the third takes the rows
// themselves.
Tool SimilaritySearchTool(database::ClientPtr client, const config::Config& cfg);

// A failed lookup comes back as an error in the Result, so test it before reading the TableInfo.
tellan::Result<database::TableInfo> findTableInMetadataMap(const database::Metadata& meta, const std::string& name);
bool isTextDataType(std::string_view type);
std::vector<std::string> discoverTextColumns(const std::vector<database::ColumnInfo>& vectors,
                                             const std::vector<database::ColumnInfo>& columns);
std::string quoteTableName(const std::string& name);
std::string formatEmbeddingForPostgres(const std::vector<double>& embedding);
// Success carries no value; the one length given is for the whole list of vector columns.
tellan::Result<void> validateEmbeddingDimensions(const std::vector<database::ColumnInfo>& vectors, std::size_t length);
// The nearest-rows statement; `used` receives the weight of each vector column.
std::string buildWeightedSearchSQL(const std::string& table, const std::vector<database::ColumnInfo>& vectors,
                                   const std::vector<std::string>& textColumns,
                                   const std::vector<search::ColumnWeight>& weights, const std::string& metric,
                                   std::map<std::string, double>& used);
// chunkSize and overlap share a type and sit side by side, so swapped arguments still compile.
std::vector<search::ScoredChunk> chunkResults(const std::vector<search::VectorSearchResult>& results,
                                              const std::vector<std::string>& textColumns, const std::string& table,
                                              std::int64_t chunkSize, std::int64_t overlap);
// How many chunks MMR keeps: twice the budget in chunks, at least 10.
std::int64_t mmrCount(std::int64_t maxOutputTokens, std::int64_t chunkSizeTokens);
std::string formatSearchResults(const std::vector<search::ScoredChunk>& chunks, const std::string& query,
                                const search::SearchConfig& config, const std::vector<search::ColumnWeight>& weights);
std::string formatSearchResultsSummary(const std::vector<search::ScoredChunk>& chunks, const std::string& query);
// Takes rows rather than chunks, so it needs no chunkResults call first.
std::string formatSearchResultsIDsOnly(const std::vector<search::VectorSearchResult>& rows, const std::string& query);

}  // namespace movrel::tools
