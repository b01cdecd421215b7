// Gives each chat message a class and an importance by fixed rules over its
// text: schema, query-plan and error patterns, phrase lists, lengths and the
// tools it calls. Also the text of a message and the content tests that the
// token estimators share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compactor/types.hpp"

namespace movrel::compactor {

enum MessageClass : int {
    ClassAnchor = 0,
    ClassImportant = 1,
    ClassContextual = 2,
    ClassRoutine = 3,
    ClassTransient = 4,
};

struct ClassificationResult {
    MessageClass Class = ClassRoutine;
    double Importance = 0.5;
    std::vector<std::string> Reasons;
    json::Object Metadata;
};

class Classifier {
public:
    explicit Classifier(bool preserveToolResults) : preserveToolResults_(preserveToolResults) {}
    ClassificationResult Classify(const Message& m) const;

private:
    void classifyToolMessage(const Message& m, ClassificationResult& r) const;
    bool preserveToolResults_;
};

Classifier NewClassifier(bool preserveToolResults);

// The text of a message: a string as it is, the texts of a block list joined
// by blanks, any other value as compact JSON.
std::string getContentText(const Message& m);
std::string extractTextFromBlock(const json::Value& block);

// Whole-text Unicode lower-casing; bytes that start no valid sequence become U+FFFD.
std::string lowerText(std::string_view s);
// The words between runs of Unicode white space.
std::vector<std::string_view> splitWords(std::string_view s);

// At most `limit` parts joined by the separator.
template <class Range>
std::string joinWith(const Range& parts, std::string_view sep, std::size_t limit = std::string::npos) {
    std::string out;
    std::size_t i = 0;
    for (const auto& p : parts) {
        if (i == limit) break;
        if (i++ > 0) out += sep;
        out += p;
    }
    return out;
}

// containsSQL expects lower-cased text.
bool containsSQL(std::string_view text);
bool containsJSON(std::string_view text);
bool containsCode(std::string_view text);
bool isNaturalLanguage(std::string_view text);

// A content list holding an object block whose "type" is the given text.
bool hasBlockOfType(const json::Value& content, std::string_view type);
// The string "name" members of the list's tool-use blocks, in order.
std::vector<std::string> extractToolNames(const json::Value& content);

}  // namespace movrel::compactor
