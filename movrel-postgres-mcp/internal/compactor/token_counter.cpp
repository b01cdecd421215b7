/*
 * Estimates tokens from the byte length of a text with factors that depend on the provider. The
 * type string picks a configuration once, and EstimateTokens multiplies the base figure by a
 * content factor and a provider factor.
 */
#include "compactor/token_counter.hpp"

#include "compactor/classifier.hpp"

namespace movrel::compactor {

// The match is exact, so "OpenAI" gets the generic row.
TokenCounterConfig NewTokenCounterConfig(std::string_view type) {
    if (type == "anthropic") return {"anthropic", 3.8, 5, 1.2, 1.15, 1.1};
    if (type == "openai") return {"openai", 4.0, 4, 1.15, 1.1, 1.05};
    if (type == "ollama") return {"ollama", 4.5, 3, 1.1, 1.1, 1.05};
    return {"generic", 4.0, 10, 1.2, 1.15, 1.1};
}

ProviderTokenEstimator NewProviderTokenEstimator(std::string_view type) {
    return ProviderTokenEstimator(NewTokenCounterConfig(type));
}

double ProviderTokenEstimator::providerAdjustment(std::string_view text) const {
    if (config_.Type == "ollama") return 1.1;
    if (config_.Type == "openai") {
        // Counts pairs of spaces that do not overlap. The limit is a whole-number division: 250
        // bytes need at least 3 pairs, a text under 100 bytes only one.
        std::size_t doubles = 0;
        for (auto at = text.find("  "); at != std::string_view::npos; at = text.find("  ", at + 2)) ++doubles;
        return doubles > text.size() / 100 ? 1.05 : 1.0;
    }
    if (config_.Type == "anthropic") return isNaturalLanguage(text) ? 0.95 : 1.0;
    return 1.0;
}

double ProviderTokenEstimator::contentMultiplier(std::string_view text) const {
    // The first match wins, so JSON that contains SQL gets the SQL factor.
    if (containsSQL(lowerText(text))) return config_.SQLMultiplier;
    if (containsJSON(text)) return config_.JSONMultiplier;
    if (containsCode(text)) return config_.CodeMultiplier;
    return 1.0;
}

std::int64_t ProviderTokenEstimator::EstimateTokens(std::string_view text) const {
    double tokens = static_cast<double>(text.size()) / config_.CharsPerToken * contentMultiplier(text) *
                    providerAdjustment(text);
    // The fraction is cut before the overhead is added: 50 plain bytes under "generic" give 12.5,
    // then 12 + 10 = 22. An empty text still costs the overhead.
    return static_cast<std::int64_t>(tokens) + config_.Overhead;
}

}  // namespace movrel::compactor
