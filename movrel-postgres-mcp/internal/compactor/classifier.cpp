// The message classes: user, assistant, system and tool rules, the text of a
// message and the content tests.
#include "compactor/classifier.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "search/unicode.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::compactor {
namespace {

namespace unicode = search::unicode;

using Patterns = std::vector<std::unique_ptr<RE2>>;

// Each RE2 sits behind a pointer because it can be neither copied nor moved, which a vector of
// plain values would need.
Patterns compile(std::initializer_list<const char*> texts) {
    Patterns out;
    for (const char* t : texts) out.push_back(std::make_unique<RE2>(t));
    return out;
}

// Compiled once, on the first call; initialization of a function-local static is thread-safe, so
// concurrent classifiers can share the list.
const Patterns& schemaPatterns() {
    static const Patterns p = compile({R"((?i)CREATE\s+(TABLE|INDEX|VIEW|SCHEMA|DATABASE))", R"((?i)ALTER\s+TABLE)",
                                       R"((?i)DROP\s+(TABLE|INDEX|VIEW))", R"((?i)ADD\s+CONSTRAINT)",
                                       R"((?i)PRIMARY\s+KEY)", R"((?i)FOREIGN\s+KEY)"});
    return p;
}

// ANALYZE is optional in the first pattern, so EXPLAIN followed by white space is enough for a
// match.
const Patterns& queryPatterns() {
    static const Patterns p = compile({R"((?i)EXPLAIN\s+(ANALYZE)?)", R"((?i)query\s+plan)", R"((?i)execution\s+time)",
                                       R"((?i)index\s+scan)", R"((?i)sequential\s+scan)"});
    return p;
}

const Patterns& errorPatterns() {
    static const Patterns p = compile({R"((?i)error:)", R"((?i)ERROR\s+\d+)", R"((?i)syntax\s+error)",
                                       R"((?i)does\s+not\s+exist)", R"((?i)permission\s+denied)"});
    return p;
}

// PartialMatch is unanchored, so a pattern may match anywhere in the text.
bool anyMatch(const Patterns& patterns, std::string_view text) {
    for (const auto& re : patterns)
        if (RE2::PartialMatch(text, *re)) return true;
    return false;
}

// Plain case-sensitive substring search, with no word boundaries: the fragment "wrong" is also
// found in "wrongly". Callers pass lower-cased text where case should not count.
template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& fragments) {
    for (auto f : fragments)
        if (text.find(f) != std::string_view::npos) return true;
    return false;
}

// Replaces class, importance and reasons together but leaves Metadata alone, so entries set before
// or after the call survive. It returns void, which lets callers write "return decide(...)" to end
// on the first rule that fits.
void decide(ClassificationResult& r, MessageClass c, double importance, const char* reason) {
    r.Class = c;
    r.Importance = importance;
    r.Reasons = {reason};
}

// The first matching rule wins. "Actually, ok" is an anchor because corrections are tested first,
// while "Thanks." lower-cases to an exact acknowledgment and gets 0.1. A question counts as
// substantive only above 50 bytes, so "ok?" falls through to contextual at 0.6.
void classifyUserMessage(std::string_view text, const std::string& lower, ClassificationResult& r) {
    r.Metadata["is_first"] = false;
    static constexpr std::array<std::string_view, 7> corrections = {"actually",    "correction", "instead",  "wrong",
                                                                    "should be",   "meant to say", "not quite"};
    static constexpr std::array<std::string_view, 12> acks = {"ok",  "yes",  "no",    "thanks",  "great",  "got it",
                                                              "ok.", "yes.", "no.",   "thanks.", "great.", "got it."};
    if (containsAny(lower, corrections)) return decide(r, ClassAnchor, 1.0, "user correction");
    if (text.find('?') != std::string_view::npos && text.size() > 50)
        return decide(r, ClassImportant, 0.8, "substantive question");
    if (text.size() < 30) {
        for (auto a : acks)
            if (lower == a) return decide(r, ClassTransient, 0.1, "short acknowledgment");
    }
    decide(r, ClassContextual, 0.6, "user message");
}

// Rules run from the strongest to the weakest, so a reply holding both CREATE TABLE and "error:"
// is an anchor and gets only the has_schema mark. The patterns ignore case themselves and read the
// original text; the phrase lists need the lower-cased copy.
void classifyAssistantMessage(std::string_view text, const std::string& lower, ClassificationResult& r) {
    static constexpr std::array<std::string_view, 6> insights = {"key finding:",    "important:", "note:",
                                                                 "warning:",        "recommendation:", "insight:"};
    static constexpr std::array<std::string_view, 3> docs = {"documentation:", "from docs:", "postgresql.org"};
    if (anyMatch(schemaPatterns(), text)) {
        decide(r, ClassAnchor, 1.0, "schema definition");
        r.Metadata["has_schema"] = true;
    } else if (anyMatch(queryPatterns(), text)) {
        decide(r, ClassImportant, 0.85, "query analysis");
        r.Metadata["has_query_analysis"] = true;
    } else if (anyMatch(errorPatterns(), text)) {
        decide(r, ClassImportant, 0.8, "error information");
        r.Metadata["has_error"] = true;
    } else if (containsAny(lower, insights)) {
        decide(r, ClassImportant, 0.85, "significant insight");
    } else if (containsAny(lower, docs)) {
        decide(r, ClassImportant, 0.75, "documentation reference");
    } else if (text.size() > 500) {
        // Length in bytes; a reply of exactly 500 is still routine.
        decide(r, ClassContextual, 0.65, "detailed response");
    } else {
        decide(r, ClassRoutine, 0.4, "routine response");
    }
}

// Gives null both for an absent key and for a value that is not a string, so callers need one
// test. The pointer refers into the object and is valid only as long as that object is.
const std::string* stringMember(const json::Value& object, std::string_view key) {
    const auto* v = object.find(key);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

Classifier NewClassifier(bool preserveToolResults) { return Classifier(preserveToolResults); }

ClassificationResult Classifier::Classify(const Message& m) const {
    ClassificationResult r;
    // Tested before the role, so a tool result carried in a user message follows the tool rules
    // and is not read as something the user said.
    if (hasBlockOfType(m.Content, "tool_use") || hasBlockOfType(m.Content, "tool_result")) {
        classifyToolMessage(m, r);
        return r;
    }
    auto text = getContentText(m);
    auto lower = lowerText(text);
    // A role other than these three keeps the defaults of the result: routine, 0.5 and no reasons.
    if (m.Role == "user") classifyUserMessage(text, lower, r);
    else if (m.Role == "system") decide(r, ClassImportant, 0.8, "system message");
    else if (m.Role == "assistant") classifyAssistantMessage(text, lower, r);
    return r;
}

// Decides by setting first, then by tool name, then by text. Names come from tool_use blocks
// alone, so a message with only tool_result blocks has an empty list, skips the loop and is judged
// by its text.
void Classifier::classifyToolMessage(const Message& m, ClassificationResult& r) const {
    auto text = getContentText(m);
    auto names = extractToolNames(m.Content);
    json::Array tools;
    for (const auto& n : names) tools.emplace_back(n);
    // Set before any decision, so each tool message carries the list, even an empty one.
    r.Metadata["tools"] = json::Value(std::move(tools));
    if (preserveToolResults_) return decide(r, ClassImportant, 0.8, "tool execution");
    // The first recognized name decides and later ones are not looked at; an unrecognized name is
    // passed over. For query_database followed by pg_dump_schema the result is therefore never the
    // schema anchor.
    for (const auto& name : names) {
        if (name == "analyze_query" || name == "execute_explain")
            return decide(r, ClassImportant, 0.85, "query analysis tool");
        if (name == "pg_dump_schema" || name == "get_schema_info") return decide(r, ClassAnchor, 1.0, "schema tool");
        if (name == "query_database") {
            // The text includes the tool name and the encoded input of tool_use blocks, so long
            // arguments count towards the 500 bytes as well.
            if (text.size() > 500) return decide(r, ClassImportant, 0.75, "substantial query results");
            return decide(r, ClassContextual, 0.6, "query results");
        }
        if (name == "similarity_search" || name == "search_documentation")
            return decide(r, ClassContextual, 0.65, "search tool");
    }
    // Reached when no name was recognized. SQL in a call's arguments can match here too, as the
    // input is part of the text.
    if (anyMatch(schemaPatterns(), text)) return decide(r, ClassAnchor, 1.0, "schema in tool result");
    if (anyMatch(errorPatterns(), text)) return decide(r, ClassImportant, 0.8, "error in tool result");
    decide(r, ClassContextual, 0.6, "tool message");
}

std::string getContentText(const Message& m) {
    if (m.Content.is_string()) return m.Content.as_string();
    if (m.Content.is_array()) {
        std::string out;
        for (const auto& block : m.Content.as_array()) {
            if (!block.is_object()) continue;
            auto t = extractTextFromBlock(block);
            // Blocks without text add no separator, so "a", an unknown block and "b" give "a b"
            // with a single blank.
            if (t.empty()) continue;
            if (!out.empty()) out += ' ';
            out += t;
        }
        return out;
    }
    // Encoding a parsed value cannot fail: invalid UTF-8 is written as U+FFFD.
    return jsontext::Encode(m.Content);
}

// Dispatches on the block's "type"; a missing or unknown type gives an empty string, which
// getContentText skips. A tool_use block gives its name and then its input as JSON, with either
// part left out when absent.
std::string extractTextFromBlock(const json::Value& block) {
    const auto* type = stringMember(block, "type");
    if (type == nullptr) return "";
    if (*type == "text") {
        const auto* t = stringMember(block, "text");
        return t != nullptr ? *t : "";
    }
    if (*type == "tool_use") {
        std::vector<std::string> parts;
        if (const auto* name = stringMember(block, "name")) parts.push_back(*name);
        if (const auto* input = block.find("input")) parts.push_back(jsontext::Encode(*input));
        return joinWith(parts, " ");
    }
    if (*type == "tool_result") {
        const auto* content = block.find("content");
        if (content == nullptr) return "";
        if (content->is_string()) return content->as_string();
        if (content->is_array()) {
            std::vector<std::string> parts;
            for (const auto& e : content->as_array()) {
                if (!e.is_object()) continue;
                // Only the "text" member is looked at, not the element's type, so an element of
                // another type that has such a string contributes too.
                if (const auto* t = stringMember(e, "text")) parts.push_back(*t);
            }
            return joinWith(parts, " ");
        }
        return jsontext::Encode(*content);
    }
    return "";
}

// Decodes and re-encodes one code point at a time. The result may differ in byte length from the
// input, so offsets into one do not fit the other, and the length rules above measure the original
// text.
std::string lowerText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        unicode::Append(out, unicode::ToLower(unicode::Decode(s, i, len)));
        i += len;
    }
    return out;
}

std::vector<std::string_view> splitWords(std::string_view s) { return unicode::Fields(s); }

// The trailing blanks keep "selected" from matching "select ", but also mean that a keyword
// followed directly by a line break does not match.
bool containsSQL(std::string_view text) {
    static constexpr std::array<std::string_view, 13> fragments = {
        "select ",     "from ",    "where ",    "join ",     "create table", "alter table", "drop table",
        "insert into", "update ",  "delete from", "group by", "order by",     "having "};
    return containsAny(text, fragments);
}

// Looks only at the outermost characters after trimming and does not parse, so "[x]" passes. Mixed
// pairs such as "{...]" do not.
bool containsJSON(std::string_view text) {
    auto t = textfmt::TrimSpace(text);
    if (t.empty()) return false;
    return (t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']');
}

bool containsCode(std::string_view text) {
    static constexpr std::array<std::string_view, 9> fragments = {"```",  "function ", "const ",  "let ",    "var ",
                                                                  "def ", "class ",    "import ", "package "};
    return containsAny(text, fragments);
}

// Takes words per sentence mark as the measure: 12 words with 2 marks average 6 and pass, while 4
// words without a mark count as 4 over 1 and fail. Marks are counted wherever they stand,
// including the point in "3.14".
bool isNaturalLanguage(std::string_view text) {
    auto words = splitWords(text);
    if (words.empty()) return false;
    std::size_t marks = 0;
    for (char c : text)
        if (c == '.' || c == '!' || c == '?') ++marks;
    // The floor of one mark avoids a division by zero and treats unpunctuated text as one
    // sentence.
    double average = static_cast<double>(words.size()) / static_cast<double>(std::max<std::size_t>(marks, 1));
    return average >= 5.0 && average <= 30.0;
}

// String content has no blocks, so it gives false, and Classify goes on to the role rules.
bool hasBlockOfType(const json::Value& content, std::string_view type) {
    if (!content.is_array()) return false;
    for (const auto& block : content.as_array()) {
        if (!block.is_object()) continue;
        const auto* t = stringMember(block, "type");
        if (t != nullptr && *t == type) return true;
    }
    return false;
}

// Keeps duplicates, so a tool called twice is listed twice. A tool_use block without a string name
// is left out.
std::vector<std::string> extractToolNames(const json::Value& content) {
    std::vector<std::string> names;
    if (!content.is_array()) return names;
    for (const auto& block : content.as_array()) {
        if (!block.is_object()) continue;
        const auto* t = stringMember(block, "type");
        const auto* name = stringMember(block, "name");
        if (t != nullptr && *t == "tool_use" && name != nullptr) names.push_back(*name);
    }
    return names;
}

}  // namespace movrel::compactor
