// The records of chat compaction: a chat message as clients send it, the
// request and its options, and the answer with its summary and figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsontext/jsontext.hpp"
#include "tellan/base/json/value.hpp"

namespace movrel::compactor {

namespace json = tellan::json;

// Content and cache_control are any JSON value; numbers in them are held as
// doubles, and null stands for an absent member.
struct Message {
    std::string Role;
    json::Value Content;
    json::Value CacheControl;
};

// "generic", "anthropic", "openai" or "ollama"; anything else counts as "generic".
using TokenCounterType = std::string;

struct CompactionOptions {
    bool PreserveToolResults = true;
    bool PreserveSchemaInfo = true;
    bool EnableSummarization = true;
    std::int64_t MinImportantMessages = 3;
    compactor::TokenCounterType TokenCounterType = "generic";
    bool EnableLLMSummarization = false;
    bool EnableCaching = false;
    std::int64_t CacheTTL = 0;  // nanoseconds
    bool EnableAnalytics = false;
};

struct CompactRequest {
    std::vector<Message> Messages;
    std::int64_t MaxTokens = 0;
    std::int64_t RecentWindow = 0;
    bool KeepAnchors = false;
    std::optional<CompactionOptions> Options;
};

struct CompactionInfo {
    std::int64_t OriginalCount = 0;
    std::int64_t CompactedCount = 0;
    std::int64_t DroppedCount = 0;
    std::int64_t AnchorCount = 0;
    std::int64_t TokensSaved = 0;
    double CompressionRatio = 0;
};

struct TimeRange {
    std::chrono::system_clock::time_point Start, End;
};

struct Summary {
    std::vector<std::string> Topics;
    std::vector<std::string> Tables;
    std::vector<std::string> Tools;
    std::string Description;
    std::optional<compactor::TimeRange> TimeRange;  // never filled
};

struct CompactResponse {
    std::vector<Message> Messages;
    std::optional<compactor::Summary> Summary;
    std::int64_t TokenEstimate = 0;
    compactor::CompactionInfo CompactionInfo;
};

// {"role", "content", "cache_control" when not null}.
void WriteMessage(jsontext::Out& out, const Message& m);
void WriteResponse(jsontext::Out& out, const CompactResponse& r);

}  // namespace movrel::compactor
