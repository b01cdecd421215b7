/*
 * Builds a richer summary text by searching messages for fixed words; no language model is called.
 * GenerateSummary lets extractKeyInformation scan the messages, then joins what it found with the
 * tables and tools already in the plain summary. Each message goes through the same steps: its
 * text is taken out, lowered for searching, and checked for actions, entities, SQL and errors.
 */
#include "compactor/llm_summarizer.hpp"

#include <fmt/format.h>

#include <array>

#include "compactor/classifier.hpp"

namespace movrel::compactor {
namespace {

// The string "text" members of the list's object elements, whatever their type.
std::string getMessageContent(const Message& m) {
    // String content is the text itself; content that is neither a string nor a list gives an
    // empty text.
    if (m.Content.is_string()) return m.Content.as_string();
    std::vector<std::string> parts;
    if (m.Content.is_array()) {
        for (const auto& e : m.Content.as_array()) {
            if (!e.is_object()) continue;
            if (const auto* t = e.find("text"); t != nullptr && t->is_string()) parts.push_back(t->as_string());
        }
    }
    return joinWith(parts, " ");
}

// Looks for substrings, not whole words, in the order of the list and stops after three per
// message. "show the address list" gives show, list and add, the last one from "address".
void extractActions(const std::string& lower, std::vector<std::string>& actions) {
    static constexpr std::array<std::string_view, 20> words = {
        "show",   "list",  "get",    "fetch",  "query",   "create", "add",    "insert", "update", "modify",
        "delete", "remove", "drop",  "analyze", "explain", "search", "find",  "look",   "check",  "view"};
    int found = 0;
    for (auto w : words) {
        if (found == 3) break;
        if (lower.find(w) == std::string::npos) continue;
        actions.emplace_back(w);
        ++found;
    }
}

// Takes the word after "table", "schema" or "database" and trims punctuation and quotes at both
// ends, keeping its case. From "orders"; with its quotes and semicolon, first is 1 and the last
// kept index is 6, so six characters remain.
void extractEntities(std::string_view text, std::set<std::string>& entities) {
    auto words = splitWords(text);
    for (std::size_t i = 1; i < words.size(); ++i) {
        auto before = lowerText(words[i - 1]);
        if (before != "table" && before != "schema" && before != "database") continue;
        auto w = words[i];
        constexpr std::string_view strip = ".,;:!?\"'";
        auto first = w.find_first_not_of(strip);
        // A word made only of punctuation names nothing. Past this test the search from the end is
        // sure to find a character.
        if (first == std::string_view::npos) continue;
        entities.emplace(w.substr(first, w.find_last_not_of(strip) - first + 1));
    }
}

}  // namespace

KeyInformation extractKeyInformation(const std::vector<Message>& messages) {
    KeyInformation info;
    for (const auto& m : messages) {
        auto text = getMessageContent(m);
        auto lower = lowerText(text);
        if (m.Role == "user") extractActions(lower, info.Actions);
        extractEntities(text, info.Entities);
        if (lower.find("select") != std::string::npos || lower.find("create") != std::string::npos ||
            lower.find("alter") != std::string::npos) {
            // A long text keeps 97 bytes and three dots, 100 in all. A text of exactly 100 bytes
            // stays whole.
            if (text.size() > 100) text = text.substr(0, 97) + "...";
            info.SQLTexts.push_back(text);
        }
        // Not an alternative to the SQL test: one message can count in both lists.
        if (lowerText(text).find("error") != std::string::npos) info.ErrorTexts.push_back(text);
    }
    return info;
}

Summary LLMSummarizer::GenerateSummary(const std::vector<Message>& messages, const Summary& summary,
                                       std::int64_t compressed) const {
    if (!enabled_) return summary;
    auto info = extractKeyInformation(messages);
    std::vector<std::string> parts = {"[Enhanced context:"};
    // The set merges actions repeated across messages and puts them in alphabetical order before
    // joining.
    std::set<std::string> actions(info.Actions.begin(), info.Actions.end());
    if (!actions.empty()) parts.push_back("Actions: " + joinWith(actions, ", ", 3));
    if (!info.Entities.empty()) parts.push_back("Entities: " + joinWith(info.Entities, ", ", 5));
    if (!info.SQLTexts.empty()) parts.push_back(fmt::format("{} SQL operations", info.SQLTexts.size()));
    if (!info.ErrorTexts.empty()) parts.push_back(fmt::format("{} errors encountered", info.ErrorTexts.size()));
    if (!summary.Tables.empty()) parts.push_back("Tables: " + joinWith(summary.Tables, ", "));
    if (!summary.Tools.empty()) parts.push_back("Tools: " + joinWith(summary.Tools, ", "));
    parts.push_back(fmt::format("{} messages compressed]", compressed));
    // The copy keeps topics, tables and tools as they were; only the description is replaced.
    Summary out = summary;
    out.Description = joinWith(parts, " ");
    return out;
}

}  // namespace movrel::compactor
