// Read-only rules and clause detection over the masked SQL text.
#include "tools/readonly_guard.hpp"

#include <re2/re2.h>

#include <memory>
#include <utility>
#include <vector>

#include "sqltext/sqltext.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::tools {
namespace {

// Decides whether a SQL statement may run on a read-only connection, and answers structural
// questions about its text. Validation makes two passes: regular expressions over the masked text,
// then a comparison of the parsed names against lists of forbidden functions; the reason strings
// here are shared so that both passes answer alike. The clause test and the classification helper
// also start from the masked text and rely on matching parentheses to tell outer wrapping from
// subqueries. The only lasting state is the pattern and name tables, built once on first use.
constexpr const char* kFileReason = "server-side file modification is not permitted on a read-only connection";
constexpr const char* kDblinkReason = "dblink is not permitted on a read-only connection";
constexpr const char* kSetConfigReason = "set_config() is not permitted on a read-only connection";

// Neither copyable nor movable because RE2 is not, which is why the rule list holds unique_ptr
// elements.
struct Rule {
    Rule(const char* p, const char* r) : pattern(p), reason(r) {}
    RE2 pattern;
    const char* reason;
};

// Order matters only for the message, since the first match supplies the reason: "START
// TRANSACTION READ WRITE" is reported as a read-write request, not as transaction control.
// Patterns starting with ^\s* test just the leading keyword, so they depend on the caller having
// turned away multiple statements first.
const std::vector<std::unique_ptr<Rule>>& rules() {
    static const auto list = [] {
        std::vector<std::pair<const char*, const char*>> table = {
            {R"((?i)\bREAD\s+WRITE\b)", "read-write transaction mode cannot be requested on a read-only connection"},
            {R"((?i)\bSESSION\s+CHARACTERISTICS\b)",
             "session transaction characteristics cannot be changed on a read-only connection"},
            {R"((?i)\bRESET\s+ALL\b)", "RESET ALL is not permitted on a read-only connection"},
            {R"((?i)\bDISCARD\b)", "DISCARD is not permitted on a read-only connection"},
            {R"((?i)^\s*(BEGIN|START|COMMIT|END|ROLLBACK|ABORT|SAVEPOINT|RELEASE|PREPARE\s+TRANSACTION)\b)",
             "transaction control statements are not permitted on a read-only connection"},
            {R"((?i)\bSESSION\s+AUTHORIZATION\b)", "SET SESSION AUTHORIZATION is not permitted on a read-only connection"},
            {R"((?i)^\s*SET\s+(SESSION\s+|LOCAL\s+)?ROLE\b)", "SET ROLE is not permitted on a read-only connection"},
            {R"((?i)^\s*ALTER\s+(ROLE|USER|DATABASE)\b)",
             "ALTER ROLE, ALTER USER and ALTER DATABASE are not permitted on a read-only connection"},
            // ANALYZE writes its statistics even inside a read-only transaction.
            {R"((?i)^\s*(VACUUM|ANALYZE|ANALYSE)\b)",
             "maintenance statements (VACUUM, ANALYZE) are not permitted on a read-only connection"},
            {R"((?i)^\s*DO\b)", "DO blocks are not permitted on a read-only connection; use a configured custom tool instead"},
            {R"((?i)\bCOPY\b[\s\S]*\bPROGRAM\b)", "COPY ... TO PROGRAM is not permitted on a read-only connection"},
            {R"((?i)\b(LO_EXPORT|PG_FILE_WRITE|PG_FILE_UNLINK|PG_FILE_RENAME)\s*\()", kFileReason},
            {R"((?i)\bDBLINK\w*\s*\()", kDblinkReason},
            {R"((?i)\bSET_CONFIG\s*\()", kSetConfigReason},
        };
        std::vector<std::unique_ptr<Rule>> out;
        for (auto& [p, r] : table) {
            auto rule = std::make_unique<Rule>(p, r);
            // A pattern that fails to compile ends the process on the first call, rather than
            // leaving a rule that never matches.
            if (!rule->pattern.ok()) std::abort();
            out.push_back(std::move(rule));
        }
        return out;
    }();
    return list;
}

// Functions whose effect no ROLLBACK undoes (other sessions, the server, other
// databases, server files, session locks) or that run SQL handed over as text,
// out of the rules' sight. They are found by name however the name is written.
const char* function_rejection(std::string_view name) {
    static const std::vector<std::pair<std::vector<std::string_view>, const char*>> table = {
        {{"lo_export", "pg_file_write", "pg_file_unlink", "pg_file_rename"}, kFileReason},
        {{"lo_import"}, "server-side file access is not permitted on a read-only connection"},
        {{"set_config"}, kSetConfigReason},
        {{"pg_cancel_backend", "pg_terminate_backend", "pg_reload_conf", "pg_rotate_logfile", "pg_rotate_logfile_old"},
         "signalling other sessions or the server is not permitted on a read-only connection"},
        {{"pg_advisory_lock", "pg_advisory_lock_shared", "pg_try_advisory_lock", "pg_try_advisory_lock_shared",
          "pg_advisory_unlock", "pg_advisory_unlock_shared", "pg_advisory_unlock_all"},
         "session-level advisory locks are not permitted on a read-only connection; the transaction-level "
         "pg_advisory_xact_lock functions are"},
        {{"query_to_xml", "query_to_xml_and_xmlschema", "query_to_xmlschema", "ts_stat", "ts_rewrite"},
         "functions that run SQL given as text are not permitted on a read-only connection"},
    };
    // Matched by prefix so that the whole family, such as dblink_exec and dblink_connect, is
    // covered. The other names must match exactly, and the caller must pass them in lower case.
    if (name.starts_with("dblink")) return kDblinkReason;
    for (const auto& [names, reason] : table) {
        for (auto n : names) {
            if (name == n) return reason;
        }
    }
    return nullptr;
}

// Group 1 captures the keyword alone, because the match may also include a neighbouring character.
// The explicit character class is used instead of \b since \b would see a word boundary at $,
// which PostgreSQL allows inside identifiers. FETCH must be followed by FIRST or NEXT and end in
// ROW or ROWS with ONLY or WITH TIES, so a cursor's "FETCH NEXT FROM c" does not count.
const RE2& clause_pattern(Clause c) {
    static const RE2 limit(R"((?i)(?:^|[^A-Z0-9_$])(LIMIT)(?:[^A-Z0-9_$]|$))");
    static const RE2 offset(R"((?i)(?:^|[^A-Z0-9_$])(OFFSET)(?:[^A-Z0-9_$]|$))");
    static const RE2 fetch(R"((?is)(?:^|[^A-Z0-9_$])(FETCH)\s+(?:FIRST|NEXT)\b[^;]*?\b(?:ROW|ROWS)\s+(?:ONLY|WITH\s+TIES)\b)");
    return c == Clause::limit ? limit : c == Clause::offset ? offset : fetch;
}

// Position of the parenthesis closing the one at 0, or npos.
std::size_t closing_paren(std::string_view s) {
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        else if (s[i] == ')') {
            // Expects s[0] to be an opening parenthesis. For "(a)(b)" depth is 1 at index 2, so 2
            // is returned and the second group is never reached.
            if (depth == 1) return i;
            --depth;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string> validateReadOnlyQuery(std::string_view statement) {
    auto [masked, clean] = sqltext::Strip(statement);
    // Has to come before the rules: those anchored at the start would not see a forbidden keyword
    // that opens a second statement.
    if (sqltext::HasMultipleStatements(masked)) {
        return "query rejected: multiple SQL statements in a single request are not permitted on a read-only "
               "connection";
    }
    for (const auto& rule : rules()) {
        if (RE2::PartialMatch(masked, rule->pattern)) return std::string("query rejected: ") + rule->reason;
    }
    // The same names read as the server reads them: quoted, schema-qualified
    // or written with Unicode escapes.
    bool names_setting = false;
    // Reads the original statement, not the masked text, so quoted spellings can be resolved to
    // names. Function names count only when a parenthesis follows, so a column called lo_export
    // passes; the two setting names count anywhere.
    for (const auto& name : sqltext::Names(statement)) {
        auto value = textfmt::ToLower(name.value);
        if (name.before_paren) {
            if (const char* reason = function_rejection(value)) return std::string("query rejected: ") + reason;
        }
        names_setting = names_setting || value == "transaction_read_only" || value == "default_transaction_read_only";
    }
    static const RE2 setting(R"((?i)\b(DEFAULT_)?TRANSACTION_READ_ONLY\b)");
    static const RE2 changer(R"((?i)(\bSET\b|\bRESET\b|\bSET_CONFIG\s*\())");
    // Both halves are needed: mentioning the setting is allowed, changing it is not. "SHOW
    // transaction_read_only" names it but has no SET, RESET or set_config call, so it passes,
    // while "SET transaction_read_only = off" is rejected.
    if ((names_setting || RE2::PartialMatch(clean, setting)) && RE2::PartialMatch(clean, changer)) {
        return "query rejected: queries cannot change 'transaction_read_only' or 'default_transaction_read_only' "
               "when the database connection is in read-only mode";
    }
    return std::nullopt;
}

// Follows the first parenthesised group inwards and drops whatever comes after it: "(SELECT 1)
// UNION (SELECT 2)" becomes "SELECT 1". That suits finding the leading keyword, not rebuilding the
// query. Unbalanced or empty parentheses stop the loop and leave the text as it stands at that
// point.
std::string stripLeadingParens(std::string_view text) {
    std::string_view s = text;
    while (!s.empty() && s.front() == '(') {
        auto close = closing_paren(s);
        if (close == std::string_view::npos) break;
        auto inner = textfmt::TrimSpace(s.substr(1, close - 1));
        if (inner.empty()) break;
        s = inner;
    }
    return std::string(s);
}

// Counts just the parentheses that enclose the entire text. "((SELECT 1))" gives 2, while "(SELECT
// 1) UNION (SELECT 2)" gives 0 because text remains after the first closing one.
int redundantWrapDepth(std::string_view text) {
    int depth = 0;
    auto s = textfmt::TrimSpace(text);
    while (!s.empty() && s.front() == '(') {
        auto close = closing_paren(s);
        if (close == std::string_view::npos) break;
        if (!textfmt::TrimSpace(s.substr(close + 1)).empty()) break;
        auto inner = textfmt::TrimSpace(s.substr(1, close - 1));
        if (inner.empty()) break;
        ++depth;
        s = inner;
    }
    return depth;
}

// Yields upper-case text that starts at the first keyword, so callers can compare prefixes: "
// (select 1)" becomes "SELECT 1".
std::string normalizeForClassification(std::string_view statement) {
    auto masked = sqltext::Strip(statement).first;
    return textfmt::ToUpper(stripLeadingParens(textfmt::TrimSpace(masked)));
}

// True only when the clause belongs to the outermost query, meaning its nesting depth equals the
// redundant wrapping. "(SELECT * FROM t LIMIT 5)" has wrap 1 and LIMIT at depth 1, so it counts;
// in "SELECT * FROM (SELECT * FROM t LIMIT 5) s" the wrap is 0 and the depth 1, so it does not.
bool queryHasClause(Clause clause, std::string_view statement) {
    auto masked = sqltext::Strip(statement).first;
    int wrap = redundantWrapDepth(masked);
    const RE2& re = clause_pattern(clause);
    re2::StringPiece input(masked);
    std::size_t pos = 0;
    re2::StringPiece groups[2];
    while (pos <= masked.size() && re.Match(input, pos, masked.size(), RE2::UNANCHORED, groups, 2)) {
        // Measured from group 1, since the whole match may begin with an opening parenthesis that
        // must be included in the depth.
        auto keyword = static_cast<std::size_t>(groups[1].data() - masked.data());
        int depth = 0;
        for (std::size_t i = 0; i < keyword; ++i) {
            if (masked[i] == '(') ++depth;
            else if (masked[i] == ')' && depth > 0) --depth;
        }
        if (depth == wrap) return true;
        auto end = static_cast<std::size_t>(groups[0].data() - masked.data()) + groups[0].size();
        // A match at the wrong depth does not settle the question, as an outer clause may follow a
        // subquery's. The search resumes after it and always moves forward.
        pos = end > pos ? end : pos + 1;
    }
    return false;
}

}  // namespace movrel::tools
