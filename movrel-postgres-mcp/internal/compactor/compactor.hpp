// Shortens a chat to a token budget: keeps the first message and a recent
// window, keeps the important messages between them with their tool-call
// partners, and may add one summary message for what was left out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "compactor/analytics.hpp"
#include "compactor/cache.hpp"
#include "compactor/classifier.hpp"
#include "compactor/llm_summarizer.hpp"
#include "compactor/token_counter.hpp"
#include "compactor/token_estimator.hpp"
#include "compactor/types.hpp"

namespace movrel::compactor {

struct classifiedMsg {
    Message message;
    ClassificationResult result;
};

class Compactor {
public:
    // The request's settings (its messages are not used): absent options take
    // the defaults, zero budget and window take 100000 and 10.
    explicit Compactor(const CompactRequest& request);

    CompactResponse Compact(const std::vector<Message>& messages);

    const Analytics* GetAnalytics() const { return analytics_.get(); }
    const CompactionCache* GetCache() const { return cache_.get(); }

private:
    std::int64_t estimateTokens(const std::vector<Message>& messages) const;
    std::vector<Message> classifyAndKeepImportant(const std::vector<Message>& middle) const;
    void record(const CompactionInfo& info, Clock::time_point start);

    CompactionOptions options_;
    Classifier classifier_;
    TokenEstimator tokenEstimator_;
    ProviderTokenEstimator providerEstimator_;
    LLMSummarizer llmSummarizer_;
    std::unique_ptr<CompactionCache> cache_;
    std::unique_ptr<Analytics> analytics_;
    std::int64_t maxTokens_;
    std::int64_t recentWindow_;
    bool keepAnchors_;
};

inline Compactor NewCompactor(const CompactRequest& request) { return Compactor(request); }

// Roles equal and contents equal as JSON; cache_control is not compared.
bool messagesEqual(const Message& a, const Message& b);
// One step back when the window would start at a tool result.
std::size_t adjustStartForToolPairs(const std::vector<Message>& messages, std::size_t start);
// The selection with the tool-call partners of its messages, in middle order
// when any partner was added.
std::vector<Message> ensureToolPairsInSlice(const std::vector<Message>& middle, const std::vector<Message>& selection);
// The plain summary of the middle: topics, tables, tools and the message text.
Summary createSummary(const std::vector<Message>& middle, const std::vector<Message>& retained);

}  // namespace movrel::compactor
