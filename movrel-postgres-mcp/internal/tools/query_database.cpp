// query_database: one statement against the session's database, rows capped
// and returned as tab-separated text.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "database/client.hpp"
#include "logging/logging.hpp"
#include "sqltext/sqltext.hpp"
#include "textfmt/textfmt.hpp"
#include "tools/readonly_guard.hpp"
#include "tools/registry.hpp"
#include "tools/transaction.hpp"
#include "tsv/tsv.hpp"

namespace movrel::tools {
namespace {

// Runs one SQL statement and returns its rows as TSV, or its command tag if it has none.
// QueryDatabaseTool registers a handler that calls run, which first deals with a connection string
// inside the query and so settles the target database. For a target without write access the
// statement must then pass validateReadOnlyQuery, and it also runs in a read-only transaction.
// Queries that can take a LIMIT are rewritten to fetch one row more than will be shown; that extra
// row tells whether there is a next page.
constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 1000;
// Caps the rows shown when the limit argument is not used: for a query with its own LIMIT or
// FETCH, and for statements that are not rewritten, such as INSERT ... RETURNING.
constexpr int kWrappedCap = 1000;

constexpr const char* kReadOnlyLine = "All queries run in READ-ONLY transactions (no data modifications possible)";
constexpr const char* kWriteLine =
    "\xE2\x9A\xA0\xEF\xB8\x8F WRITE ACCESS ENABLED: This database connection allows data modifications.\n"
    "  INSERT, UPDATE, DELETE, DROP, and other write operations ARE PERMITTED.\n"
    "  Exercise extreme caution when executing queries that modify data.";

std::string description(bool writes) {
    // fmt reads this text as a format string: its single pair of braces takes the access line, and
    // a literal brace added to it would have to be doubled.
    return fmt::format(R"(Execute SQL queries against the connected PostgreSQL database. Use this tool instead of psql, shell commands or direct database connections: it handles connection management, authentication and access control for you.

<usecase>
Use query_database when you need:
- Exact matches by ID, status, date ranges or specific column values
- Aggregations (COUNT, SUM, AVG, GROUP BY, HAVING)
- Joins across tables over foreign keys
- Sorting or filtering by structured columns
- Transaction data, user records and system logs with a known schema
- To check existence, counts or specific field values
</usecase>

<when_not_to_use>
DO NOT use for:
- Natural-language content search (use similarity_search)
- Finding topics, themes or concepts in text (use similarity_search)
- "Documents about X" queries (use similarity_search)
- Semantic or meaning-based queries (use similarity_search)
</when_not_to_use>

<examples>
✓ "Show orders placed last week"
✓ "Find users with status 'active' created after 2024-01-01"
✓ "Average order value by region"
✓ "Get user details for ID 12345"
✗ "Find documents about database performance" (use similarity_search)
✗ "Tickets related to connection issues" (use similarity_search)
</examples>

<important>
- {}
- Results are limited to prevent excessive token usage
- Results are returned in TSV (tab-separated values) format for efficiency
</important>

<rate_limit_awareness>
To avoid rate limits (30,000 input tokens/minute):
- Always use the 'limit' parameter (defaults to 100 rows)
- Start with limit=10 for exploration
- Filter in WHERE clauses instead of fetching everything
- Use get_schema_info(schema_name="specific") to reduce metadata size
- When rate limited, wait 60 seconds before retrying
</rate_limit_awareness>)",
                       writes ? kWriteLine : kReadOnlyLine);
}

// A value outside 1 to 1000 gives the default and is not moved to the nearest bound: 5000 yields
// 100 rows, not 1000.
int resolveRowLimit(const json::Object& args) {
    auto it = args.find("limit");
    if (it == args.end()) return kDefaultLimit;
    const auto& v = it->second;
    if (v.is_float()) {
        double d = v.as_f64();
        // A whole number sent as a float is accepted, so 50.0 gives 50, while 50.5 gives 100. The
        // range test comes before the cast, which is undefined for values that do not fit an int.
        if (!std::isfinite(d) || d != std::trunc(d) || d < 1 || d > kMaxLimit) return kDefaultLimit;
        return static_cast<int>(d);
    }
    if (v.kind() == json::Kind::unsigned_integer) {
        return v.as_u64() >= 1 && v.as_u64() <= kMaxLimit ? static_cast<int>(v.as_u64()) : kDefaultLimit;
    }
    return kDefaultLimit;  // negative integers and every other kind
}

// The largest offset whose page headings (offset + 1 up to offset + 1000)
// stay within 64 bits.
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max() - kWrappedCap - 1;

// The offset, or none when it is beyond kMaxOffset.
std::optional<std::int64_t> resolveOffset(const json::Object& args) {
    // A missing offset or one of an unusable type means 0; none is returned only for a value that
    // is too large, which run reports as an error.
    auto it = args.find("offset");
    if (it == args.end()) return 0;
    const auto& v = it->second;
    if (v.kind() == json::Kind::unsigned_integer) {
        // The bound is converted to unsigned so that values above the signed range compare
        // correctly before the cast.
        if (v.as_u64() > static_cast<std::uint64_t>(kMaxOffset)) return std::nullopt;
        return static_cast<std::int64_t>(v.as_u64());
    }
    // A negative integer is returned as it is; run adds OFFSET only above 0 and treats anything
    // below 1 as the first page.
    if (v.kind() == json::Kind::signed_integer) return v.as_i64() > kMaxOffset ? std::nullopt : std::optional(v.as_i64());
    if (v.is_float() && std::isfinite(v.as_f64())) {
        // Unlike the limit, a fraction is cut off: 10.7 becomes 10.
        double d = std::trunc(v.as_f64());
        // As a double, kMaxOffset is rounded from 9223372036854774806 to 9223372036854774784, the
        // nearest value the type can hold. With >= that value is refused too, and whatever passes
        // fits the cast below.
        if (d >= static_cast<double>(kMaxOffset)) return std::nullopt;
        return d < 0 ? 0 : static_cast<std::int64_t>(d);
    }
    return 0;
}

// Trailing semicolons and white space (Unicode white space included).
std::string trim_statement_end(std::string s) {
    // Takes off one semicolon or one stretch of white space per pass until neither is left:
    // "SELECT 1 ; ;" becomes "SELECT 1 ;", then "SELECT 1". White space at the start is kept.
    while (true) {
        if (!s.empty() && s.back() == ';') {
            s.pop_back();
            continue;
        }
        auto t = textfmt::TrimSpace(s);
        if (t.empty()) return {};
        // t is a view into s, so the pointer difference is the length of the leading white space,
        // and adding t.size() gives the end of the text within s.
        auto end = static_cast<std::size_t>(t.data() - s.data()) + t.size();
        if (end == s.size()) return s;
        s.erase(end);
    }
}

json::Value query_properties() {
    json::Object props;
    props["query"] = json::object({{"type", "string"}, {"description", "SQL query to execute against the database."}});
    // The default and the bounds are repeated as literals, so they have to follow kDefaultLimit
    // and kMaxLimit; resolveRowLimit is what applies them.
    props["limit"] = json::object(
        {{"type", "integer"},
         {"description",
          "Maximum number of rows to return (default: 100, max: 1000). Automatically appended to query if not "
          "already present. Use higher limits only when necessary to avoid excessive token usage."},
         {"default", 100},
         {"minimum", 1},
         {"maximum", 1000}});
    props["offset"] = json::object(
        {{"type", "integer"},
         {"description",
          "Number of rows to skip before returning results (for pagination). Use with limit to page through large "
          "result sets. Example: offset=100 with limit=100 returns rows 101-200."},
         {"default", 0},
         {"minimum", 0}});
    return props;
}

mcp::ToolResponse run(const database::ClientPtr& client, const AllowedDatabases& allowed, const json::Object& args) {
    using database::SanitizeConnStr;
    auto qit = args.find("query");
    if (qit == args.end() || !qit->second.is_string()) return mcp::NewToolError("Missing or invalid 'query' parameter");
    // Splits the text into an optional connection string, the query that remains and a flag for
    // making the connection the default.
    auto parsed = database::ParseQueryForConnection(qit->second.as_string());
    std::string target = client->GetDefaultConnection();
    std::string prefix;
    bool explicit_target = false;

    if (!parsed.ConnectionString.empty()) {
        const auto& cs = parsed.ConnectionString;
        // A connection string may only lead to a database this session may use.
        auto match = database::MatchConfiguredDatabase(cs, allowed ? allowed() : std::vector<config::NamedDatabaseConfig>{});
        const std::string refused = "the connection string does not name a configured database that this session may use";
        // This branch returns in every case, so a query that remains after such a command is not
        // run.
        if (parsed.SetAsDefault) {
            if (!match) return mcp::NewToolError(fmt::format("Failed to set default connection to {}: {}", SanitizeConnStr(cs), refused));
            // The write permission comes from the matching configuration entry, not from the
            // connection string the caller wrote.
            if (auto r = client->SetDefaultConnection(cs, !match->allow_writes); !r) {
                return mcp::NewToolError(fmt::format("Failed to set default connection to {}: {}", SanitizeConnStr(cs), r.error().message));
            }
            return mcp::NewToolSuccess(fmt::format(
                "Successfully set default database connection to:\n{}\n\nMetadata loaded: {} tables/views available.",
                SanitizeConnStr(cs), client->GetMetadata().size()));
        }
        if (!match) return mcp::NewToolError(fmt::format("Failed to connect to {}: {}", SanitizeConnStr(cs), refused));
        if (auto r = client->ConnectTo(cs, !match->allow_writes); !r) {
            return mcp::NewToolError(fmt::format("Failed to connect to {}: {}", SanitizeConnStr(cs), r.error().message));
        }
        if (!client->IsMetadataLoadedFor(cs)) {
            if (auto r = client->LoadMetadataFor(cs); !r) {
                return mcp::NewToolError(fmt::format("Failed to load metadata from {}: {}", SanitizeConnStr(cs), r.error().message));
            }
        }
        // From here on target decides the write permission, the metadata and the pool. The prefix
        // shows the connection string only after SanitizeConnStr.
        target = cs;
        prefix = fmt::format("Using connection: {}\n\n", SanitizeConnStr(cs));
        explicit_target = true;
    }
    if (textfmt::TrimSpace(parsed.CleanedQuery).empty()) {
        return mcp::NewToolSuccess("Connection command executed successfully. No query to run.");
    }
    if (!client->IsMetadataLoadedFor(target)) {
        if (auto r = client->LoadMetadataFor(target); !r) {
            return mcp::NewToolError(fmt::format("Failed to load database metadata: {}", r.error().message));
        }
    }
    std::string statement(textfmt::TrimSpace(parsed.CleanedQuery));
    // Asked for the target of this call, which may differ from the database that the tool's
    // description and hints were made for.
    bool writes = client->AllowWritesFor(target);
    if (!writes) {
        if (auto rejection = validateReadOnlyQuery(statement)) {
            logging::Warn("read_only_query_rejected", {"database", client->DisplayName(), "reason", *rejection,
                                                       "statement", statement});
            return mcp::NewToolError(*rejection);
        }
    }
    int limit = resolveRowLimit(args);
    auto resolved_offset = resolveOffset(args);
    if (!resolved_offset) {
        return mcp::NewToolError(fmt::format("Invalid 'offset' parameter: the largest offset is {}", kMaxOffset));
    }
    auto offset = *resolved_offset;
    // Has to come before the rewriting, since a LIMIT appended after a semicolon would be outside
    // the statement.
    statement = trim_statement_end(statement);
    if (statement.empty()) return mcp::NewToolError("Query is empty");

    // FETCH counts as a limit as well, because PostgreSQL does not accept both clauses in one
    // query.
    bool has_limit = queryHasClause(Clause::limit, statement) || queryHasClause(Clause::fetch, statement);
    bool has_offset = queryHasClause(Clause::offset, statement);
    auto norm = normalizeForClassification(statement);
    auto starts = [&](std::string_view p) { return norm.starts_with(p); };
    // These forms can take a LIMIT, so only they are rewritten below.
    bool select_like = starts("SELECT") || starts("WITH") || starts("TABLE") || starts("VALUES");
    bool ddl = starts("CREATE") || starts("DROP") || starts("ALTER") || starts("TRUNCATE");
    bool dml = starts("INSERT") || starts("UPDATE") || starts("DELETE");
    bool has_returning = dml && norm.find("RETURNING") != std::string::npos;
    bool returns_rows = select_like || has_returning;
    int display_cap = limit;
    if (select_like) {
        // A trailing comment would swallow what is appended.
        statement.erase(sqltext::CodeEnd(statement));
        // A query with its own limit is wrapped rather than extended: "SELECT * FROM t LIMIT 5000"
        // becomes a subquery under LIMIT 1001, of which 1000 rows are shown. The limit argument
        // has no effect then.
        if (has_limit) {
            statement = fmt::format("SELECT * FROM ({}) AS movrel_mcp_row_cap LIMIT {}", statement, kWrappedCap + 1);
            display_cap = kWrappedCap;
        } else {
            // The default limit of 100 asks for 101 rows; the last is dropped before display and
            // only proves that more exist.
            statement = fmt::format("{} LIMIT {}", statement, limit + 1);
        }
        // For a wrapped query the OFFSET stands outside the subquery: over an inner LIMIT 500,
        // offset 100 skips the first 100 of those 500. An OFFSET in the query itself takes
        // precedence over the argument.
        if (offset > 0 && !has_offset) statement = fmt::format("{} OFFSET {}", statement, offset);
    }

    auto pool = client->GetPoolFor(target);
    if (!pool) {
        return mcp::NewToolError(fmt::format("Connection pool not found for: {}",
                                             explicit_target ? SanitizeConnStr(target) : client->DisplayName()));
    }
    // Rows are read one at a time and only those that can be shown are kept,
    // whatever the statement is: the cap bounds memory, not the table.
    std::size_t shown_cap = select_like ? static_cast<std::size_t>(display_cap) : kWrappedCap;
    auto tx = RunInTransaction(pool, !writes, statement, shown_cap + 1);
    if (!tx.begin) return mcp::NewToolError(fmt::format("Failed to begin transaction: {}", tx.begin.error().message));
    auto& result = tx.result;
    bool as_query = returns_rows || !writes;
    if (!result) {
        return mcp::NewToolError(fmt::format("{}SQL Query:\n{}\n\nError executing {}: {}", prefix, statement,
                                             as_query ? "query" : "statement", result.error().message));
    }
    // The columns that came back decide here, not the first word, so a read-only statement of
    // another kind still shows its rows if it has any.
    if (as_query) returns_rows = !result->columns.empty();
    auto rows_affected = result->RowsAffected();
    bool truncated = false;
    if (result->rows.size() > shown_cap || result->more_rows) {
        // more_rows can be set while fewer rows than the cap are held; the minimum keeps resize
        // from adding empty ones.
        result->rows.resize(std::min(result->rows.size(), shown_cap));
        // The next-page hint uses display_cap, so it has to equal the number of rows that can be
        // shown, also for statements that were not rewritten.
        display_cap = static_cast<int>(shown_cap);
        truncated = true;
    }
    std::string table = returns_rows ? tsv::FormatResults(result->columns, result->rows) : std::string();
    // A failed commit is reported even though rows were read, since changes made by the statement
    // would not have been kept.
    if (!tx.end) return mcp::NewToolError(fmt::format("Failed to commit transaction: {}", tx.end.error().message));
    // Refreshes the metadata so that later calls see the changed tables. The outcome is ignored
    // because the statement is already committed and has succeeded.
    if (ddl && writes) (void)client->LoadMetadataFor(target);

    std::string out = prefix.empty() ? fmt::format("Database: {}\n\n", client->DisplayName()) : prefix;
    // Shows the statement as it was run, with any wrapper, LIMIT and OFFSET added above.
    out += fmt::format("SQL Query:\n{}\n\n", statement);
    auto shown = result->rows.size();
    if (!returns_rows) {
        out += fmt::format("Statement executed successfully.\nCommand: {}", result->command_tag);
        // INSERT, UPDATE and DELETE report the count even when it is 0, which tells the caller
        // that nothing matched; others only when it is positive.
        if (rows_affected > 0 || dml) out += fmt::format("\nRows affected: {}", rows_affected);
    } else if (offset < 1) {
        if (truncated) {
            out += fmt::format("Results ({} rows shown, more available - use offset={} for next page or count_rows for total):\n{}",
                               shown, display_cap, table);
        } else {
            out += fmt::format("Results ({} rows):\n{}", shown, table);
        }
    } else if (truncated) {
        // With offset 100 and limit 100, a full page is headed "rows 101-200" and suggests
        // offset=200. kMaxOffset keeps these sums within 64 bits.
        out += fmt::format("Results (rows {}-{}, more available - use offset={} for next page):\n{}", offset + 1,
                           offset + static_cast<std::int64_t>(shown), offset + display_cap, table);
    } else {
        out += fmt::format("Results (rows {}-{}):\n{}", offset + 1, offset + static_cast<std::int64_t>(shown), table);
    }
    // The token figure is a rough estimate of four bytes per token, taken from the table alone.
    logging::Info("query_database_executed",
                  {"query_length", statement.size(), "rows_returned", shown, "rows_affected", rows_affected,
                   "offset", offset, "was_truncated", truncated, "returns_rows", returns_rows, "estimated_tokens",
                   table.size() / 4});
    return mcp::NewToolSuccess(std::move(out));
}

}  // namespace

Tool QueryDatabaseTool(database::ClientPtr client, AllowedDatabases allowed) {
    // Read once, when the tool is made, for the description and the hints; without a client the
    // tool is described as read-only. run decides afresh for each call what is really permitted.
    bool writes = client && client->AllowWrites();
    mcp::Tool def;
    def.name = "query_database";
    def.description = description(writes);
    def.inputSchema.properties = query_properties();
    def.inputSchema.required = {"query"};
    mcp::ToolAnnotations ann;
    if (writes) {
        ann.readOnlyHint = false;
        ann.destructiveHint = true;
    } else {
        ann.readOnlyHint = true;
    }
    def.annotations = ann;
    // The handler keeps its own client and the allowed callback, which run calls for each
    // connection string, so the list of databases is not fixed at registration.
    Handler handler = [client, allowed = std::move(allowed)](const mcp::Context&, const json::Object& args)
        -> tellan::Result<mcp::ToolResponse> {
        if (!client) return mcp::NewToolError("Failed to get database client: no database client is available");
        return run(client, allowed, args);
    };
    return {std::move(def), std::move(handler)};
}

}  // namespace movrel::tools
