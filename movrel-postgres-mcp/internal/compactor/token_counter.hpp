// Token estimates tuned to the kind of model provider: bytes per token,
// overhead, content factors and a provider adjustment.
#pragma once

#include <cstdint>
#include <string_view>

#include "compactor/types.hpp"

namespace movrel::compactor {

struct TokenCounterConfig {
    compactor::TokenCounterType Type;
    double CharsPerToken = 0;
    std::int64_t Overhead = 0;
    double SQLMultiplier = 0;
    double JSONMultiplier = 0;
    double CodeMultiplier = 0;
};

// An unknown or empty type gives the "generic" configuration.
TokenCounterConfig NewTokenCounterConfig(std::string_view type);

class ProviderTokenEstimator {
public:
    explicit ProviderTokenEstimator(TokenCounterConfig config) : config_(std::move(config)) {}
    // The estimate of a text (the caller takes it from a message).
    std::int64_t EstimateTokens(std::string_view text) const;
    const TokenCounterConfig& Config() const { return config_; }

private:
    double providerAdjustment(std::string_view text) const;
    double contentMultiplier(std::string_view text) const;
    TokenCounterConfig config_;
};

ProviderTokenEstimator NewProviderTokenEstimator(std::string_view type);

}  // namespace movrel::compactor
