// The fixed token estimate of a message: bytes of its text over four, scaled
// for SQL, JSON or code, plus ten per message (the "generic" provider row).
#pragma once

#include <cstdint>
#include <vector>

#include "compactor/token_counter.hpp"
#include "compactor/types.hpp"

namespace movrel::compactor {

class TokenEstimator {
public:
    std::int64_t EstimateTokens(const Message& m) const;
    std::int64_t EstimateTokensForMessages(const std::vector<Message>& messages) const;

private:
    ProviderTokenEstimator fixed_ = NewProviderTokenEstimator("generic");
};

TokenEstimator NewTokenEstimator();

}  // namespace movrel::compactor
