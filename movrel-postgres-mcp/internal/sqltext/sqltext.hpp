// A lexical view of SQL text: comments removed, and the insides of literals,
// quoted identifiers and dollar-quoted bodies set apart from the statement's
// own words.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace movrel::sqltext {

// Returns {masked, comment_free}: the masked text has comments blanked and every
// literal, quoted identifier and dollar-quoted body emptied; the comment-free
// text has comments blanked and everything else kept.
std::pair<std::string, std::string> Strip(std::string_view sql);

// True when the text holds a semicolon that is not merely trailing.
bool HasMultipleStatements(std::string_view masked);

}  // namespace movrel::sqltext
