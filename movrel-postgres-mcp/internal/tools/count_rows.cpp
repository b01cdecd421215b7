// count_rows: the number of rows of one table, optionally filtered, counted in
// a read-only transaction.
#include <fmt/format.h>
#include <re2/re2.h>

#include "logging/logging.hpp"
#include "sqltext/sqltext.hpp"
#include "tools/readonly_guard.hpp"
#include "tools/registry.hpp"
#include "tools/transaction.hpp"

namespace movrel::tools {
namespace {

// Goes out twice on a rejection, as the logged reason and as the text of the tool error, so the
// caller and the log see the same wording.
constexpr const char* kSubqueryRejection =
    "where clause rejected: subqueries are not permitted; count_rows only accepts a simple filter predicate against "
    "the named table (use query_database for anything that needs a subquery)";

// The rules told to the caller here are enforced in run_count_rows and
// validateCountRowsWhereClause; a change to what the filter may hold has to be made in both
// places.
constexpr const char* kCountRowsDescription = R"(Get the row count of a table with optional filtering. Use this tool instead of running SELECT COUNT(*) through psql or shell commands — it provides efficient counting with proper access control.

<usecase>
Use count_rows to efficiently determine data volume:
- Check the total before querying large tables
- Verify that filter conditions match the expected number of rows
- Plan query strategies by data size
- Check that data exists without fetching rows
</usecase>

<examples>
✓ count_rows(table="orders") → total number of orders
✓ count_rows(table="orders", schema="sales") → orders in the sales schema
✓ count_rows(table="orders", where="status = 'pending'") → pending orders
✓ count_rows(table="users", where="created_at > '2024-01-01'") → users created since 2024
</examples>

<important>
- Much more efficient than SELECT * with LIMIT for checking data volume
- Use it before query_database to plan LIMIT values
- The WHERE clause is optional: omit it for the total count
- The WHERE clause must be a simple filter predicate against the named table; subqueries are rejected, use query_database for anything that needs one
- Returns a single integer: minimal token usage
</important>)";

// Wraps a name in double quotes and doubles the quotes inside it, so my"t becomes "my""t" and
// stays one identifier. Quoting also makes the name exact: Orders does not find a table orders,
// and sales.orders given as the table is one name with a dot in it, not a schema and a table.
std::string quoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += "\"\"";
        else out += c;
    }
    return out + "\"";
}

// Looks for SELECT or TABLE as a whole word in any letter case, after Strip has emptied the
// literals. So note = 'select one' and selected = true pass, while id IN (SELECT id FROM t) is
// refused.
bool validateCountRowsWhereClause(const std::string& filter) {
    static const RE2 subquery(R"((?i)\b(SELECT|TABLE)\b)");
    return !RE2::PartialMatch(sqltext::Strip(filter).first, subquery);
}

json::Value count_rows_properties() {
    json::Object props;
    props["table"] = json::object({{"type", "string"}, {"description", "Name of the table to count rows from"}});
    // The default here is only advertised to the caller; run_count_rows applies its own "public"
    // when the argument is missing, and the two must agree.
    props["schema"] = json::object(
        {{"type", "string"}, {"description", "Schema name (default: public)"}, {"default", "public"}});
    props["where"] = json::object(
        {{"type", "string"},
         {"description",
          "Optional WHERE clause condition (without the WHERE keyword). Must be a simple filter predicate; subqueries "
          "are rejected. Example: \"status = 'active' AND created_at > '2024-01-01'\""}});
    return props;
}

// Checks the arguments before it touches the database, then builds one statement and runs it in a
// read-only transaction. Each failure comes back as a tool error, and those after the statement is
// sent to the server name the stage or show the SQL.
mcp::ToolResponse run_count_rows(const database::ClientPtr& client, const json::Object& args) {
    auto table = StringArg(args, "table");
    if (!table) return mcp::NewToolError("Missing or invalid 'table' parameter");
    std::string schema = StringArg(args, "schema").value_or("public");
    std::string filter;
    if (auto it = args.find("where"); it != args.end() && it->second.is_string()) filter = it->second.as_string();
    if (!filter.empty()) {
        // The general read-only check runs first, so its reason is the one reported when a filter
        // would fail both checks.
        if (auto rejection = validateReadOnlyQuery(filter)) {
            logging::Warn("read_only_query_rejected", {"database", client->DisplayName(), "tool", "count_rows",
                                                       "reason", *rejection, "statement", filter});
            return mcp::NewToolError(*rejection);
        }
        if (!validateCountRowsWhereClause(filter)) {
            logging::Warn("count_rows_where_clause_rejected", {"database", client->DisplayName(), "tool", "count_rows",
                                                               "reason", kSubqueryRejection, "statement", filter});
            return mcp::NewToolError(kSubqueryRejection);
        }
    }
    auto conn = client->GetDefaultConnection();
    if (!client->IsMetadataLoadedFor(conn)) {
        if (auto r = client->LoadMetadataFor(conn); !r) {
            return mcp::NewToolError(fmt::format("Failed to load database metadata: {}", r.error().message));
        }
    }
    auto pool = client->GetPoolFor(conn);
    if (!pool) return mcp::NewToolError(fmt::format("Connection pool not found for: {}", client->DisplayName()));
    auto statement = fmt::format("SELECT COUNT(*) FROM {}.{}", quoteIdentifier(schema), quoteIdentifier(*table));
    // The filter is joined as SQL text, not bound as a parameter, which is why both checks above
    // have to come before this line.
    if (!filter.empty()) statement += " WHERE " + filter;
    // Two rows are kept, so that a filter that groups (one count per group) shows itself.
    auto tx = RunInTransaction(pool, true, statement, 2);
    // The outcome is read in the order of the transaction: begin, then the query, then the end. A
    // later part means nothing if an earlier one failed.
    if (!tx.begin) return mcp::NewToolError(fmt::format("Failed to begin transaction: {}", tx.begin.error().message));
    auto& result = tx.result;
    if (!result) return mcp::NewToolError(fmt::format("SQL Query:\n{}\n\nError: {}", statement, result.error().message));
    // A plain COUNT(*) gives exactly one row with one cell, even for an empty table, where the
    // cell is 0. This test must stay ahead of the access to rows[0][0] below.
    if (result->rows.size() != 1 || result->rows[0].size() != 1) {
        return mcp::NewToolError(fmt::format("SQL Query:\n{}\n\nError: unexpected result shape", statement));
    }
    // COUNT(*) is a bigint in PostgreSQL, so its decimal text fits a signed 64-bit integer.
    std::int64_t count = std::stoll(result->rows[0][0].text);
    if (!tx.end) return mcp::NewToolError(fmt::format("Failed to commit transaction: {}", tx.end.error().message));
    logging::Info("count_rows_executed", {"schema", schema, "table", *table, "has_where", !filter.empty(), "count", count});
    return mcp::NewToolSuccess(
        fmt::format("Database: {}\n\nSQL Query:\n{}\n\nCount: {}", client->DisplayName(), statement, count));
}

}  // namespace

Tool CountRowsTool(database::ClientPtr client) {
    mcp::Tool def;
    def.name = "count_rows";
    def.description = kCountRowsDescription;
    def.inputSchema.properties = count_rows_properties();
    def.inputSchema.required = {"table"};
    // The lambda holds its own reference to the client. With a null client the tool is still
    // built, and each call then answers with an error.
    Handler handler = [client](const mcp::Context&, const json::Object& args) -> tellan::Result<mcp::ToolResponse> {
        if (!client) return mcp::NewToolError("Failed to get database client: no database client is available");
        return run_count_rows(client, args);
    };
    return {std::move(def), std::move(handler)};
}

}  // namespace movrel::tools
