// The enhanced summary: action words, named entities and counts of SQL and
// error texts gathered from the left-out messages by fixed rules.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "compactor/types.hpp"

namespace movrel::compactor {

struct KeyInformation {
    std::vector<std::string> Actions;
    std::set<std::string> Entities;
    std::vector<std::string> SQLTexts;
    std::vector<std::string> ErrorTexts;
};

class LLMSummarizer {
public:
    explicit LLMSummarizer(bool enabled) : enabled_(enabled) {}
    // The summary with an enhanced description; `compressed` is the count its
    // closing part reports. Disabled, the summary as given.
    compactor::Summary GenerateSummary(const std::vector<Message>& messages, const compactor::Summary& summary,
                                       std::int64_t compressed) const;

private:
    bool enabled_;
};

inline LLMSummarizer NewLLMSummarizer(bool enabled) { return LLMSummarizer(enabled); }

KeyInformation extractKeyInformation(const std::vector<Message>& messages);

}  // namespace movrel::compactor
