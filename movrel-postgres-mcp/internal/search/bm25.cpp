// Terms, inverse document frequencies and BM25 ranking.
#include <algorithm>
#include <cmath>

#include "search/types.hpp"
#include "search/unicode.hpp"

namespace movrel::search {

// K1 sets how soon repeats of a term stop adding to the score, and B how far a chunk's length
// counts, with 0 ignoring it.
BM25Scorer NewBM25Scorer() { return BM25Scorer{1.5, 0.75}; }

// Query and chunks both pass through here, so terms match on their exact lower-cased bytes. Size
// is counted in UTF-8 bytes: "a 7 é" gives "7" and "é", since é takes two bytes.
std::vector<std::string> Tokenize(std::string_view text) {
    std::vector<std::string> out;
    std::string field;
    auto close = [&] {
        if (field.size() >= 2 || (field.size() == 1 && field[0] >= '0' && field[0] <= '9')) out.push_back(field);
        field.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        char32_t c = unicode::ToLower(unicode::Decode(text, i, len));
        i += len;
        if (unicode::IsLetterOrNumber(c)) unicode::Append(field, c);
        else close();
    }
    close();
    return out;
}

IDFTable CalculateIDF(const std::vector<std::vector<std::string>>& docs) {
    IDFTable idf;
    if (docs.empty()) return idf;
    std::unordered_map<std::string, double> df;
    for (const auto& doc : docs) {
        std::vector<const std::string*> seen;
        std::unordered_map<std::string_view, bool> once;
        // Counts documents and not occurrences: a term repeated within one document adds 1 to its
        // frequency.
        for (const auto& t : doc)
            if (once.emplace(t, true).second) df[t] += 1;
    }
    const double n = static_cast<double>(docs.size());
    // The + 1 inside the logarithm keeps the weight above zero even for a term found in every
    // document. With two documents, a term in one weighs ln 2 = 0.69 and a term in both ln 1.2 =
    // 0.18.
    for (const auto& [term, f] : df) idf[term] = std::log((n - f + 0.5) / (f + 0.5) + 1);
    return idf;
}

double BM25Scorer::Score(const std::vector<std::string>& query, const std::vector<std::string>& doc,
                         const IDFTable& idf, double avgLen) const {
    // When no chunk has a term, avgLen is 0; returning here keeps that division from being
    // reached.
    if (query.empty() || doc.empty()) return 0;
    std::unordered_map<std::string_view, double> tf;
    for (const auto& t : doc) tf[t] += 1;
    const double len = static_cast<double>(doc.size());
    double score = 0;
    for (const auto& t : query) {
        auto f = tf.find(t);
        if (f == tf.end()) continue;
        auto i = idf.find(t);
        double w = i == idf.end() ? 0 : i->second;
        // For a document of average length one occurrence gives w * 2.5 / 2.5 = w, and two give w
        // * 5 / 3.5 = 1.43 w.
        score += w * f->second * (K1 + 1) / (f->second + K1 * (1 - B + B * len / avgLen));
    }
    return score;
}

std::vector<ScoredChunk>& RankChunks(std::vector<ScoredChunk>& chunks, std::string_view query) {
    if (chunks.empty()) return chunks;
    auto terms = Tokenize(query);
    if (terms.empty()) return chunks;
    std::vector<std::vector<std::string>> docs;
    docs.reserve(chunks.size());
    double total = 0;
    for (const auto& c : chunks) {
        docs.push_back(Tokenize(c.Text));
        total += static_cast<double>(docs.back().size());
    }
    const double avgLen = total / static_cast<double>(chunks.size());
    auto idf = CalculateIDF(docs);
    auto scorer = NewBM25Scorer();
    for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i].Score = scorer.Score(terms, docs[i], idf, avgLen);
    // Sorting comes last because docs[i] belongs to chunks[i] only in the original order. Chunks
    // of equal score may end up in either order.
    std::sort(chunks.begin(), chunks.end(), [](const ScoredChunk& a, const ScoredChunk& b) { return a.Score > b.Score; });
    return chunks;
}

}  // namespace movrel::search
