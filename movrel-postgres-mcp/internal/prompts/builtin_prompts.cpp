// The four built-in prompts: fixed workflows over this server's own tools.
#include <fmt/format.h>

#include "prompts/registry.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::prompts {
namespace {

// Builds prompt definitions paired with handlers that turn a caller's arguments into one ready
// user message. Each public function returns a new Prompt, whose handler reads its arguments
// through arg, fills a fixed text and wraps the result with user_message; the exploration prompt
// takes no arguments and sends its text as it is. The handlers capture nothing and the texts are
// constants, so they keep no state between calls. The texts themselves are instructions for a
// model: the tool names, parameters and defaults quoted in them have to be kept in step with the
// tools by hand.
std::string arg(const Arguments& args, const char* name, const char* fallback) {
    auto it = args.find(name);
    // An absent key and an empty value both give the fallback, so {"use_case": ""} acts like no
    // argument at all. A value of blanks counts as given and is kept. The result is a copy, so it
    // does not depend on the lifetime of the argument map.
    return it == args.end() || it->second.empty() ? std::string(fallback) : it->second;
}

// Wraps a text as a result with exactly one message, in the user role, so the model receives the
// workflow as if the user had typed it. The description travels beside the message and is not part
// of what the text asks.
mcp::PromptResult user_message(std::string description, std::string text) {
    return {std::move(description), {mcp::PromptMessage{"user", mcp::ContentItem{"text", std::move(text)}}}};
}

// Sent without going through fmt, so braces in this text would stand for themselves, unlike in the
// format texts below. In all of these raw strings a closing parenthesis directly followed by a
// double quote ends the literal, so a new example call must not contain that pair. The budget in
// the text follows from its own figures: at 8,000 to 10,000 tokens a call, three calls use 24,000
// to 30,000 of the 30,000 allowed per minute.
constexpr const char* kExploreText = R"(Please explore this PostgreSQL database systematically to understand what data it holds and how it is organised.

<fresh_exploration_required>
Make fresh tool calls for this exploration. Do NOT rely on exploration results from earlier in this conversation:
- The user may have switched to a different database connection
- Schemas, tables and data change over time
- Server statistics are time-sensitive
Treat this exploration as completely new.
</fresh_exploration_required>

<critical_rate_limit_warning>
Each tool call costs about 8,000 to 10,000 tokens, and rate limits are typically 30,000 tokens per minute. Therefore:
- Minimise the number of tool calls
- Never repeat a call with the same parameters
- Combine information gathering wherever possible
- Skip sample queries unless the user asks for them
</critical_rate_limit_warning>

<efficient_exploration_workflow>
1. One call: get_schema_info(schema_name="public")
   It returns tables, columns, data types, descriptions, vector columns and relationships. Take every insight from this single result.

2. Analyse (no tool calls):
   - The purpose of each table
   - pgvector columns that enable semantic search
   - JSONB columns holding semi-structured data
   - Foreign-key relationships between tables
   - Data patterns: transaction, lookup and junction tables

3. Summarise (no tool calls):
   - The database's purpose and domain
   - Key tables and their relationships
   - Search capabilities (semantic, full-text, structured)
   - Suggested uses and example questions

4. Sample data ONLY when the user asks for it:
   - Use query_database with limit of at most 3
   - Combine samples into one call where possible
</efficient_exploration_workflow>

<tool_call_budget>
Use two to three tool calls at most:
- get_schema_info(schema_name="public")
- Optionally read_resource(uri="pg://system_info") for server information
- Optionally one sample query, only on request
Do NOT: call get_schema_info again with other parameters, sample many tables, or check extensions (infer them from column types).
</tool_call_budget>

<early_exit_conditions>
- No tables found: the database may be empty; tell the user and stop.
- Permission denied: access is limited; tell the user and stop.
</early_exit_conditions>

Begin the exploration now. Be sparing with tool calls and give a comprehensive summary.)";

// A fmt template with two placeholders, both filled with the same quoted query: one in the opening
// sentence, one as the query_text of the example call. That second one has no quotation marks of
// its own around it, since the value is passed through Quote beforehand. Any literal brace added
// to the text must be doubled, or fmt takes it for a placeholder. The text tells the model to pass
// "summary" explicitly because it gives the tool's own default as "full".
constexpr const char* kSemanticFormat = R"(Find documents or data related to this query: {}

<fresh_search_required>
Make fresh tool calls. Do NOT rely on earlier results in this conversation:
- The database connection may have been switched
- Vector-enabled tables may have been added or removed
- New data may have been embedded since
Always discover the current vector tables before searching.
</fresh_search_required>

<semantic_search_workflow>
1. Discover vector tables:
   get_schema_info(vector_tables_only=true)
   This lists only the tables that support vector search.

2. Choose the table whose name, description and columns fit the query best; prefer the most specific one.

3. Search with summary output:
   similarity_search(table_name="<chosen table>", query_text={}, output_format="summary")
   Look at the relevance scores: higher is better.

4. Judge whether the results answer the question.

5. Only when needed:
   - Repeat with output_format="full" for complete texts (only on explicit request)
   - Or try another table or a rephrased query
</semantic_search_workflow>

<token_optimization>
- Always start with output_format="summary"
- Use output_format="full" only on explicit request, or when a promising summary lacks the detail needed
- Keep the number of matches small: top_n sets how many rows the vector search takes (default 10)
- Fetch full content only for the items you chose
</token_optimization>

<search_parameters_guide>
Required:
- table_name: the table with vector columns
- query_text: the natural-language query
Optional:
- output_format: "summary" or "full" (the tool's default is "full", so pass "summary" explicitly)
- top_n: rows taken from the vector search (default 10); use a small value such as 5 first, 10 when many results are needed
Filtering: similarity_search has no filter on column values; narrow by choosing the right table, or use query_database with WHERE clauses on metadata columns.
</search_parameters_guide>

<common_scenarios>
- No vector tables: use query_database with SQL LIKE or full-text search, and suggest that embeddings may need to be generated.
- Relevance scores below 0.5: broaden or rephrase the query; the data domain may not match.
- Many results needed: summaries first, then targeted "full" calls for the chosen items.
- Narrowing by metadata: run similarity_search on the most specific table, then filter the chosen rows with query_database.
</common_scenarios>

Begin by discovering the vector tables, then search with summary output.)";

// A fmt template with a single placeholder, the description of the issue in the first line. Parts
// in angle brackets such as <schema> and <table> are left for the model to fill in and mean
// nothing to fmt. As in the other templates, a literal brace has to be written twice.
constexpr const char* kDiagnoseFormat = R"(Please diagnose why this query issue occurs: {}

<fresh_diagnosis_required>
Make fresh tool calls. Do NOT rely on earlier results in this conversation:
- The database connection may have been switched
- Tables may have been created, changed or dropped
- Data and permissions may have changed
Query the current state before concluding.
</fresh_diagnosis_required>

<diagnostic_workflow>
1. Verify the connection:
   read_resource(uri="pg://system_info")
   Which database is connected, which PostgreSQL version, the connection state, and is it the expected database?

2. Check the schema:
   get_schema_info(schema_name="<target schema>"), or get_schema_info() for all schemas
   Does the table or schema exist? Are there tables at all? Is the name spelled right?

3. Inspect the table's columns, data types and constraints.

4. Sample the data:
   query_database(query="SELECT * FROM <schema>.<table>", limit=3)

5. Check the common issues:
   - Wrong database connected: ask to set the default database to another connection URL
   - Misspelled table or wrong schema: use the exact names from get_schema_info
   - No vector columns for similarity_search: use query_database or another table
   - Embedding generation disabled: ask the server's operator to enable it
   - Empty result set: check filters and whether the data exists
   - Rate limit exceeded: wait 60 seconds and use more targeted queries
   - Permission denied: ask the operator about the user's permissions

6. Propose solutions: the right database, the right table and column names, other query approaches, and whether the data exists at all.
</diagnostic_workflow>

<quick_checks>
Check the four most common issues first:
1. Wrong database: read_resource(uri="pg://system_info")
2. Missing table: get_schema_info()
3. Empty table: query_database(query="SELECT * FROM <table>", limit=1)
4. Semantic search on a table without vectors: get_schema_info(vector_tables_only=true)
</quick_checks>

Begin the diagnosis now. Be systematic and explain your findings.)";

// A fmt template with four placeholders, filled strictly by position: the requirements, the use
// case, the scope guidance, and the use case again inside the normalization_guidance tag. Moving a
// section that holds a placeholder changes which argument lands where, so the argument list in
// DesignSchema has to be reordered with it. The closing sentence refers to the scope guidance,
// which is why that block must be inserted in either mode.
constexpr const char* kDesignFormat = R"(Please design a PostgreSQL database schema for these requirements:

<requirements>
{}
</requirements>

<use_case>
{}
</use_case>

{}

<schema_design_workflow>
1. Research best practices:
   search_knowledgebase(query="PostgreSQL schema design best practices")
   search_knowledgebase(query="PostgreSQL data types for <domain>")
   When the knowledgebase is unavailable, continue with built-in knowledge.

2. Analyse the requirements: entities, relationships, attributes, and special needs (high-volume reads or writes, full-text search, spatial data, time series, JSON documents, vector search).

3. Choose data types:
   - Primary keys: identity columns (GENERATED ALWAYS AS IDENTITY)
   - UUID only when the application supplies identifiers or the system is distributed
   - Never SERIAL
   - TIMESTAMPTZ for points in time, NUMERIC for money, TEXT for strings, JSONB for documents
   - Arrays for small fixed collections
   - PostgreSQL-specific types: INET and CIDR, ranges, POINT and PostGIS geometry, TSVECTOR, pgvector's VECTOR

4. Normalise:
   <normalization_guidance use_case="{}">
   - OLTP: third normal form, with foreign keys
   - OLAP: denormalisation, materialised views, star or snowflake schemas
   - Hybrid and general: start normalised and denormalise selectively
   </normalization_guidance>

5. Indexes: primary and foreign keys, WHERE and ORDER BY columns, partial and expression indexes, GIN, GiST, HNSW and IVFFlat where they fit.

6. Extensions:
   <extension_selection_guidance>
   Prefer the simplest extension that fits:
   - pg_trgm for simple text search
   - built-in full-text search for document search
   - vector only for semantic search
   - postgis for geographic data
   - citext for case-insensitive text
   </extension_selection_guidance>
   Extensions worth recommending: vector, postgis, pg_trgm, btree_gin and btree_gist, pg_stat_statements, timescaledb, citext.
   Verify every extension name with search_knowledgebase before any CREATE EXTENSION: project names and extension names differ.

7. Constraints and defaults: NOT NULL, CHECK, UNIQUE, DEFAULT, EXCLUDE.

8. Scale and maintenance: partitioning, retention, timestamps, soft or hard deletes, index maintenance.
</schema_design_workflow>

<output_format>
1. Entity-relationship summary
2. SQL schema definition (tables, indexes, extensions, comments)
3. Recommended extensions
4. Two or three sample queries with the indexes they use
5. Scaling considerations
</output_format>

<anti_patterns_to_avoid>
- SERIAL columns
- Database-generated UUIDs without need
- CHAR(n)
- FLOAT for money
- TIMESTAMP without time zone
- An index on every column
- Over- or under-normalisation
- Entity-attribute-value tables
- File contents stored in the database
- Assumed extension names
- Speculative tables or columns
- pgvector where pg_trgm or LIKE suffice
- Timestamp columns in minimal mode unless requested
- Duplicated relationships
- Triggers for denormalised data
- Columns for what belongs in a description
</anti_patterns_to_avoid>

Begin by searching the knowledgebase, then follow the workflow and the scope guidance.)";

// The scope block used unless full_featured is exactly "true". It is passed to fmt as an argument
// and not as part of the template, so braces in it would need no doubling.
constexpr const char* kMinimalScope = R"(<scope_guidance>
Design the ABSOLUTE MINIMUM schema.
Tables: only those named in the requirements. No supporting tables (accounts, audit logs, favourites, settings). Junction tables only for stated many-to-many relationships.
Columns: no timestamps, status or count columns, descriptive columns, quantities or measurements unless requested. What would belong in a description stays there. Primary key, foreign keys and requested attributes only.
Relationships: one mechanism per association; foreign keys rather than arrays; no triggers for denormalised data; no duplicated relationship data.
Extensions: pg_trgm rather than pgvector unless semantic search is required. No over-engineering.
Validation: for every column ask whether it was explicitly requested; remove it if not. When in doubt, leave it out.
</scope_guidance>)";

// The scope block for full_featured "true". It uses the same scope_guidance tag as the minimal
// one, so the template fits both; exactly one of the two goes into a prompt, which matters because
// their instructions contradict each other.
constexpr const char* kFullScope = R"(<scope_guidance>
Design a comprehensive, production-ready schema: all entities of a complete application, supporting tables (audit logs, user preferences and the like), future-proofing, and comprehensive constraints and indexes.
</scope_guidance>)";

}  // namespace

// Offers the exploration workflow, with an empty argument list. The handler ignores whatever
// arguments it is given, so each call returns the same description and text.
Prompt ExploreDatabase() {
    Prompt p;
    p.Definition = {"explore-database",
                    "Multi-step workflow to systematically explore an unfamiliar database and understand its structure, "
                    "capabilities, and available data.",
                    {}};
    p.Handler = [](const Arguments&) { return user_message("Systematic database exploration workflow", kExploreText); };
    return p;
}

// Offers the vector search workflow for one query. The query goes into the result's description as
// well as twice into the text, quoted in all three places.
Prompt SetupSemanticSearch() {
    Prompt p;
    // The fields are set by position: the prompt's name, its description, then its arguments, each
    // as name, description, required flag and type. The argument name has to equal the key the
    // handler looks up, as a mismatch would compile and then yield the fallback on each call.
    p.Definition = {"setup-semantic-search",
                    "Guide to discover vector-enabled tables and perform semantic search efficiently. Optimized for "
                    "token usage.",
                    {{"query_text", "The semantic search query to execute", true, "string"}}};
    p.Handler = [](const Arguments& args) {
        // The query is marked as required in the definition, yet the handler does not rely on
        // that: without it, the bracketed hint is quoted and inserted instead, and the prompt
        // still reads as a usable template. Quoting once here keeps the mention and the example
        // call identical.
        auto q = textfmt::Quote(arg(args, "query_text", "[your search query]"));
        // With fmt::runtime the template is checked when the prompt is requested and not when the
        // program is built, so a placeholder without a matching argument throws fmt::format_error
        // at that point. The query is inserted as data and not parsed again, so braces inside it
        // stay as typed.
        return user_message(fmt::format("Semantic search setup and execution for: {}", q),
                            fmt::format(fmt::runtime(kSemanticFormat), q, q));
    };
    return p;
}

// Offers the diagnosis workflow. Its one argument is optional, so the prompt can be requested with
// nothing but its name and then describes a general query problem.
Prompt DiagnoseQueryIssue() {
    Prompt p;
    p.Definition = {"diagnose-query-issue",
                    "Systematic diagnosis of why queries are failing or returning unexpected results. Helps identify "
                    "connection, schema, or data issues.",
                    {{"issue_description",
                      "Description of the problem (e.g., 'table not found', 'no results', 'wrong database')", false,
                      "string"}}};
    p.Handler = [](const Arguments& args) {
        // Without an argument the description becomes "Diagnosing issue: query not working as
        // expected", and the same phrase completes the first sentence of the text. Unlike the
        // search query, the issue is inserted without quoting, because it is read as prose and not
        // as a parameter of an example call.
        auto issue = arg(args, "issue_description", "query not working as expected");
        return user_message("Diagnosing issue: " + issue, fmt::format(fmt::runtime(kDiagnoseFormat), issue));
    };
    return p;
}

// Offers the schema design workflow. It combines two free texts with a switch that selects one of
// two scope blocks, the minimal one being the default.
Prompt DesignSchema() {
    Prompt p;
    // The arguments are declared with types, but the handler receives them all as strings,
    // full_featured included. The defaults named in these descriptions are repeated in the
    // handler, so the two have to be changed together.
    p.Definition = {"design-schema",
                    "Design a PostgreSQL database schema based on requirements. Uses best practices, appropriate "
                    "normalization, and PostgreSQL extensions where beneficial.",
                    {{"requirements", "Description of the application requirements and data needs", true, "string"},
                     {"use_case", "Primary use case: oltp, olap, hybrid, or general (default: general)", false, "string"},
                     {"full_featured",
                      "If true, design a comprehensive production-ready schema. If false (default), design minimal "
                      "schema meeting only stated requirements.",
                      false, "boolean"}}};
    p.Handler = [](const Arguments& args) {
        // As with the search query, a missing required argument does not make the handler fail:
        // the bracketed hint takes its place in both the description and the text.
        auto requirements = arg(args, "requirements", "[describe your data requirements]");
        // The value is inserted as given and not compared with the four names in the definition,
        // so another word also reaches the text. The template's guidance covers OLTP, OLAP, and
        // hybrid or general use, and it is left to the model to match the value to one of them.
        auto use_case = arg(args, "use_case", "general");
        auto it = args.find("full_featured");
        // Only the exact lower-case string "true" selects the full scope. "True", "1", an empty
        // value and a missing key all give the minimal one, so an unclear value leads to the
        // smaller design.
        bool full = it != args.end() && it->second == "true";
        // The use case is passed twice because the template names it twice, in its own section and
        // as the attribute of the normalisation guidance. The order here is the order of the
        // placeholders; swapping two arguments would still format without an error and put the
        // texts in the wrong sections.
        return user_message(fmt::format("Database schema design for: {} (use case: {})", requirements, use_case),
                            fmt::format(fmt::runtime(kDesignFormat), requirements, use_case,
                                        full ? kFullScope : kMinimalScope, use_case));
    };
    return p;
}

}  // namespace movrel::prompts
