// execute_explain: the plan of a SELECT query, run in a read-only transaction,
// with remarks on the plan.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <limits>

#include "jsontext/jsontext.hpp"
#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"
#include "tools/readonly_guard.hpp"
#include "tools/registry.hpp"
#include "tools/transaction.hpp"

namespace movrel::tools {
namespace {

// Runs a caller's SELECT under EXPLAIN and returns the plan as text, with remarks when the plan is
// textual and ANALYZE was on. ExecuteExplainTool builds the tool definition and a handler that
// passes each call to run_execute_explain. That function checks the arguments, builds the EXPLAIN
// statement, runs it through RunInTransaction and joins the returned rows into one plan string.
// analyzeExplainOutput then searches that string for known phrases, so its remarks depend on the
// wording of PostgreSQL's text format. The checks have to come before the transaction, since
// ANALYZE executes the query.
constexpr const char* kExecuteExplainDescription = R"(Execute EXPLAIN ANALYZE on a query to diagnose performance. Use this tool instead of running EXPLAIN through psql: it adds structured analysis and recommendations to the plan.

<usecase>
Use execute_explain to:
- Diagnose slow queries
- Find performance bottlenecks
- Plan the creation of indexes
- Understand the execution strategy of a query
- Examine join performance and scan methods
</usecase>

<what_it_returns>
- Execution time and planning time
- Actual against estimated row counts
- Buffer usage (shared blocks read and hit)
- Sequential scans against index scans
- Join methods and sorts
- Analysis with recommendations
</what_it_returns>

<when_not_to_use>
- Queries with side effects (INSERT, UPDATE, DELETE, DDL): EXPLAIN ANALYZE really executes the query
- Analysis of production workloads at peak hours, because of the overhead
</when_not_to_use>

<examples>
✓ "Why is the lookup of orders by user slow?"
✓ "Show the execution plan of this join query"
✓ "Why does this aggregation take so long?"
✗ "Explain this INSERT statement" (it would be executed)
</examples>

<safety>
The query runs with EXPLAIN ANALYZE inside a READ ONLY transaction to prevent side effects. Take care all the same with queries that take locks, very long-running queries and production systems at peak load.
</safety>)";

constexpr const char* kSelectOnly =
    "Only SELECT queries are supported. EXPLAIN ANALYZE executes the query, which could have side effects for "
    "INSERT/UPDATE/DELETE/DDL statements.";

// Only a real boolean false switches an option off: a missing argument, or one of another type
// such as the string "false", counts as true. This agrees with the defaults declared in the input
// schema.
bool flag(const json::Object& args, const char* name) {
    auto it = args.find(name);
    return it == args.end() || !it->second.is_bool() || it->second.as_bool();
}

mcp::ToolResponse run_execute_explain(const database::ClientPtr& client, const json::Object& args) {
    auto query = StringArg(args, "query");
    if (!query) return mcp::NewToolError("Parameter 'query' is required and must be a non-empty string");
    bool analyze = flag(args, "analyze");
    bool buffers = flag(args, "buffers");
    std::string format = "text";
    if (auto it = args.find("format"); it != args.end() && it->second.is_string()) format = it->second.as_string();

    auto trimmed = std::string(textfmt::TrimSpace(*query));
    // The test reads the trimmed, upper-cased text, so "  select 1" passes, while a query that
    // opens with WITH or with a comment is turned away here.
    if (!textfmt::ToUpper(trimmed).starts_with("SELECT")) return mcp::NewToolError(kSelectOnly);
    // ANALYZE runs the query: the read-only rules apply whatever the database allows.
    if (auto rejection = validateReadOnlyQuery(trimmed)) {
        logging::Warn("read_only_query_rejected", {"database", client->DisplayName(), "tool", "execute_explain",
                                                   "reason", *rejection, "statement", trimmed});
        return mcp::NewToolError(*rejection);
    }
    std::vector<std::string> options;
    if (analyze) options.push_back("ANALYZE TRUE");
    if (buffers) options.push_back("BUFFERS TRUE");
    if (format == "json") options.push_back("FORMAT JSON");
    // With the defaults this gives "EXPLAIN (ANALYZE TRUE, BUFFERS TRUE) SELECT ...". PostgreSQL
    // does not accept empty parentheses, so a call that sets no option falls back to plain
    // EXPLAIN.
    std::string statement = options.empty() ? "EXPLAIN " + *query
                                            : fmt::format("EXPLAIN ({}) {}", fmt::join(options, ", "), *query);

    auto pool = client->GetPoolFor(client->GetDefaultConnection());
    if (!pool) return mcp::NewToolError(fmt::format("Connection pool not found for: {}", client->DisplayName()));
    // The maximum as row cap means no cap: a text plan has one row per line, and the analysis
    // below needs the whole plan.
    auto tx = RunInTransaction(pool, true, statement, std::numeric_limits<std::size_t>::max());
    // The outcomes are checked in the order in which they happen, begin, statement, end, so the
    // message names the first step that failed, and tx.result is read only after it is known to
    // hold a value.
    if (!tx.begin) return mcp::NewToolError(fmt::format("Failed to begin transaction: {}", tx.begin.error().message));
    if (!tx.result) {
        return mcp::NewToolError(fmt::format("Error executing EXPLAIN: {}\n\nQuery: {}", tx.result.error().message,
                                             statement));
    }
    if (!tx.end) return mcp::NewToolError(fmt::format("Failed to commit transaction: {}", tx.end.error().message));
    std::vector<std::string> lines;
    for (const auto& row : tx.result->rows) {
        if (row.empty()) lines.emplace_back();
        // A JSON plan arrives decoded.
        else if (row[0].kind == tsv::Cell::Kind::json) lines.push_back(jsontext::EncodeIndent(row[0].json, false));
        else lines.push_back(row[0].text);
    }
    std::string plan = fmt::format("{}", fmt::join(lines, "\n"));

    const std::string rule(80, '=');
    std::string out = fmt::format("Database: {}\n\nQuery:\n{}\n\nExecution Plan:\n{}\n{}\n{}\n\n", client->DisplayName(),
                                  *query, rule, plan, rule);
    // A JSON plan is laid out differently and a plan without ANALYZE has no actual times, so
    // neither is analysed. When nothing was found the heading is left out too.
    if (format == "text" && analyze) {
        if (auto analysis = analyzeExplainOutput(plan); !analysis.empty()) out += "Analysis:\n" + analysis;
    }
    logging::Info("execute_explain_executed",
                  {"query_length", static_cast<std::int64_t>(query->size()), "analyze", analyze, "buffers", buffers,
                   "format", format, "output_lines", static_cast<std::int64_t>(lines.size())});
    return mcp::NewToolSuccess(out);
}

}  // namespace

// Keeps findings and advice in two lists, since a finding may carry no advice, and returns an
// empty string when nothing matched. The tests are text searches over the whole plan, not a parse
// of its nodes.
std::string analyzeExplainOutput(const std::string& plan) {
    // As function-local statics the patterns are compiled once, on the first call, and a const RE2
    // can be shared between threads.
    static const RE2 seq_scan(R"(Seq Scan on (\w+))");
    static const RE2 actual_time(R"(actual time=[\d.]+\.\.(\d+\.\d+))");
    static const RE2 read_blocks(R"(read=(\d+))");
    static const RE2 hit_blocks(R"(hit=(\d+))");
    std::vector<std::string> issues, advice;
    auto has = [&](const char* s) { return plan.find(s) != std::string::npos; };

    if (has("Seq Scan")) {
        std::vector<std::string> tables;
        // FindAndConsume moves rest past each match, which lets the loop go on to the next scan
        // and end; plan itself stays whole for the later tests. A table scanned twice is listed
        // twice.
        re2::StringPiece rest(plan);
        std::string table;
        while (RE2::FindAndConsume(&rest, seq_scan, &table)) tables.push_back(table);
        if (!tables.empty()) {
            issues.push_back("⚠️  Sequential scan(s) detected on: " + fmt::format("{}", fmt::join(tables, ", ")));
            advice.push_back("Consider adding indexes on frequently filtered columns");
        }
    }
    {
        re2::StringPiece rest(plan);
        std::string end;
        // Captures the end time of a node in milliseconds: "actual time=0.031..1204.512" gives
        // 1204.512, which reaches the 1000 mark. One slow node is enough, and the break keeps the
        // remark from being repeated for others.
        while (RE2::FindAndConsume(&rest, actual_time, &end)) {
            if (std::strtod(end.c_str(), nullptr) >= 1000) {
                issues.push_back("⚠️  Query execution took over 1 second");
                break;
            }
        }
    }
    if (has("Hash Join")) {
        issues.push_back("ℹ️  Hash join detected");
        if (has("Batches:")) advice.push_back("Consider increasing work_mem if hash join is spilling to disk");
    }
    // The word "Sort" also appears for sorts done in memory. It counts as a spill only together
    // with a disk marker, as in "Sort Method: external merge  Disk: 5120kB".
    if (has("Sort") && (has("external") || has("Disk:"))) {
        issues.push_back("⚠️  Sort operation spilling to disk");
        advice.push_back("Consider increasing work_mem or adding an index to avoid sorting");
    }
    // Both counters have to appear, as in "Buffers: shared hit=12 read=340"; a plan that shows
    // only read= gets no remark.
    if (has("read=") && RE2::PartialMatch(plan, read_blocks) && RE2::PartialMatch(plan, hit_blocks)) {
        issues.push_back("ℹ️  Some blocks read from disk (not cached)");
        advice.push_back("Consider increasing shared_buffers or running the query again to warm the cache");
    }

    std::string out;
    if (!issues.empty()) out += "<issues>\n" + fmt::format("{}", fmt::join(issues, "\n")) + "\n</issues>\n\n";
    if (!advice.empty()) {
        out += "<recommendations>\n";
        for (std::size_t i = 0; i < advice.size(); ++i) out += fmt::format("{}. {}\n", i + 1, advice[i]);
        out += "</recommendations>\n";
    }
    return out;
}

Tool ExecuteExplainTool(database::ClientPtr client) {
    mcp::Tool def;
    def.name = "execute_explain";
    def.description = kExecuteExplainDescription;
    def.inputSchema.properties = json::object(
        {{"query", json::object({{"type", "string"}, {"description", "The SQL query to analyze (SELECT queries only)"}})},
         {"analyze", json::object({{"type", "boolean"},
                                   {"default", true},
                                   {"description", "Run EXPLAIN ANALYZE (executes query) vs plain EXPLAIN (planning "
                                                   "only). Default: true"}})},
         {"buffers", json::object({{"type", "boolean"},
                                   {"default", true},
                                   {"description", "Include buffer usage statistics. Default: true"}})},
         {"format", json::object({{"type", "string"},
                                  {"default", "text"},
                                  {"enum", json::array({"text", "json"})},
                                  {"description", "Output format: 'text' for human-readable (default), 'json' for "
                                                  "structured data"}})}});
    def.inputSchema.required = {"query"};
    // The handler holds its own copy of client and tests it at each call, so the tool can be
    // registered without a client and then answers with an error.
    Handler handler = [client](const mcp::Context&, const json::Object& args) -> tellan::Result<mcp::ToolResponse> {
        if (!client) return mcp::NewToolError("Failed to get database client: no database client is available");
        return run_execute_explain(client, args);
    };
    return {std::move(def), std::move(handler)};
}

}  // namespace movrel::tools
