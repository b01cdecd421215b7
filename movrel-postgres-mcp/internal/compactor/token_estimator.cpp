/*
 * Measures messages with the generic configuration whatever provider the request names, by taking
 * each message's text and passing it to the provider estimator held inside.
 */
#include "compactor/token_estimator.hpp"

#include "compactor/classifier.hpp"

namespace movrel::compactor {

TokenEstimator NewTokenEstimator() { return TokenEstimator(); }

std::int64_t TokenEstimator::EstimateTokens(const Message& m) const { return fixed_.EstimateTokens(getContentText(m)); }

std::int64_t TokenEstimator::EstimateTokensForMessages(const std::vector<Message>& messages) const {
    std::int64_t total = 0;
    for (const auto& m : messages) total += EstimateTokens(m);
    return total;
}

}  // namespace movrel::compactor
