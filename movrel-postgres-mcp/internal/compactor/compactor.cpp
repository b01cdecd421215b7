/*
 * Splits a chat into its first message, a middle and a recent window, and joins them again with a
 * reduced middle. Compact asks the cache first, then returns the chat unchanged when nothing lies
 * between first message and window or the budget is already met. Otherwise the middle is
 * classified, the chosen messages are completed with their tool-call partners, and a summary
 * message may be placed after the first one. The settings are fixed in the constructor; cache and
 * analytics exist only when the options ask for them, so each use tests the pointer.
 */
#include "compactor/compactor.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <set>

namespace movrel::compactor {
namespace {

// Absent options take the struct's defaults. Present ones are taken as they stand, except that an
// empty counter type becomes "generic".
CompactionOptions optionsOf(const CompactRequest& request) {
    if (!request.Options) return CompactionOptions{};
    auto o = *request.Options;
    if (o.TokenCounterType.empty()) o.TokenCounterType = "generic";
    return o;
}

bool hasToolResults(const Message& m) { return m.Role == "user" && hasBlockOfType(m.Content, "tool_result"); }
bool hasToolUse(const Message& m) { return m.Role == "assistant" && hasBlockOfType(m.Content, "tool_use"); }

// The comparison is exact and the list is in lower case, so the caller has to lower the word
// first.
bool isSQLKeyword(const std::string& word) {
    static constexpr std::array<std::string_view, 16> keywords = {
        "select", "from",   "where",  "join",   "inner",  "outer",  "left",   "right",
        "create", "alter",  "drop",   "insert", "update", "delete", "into",   "values"};
    for (auto k : keywords)
        if (word == k) return true;
    return false;
}

struct SummaryContext {
    // Sets drop repeats and sort, so the summary lists come out in byte order, not in chat order.
    std::set<std::string> topics, tables, tools;
};

// Table names are the words standing before "table", in lower case. SQL words are passed over, so
// "create table" adds no table called "create". Topics come only from user messages of more than
// 20 bytes and more than two words, and hold at most the first five words. "show me the orders
// table please now" gives the table "orders" and the topic "show me the orders table".
SummaryContext extractContext(const std::vector<Message>& messages) {
    static const RE2 tableWord(R"((?i)\b(\w+)\s+table)");
    SummaryContext ctx;
    for (const auto& m : messages) {
        auto text = getContentText(m);
        re2::StringPiece rest(text);
        std::string word;
        // Each match moves rest past itself, which ends the loop and lets one text give several
        // tables.
        while (RE2::FindAndConsume(&rest, tableWord, &word)) {
            auto lower = lowerText(word);
            if (!isSQLKeyword(lower)) ctx.tables.insert(lower);
        }
        for (auto& name : extractToolNames(m.Content)) ctx.tools.insert(std::move(name));
        if (m.Role != "user" || text.size() <= 20) continue;
        auto words = splitWords(text);
        if (words.size() <= 2) continue;
        words.resize(std::min<std::size_t>(words.size(), 5));
        auto topic = joinWith(words, " ");
        if (topic.size() > 80) topic = topic.substr(0, 80) + "...";
        ctx.topics.insert(std::move(topic));
    }
    return ctx;
}

}  // namespace

// Members are initialized in the order the header declares them. options_ has to stay first there,
// because the classifier, provider estimator and summarizer are built from it.
Compactor::Compactor(const CompactRequest& request)
    : options_(optionsOf(request)),
      classifier_(NewClassifier(options_.PreserveToolResults)),
      tokenEstimator_(NewTokenEstimator()),
      providerEstimator_(NewProviderTokenEstimator(options_.TokenCounterType)),
      llmSummarizer_(NewLLMSummarizer(options_.EnableLLMSummarization)),
      maxTokens_(request.MaxTokens != 0 ? request.MaxTokens : 100000),
      recentWindow_(request.RecentWindow != 0 ? request.RecentWindow : 10),
      keepAnchors_(request.KeepAnchors) {
    if (options_.EnableCaching) cache_ = NewCompactionCache(std::chrono::nanoseconds(options_.CacheTTL));
    if (options_.EnableAnalytics) analytics_ = std::make_unique<Analytics>();
}

// This provider-specific total decides whether to compact at all; the shortened list is measured
// with tokenEstimator_ instead.
std::int64_t Compactor::estimateTokens(const std::vector<Message>& messages) const {
    std::int64_t total = 0;
    for (const auto& m : messages) total += providerEstimator_.EstimateTokens(getContentText(m));
    return total;
}

void Compactor::record(const CompactionInfo& info, Clock::time_point start) {
    if (analytics_) analytics_->RecordCompaction(info, Clock::now() - start);
}

CompactResponse Compactor::Compact(const std::vector<Message>& messages) {
    auto start = Clock::now();
    if (cache_) {
        // A hit returns before record, so analytics count only compactions that were worked out.
        if (auto hit = cache_->Get(messages, maxTokens_, recentWindow_)) {
            // The entry keeps no estimate; the returned messages are estimated afresh.
            auto estimate = tokenEstimator_.EstimateTokensForMessages(hit->CompactedMsgs);
            return {std::move(hit->CompactedMsgs), std::move(hit->Summary), estimate, hit->CompactionInfo};
        }
    }
    const auto n = static_cast<std::int64_t>(messages.size());
    const auto first = estimateTokens(messages);
    // With a window of 10, a chat of 11 messages has nothing between the first message and the
    // window. An empty list also leaves here when the window is not negative, so messages.front()
    // below has an element to read.
    if (n - 1 <= recentWindow_ || first <= maxTokens_) {
        CompactResponse r{messages, std::nullopt, first, {n, n, 0, 0, 0, 1.0}};
        record(r.CompactionInfo, start);
        return r;
    }

    // For 20 messages and a window of 10 the recent part starts at index 10, or at 9 if message 10
    // holds tool results. The start never falls below 1, which keeps the first message from being
    // copied twice. With 12 messages it can move from 2 to 1, and the middle is then empty.
    auto s = adjustStartForToolPairs(messages, static_cast<std::size_t>(std::max<std::int64_t>(n - recentWindow_, 1)));
    std::vector<Message> middle(messages.begin() + 1, messages.begin() + static_cast<std::ptrdiff_t>(s));
    auto retained = ensureToolPairsInSlice(middle, classifyAndKeepImportant(middle));

    std::vector<Message> result;
    result.reserve(1 + retained.size() + (messages.size() - s) + 1);
    result.push_back(messages.front());
    result.insert(result.end(), retained.begin(), retained.end());
    result.insert(result.end(), messages.begin() + static_cast<std::ptrdiff_t>(s), messages.end());
    auto estimate = tokenEstimator_.EstimateTokensForMessages(result);

    std::optional<Summary> summary;
    // The estimate so far covers the list without a summary. A list still over budget gets one
    // even when summarization is switched off.
    if (estimate > maxTokens_ || options_.EnableSummarization) {
        summary = createSummary(middle, retained);
        if (options_.EnableLLMSummarization) {
            auto compressed = static_cast<std::int64_t>(middle.size()) - static_cast<std::int64_t>(retained.size());
            summary = llmSummarizer_.GenerateSummary(middle, *summary, compressed);
        }
        result.insert(result.begin() + 1, Message{"assistant", summary->Description, nullptr});
        // The inserted message costs tokens too, so the total is taken again.
        estimate = tokenEstimator_.EstimateTokensForMessages(result);
    }

    // Taken before result is moved away, and the summary message is included. With 20 messages, a
    // window starting at 10, 3 of 9 middle messages kept and a summary, count is 1 + 3 + 10 + 1 =
    // 15 and the dropped count is 5, while the summary text reports 6 compressed.
    const auto count = static_cast<std::int64_t>(result.size());
    CompactResponse r{std::move(result), std::move(summary), estimate,
                      {n, count, n - count, static_cast<std::int64_t>(retained.size()) + 1, first - estimate,
                       static_cast<double>(estimate) / static_cast<double>(first)}};
    record(r.CompactionInfo, start);
    // The key needs no other options, as they do not change during the life of this compactor and
    // its cache.
    if (cache_) cache_->Set(messages, maxTokens_, recentWindow_, r);
    return r;
}

std::vector<Message> Compactor::classifyAndKeepImportant(const std::vector<Message>& middle) const {
    std::vector<classifiedMsg> classified;
    classified.reserve(middle.size());
    for (const auto& m : middle) classified.push_back({m, classifier_.Classify(m)});

    std::vector<Message> selected;
    for (const auto& c : classified) {
        // An anchor is kept by class only with keepAnchors_ set, but an importance of 0.7 or more
        // keeps a message of any class.
        if ((keepAnchors_ && c.result.Class == ClassAnchor) || c.result.Class == ClassImportant ||
            c.result.Importance >= 0.7)
            selected.push_back(c.message);
    }
    // If too few were chosen, the earliest messages that are not transient fill up the number.
    // Equal messages are not added again, and a minimum of zero or less adds none.
    const auto wanted = options_.MinImportantMessages;
    for (const auto& c : classified) {
        if (static_cast<std::int64_t>(selected.size()) >= wanted) break;
        if (c.result.Class == ClassTransient) continue;
        bool known = false;
        for (const auto& s : selected) known = known || messagesEqual(s, c.message);
        if (!known) selected.push_back(c.message);
    }
    return selected;
}

bool messagesEqual(const Message& a, const Message& b) {
    return a.Role == b.Role && jsontext::Encode(a.Content) == jsontext::Encode(b.Content);
}

std::size_t adjustStartForToolPairs(const std::vector<Message>& messages, std::size_t start) {
    // Leaves a window at index 1 alone, so the first message stays outside it, and avoids indexing
    // past the end.
    if (start <= 1 || start >= messages.size()) return start;
    return hasToolResults(messages[start]) ? start - 1 : start;
}

// Finds each selected message in the middle by equality, since the selection carries no indexes,
// and marks the first equal position. A tool result then brings in the tool use just before it,
// and a tool use the result just after it; partners further away are not looked for.
std::vector<Message> ensureToolPairsInSlice(const std::vector<Message>& middle, const std::vector<Message>& selection) {
    if (selection.empty() || middle.empty()) return selection;
    std::vector<bool> included(middle.size(), false);
    for (const auto& sel : selection) {
        for (std::size_t j = 0; j < middle.size(); ++j) {
            if (messagesEqual(middle[j], sel)) {
                included[j] = true;
                break;
            }
        }
    }
    // The walk starts from selected positions only, so the copy keeps partners marked on the way
    // from counting as selected.
    const auto chosen = included;
    bool added = false;
    for (std::size_t j = 0; j < middle.size(); ++j) {
        if (!chosen[j]) continue;
        if (hasToolResults(middle[j]) && j > 0 && !included[j - 1] && hasToolUse(middle[j - 1])) {
            included[j - 1] = true;
            added = true;
        }
        if (hasToolUse(middle[j]) && j + 1 < middle.size() && !included[j + 1] && hasToolResults(middle[j + 1])) {
            included[j + 1] = true;
            added = true;
        }
    }
    if (!added) return selection;
    std::vector<Message> out;
    for (std::size_t j = 0; j < middle.size(); ++j)
        if (included[j]) out.push_back(middle[j]);
    return out;
}

// The first part opens the bracket and the last closes it, so both are present even when no topic,
// table or tool was found. Nine middle messages with three retained, and only the table "users"
// found, give "[Compressed context: Tables: users 6 messages compressed]".
Summary createSummary(const std::vector<Message>& middle, const std::vector<Message>& retained) {
    auto ctx = extractContext(middle);
    Summary s;
    s.Topics.assign(ctx.topics.begin(), ctx.topics.end());
    s.Tables.assign(ctx.tables.begin(), ctx.tables.end());
    s.Tools.assign(ctx.tools.begin(), ctx.tools.end());
    std::vector<std::string> parts = {"[Compressed context:"};
    if (!s.Topics.empty()) parts.push_back("Topics: " + joinWith(s.Topics, ", ", 3));
    if (!s.Tables.empty()) parts.push_back("Tables: " + joinWith(s.Tables, ", "));
    if (!s.Tools.empty()) parts.push_back("Tools used: " + joinWith(s.Tools, ", "));
    parts.push_back(fmt::format("{} messages compressed]",
                                static_cast<std::int64_t>(middle.size()) - static_cast<std::int64_t>(retained.size())));
    s.Description = joinWith(parts, " ");
    return s;
}

}  // namespace movrel::compactor
