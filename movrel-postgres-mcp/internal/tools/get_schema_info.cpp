// get_schema_info: the schemas, tables and columns of the session's database,
// from the client's cached schema metadata.
#include <fmt/format.h>

#include <map>

#include "textfmt/textfmt.hpp"
#include "tools/registry.hpp"
#include "tsv/tsv.hpp"

namespace movrel::tools {
namespace {

// Lists schemas, tables and columns from the client's metadata, as a summary, a list of names or
// one row per column. GetSchemaInfoTool registers a handler that calls run_schema_info, which
// loads the metadata if it is not there yet, filters the tables once and picks the layout from the
// filters and the number of tables left. If the filters leave nothing, not_found writes a
// diagnosis and suggested next calls instead. The filter loop also gathers the names per schema
// that the summary prints, so both draw on the same selection.
constexpr std::size_t kSummaryThreshold = 10;
// Limits the names printed per schema in the summary; the rest appear as a count.
constexpr std::size_t kSummaryNames = 5;

// The text repeats the summary limits 10 and 5 and the list of columns, so it has to be changed
// together with the two constants above and the header row in run_schema_info.
constexpr const char* kSchemaInfoDescription = R"(Discover database structure and available tables. Use this tool instead of psql meta-commands (\d, \dt) or information_schema queries: it returns the whole picture in one compact call.

<usecase>
- Discover which tables exist in the database
- Understand table structure, data types and constraints
- Find tables with vector columns for semantic search
- Learn column names before writing queries
- Check data types, nullability and unique constraints
- Understand primary and foreign keys for joins
</usecase>

<why_use_this_first>
ALWAYS call this tool FIRST when:
- The user asks for data without naming tables
- You need to write a query but do not know the schema
- The user asks what data is available
- Before using similarity_search
- You are unsure of column names or types
</why_use_this_first>

<key_features>
Returns TSV with one row per column: schema, table, type, table_desc, column, data_type, nullable, col_desc, is_pk, is_unique, fk_ref, is_indexed, identity, default, is_vector, vector_dims
- Foreign key references in the form "schema.table.column"; several references are comma-separated
- identity: "a" for ALWAYS, "d" for BY DEFAULT, empty otherwise
- Descriptions come from pg_description (COMMENT ON)
- Vector columns are detected through the pgvector extension
</key_features>

<filtering_options>
- No parameters: a summary when there are more than 10 tables, the full listing otherwise
- schema_name: only that schema, always the full listing
- schema_name + table_name: the columns of one table
- vector_tables_only: only tables with pgvector columns (reduces output 10x)
- compact: table names only
- include_partitions: also show child partitions
</filtering_options>

<auto_summary_mode>
Without filters on a database of more than 10 tables you get a compact summary: total tables and schemas, table names per schema (the first 5 and a count of the rest), vector-enabled tables and suggested next calls.
</auto_summary_mode>

<examples>
- "What tables are there?" → get_schema_info()
- "Which tables support semantic search?" → get_schema_info(vector_tables_only=true)
- "Show the sales schema" → get_schema_info(schema_name="sales")
- "Columns of sales.orders?" → get_schema_info(schema_name="sales", table_name="orders")
- Before writing a query against a table → get_schema_info(schema_name="public", table_name="users")
</examples>

<important>
Results are returned in TSV format for token efficiency.
</important>

<rate_limit_awareness>
- Filter by schema_name (cuts tokens by about 90%)
- Filter by schema_name and table_name (cuts tokens by about 95%)
- Use vector_tables_only before similarity_search
- Use compact=true for a quick overview
- Avoid unfiltered calls on large databases (they can return 10k+ tokens)
- Call once and reuse the result within the conversation
- When exploring large schemas, filter by schema first
</rate_limit_awareness>)";

// The rule that table_name needs schema_name is stated here only in words; run_schema_info
// enforces it.
json::Value schema_info_properties() {
    json::Object props;
    auto text = [](const char* d) { return json::object({{"type", "string"}, {"description", d}}); };
    auto flag = [](const char* d) { return json::object({{"type", "boolean"}, {"description", d}, {"default", false}}); };
    props["schema_name"] = text("Optional: specific schema name to get info for. If not provided, returns all schemas.");
    props["table_name"] = text("Optional: specific table name to get columns for. Requires schema_name to also be provided.");
    props["vector_tables_only"] = flag(
        "Optional: if true, only return tables with vector columns (for semantic search). Reduces output significantly.");
    props["compact"] = flag("Optional: if true, return table names only (no column details). Use for quick overview.");
    props["include_partitions"] = flag(
        "Optional: if true, include child partition tables in the output. By default, child partitions are hidden to "
        "reduce output size; partitioned parent tables are always shown.");
    return props;
}

// Only a boolean true sets the flag. A missing argument or one of another type, such as the string
// "true", counts as false, in line with the declared defaults.
bool flag_arg(const json::Object& args, const char* name) {
    auto it = args.find(name);
    return it != args.end() && it->second.is_bool() && it->second.as_bool();
}

// One vector column is enough for a table to count as vector-enabled. t.Columns has to point to a
// list, which may be empty.
bool has_vector(const database::TableInfo& t) {
    for (const auto& c : *t.Columns) {
        if (c.IsVectorColumn) return true;
    }
    return false;
}

// Joins at most count items: {"a", "b", "c"} with count 2 gives "a, b". Callers that want them all
// pass the size of the list.
std::string join(const std::vector<std::string>& items, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < count; ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out;
}

// Picks the diagnosis from the filters that were set, the most specific first: table, then schema
// with vectors, schema, vectors, none. It relies on run_schema_info having refused a table without
// a schema, as it prints both names together.
std::string not_found(const std::string& display, const std::string& schema, const std::string& table, bool vectors) {
    std::string out = "\nNo tables found matching your criteria.\n\n";
    out += fmt::format("<current_connection>\nConnected to: {}\n</current_connection>\n\n", display);
    out += "<diagnosis>\n";
    // A table name takes precedence over the vector filter, so a named table without vector
    // columns is also reported through this branch when vector_tables_only is set.
    if (!table.empty()) {
        out += fmt::format("Table '{}.{}' not found.\n", schema, table);
        out += "Possible reasons:\n1. Table name is misspelled (PostgreSQL is case-sensitive)\n"
               "2. Table exists in a different schema\n3. You don't have permission to view this table\n";
    } else if (!schema.empty() && vectors) {
        out += fmt::format("No tables with vector columns found in schema '{}'.\n", schema);
        out += "Possible reasons:\n1. Schema name is misspelled or doesn't exist\n"
               "2. Schema exists but has no tables with vector columns\n"
               "3. pgvector extension not installed or not used in this schema\n";
    } else if (!schema.empty()) {
        out += fmt::format("Schema '{}' not found or has no tables.\n", schema);
        out += "Possible reasons:\n1. Schema name is misspelled (PostgreSQL is case-sensitive)\n"
               "2. Schema exists but is empty (no tables created yet)\n"
               "3. You don't have permission to view this schema\n";
    } else if (vectors) {
        out += "No tables with vector columns found in any schema.\n";
        out += "Possible reasons:\n1. pgvector extension not installed: CREATE EXTENSION vector;\n"
               "2. No vector columns exist yet in this database\n"
               "3. Connected to wrong database (vector tables might be elsewhere)\n";
    } else {
        out += "Database appears to be completely empty (no tables in any schema).\n";
        out += "Possible reasons:\n1. New database with no tables created yet\n2. Connected to wrong database\n"
               "3. Permissions prevent you from viewing any tables\n";
    }
    out += "</diagnosis>\n\n<next_steps>\nRecommended actions:\n\n";
    out += "1. Check current database connection:\n   \xE2\x86\x92 read_resource(uri=\"pg://system_info\")\n\n";
    out += "2. List all databases to find the right one:\n   \xE2\x86\x92 query_database(query=\"SELECT datname FROM "
           "pg_database WHERE datistemplate = false\", limit=20)\n\n";
    if (!table.empty()) {
        out += "3. List all tables in the schema to find the correct name:\n";
        // Quote puts the name in quotes, so that the suggested call can be used as it is printed.
        out += fmt::format("   \xE2\x86\x92 get_schema_info(schema_name={}, compact=true)\n\n", textfmt::Quote(schema));
    } else if (!schema.empty()) {
        out += "3. List all available schemas:\n   \xE2\x86\x92 query_database(query=\"SELECT schema_name FROM "
               "information_schema.schemata ORDER BY schema_name\", limit=50)\n\n";
        out += "4. Try without schema filter:\n   \xE2\x86\x92 get_schema_info()\n\n";
    }
    if (vectors) {
        out += "3. Check if pgvector extension is installed:\n   \xE2\x86\x92 query_database(query=\"SELECT * FROM "
               "pg_extension WHERE extname = 'vector'\")\n\n";
        out += "4. Try without vector filter to see all tables:\n";
        out += schema.empty() ? std::string("   \xE2\x86\x92 get_schema_info()\n\n")
                              : fmt::format("   \xE2\x86\x92 get_schema_info(schema_name={})\n\n", textfmt::Quote(schema));
    }
    out += "5. Switch to a different database if needed:\n   \xE2\x86\x92 query_database(query=\"SET DEFAULT DATABASE "
           "postgres://user@host/database\")\n";
    out += "</next_steps>\n";
    return out;
}

mcp::ToolResponse run_schema_info(const database::ClientPtr& client, const json::Object& args) {
    // A missing name becomes an empty string, which means "no filter" in all the tests below.
    std::string schema = StringArg(args, "schema_name").value_or("");
    std::string table = StringArg(args, "table_name").value_or("");
    bool vectors = flag_arg(args, "vector_tables_only");
    // A call that names a table wants its columns, so compact is dropped there; it would reduce
    // the answer to a single line without them.
    bool compact = flag_arg(args, "compact") && table.empty();
    bool partitions = flag_arg(args, "include_partitions");
    // Checked before the metadata is touched, so a wrong call does not cause a load.
    if (!table.empty() && schema.empty()) return mcp::NewToolError("table_name requires schema_name to be specified");
    // Metadata is loaded only when none is there yet; later calls work from what the client
    // already holds.
    if (!client->IsMetadataLoaded()) {
        if (auto r = client->LoadMetadataFor(client->GetDefaultConnection()); !r) {
            return mcp::NewToolError(fmt::format("Failed to load database metadata: {}", r.error().message));
        }
    }
    // The local variable has to live until the text is built, and must not be changed meanwhile:
    // selected keeps pointers to the tables inside it.
    auto metadata = client->GetMetadata();
    std::vector<const database::TableInfo*> selected;
    // Keeps the schemas in the order in which the metadata first shows them, while the map below
    // sorts by name.
    std::vector<std::string> schema_order;
    // For each schema, first holds the names of all selected tables and second those with a vector
    // column.
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> stats;
    for (const auto& [_, t] : metadata) {
        if (!schema.empty() && t.SchemaName != schema) continue;
        if (!table.empty() && t.TableName != table) continue;
        // This also applies to a partition asked for by name: without include_partitions it is
        // skipped and the call ends in not_found.
        if (t.IsPartition && !partitions) continue;
        bool vec = has_vector(t);
        // The filter picks tables, not columns: a table that passes is listed with its ordinary
        // columns too.
        if (vectors && !vec) continue;
        selected.push_back(&t);
        // inserted is true only for the first table of a schema, so each schema enters
        // schema_order once.
        auto [it, inserted] = stats.try_emplace(t.SchemaName);
        if (inserted) schema_order.push_back(t.SchemaName);
        it->second.first.push_back(t.TableName);
        if (vec) it->second.second.push_back(t.TableName);
    }
    auto display = client->DisplayName();
    // An empty selection is reported as a success whose text explains the likely causes, not as a
    // tool error.
    if (selected.empty()) return mcp::NewToolSuccess(not_found(display, schema, table, vectors));

    std::string text;
    // include_partitions does not count as a filter here, so it can lengthen the summary but does
    // not switch it off.
    bool unfiltered = schema.empty() && table.empty() && !vectors && !compact;
    // With 11 tables the summary is printed, with exactly 10 the full listing. The count is taken
    // after filtering, so hidden partitions do not add to it.
    if (unfiltered && selected.size() > kSummaryThreshold) {
        text = "Database Schema Summary:\n========================\n\n";
        text += fmt::format("Found {} tables across {} schemas.\n\n", selected.size(), schema_order.size());
        for (const auto& s : schema_order) {
            // Each name in schema_order was put in together with its entry in stats, so this
            // lookup finds an entry and does not create one.
            const auto& [names, vec_names] = stats[s];
            text += fmt::format("Schema '{}': {} tables\n", s, names.size());
            text += "  Tables: " + join(names, kSummaryNames);
            // With 8 tables, five names are printed, followed by ", ... (+3 more)".
            if (names.size() > kSummaryNames) text += fmt::format(", ... (+{} more)", names.size() - kSummaryNames);
            text += "\n";
            // Vector-enabled tables are listed in full, even those that the shortened list above
            // leaves out.
            if (!vec_names.empty()) text += "  Vector-enabled: " + join(vec_names, vec_names.size()) + "\n";
            text += "\n";
        }
        text += "<next_steps>\nTo reduce token usage and get detailed info:\n\n1. Get details for a specific schema:\n";
        for (const auto& s : schema_order) text += fmt::format("   \xE2\x86\x92 get_schema_info(schema_name={})\n", textfmt::Quote(s));
        text += "\n2. Get only vector-enabled tables:\n   \xE2\x86\x92 get_schema_info(vector_tables_only=true)\n\n";
        text += "3. Get compact view (names only):\n   \xE2\x86\x92 get_schema_info(compact=true)\n</next_steps>\n";
    } else if (compact) {
        text = "schema\ttable\ttype\ttable_desc\n";
        // The four values have to stay in the order of the header line above.
        for (const auto* t : selected) text += tsv::BuildRow({t->SchemaName, t->TableName, t->TableType, t->Description}) + "\n";
    } else {
        // The header has 16 columns, and the BuildRow call below has to supply its values in the
        // same number and order, since a TSV reader matches them by position alone.
        text = "schema\ttable\ttype\ttable_desc\tcolumn\tdata_type\tnullable\tcol_desc\tis_pk\tis_unique\tfk_ref\t"
               "is_indexed\tidentity\tdefault\tis_vector\tvector_dims\n";
        auto b = [](bool v) { return std::string(v ? "true" : "false"); };
        for (const auto* t : selected) {
            // There is one line per column, so a table without columns leaves no line here,
            // although compact mode and the summary show it.
            for (const auto& c : *t->Columns) {
                // Table fields are repeated on each line so that a line can be read on its own.
                // Several foreign key references share one cell, separated by commas.
                text += tsv::BuildRow({t->SchemaName, t->TableName, t->TableType, t->Description, c.ColumnName,
                                       c.DataType, c.IsNullable, c.Description, b(c.IsPrimaryKey), b(c.IsUnique),
                                       join(c.ForeignKeyRefs, c.ForeignKeyRefs.size()), b(c.IsIndexed), c.IsIdentity,
                                       c.DefaultValue, b(c.IsVectorColumn), std::to_string(c.VectorDimensions)}) +
                        "\n";
            }
        }
    }
    return mcp::NewToolSuccess(fmt::format("Database: {}\n\n{}", display, text));
}

}  // namespace

// Sets no required parameters, so a call without arguments is valid and leads to the summary or
// the full listing. The handler keeps a copy of client and answers with an error if it is null.
Tool GetSchemaInfoTool(database::ClientPtr client) {
    mcp::Tool def;
    def.name = "get_schema_info";
    def.description = kSchemaInfoDescription;
    def.inputSchema.properties = schema_info_properties();
    Handler handler = [client](const mcp::Context&, const json::Object& args) -> tellan::Result<mcp::ToolResponse> {
        if (!client) return mcp::NewToolError("Failed to get database client: no database client is available");
        return run_schema_info(client, args);
    };
    return {std::move(def), std::move(handler)};
}

}  // namespace movrel::tools
