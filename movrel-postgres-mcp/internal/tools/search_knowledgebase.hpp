// The knowledge-base search tool and its steps.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/registry.hpp"

// Declares the search_knowledgebase tool together with the steps its handler runs, so that each
// step can also be called alone. A search goes from generateKBQueryEmbedding through searchKB to
// formatKBResults, while listKBProducts answers on its own from the file. The forward declaration
// keeps the SQLite header out of the files that include this one.
struct sqlite3;

namespace movrel::tools {

struct KBSearchResult {
    std::string Text, Title, Section, ProjectName, ProjectVersion, FilePath;
    // Cosine similarity, so higher is nearer, in contrast to the distances of similarity_search.
    double Similarity = 0;
};

Tool SearchKnowledgebaseTool(const std::string& path, const config::Config& cfg);

tellan::Result<std::string> listKBProducts(const std::string& path);
tellan::Result<std::pair<std::vector<float>, std::string>> generateKBQueryEmbedding(const config::Config& cfg,
                                                                                    const std::string& query);
// The best top N chunks that pass the filters, best first.
tellan::Result<std::vector<KBSearchResult>> searchKB(const std::string& path, const std::vector<float>& query,
                                                     const std::vector<std::string>& products, std::int64_t topN,
                                                     const std::vector<std::string>& versions,
                                                     const std::string& provider);
tellan::Result<bool> kbHasGeminiColumn(sqlite3* db);
double cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
std::string formatKBResults(const std::vector<KBSearchResult>& results, const std::string& query,
                            const std::vector<std::string>& products, const std::vector<std::string>& versions);

}  // namespace movrel::tools
