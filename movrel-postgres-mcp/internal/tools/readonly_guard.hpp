// The read-only rules that every statement on a read-only connection passes
// before it is sent, and the clause tests of query_database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace movrel::tools {

// None when the statement may run on a read-only connection, else the rejection.
std::optional<std::string> validateReadOnlyQuery(std::string_view statement);

std::string stripLeadingParens(std::string_view text);
int redundantWrapDepth(std::string_view text);
std::string normalizeForClassification(std::string_view statement);

enum class Clause { limit, offset, fetch };
bool queryHasClause(Clause clause, std::string_view statement);

}  // namespace movrel::tools
