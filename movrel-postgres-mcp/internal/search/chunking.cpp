// Token estimates, chunks of text and rows, and the token budget.
#include <algorithm>

#include "search/types.hpp"
#include "search/unicode.hpp"

namespace movrel::search {

SearchConfig DefaultSearchConfig() { return SearchConfig{}; }

// The product is cut down to a whole number: 5 words give 3.75 and so 3 tokens, while 1 word gives
// 0 and is raised to 1. Text of white space alone counts 0.
std::int64_t EstimateTokens(std::string_view text) {
    if (text.empty()) return 0;
    auto words = static_cast<std::int64_t>(unicode::Fields(text).size());
    auto tokens = static_cast<std::int64_t>(static_cast<double>(words) * 0.75);
    if (tokens == 0 && words > 0) return 1;
    return tokens;
}

std::vector<std::string> ChunkText(std::string_view text, std::int64_t chunkTokens, std::int64_t overlapTokens) {
    if (text.empty()) return {};
    // Turns tokens back into words, the reverse of EstimateTokens: 100 tokens become 133 words and
    // an overlap of 25 becomes 33.
    auto chunkWords = static_cast<std::int64_t>(static_cast<double>(chunkTokens) / 0.75);
    if (chunkWords <= 0) chunkWords = 100;
    auto overlapWords = static_cast<std::int64_t>(static_cast<double>(overlapTokens) / 0.75);
    if (overlapWords < 0) overlapWords = 0;
    // The overlap must stay below the chunk size, or the window would hardly advance.
    if (overlapWords >= chunkWords) overlapWords = chunkWords / 4;
    auto words = unicode::Fields(text);
    const auto n = static_cast<std::int64_t>(words.size());
    if (n == 0) return {};
    // A text that fits in one chunk keeps its own white space; longer texts are rejoined with
    // single spaces.
    if (n <= chunkWords) return {std::string(text)};
    const std::int64_t step = std::max<std::int64_t>(chunkWords - overlapWords, 1);
    std::vector<std::string> out;
    // With 250 words, chunks of 133 and a step of 100, the chunks cover words 0-132, 100-232 and
    // 200-249. Stopping once the end is reached avoids a further chunk made only of repeated
    // words.
    for (std::int64_t start = 0;; start += step) {
        std::int64_t end = std::min(start + chunkWords, n);
        std::string chunk;
        for (std::int64_t i = start; i < end; ++i) {
            if (i > start) chunk += ' ';
            chunk += words[static_cast<std::size_t>(i)];
        }
        out.push_back(std::move(chunk));
        if (end >= n) break;
    }
    return out;
}

std::vector<ScoredChunk> ChunkRow(const RowPtr& row, const std::vector<std::string>& textColumns,
                                  const json::Value& rowID, const std::string& table, std::int64_t rank,
                                  std::int64_t chunkTokens, std::int64_t overlapTokens) {
    std::vector<ScoredChunk> out;
    for (const auto& column : textColumns) {
        auto it = row->find(column);
        if (it == row->end() || !it->second.is_string() || it->second.as_string().empty()) continue;
        auto pieces = ChunkText(it->second.as_string(), chunkTokens, overlapTokens);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // The index restarts at 0 for each column, and calculateSimilarity uses it to tell
            // neighbouring chunks. The score stays 0 until RankChunks sets it.
            out.push_back(ScoredChunk{table, rowID, column, static_cast<std::int64_t>(i), std::move(pieces[i]), 0, rank, row});
        }
    }
    return out;
}

std::vector<ScoredChunk> SelectChunksWithinBudget(const std::vector<ScoredChunk>& chunks, std::int64_t budget) {
    std::vector<ScoredChunk> out;
    std::int64_t total = 0;
    for (const auto& c : chunks) {
        total += EstimateTokens(c.Text);
        // The first chunk that goes over ends the selection, and smaller ones after it are not
        // tried: estimates of 60, 50 and 10 with a budget of 100 keep only the first.
        if (total > budget) break;
        out.push_back(c);
    }
    return out;
}

}  // namespace movrel::search
