// Maximal marginal relevance: relevance against likeness to what is already chosen.
#include <limits>
#include <set>

#include <fmt/format.h>

#include "search/types.hpp"

namespace movrel::search {

// calculateSimilarity compares row ids through this text, so the number 7 and the string "7" count
// as the same id. Arrays and objects give an empty text.
std::string ValueText(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::string: return v.as_string();
        case json::Kind::unsigned_integer: return std::to_string(v.as_u64());
        case json::Kind::signed_integer: return std::to_string(v.as_i64());
        case json::Kind::floating: return fmt::format("{}", v.as_f64());
        case json::Kind::boolean: return v.as_bool() ? "true" : "false";
        case json::Kind::null: return "<nil>";
        default: return "";
    }
}

MMRSelector NewMMRSelector(double lambda) { return MMRSelector{lambda}; }

// Shared distinct terms divided by all distinct terms: "red car" and "red bus" share 1 of 3, which
// gives 0.33. The early returns also keep the divisor from being 0.
double jaccardSimilarity(std::string_view x, std::string_view y) {
    auto a = Tokenize(x), b = Tokenize(y);
    std::set<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
    if (sa.empty() && sb.empty()) return 1;
    if (sa.empty() || sb.empty()) return 0;
    std::size_t common = 0;
    for (const auto& t : sa) common += sb.count(t);
    return static_cast<double>(common) / static_cast<double>(sa.size() + sb.size() - common);
}

double calculateSimilarity(const ScoredChunk& a, const ScoredChunk& b) {
    if (ValueText(a.SourceRowID) == ValueText(b.SourceRowID)) {
        if (a.SourceColumn == b.SourceColumn) {
            // Neighbouring chunks of one column may repeat each other's words through the overlap,
            // so they count as nearly equal without comparing their text.
            auto d = a.ChunkIndex - b.ChunkIndex;
            return d >= -1 && d <= 1 ? 0.9 : 0.6;
        }
        return 0.5;
    }
    return jaccardSimilarity(a.Text, b.Text);
}

// Only the closest selected chunk matters: likenesses of 0.2 and 0.9 leave a score of 0.1.
double diversityScore(const ScoredChunk& candidate, const std::vector<ScoredChunk>& selected) {
    if (selected.empty()) return 1;
    double most = 0;
    for (const auto& s : selected) most = std::max(most, calculateSimilarity(candidate, s));
    return 1 - most;
}

std::vector<ScoredChunk> MMRSelector::SelectChunks(const std::vector<ScoredChunk>& chunks, std::int64_t n) const {
    if (chunks.empty() || n >= static_cast<std::int64_t>(chunks.size())) return chunks;
    // Expects the chunks sorted best first, as RankChunks leaves them, so that dividing by the
    // first score gives at most 1. A top score of 0 is replaced to avoid dividing by zero.
    double top = chunks.front().Score;
    if (top == 0) top = 1;
    struct Candidate {
        const ScoredChunk* chunk;
        double relevance;
    };
    std::vector<Candidate> candidates;
    for (const auto& c : chunks) candidates.push_back({&c, c.Score / top});
    std::vector<ScoredChunk> selected;
    while (static_cast<std::int64_t>(selected.size()) < n && !candidates.empty()) {
        double best = std::numeric_limits<double>::lowest();
        std::size_t winner = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // With Lambda 0.6 and one chunk selected, its neighbour of relevance 0.9 gets 0.54 +
            // 0.4 * 0.1 = 0.58. A chunk of another row with no shared terms and relevance 0.5 gets
            // 0.3 + 0.4 = 0.7 and wins.
            double mmr = Lambda * candidates[i].relevance + (1 - Lambda) * diversityScore(*candidates[i].chunk, selected);
            // The strict comparison gives a tie to the earlier candidate, and erasing below keeps
            // the remaining ones in order.
            if (mmr > best) {
                best = mmr;
                winner = i;
            }
        }
        selected.push_back(*candidates[winner].chunk);
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(winner));
    }
    return selected;
}

}  // namespace movrel::search
