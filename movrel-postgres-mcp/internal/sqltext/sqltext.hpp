// A lexical view of SQL text, read token by token as PostgreSQL's own lexer
// reads it: comments removed, and the insides of literals, quoted identifiers
// and dollar-quoted bodies set apart from the statement's own words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movrel::sqltext {

// Returns {masked, comment_free}: the masked text has comments blanked and every
// literal, quoted identifier and dollar-quoted body emptied; the comment-free
// text has comments blanked and everything else kept.
std::pair<std::string, std::string> Strip(std::string_view sql);

// True when the text holds a semicolon that is not merely trailing.
bool HasMultipleStatements(std::string_view masked);

// Every name of the text by the value PostgreSQL gives it (unquoted names
// lower-cased, quoted names unquoted, Unicode escapes decoded), with whether a
// parenthesis opens right after it, as in a function call.
struct Name {
    std::string value;
    bool before_paren = false;
};
std::vector<Name> Names(std::string_view sql);

// The end of the last token that is neither white space, a comment nor a
// semicolon: what follows it can be cut without changing the statement.
std::size_t CodeEnd(std::string_view sql);

}  // namespace movrel::sqltext
