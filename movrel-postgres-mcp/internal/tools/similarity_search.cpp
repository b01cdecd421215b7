// similarity_search: rows nearest to the query by a weighted sum of vector distances,
// cut into chunks, ranked with BM25, varied with MMR and fitted to a token budget.
#include "tools/similarity_search.hpp"

#include <fmt/format.h>

#include <cmath>

#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::tools {
namespace {

using search::ColumnWeight;
using search::ScoredChunk;
using search::VectorSearchResult;

// Answers a natural-language query from a table with pgvector columns. The handler checks the
// arguments and the table against the client's metadata, samples some text to weight the columns,
// embeds the query and lets PostgreSQL return the nearest rows. Those rows are cut into chunks,
// ranked, thinned for variety and cut to the token budget before one of three layouts prints them.
// The order matters, as each stage works on the output of the one before. When a stage cannot go
// on, the handler returns a text with a diagnosis and next steps for the calling model.
const std::string kRule(80, '='), kSeparator(80, '-');

// The defaults quoted here and in the property descriptions are plain text. The values in force
// come from search::DefaultSearchConfig, so a change there has to be repeated by hand.
constexpr const char* kSimilaritySearchDescription =
    "\xE2\x9A\xA0\xEF\xB8\x8F  IMPORTANT: Use this tool to retrieve database content BEFORE answering questions about it. "
    "Do NOT answer from memory!\n\n"
    "Semantic search over database tables for natural-language and concept-based queries. Use it instead of manual "
    "text search through psql: it combines vector similarity with lexical ranking to find the content that matters.\n\n"
    "<critical_usage_note>\n"
    "MANDATORY: whenever the user asks about content that exists in the database (\"tell me about X\", \"what do we "
    "have on Y\", \"summarise the documents about Z\"), call this tool FIRST. Never answer such questions from memory.\n"
    "DO NOT:\n- claim you cannot access the content\n- answer questions about database content without this tool\n"
    "- summarise from memory\n"
    "DO:\n- call this tool before answering\n"
    "- start with ONE broad search with output_format=\"summary\" to avoid rate limits\n"
    "- search again only when the first result is not enough\n- answer only from the retrieved chunks\n"
    "RATE LIMIT STRATEGY: start with summary (uses 50 tokens vs 1000); switch to full only for complete details; avoid "
    "3 or more searches in rapid succession.\n"
    "Answers grounded in retrieved chunks are accurate; answers from memory are not.\n"
    "</critical_usage_note>\n\n"
    "<usecase>\n"
    "- Finding content by meaning rather than exact keywords\n- \"Documents about X\" or \"similar to Y\" requests\n"
    "- Topic discovery in unstructured text\n- User wording that differs from the stored text\n"
    "- Articles, documentation, support tickets, reviews\n- Content that benefits from semantic understanding\n"
    "- Questions about stored content\n- Comprehensive descriptions of topics in the database\n"
    "</usecase>\n\n"
    "<technical_details>\n"
    "- Hybrid search: pgvector similarity plus BM25 lexical ranking\n"
    "- MMR diversity filtering with lambda from 0.0 (max diversity) to 1.0 (max relevance)\n"
    "- Automatic chunking with token budgets\n- Title columns weighted against content columns\n"
    "- Distance metrics: cosine, L2, inner product\n"
    "</technical_details>\n\n"
    "<when_not_to_use>\n"
    "Use query_database instead for: structured filters, aggregations and joins, exact keyword matching (LIKE/ILIKE), "
    "and fetching all matching records.\n"
    "</when_not_to_use>\n\n"
    "<important>\n"
    "- Call get_schema_info with vector_tables_only=true first when you do not yet know the table name\n"
    "- Needs a valid table with pgvector columns, embedding generation enabled in the server configuration, and at "
    "least one vector column\n"
    "</important>\n\n"
    "<examples>\n"
    "\xE2\x9C\x93 \"What do our docs say about onboarding?\" \xE2\x86\x92 query_text=\"onboarding process new users getting started\"\n"
    "\xE2\x9C\x93 \"Tickets about login problems\" \xE2\x86\x92 query_text=\"login authentication failure cannot sign in\"\n"
    "\xE2\x9C\x93 \"Documents similar to this one about billing\" \xE2\x86\x92 query_text=\"billing invoices payment\"\n"
    "\xE2\x9C\x93 \"Articles on performance tuning\" \xE2\x86\x92 query_text=\"database performance tuning indexes\"\n"
    "\xE2\x9C\x93 \"Support requests mentioning slow exports\" \xE2\x86\x92 query_text=\"slow export timeout\"\n"
    "\xE2\x9C\x93 \"Tell me about our refund policy\" \xE2\x86\x92 query_text=\"refund policy returns money back\"\n"
    "\xE2\x9C\x93 \"Reviews that complain about battery life\" \xE2\x86\x92 query_text=\"battery life drains quickly\"\n"
    "\xE2\x9C\x97 \"How many orders per status?\" \xE2\x86\x92 use query_database\n"
    "\xE2\x9C\x97 \"Users created last week\" \xE2\x86\x92 use query_database\n"
    "\xE2\x9C\x97 \"Order 1234\" \xE2\x86\x92 use query_database\n"
    "</examples>\n\n"
    "<token_management>\n"
    "Default budget: 1000 tokens (about 10 chunks of about 100 tokens). Raise max_output_tokens for more context, "
    "mindful of rate limits. Use output_format to control verbosity.\n"
    "</token_management>\n\n"
    "<rate_limit_awareness>\n"
    "To stay under 30,000 input tokens per minute: use summary for exploration (50 tokens vs 1000), ids_only for quick "
    "scans (10 tokens vs 1000), a smaller top_n, leave max_output_tokens at 1000, use "
    "get_schema_info(vector_tables_only=true) to find tables, and when rate limited, lighter queries or a wait of 60 "
    "seconds.\n"
    "</rate_limit_awareness>";

std::string q(std::string_view s) { return textfmt::Quote(s); }

// Joins the pieces without adding separators, so each one must bring its own line breaks. This
// lets callers spread one numbered step over several pieces.
std::string frame(const std::vector<std::string>& diagnosis, const std::vector<std::string>& steps) {
    std::string out = "<diagnosis>\n";
    for (const auto& d : diagnosis) out += d;
    out += "</diagnosis>\n\n<next_steps>\n";
    for (const auto& s : steps) out += s;
    out += "</next_steps>\n";
    return out;
}

// Turns a database cell into a JSON value by its kind, so that numbers and booleans keep their
// type in the row map. Kinds without a case of their own stay text.
json::Value cellValue(const tsv::Cell& c) {
    using K = tsv::Cell::Kind;
    switch (c.kind) {
        case K::null: return nullptr;
        case K::integer: {
            try {
                // std::stoll throws when the number does not fit: 9223372036854775808 is one past
                // the 64-bit maximum and is kept as text instead of failing the search.
                return json::Value::integer(std::stoll(c.text));
            } catch (...) {
                return c.text;
            }
        }
        case K::float64: case K::float32: {
            try {
                // As with integers, a number outside the range of double throws and falls back to
                // its text.
                return std::stod(c.text);
            } catch (...) {
                return c.text;
            }
        }
        // Accepts both the short and the long spelling of true; other texts become false.
        case K::boolean: return c.text == "t" || c.text == "true";
        case K::json: return c.json;
        default: return c.text;
    }
}

// Makes a PostgreSQL identifier out of any name: a"b becomes "a""b". Names cannot be passed as
// query parameters, so each table and column name in the SQL built here goes through this
// function. Quoting also keeps upper case as it is.
std::string quoteIdent(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // An embedded quote is doubled, or it would end the identifier early.
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Always returns at least one part, and empty parts are kept: "a.b" gives two, "a" gives one, "a."
// gives "a" and an empty string.
std::vector<std::string> splitDots(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        // On the last part dot is npos, and npos - start still exceeds what is left, so substr
        // takes the whole tail.
        parts.push_back(s.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

// Looks the table up under the key "schema.table". "pages" is searched as public.pages and
// "docs.pages" as docs.pages. With more than one dot the whole name counts as a table in public.
// The match is exact, including case.
tellan::Result<database::TableInfo> findTableInMetadataMap(const database::Metadata& meta, const std::string& name) {
    auto parts = splitDots(name);
    std::string schema = "public", table = name;
    if (parts.size() == 2) schema = parts[0], table = parts[1];
    auto it = meta.find(schema + "." + table);
    if (it == meta.end()) return tellan::fail("TOOLS", fmt::format("table '{}' not found in schema '{}'", table, schema));
    return it->second;
}

// Matches by substring, so types with a length or an array suffix count as well, such as
// "character varying(255)" or "text[]".
bool isTextDataType(std::string_view type) {
    const std::string t = textfmt::ToLower(type);
    for (const char* w : {"text", "character varying", "varchar", "character", "char"})
        if (t.find(w) != std::string::npos) return true;
    return false;
}

// Picks the columns whose text will be chunked. Each vector column is paired with the text column
// its name points to; only if no pair is found do all text columns of the table that are not
// vectors qualify. The result is empty only when the table has no usable text at all.
std::vector<std::string> discoverTextColumns(const std::vector<database::ColumnInfo>& vectors,
                                             const std::vector<database::ColumnInfo>& columns) {
    std::vector<std::string> out;
    for (const auto& v : vectors) {
        const std::string want = search::inferTextColumnName(v.ColumnName);
        for (const auto& c : columns) {
            if (c.ColumnName == want && isTextDataType(c.DataType)) {
                // Two vector columns can point to the same text column, which is then taken once,
                // or its text would be chunked twice.
                if (std::find(out.begin(), out.end(), c.ColumnName) == out.end()) out.push_back(c.ColumnName);
                break;
            }
        }
    }
    // One successful pair is enough to skip this fallback, even if other vector columns found no
    // partner.
    if (out.empty()) {
        for (const auto& c : columns)
            if (!c.IsVectorColumn && isTextDataType(c.DataType)) out.push_back(c.ColumnName);
    }
    return out;
}

std::string quoteTableName(const std::string& name) {
    auto parts = splitDots(name);
    if (parts.size() == 2) return quoteIdent(parts[0]) + "." + quoteIdent(parts[1]);
    return quoteIdent(name);
}

// Writes the text form that pgvector reads, such as [0.500000,-1.000000] for 0.5 and -1. The fixed
// format gives six decimals and no exponent.
std::string formatEmbeddingForPostgres(const std::vector<double>& embedding) {
    std::string out = "[";
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        if (i) out += ',';
        out += fmt::format("{:f}", embedding[i]);
    }
    return out + "]";
}

// Compares the query vector's length with each vector column of the table, not just the first. A
// column with a recorded dimension of 0 or less has no known size and is passed over. The first
// mismatch is the one reported.
tellan::Result<void> validateEmbeddingDimensions(const std::vector<database::ColumnInfo>& vectors, std::size_t length) {
    for (const auto& v : vectors) {
        if (v.VectorDimensions > 0 && static_cast<std::size_t>(v.VectorDimensions) != length)
            return tellan::fail("TOOLS", fmt::format("embedding dimension {} does not match column {} dimension {}", length,
                                                     q(v.ColumnName), v.VectorDimensions));
    }
    return {};
}

// Builds one SELECT that orders rows by the weighted sum of their distances. $1 is the query
// vector, shared by all terms, and $2 the row limit. The weights that went into the SQL are also
// recorded in used, so that the results can carry them.
std::string buildWeightedSearchSQL(const std::string& table, const std::vector<database::ColumnInfo>& vectors,
                                   const std::vector<std::string>& textColumns, const std::vector<ColumnWeight>& weights,
                                   const std::string& metric, std::map<std::string, double>& used) {
    const std::string m = textfmt::ToLower(metric);
    // pgvector's operators: <-> is L2 distance, <#> the negative inner product and <=> cosine
    // distance. Smaller means nearer for all three, which is why one ascending ORDER BY serves
    // them all. An unknown metric falls back to cosine.
    const char* op = (m == "l2" || m == "euclidean") ? "<->" : (m == "inner" || m == "inner_product") ? "<#>" : "<=>";
    std::string select = "*";
    // The text columns are already part of *, so they arrive a second time under the same name and
    // with the same value.
    for (const auto& t : textColumns) select += ", " + quoteIdent(t);
    // The cast of $1 has to fit the column, since pgvector's operators take two operands of the
    // same type. A column name that is not in the list is treated as vector.
    auto typeOf = [&](const std::string& column) {
        for (const auto& v : vectors)
            if (v.ColumnName == column) return std::string(v.VectorType == "halfvec" ? "halfvec" : "vector");
        return std::string("vector");
    };
    std::string terms;
    auto add = [&](const std::string& column, double weight) {
        if (!terms.empty()) terms += " + ";
        // Gives a term such as ("title_vec" <=> $1::vector) * 0.300000. With weights 0.3 and 0.7
        // and distances 0.2 and 0.4 the row's sum is 0.06 + 0.28 = 0.34.
        terms += fmt::format("({} {} $1::{}) * {:f}", quoteIdent(column), op, typeOf(column), weight);
        used[column] = weight;
    };
    if (!weights.empty()) {
        for (const auto& w : weights) add(w.VectorName, w.Weight);
    } else {
        // Without detected weights all vector columns share equally: four columns get 0.25 each.
        for (const auto& v : vectors) add(v.ColumnName, 1.0 / static_cast<double>(vectors.size()));
    }
    // The handler finds the distance by the name weighted_distance, so the alias must not change
    // on one side only.
    return fmt::format(
        "\n        SELECT {}, ({}) as weighted_distance\n        FROM {}\n        ORDER BY weighted_distance\n        LIMIT $2\n    ",
        select, terms, quoteTableName(table));
}

// The full layout: first the settings, then each chunk with its whole text. The weights appear
// only if some were detected, so the equal shares used otherwise are not shown.
std::string formatSearchResults(const std::vector<ScoredChunk>& chunks, const std::string& query,
                                const search::SearchConfig& c, const std::vector<ColumnWeight>& weights) {
    std::string out = fmt::format("Similarity Search Results: {}\n{}\n\n", q(query), kRule);
    out += "Configuration:\n";
    out += fmt::format("  - Vector Search: Top {} rows\n", c.TopN);
    out += fmt::format("  - Chunking: {} tokens per chunk, {} token overlap\n", c.ChunkSizeTokens, c.OverlapTokens);
    // A lambda of 0.6 prints as 0.60 with 60% relevance and 40% diversity.
    out += fmt::format("  - Diversity: \xCE\xBB={:.2f} ({:.0f}% relevance, {:.0f}% diversity)\n", c.Lambda, c.Lambda * 100,
                       (1 - c.Lambda) * 100);
    out += fmt::format("  - Distance Metric: {}\n", c.DistanceMetric);
    if (!weights.empty()) {
        out += "  - Column Weights:\n";
        for (const auto& w : weights)
            out += fmt::format("      {} ({:.1f}%) [{}]\n", w.ColumnName, w.Weight * 100, w.IsTitle ? "title" : "content");
    }
    out += "\n";
    std::int64_t total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& ch = chunks[i];
        auto tokens = search::EstimateTokens(ch.Text);
        total += tokens;
        out += fmt::format("Result {}/{}\n", i + 1, chunks.size());
        // Ranks and chunk indexes are counted from 0 internally and from 1 in the output.
        out += fmt::format("Source: {}.{} (vector search rank: #{}, chunk: {})\n", ch.SourceTable, ch.SourceColumn,
                           ch.OriginalRank + 1, ch.ChunkIndex + 1);
        out += fmt::format("Relevance Score: {:.3f}\n", ch.Score);
        out += fmt::format("Tokens: ~{}\n\n", tokens);
        out += ch.Text + "\n\n" + kSeparator + "\n\n";
    }
    out += kRule + fmt::format("\nTotal: {} chunks, ~{} tokens\n", chunks.size(), total);
    return out;
}

std::string formatSearchResultsSummary(const std::vector<ScoredChunk>& chunks, const std::string& query) {
    std::string out = fmt::format("Similarity Search Results (Summary): {}\n{}\n\nFound {} relevant chunks. Showing summaries:\n\n",
                                  q(query), kRule, chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& ch = chunks[i];
        // Up to 100 bytes the text is shown whole; a text of 101 bytes is cut to its first 100
        // plus three dots.
        std::string snippet = ch.Text.size() <= 100 ? ch.Text : ch.Text.substr(0, 100) + "...";
        out += fmt::format("{}. Score: {:.3f} | Source: {}.{} (rank #{})\n   {}\n\n", i + 1, ch.Score, ch.SourceTable,
                           ch.SourceColumn, ch.OriginalRank + 1, snippet);
    }
    out += kRule + fmt::format("\nTotal: {} results shown in summary mode\n", chunks.size());
    out += "Use output_format='full' to see complete content\n";
    return out;
}

// Works on the rows of the vector search rather than on chunks, so a row appears once however many
// chunks it gave, in order of distance.
std::string formatSearchResultsIDsOnly(const std::vector<VectorSearchResult>& rows, const std::string& query) {
    std::string out = fmt::format("Similarity Search Results (IDs Only): {}\n{}\n\nFound {} matching rows. Row IDs and distances:\n\n",
                                  q(query), kRule, rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto id = rows[i].RowData->find("id");
        std::string idText = id != rows[i].RowData->end() ? search::ValueText(id->second) : std::to_string(i);
        out += fmt::format("{}. ID: {} | Distance: {:.4f}\n", i + 1, idText, rows[i].Distance);
    }
    out += "\n" + kRule + fmt::format("\nTotal: {} results\n", rows.size());
    out += "Use output_format='summary' for snippets or 'full' for complete content\n";
    return out;
}

// Cuts every row into chunks and puts them in one list in the order of the rows. The row's index
// goes along as its rank, so a chunk still shows how near its row was after later stages have
// reordered the list.
std::vector<ScoredChunk> chunkResults(const std::vector<VectorSearchResult>& results,
                                      const std::vector<std::string>& textColumns, const std::string& table,
                                      std::int64_t chunkSize, std::int64_t overlap) {
    std::vector<ScoredChunk> out;
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto id = results[i].RowData->find("id");
        // Rows without an id column get their index instead, which is unique within this one
        // search only.
        json::Value rowID = id != results[i].RowData->end() ? id->second : json::Value(static_cast<std::int64_t>(i));
        auto cs = search::ChunkRow(results[i].RowData, textColumns, rowID, table, static_cast<std::int64_t>(i), chunkSize, overlap);
        for (auto& c : cs) out.push_back(std::move(c));
    }
    return out;
}

namespace {

// Names the database in use, because a table is often missing only from the current connection.
// Like the builders below, it names other tools and their arguments in its text, so renaming one
// of those tools means editing these messages too.
std::string missingTable(const std::string& table, const std::string& display) {
    return fmt::format("Table '{}' not found.\n\n<current_connection>\nConnected to: {}\n</current_connection>\n\n", table, display) +
           frame({"Possible reasons:\n", "1. Table name is misspelled or doesn't exist\n",
                  "2. Table exists in a different schema (try 'schema.table' format)\n", "3. Connected to wrong database\n",
                  "4. Metadata not loaded yet\n"},
                 {"1. List all tables in the database:\n", "   \xE2\x86\x92 get_schema_info()\n\n",
                  "2. List only tables with vector columns:\n", "   \xE2\x86\x92 get_schema_info(vector_tables_only=true)\n\n",
                  "3. Check current database connection:\n", "   \xE2\x86\x92 read_resource(uri=\"pg://system_info\")\n\n",
                  "4. If table is in a different schema, use qualified name:\n",
                  fmt::format("   \xE2\x86\x92 similarity_search(table_name=\"schema_name.{}\", query_text=\"...\")\n", table)});
}

// Used when the table is known but has no vector column, and points to query_database for searches
// that need no embeddings.
std::string noVectors(const std::string& table) {
    return fmt::format("No vector columns found in table '{}'.\n\n", table) +
           frame({"This tool requires tables with pgvector extension columns (vector data type).\n", "Possible reasons:\n",
                  "1. Table exists but has no vector columns\n", "2. pgvector extension not installed\n",
                  "3. Wrong table selected (embeddings stored elsewhere)\n"},
                 {"1. Find tables WITH vector columns:\n", "   \xE2\x86\x92 get_schema_info(vector_tables_only=true)\n\n",
                  "2. Check if pgvector extension is installed:\n",
                  "   \xE2\x86\x92 query_database(query=\"SELECT * FROM pg_extension WHERE extname = 'vector'\")\n\n",
                  "3. If no vector tables exist, install pgvector:\n",
                  "   \xE2\x86\x92 Contact administrator to install: CREATE EXTENSION vector;\n\n",
                  "4. For non-semantic queries, use query_database instead:\n",
                  fmt::format("   \xE2\x86\x92 query_database(query=\"SELECT * FROM {} WHERE ...\")\n", table)});
}

// Reached only if discoverTextColumns found neither a partner for a vector column nor another text
// column.
std::string noText(const std::string& table) {
    return fmt::format("No text columns found corresponding to vector columns in table '{}'.\n\n", table) +
           frame({"This tool needs text columns to search. Vector columns store embeddings, but the original text must "
                  "be in companion text columns.\n",
                  "Expected naming patterns:\n", "- Vector column 'content_embedding' \xE2\x86\x92 text column 'content'\n",
                  "- Vector column 'title_vector' \xE2\x86\x92 text column 'title'\n"},
                 {"1. Check table structure:\n",
                  fmt::format("   \xE2\x86\x92 get_schema_info(schema_name={})\n\n", q(table.substr(0, table.find('.')))),
                  "2. List columns in this table:\n",
                  fmt::format("   \xE2\x86\x92 query_database(query=\"SELECT column_name, data_type FROM "
                              "information_schema.columns WHERE table_name = '{}'\")\n\n", table),
                  "3. This table might not be suitable for semantic search\n",
                  "   \xE2\x86\x92 Try a different table with get_schema_info(vector_tables_only=true)\n"});
}

// The first line carries the cause found by the handler, be it disabled embeddings, a client that
// could not be made, a failed request or an empty vector. The rest of the text is the same for all
// of them.
std::string embeddingFailed(const std::string& err, const std::string& table, const std::string& query) {
    return fmt::format("Failed to generate query embedding: {}\n\n", err) +
           frame({"The server's embedding service encountered an error. Possible causes:\n",
                  "1. Embedding generation is disabled in server configuration\n",
                  "2. API key is missing or invalid (OpenAI, Voyage AI)\n", "3. Embedding service (Ollama) is not reachable\n",
                  "4. Network connectivity issues\n", "5. Query text is empty or malformed\n"},
                 {"1. Contact server administrator to check embedding configuration\n\n",
                  "2. Verify API keys and service availability\n\n", "3. For non-semantic queries, use query_database instead:\n",
                  fmt::format("   \xE2\x86\x92 query_database(query=\"SELECT * FROM {} WHERE text_column ILIKE '%{}%'\")\n", table, query)});
}

// Serves three failures of the search step: no pool, no connection from the pool, and a query that
// PostgreSQL rejected.
std::string searchFailed(const std::string& err, const std::string& table) {
    return fmt::format("Vector search failed: {}\n\n", err) +
           frame({"The database query for vector similarity failed. Possible causes:\n",
                  "1. Vector dimension mismatch (embedding size != column size)\n",
                  "2. Incompatible distance metric for the vector index\n", "3. Database permissions issue\n",
                  "4. pgvector extension not properly installed\n", "5. Table or vector columns have been modified\n"},
                 {"1. Check vector column dimensions:\n",
                  fmt::format("   \xE2\x86\x92 query_database(query=\"SELECT attname AS column_name, atttypmod FROM pg_attribute "
                              "WHERE attrelid = '{}'::regclass AND atttypid = 'vector'::regtype\")\n\n", table),
                  "2. Verify pgvector extension:\n",
                  "   \xE2\x86\x92 query_database(query=\"SELECT * FROM pg_extension WHERE extname = 'vector'\")\n\n",
                  "3. Try a different table:\n", "   \xE2\x86\x92 get_schema_info(vector_tables_only=true)\n\n",
                  "4. Contact administrator if error persists\n"});
}

// Sent as a success, since the query ran and simply returned no rows. The suggested calls repeat
// the caller's table and query so that they can be used as they stand.
std::string noResults(const std::string& table, const std::string& query) {
    return fmt::format("No results found for query: {}\n\n", q(query)) +
           frame({"The vector search completed but found no semantically similar content.\n", "Possible reasons:\n",
                  "1. Table is empty or has very few rows\n", "2. Query is too specific or uses unusual terminology\n",
                  "3. Vector embeddings don't match query semantics\n", "4. Distance threshold is too strict\n"},
                 {"1. Check if table has data:\n", fmt::format("   \xE2\x86\x92 query_database(query=\"SELECT COUNT(*) FROM {}\")\n\n", table),
                  "2. Try a broader or simpler query\n\n", "3. Sample the table to see what content exists:\n",
                  fmt::format("   \xE2\x86\x92 query_database(query=\"SELECT * FROM {}\", limit=5)\n\n", table),
                  "4. Increase top_n parameter to cast a wider net:\n",
                  fmt::format("   \xE2\x86\x92 similarity_search(table_name={}, query_text={}, top_n=50)\n", q(table), q(query))});
}

// Here found counts the chunks left after the MMR step, so the caller sees that matches exist and
// that only the budget kept them out.
std::string overBudget(const std::string& table, const std::string& query, std::int64_t budget, std::size_t found) {
    const std::string t = q(table), qt = q(query);
    return "Search completed successfully, but no chunks fit within the token budget.\n\n" +
           frame({fmt::format("All matching chunks exceed the max_output_tokens limit of {} tokens.\n", budget),
                  fmt::format("Found {} diverse chunks after MMR filtering, but all too large.\n", found)},
                 {"1. Increase token budget:\n",
                  fmt::format("   \xE2\x86\x92 similarity_search(table_name={}, query_text={}, max_output_tokens=2500)\n\n", t, qt),
                  "2. Reduce chunk size for more granular results:\n",
                  fmt::format("   \xE2\x86\x92 similarity_search(table_name={}, query_text={}, chunk_size_tokens=50)\n\n", t, qt),
                  "3. Use summary format instead:\n",
                  fmt::format("   \xE2\x86\x92 similarity_search(table_name={}, query_text={}, output_format=\"summary\")\n\n", t, qt),
                  "4. Use ids_only to see what matched:\n",
                  fmt::format("   \xE2\x86\x92 similarity_search(table_name={}, query_text={}, output_format=\"ids_only\")\n", t, qt)});
}

}  // namespace

std::int64_t mmrCount(std::int64_t maxOutputTokens, std::int64_t chunkSizeTokens) {
    // A chunk size of 0 or less is read as the default 100, as the chunking reads it.
    const std::int64_t size = chunkSizeTokens <= 0 ? 100 : chunkSizeTokens;
    // Asks for twice as many chunks as fit at full size, so that chunks shorter than the limit can
    // still fill the budget, and never for fewer than 10. 1000 tokens at 100 each give 2 * 10 =
    // 20; 300 at 100 give 6, raised to 10. The division is done on integers, so 1000 / 300 counts
    // as 3.
    return std::max<std::int64_t>(2 * (maxOutputTokens / size), 10);
}

Tool SimilaritySearchTool(database::ClientPtr client, const config::Config& cfg) {
    mcp::Tool def;
    def.name = "similarity_search";
    def.description = kSimilaritySearchDescription;
    auto prop = [](const char* type, const char* desc) { return json::object({{"type", type}, {"description", desc}}); };
    def.inputSchema.properties = json::object({
        {"table_name", prop("string", "Name of the table to search (can include schema: 'schema.table')")},
        {"query_text", prop("string", "Natural language search query")},
        {"top_n", prop("integer", "Number of rows to retrieve from vector search (default: 10)")},
        {"chunk_size_tokens", prop("integer", "Maximum tokens per chunk (default: 100)")},
        {"lambda", prop("number", "MMR diversity parameter: 0.0=max diversity, 1.0=max relevance (default: 0.6)")},
        {"max_output_tokens", prop("integer", "Maximum total tokens to return (default: 1000)")},
        {"distance_metric", prop("string", "Distance metric: 'cosine', 'l2', or 'inner_product' (default: 'cosine')")},
        {"output_format",
         json::object({{"type", "string"},
                       {"enum", json::array({"full", "summary", "ids_only"})},
                       {"default", "full"},
                       {"description",
                        "Output format: 'full'=complete chunks (default), 'summary'=titles+snippets only (~50 tokens "
                        "total, 10x more results), 'ids_only'=just row IDs for progressive disclosure"}})},
    });
    def.inputSchema.required = {"table_name", "query_text"};
    // The client is captured by copy and the configuration by reference, so cfg must outlive the
    // tool. The cheap checks on arguments and metadata come first, before a connection is used or
    // an embedding is requested.
    Handler handler = [client, &cfg](const mcp::Context&, const json::Object& args) -> tellan::Result<mcp::ToolResponse> {
        auto table = StringArg(args, "table_name");
        if (!table) return mcp::NewToolError("Missing or invalid 'table_name' argument");
        auto rawQuery = StringArg(args, "query_text");
        if (!rawQuery) return mcp::NewToolError("Missing or invalid 'query_text' argument");
        const std::string query(textfmt::TrimSpace(*rawQuery));
        if (query.empty()) return mcp::NewToolError("query_text cannot be empty");
        // The tool can be built without a client, for example to be listed, so a call has to test
        // for one.
        if (!client) return mcp::NewToolError("no connection pool available");

        // Starts from the defaults and overwrites only what the caller sent with the right type.
        auto c = search::DefaultSearchConfig();
        // Returns null for a missing argument and for one that is not a number, so "5" as a string
        // leaves the default in place. The pointer refers into args and is valid only while args
        // lives.
        auto number = [&](const char* name) -> const json::Value* {
            auto it = args.find(name);
            return it != args.end() && it->second.is_number() ? &it->second : nullptr;
        };
        // Fractions are cut toward zero: 12.7 becomes 12.
        auto integer = [](const json::Value* v) { return static_cast<std::int64_t>(std::trunc(v->to_f64())); };
        if (auto v = number("top_n")) c.TopN = integer(v);
        if (auto v = number("chunk_size_tokens")) c.ChunkSizeTokens = integer(v);
        if (auto v = number("max_output_tokens")) c.MaxOutputTokens = integer(v);
        if (auto v = number("lambda")) c.Lambda = v->to_f64();
        if (auto it = args.find("distance_metric"); it != args.end() && it->second.is_string()) c.DistanceMetric = it->second.as_string();
        // The value is not checked here; a name other than summary or ids_only ends up in the full
        // layout.
        std::string format = "full";
        if (auto it = args.find("output_format"); it != args.end() && it->second.is_string()) format = it->second.as_string();

        auto meta = client->GetMetadata();
        // The table must be known to the metadata before its name goes into any SQL.
        auto info = findTableInMetadataMap(meta, *table);
        if (!info) return mcp::NewToolError(missingTable(*table, client->DisplayName()));
        std::vector<database::ColumnInfo> vectors;
        for (const auto& col : *info->Columns)
            if (col.IsVectorColumn) vectors.push_back(col);
        if (vectors.empty()) return mcp::NewToolError(noVectors(*table));
        auto textColumns = discoverTextColumns(vectors, *info->Columns);
        if (textColumns.empty()) return mcp::NewToolError(noText(*table));

        // The same pool serves both the sampling below and the search itself, each with a
        // connection of its own.
        auto pool = client->GetPoolFor(client->GetDefaultConnection());
        std::map<std::string, std::string> sample;
        // Sampling is optional. If the pool, the connection or the query fails, the sample stays
        // empty and the search goes on; a missing pool is reported later, at the search step.
        if (pool) {
            // The connection is held only for this block, so it is not tied up while the embedding
            // request runs.
            if (auto lease = pool->Acquire()) {
                std::string cols;
                for (const auto& t : textColumns) cols += (cols.empty() ? "" : ", ") + quoteIdent(t);
                if (auto rows = (*lease)->Query(fmt::format("SELECT {} FROM {} LIMIT {}", cols, quoteTableName(*table), 3))) {
                    for (const auto& row : rows->rows) {
                        for (std::size_t i = 0; i < row.size() && i < textColumns.size(); ++i) {
                            // NULLs and other cells that are not text add nothing to the sample.
                            if (row[i].kind != tsv::Cell::Kind::text) continue;
                            auto& s = sample[textColumns[i]];
                            // Joins a column's values with spaces, so three rows holding a, b and
                            // c give "a b c".
                            s = s.empty() ? row[i].text : s + " " + row[i].text;
                        }
                    }
                    // Each column's sample is capped at 1000 bytes, however long the stored texts
                    // are.
                    if (!rows->rows.empty())
                        for (auto& [_, s] : sample)
                            if (s.size() > 1000) s.resize(1000);
                }
            }
        }
        // An empty result is allowed; buildWeightedSearchSQL then gives the vector columns equal
        // weights.
        auto weights = search::DetectColumnTypes(*info, sample);

        const auto& e = cfg.embedding;
        std::vector<double> embedding;
        {
            // The chain below stops at the first step that fails and leaves its reason here, so
            // one return covers all the causes. If err is still empty at the end, the embedding
            // has been filled.
            std::string err;
            if (!e.enabled) {
                err = "embedding generation is not enabled in server configuration";
            } else if (auto ec = newEmbedClient(e.provider, e.model, e.voyage_api_key, e.voyage_base_url, e.openai_api_key,
                                                e.openai_base_url, e.gemini_api_key, e.gemini_base_url, e.ollama_url,
                                                e.per_attempt_timeout);
                       !ec) {
                err = ec.error().message;
            } else if (auto v = ec->client->Embed(llm::Context::Background(), query); !v) {
                err = v.error().Text();
            } else if (v->empty()) {
                err = "received empty embedding vector";
            } else {
                embedding = std::move(*v);
            }
            if (!err.empty()) return mcp::NewToolError(embeddingFailed(err, *table, query));
        }
        // Checked before the search, so the caller is told which column and which sizes disagree
        // instead of getting a database error.
        if (auto d = validateEmbeddingDimensions(vectors, embedding.size()); !d) {
            return mcp::NewToolError(fmt::format(
                "Embedding dimension mismatch: {}. Check that the embedding model matches the target column.", d.error().message));
        }

        // Shared by all results, as every row was scored with the same weights. It is filled while
        // the SQL is built, before any result refers to it.
        auto used = std::make_shared<std::map<std::string, double>>();
        const std::string sql = buildWeightedSearchSQL(*table, vectors, textColumns, weights, c.DistanceMetric, *used);
        std::vector<VectorSearchResult> results;
        {
            if (!pool) return mcp::NewToolError(searchFailed("no connection pool available", *table));
            auto lease = pool->Acquire();
            if (!lease) return mcp::NewToolError(searchFailed(lease.error().message, *table));
            // The order of the values must follow the SQL: the vector is $1 and the limit $2. Both
            // are sent as text, and the cast in the SQL turns the first into a vector.
            auto rows = (*lease)->QueryParams(sql, {formatEmbeddingForPostgres(embedding), std::to_string(c.TopN)});
            if (!rows) return mcp::NewToolError(searchFailed(rows.error().message, *table));
            for (const auto& row : rows->rows) {
                // One shared map per row, so its result can be copied and passed on without
                // copying the columns.
                auto map = std::make_shared<search::RowMap>();
                double distance = 0;
                for (std::size_t i = 0; i < row.size() && i < rows->columns.size(); ++i) {
                    // The distance is kept apart from the row's data, because it is a computed
                    // value and not a column of the table.
                    if (rows->columns[i] == "weighted_distance") {
                        if (row[i].kind == tsv::Cell::Kind::float64) distance = std::stod(row[i].text);
                        continue;
                    }
                    map->emplace(rows->columns[i], cellValue(row[i]));
                }
                results.push_back({map, distance, used});
            }
        }
        if (results.empty()) return mcp::NewToolSuccess(noResults(*table, query));

        // The chunks still follow the row order of the vector search here; the query's wording
        // comes in with RankChunks, which works on this list in place.
        auto chunks = chunkResults(results, textColumns, *table, c.ChunkSizeTokens, c.OverlapTokens);
        search::RankChunks(chunks, query);
        // Lambda is a share between 0 and 1, so a value such as 1.5 is read as 1 before the
        // selection.
        const double lambda = std::clamp(c.Lambda, 0.0, 1.0);
        auto diverse = search::NewMMRSelector(lambda).SelectChunks(chunks, mmrCount(c.MaxOutputTokens, c.ChunkSizeTokens));
        // The budget is applied last, to the varied selection, so that near-duplicates do not use
        // up tokens first.
        auto kept = search::SelectChunksWithinBudget(diverse, c.MaxOutputTokens);
        // Chunks existed but none fitted, which is a different answer from finding no rows. The
        // check comes before the layout is chosen, so it applies to all three formats.
        if (kept.empty()) return mcp::NewToolSuccess(overBudget(*table, query, c.MaxOutputTokens, diverse.size()));

        // The IDs layout takes all rows of the vector search, while the other two take only the
        // chunks that were kept.
        std::string layout = format == "summary"    ? formatSearchResultsSummary(kept, query)
                             : format == "ids_only" ? formatSearchResultsIDsOnly(results, query)
                                                    : formatSearchResults(kept, query, c, weights);
        std::int64_t tokens = 0;
        // A rough figure for the log, at four bytes per token and rounded down for each chunk: 403
        // bytes count as 100. The layouts use search::EstimateTokens instead.
        for (const auto& k : kept) tokens += static_cast<std::int64_t>(k.Text.size() / 4);
        logging::Info("similarity_search_executed",
                      {"table", *table, "query_length", static_cast<std::int64_t>(query.size()), "output_format", format,
                       "results_count", static_cast<std::int64_t>(kept.size()), "total_tokens", tokens, "token_budget",
                       c.MaxOutputTokens, "top_n", c.TopN, "lambda", c.Lambda});
        // Database and table are put in front of every layout, so that the reader can tell which
        // connection the rows came from.
        return mcp::NewToolSuccess(fmt::format("Database: {}\nTable: {}\n\n{}", client->DisplayName(), *table, layout));
    };
    return {std::move(def), std::move(handler)};
}

}  // namespace movrel::tools
