// search_knowledgebase: products of the documentation knowledge base, and its chunks
// nearest to the query by cosine similarity. The file is only ever read.
#include "tools/search_knowledgebase.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <queue>

#include "textfmt/textfmt.hpp"

namespace movrel::tools {
namespace {

// Runs a semantic search over an SQLite file of embedded documentation chunks and formats the
// answer as text. The handler either lists products through listKBProducts or embeds the query
// with generateKBQueryEmbedding and passes vector and provider name to searchKB. searchKB scans
// the rows that pass the filters, scores each usable vector by cosine and keeps the best few in a
// heap, which formatKBResults then prints. Every call opens its own read-only connection, so calls
// share nothing but the path and the configuration. The provider name has to travel with the
// vector, because it decides which embedding column is compared.
constexpr const char* kSearchKnowledgebaseDescription =
    "Search the pre-built documentation knowledgebase for relevant information.\n\n"
    "<critical>\nIMPORTANT: Product names require EXACT matches. \"Movrel\" will NOT match \"Movrel Quillon\", "
    "\"Movrel Tessera\" or \"Movrel Harbor\": these are separate products. ALWAYS call this tool with "
    "list_products=true first to learn the exact product names before filtering by project_names.\n</critical>\n\n"
    "Use this tool when you need information about:\n"
    "- PostgreSQL features, syntax, functions\n"
    "- Movrel products and capabilities\n"
    "- Other documented products and technologies\n\n"
    "The knowledgebase holds chunked, embedded documentation from several sources and is searched semantically.\n\n"
    "Note: \"project\" and \"product\" mean the same thing in this tool: the software being documented.\n\n"
    "<workflow>\n1. First call with {\"list_products\": true} to see the available products\n"
    "2. Note the exact product names in the output\n"
    "3. Search with a query and project_names holding those exact names\n</workflow>\n\n"
    "<troubleshooting>\nIf a search returns zero results:\n"
    "- A wrong product name is the usual cause: call with list_products=true\n"
    "- Try the search without the project_names filter\n"
    "- Check for typos and partial names\n</troubleshooting>\n\n"
    "<examples>\n"
    "\xE2\x9C\x93 {\"list_products\": true} (do this first)\n"
    "\xE2\x9C\x93 {\"query\": \"window functions\"}\n"
    "\xE2\x9C\x93 {\"query\": \"configuring connection pools\", \"project_names\": [\"Movrel Quillon\"]}\n"
    "\xE2\x9C\x93 {\"query\": \"tile caching\", \"project_names\": [\"Movrel Tessera\"]}\n"
    "\xE2\x9C\x93 {\"query\": \"JSON functions\", \"project_names\": [\"PostgreSQL\"], \"project_versions\": [\"17\"]}\n"
    "</examples>";

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
    return out;
}

// Gives an empty list when the argument is absent or not an array, and searchKB takes an empty
// list as no filter. Elements that are not strings, or are empty, are dropped silently: ["", 17,
// "16"] becomes ["16"].
std::vector<std::string> stringList(const json::Object& args, const char* name) {
    std::vector<std::string> out;
    auto it = args.find(name);
    if (it == args.end() || !it->second.is_array()) return out;
    for (const auto& e : it->second.as_array())
        if (e.is_string() && !e.as_string().empty()) out.push_back(e.as_string());
    return out;
}

// The file opened read-only: a wrong path fails instead of leaving an empty file.
struct DB {
    // Owned by this struct and closed by its destructor. SQLite usually hands back a handle even
    // when opening fails, so the error path needs the close as well. A copy would close the handle
    // twice, hence openKB takes a reference.
    sqlite3* db = nullptr;
    ~DB() {
        if (db) sqlite3_close(db);
    }
};

tellan::Result<void> openKB(DB& d, const std::string& path) {
    // NOMUTEX drops SQLite's own locking on the connection, so one connection must not be used by
    // two threads at once. This holds because each caller opens a local one.
    int rc = sqlite3_open_v2(path.c_str(), &d.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // The handle is null only when SQLite could not allocate it; then the message has to come
        // from the return code alone.
        std::string why = d.db ? sqlite3_errmsg(d.db) : sqlite3_errstr(rc);
        return tellan::fail("KB", "failed to open knowledgebase: " + why);
    }
    return {};
}

// Finalizes the statement on every return path. Declare a Stmt after its DB, so that it is
// destroyed first: sqlite3_close refuses to close a connection that still has unfinalized
// statements.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() {
        if (s) sqlite3_finalize(s);
    }
};

// SQL NULL becomes an empty string. The text is fetched before its byte count, so the count
// belongs to the UTF-8 form, and using the count keeps zero bytes inside the text.
std::string columnText(sqlite3_stmt* s, int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// Gives the position of the provider's embedding in the SELECT of searchKB: 6 openai, 7 voyage, 8
// ollama, 9 gemini. An unknown provider name gets 6. Reordering that SELECT means changing these
// numbers too.
int ownColumn(const std::string& provider) {
    const std::string p = textfmt::ToLower(provider);
    if (p == "gemini") return 9;
    if (p == "ollama") return 8;
    if (p == "voyage") return 7;
    return 6;
}

// Cosine of a packed little-endian float32 vector against the query, in double.
double cosineBlob(const unsigned char* blob, std::size_t dims, const std::vector<float>& q, double qq) {
    // Vectors of different lengths come from different models and cannot be compared, so they
    // score 0 rather than fail.
    if (dims != q.size()) return 0;
    double dot = 0, vv = 0;
    for (std::size_t i = 0; i < dims; ++i) {
        float f;
        // Copied bytewise because a blob pointer need not be aligned for float. The bytes are
        // taken in the host's order.
        std::memcpy(&f, blob + 4 * i, 4);
        dot += static_cast<double>(f) * static_cast<double>(q[i]);
        vv += static_cast<double>(f) * static_cast<double>(f);
    }
    // A zero vector has no direction; returning 0 avoids a division by zero. For (3,4) against
    // (4,3), dot is 24 and both squared lengths are 25, giving 24 / (5 * 5) = 0.96.
    if (vv == 0 || qq == 0) return 0;
    return dot / (std::sqrt(vv) * std::sqrt(qq));
}

}  // namespace

// The same measure as cosineBlob for two vectors in memory, with both lengths computed here. (1,0)
// against (1,1) gives 1 / (1 * 1.414), about 0.707. Unequal sizes, empty vectors and zero vectors
// give 0.
double cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 0;
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
        aa += static_cast<double>(a[i]) * static_cast<double>(a[i]);
        bb += static_cast<double>(b[i]) * static_cast<double>(b[i]);
    }
    if (aa == 0 || bb == 0) return 0;
    return dot / (std::sqrt(aa) * std::sqrt(bb));
}

// Groups the chunks by product and version and writes one heading per product with its versions
// below. The ORDER BY is what keeps the versions of a product together; without it the comparison
// with the previous name would repeat headings.
tellan::Result<std::string> listKBProducts(const std::string& path) {
    DB d;
    if (auto r = openKB(d, path); !r) return std::unexpected(r.error());
    Stmt st;
    const char* sql =
        "SELECT project_name, project_version, COUNT(*) as chunk_count FROM chunks GROUP BY project_name, "
        "project_version ORDER BY project_name, project_version";
    if (sqlite3_prepare_v2(d.db, sql, -1, &st.s, nullptr) != SQLITE_OK)
        return tellan::fail("KB", std::string("query failed: ") + sqlite3_errmsg(d.db));
    std::string out = "Available Products in Knowledgebase\n" + std::string(50, '=') + "\n\n";
    std::string last;
    bool heading = false;
    std::int64_t total = 0;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        // Groups with a NULL name or version are left out of both the list and the total.
        if (sqlite3_column_type(st.s, 0) == SQLITE_NULL || sqlite3_column_type(st.s, 1) == SQLITE_NULL) continue;
        std::string name = columnText(st.s, 0), version = columnText(st.s, 1);
        std::int64_t count = sqlite3_column_int64(st.s, 2);
        if (name != last) {
            // The blank line separates products, so the first heading gets none.
            if (heading) out += "\n";
            out += fmt::format("Product: {}\n", name);
            heading = true;
            last = name;
        }
        out += version.empty() ? fmt::format("  - (no version) ({} chunks)\n", count)
                               : fmt::format("  - Version {} ({} chunks)\n", version, count);
        total += count;
    }
    // The loop ends on any code other than a row, so a read error midway has to be told apart from
    // the regular end; otherwise a partial list would pass as complete.
    if (rc != SQLITE_DONE) return tellan::fail("KB", std::string("query failed: ") + sqlite3_errmsg(d.db));
    out += "\n" + std::string(50, '=') + fmt::format("\nTotal: {} chunks across all products\n", total);
    return out;
}

tellan::Result<bool> kbHasGeminiColumn(sqlite3* db) {
    Stmt st;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(chunks)", -1, &st.s, nullptr) != SQLITE_OK)
        return tellan::fail("KB", std::string("failed to inspect knowledgebase schema: ") + sqlite3_errmsg(db));
    // The position of the "name" field is looked up by its label instead of being assumed.
    int nameCol = -1;
    for (int i = 0; i < sqlite3_column_count(st.s); ++i) {
        const char* n = sqlite3_column_name(st.s, i);
        if (n && textfmt::ToLower(n) == "name") nameCol = i;
    }
    if (nameCol < 0) return tellan::fail("KB", "failed to inspect knowledgebase schema: unexpected PRAGMA output");
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        if (sqlite3_column_type(st.s, nameCol) != SQLITE_NULL && columnText(st.s, nameCol) == "gemini_embedding") return true;
    }
    if (rc != SQLITE_DONE)
        return tellan::fail("KB", std::string("failed to inspect knowledgebase schema: ") + sqlite3_errmsg(db));
    return false;
}

// Reads every row that passes the filters, with no vector index, so the cost grows with the number
// of matching chunks. Memory stays small, since at most topN + 1 results are held at a time.
tellan::Result<std::vector<KBSearchResult>> searchKB(const std::string& path, const std::vector<float>& query,
                                                     const std::vector<std::string>& products, std::int64_t topN,
                                                     const std::vector<std::string>& versions,
                                                     const std::string& provider) {
    DB d;
    if (auto r = openKB(d, path); !r) return std::unexpected(r.error());
    auto gemini = kbHasGeminiColumn(d.db);
    if (!gemini) return std::unexpected(gemini.error());
    // Without a gemini column a literal NULL takes its place, so index 9 exists in either case and
    // the file stays searchable for the other providers. The condition 1=1 lets each filter be
    // appended with AND.
    std::string sql = fmt::format(
        "SELECT text, title, section, project_name, project_version, file_path, openai_embedding, voyage_embedding, "
        "ollama_embedding, {} FROM chunks WHERE 1=1",
        *gemini ? "gemini_embedding" : "NULL");
    // Builds the placeholder list for IN: 3 gives "?, ?, ?". The values themselves are bound below
    // and never become part of the SQL text.
    auto marks = [](std::size_t n) {
        std::string m;
        for (std::size_t i = 0; i < n; ++i) m += i ? ", ?" : "?";
        return m;
    };
    if (!products.empty()) sql += " AND project_name IN (" + marks(products.size()) + ")";
    if (!versions.empty()) sql += " AND project_version IN (" + marks(versions.size()) + ")";
    Stmt st;
    if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK)
        return tellan::fail("KB", std::string("query failed: ") + sqlite3_errmsg(d.db));
    // SQLite counts parameters from 1, and the binding order must follow the order of the IN
    // clauses. Two products and one version take 1, 2 and 3.
    int at = 1;
    for (const auto& p : products) sqlite3_bind_text(st.s, at++, p.c_str(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    for (const auto& v : versions) sqlite3_bind_text(st.s, at++, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);

    const int own = ownColumn(provider);
    const bool isGemini = textfmt::ToLower(provider) == "gemini";
    // The query's squared length is the same for every row, so it is summed once here and handed
    // to cosineBlob.
    double qq = 0;
    for (float f : query) qq += static_cast<double>(f) * static_cast<double>(f);
    // The best top N so far, worst on top; texts are copied only for rows that enter.
    auto worse = [](const KBSearchResult& a, const KBSearchResult& b) { return a.Similarity > b.Similarity; };
    std::priority_queue<KBSearchResult, std::vector<KBSearchResult>, decltype(worse)> best(worse);
    // A negative topN becomes 0, and with 0 no row enters the heap.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(topN, 0));
    // examined counts rows with all six text fields present, results those that also have a usable
    // vector. Together with ownSeen they separate an empty match from a file built with another
    // provider.
    std::size_t results = 0, examined = 0;
    bool ownSeen = false;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        bool unreadable = false;
        // A NULL in any of the six text columns skips the row before it is counted.
        for (int i = 0; i < 6; ++i) unreadable = unreadable || sqlite3_column_type(st.s, i) == SQLITE_NULL;
        if (unreadable) continue;
        const unsigned char* vec = nullptr;
        std::size_t dims = 0;
        auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(st.s, own));
        if (bytes > 0) {
            // Set even when the length is no multiple of 4. Such a row gets no vector and no
            // fallback either, but it does show that the provider's column is filled.
            ownSeen = true;
            if (bytes % 4 == 0) {
                vec = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, own));
                dims = bytes / 4;
            }
        } else if (!isGemini) {
            // The row has nothing in the provider's own column, so the first other column with
            // exactly the query's dimension is used. A query of 1536 floats accepts only a blob of
            // 6144 bytes. Gemini is excluded from this fallback.
            for (int c : {6, 7, 8}) {
                auto n = static_cast<std::size_t>(sqlite3_column_bytes(st.s, c));
                if (n == 0 || n % 4 != 0 || n / 4 != query.size()) continue;
                vec = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, c));
                dims = n / 4;
                break;
            }
        }
        ++examined;
        if (!vec) continue;
        ++results;
        // Must happen before the next step, which invalidates the blob pointer. A vector from the
        // provider's own column with another dimension scores 0 here and still counts as a result.
        double sim = cosineBlob(vec, dims, query, qq);
        // Once the heap is full, a row has to beat the worst one kept; an equal score does not
        // displace it. Testing before the texts are copied keeps rejected rows cheap.
        if (keep == 0 || (best.size() == keep && !(sim > best.top().Similarity))) continue;
        KBSearchResult r{columnText(st.s, 0), columnText(st.s, 1), columnText(st.s, 2),
                         columnText(st.s, 3), columnText(st.s, 4), columnText(st.s, 5), sim};
        best.push(std::move(r));
        // The heap holds one entry too many for a moment, and dropping the top removes the lowest
        // similarity.
        if (best.size() > keep) best.pop();
    }
    if (rc != SQLITE_DONE) return tellan::fail("KB", std::string("query failed: ") + sqlite3_errmsg(d.db));
    // Reported only if rows were read, none gave a vector and the provider's column was empty in
    // all of them. Filters that match no row leave examined at 0 and give an empty list instead.
    if (results == 0 && examined > 0 && !ownSeen) {
        return tellan::fail("KB", fmt::format("the knowledgebase contains no {0} embeddings; rebuild it with {0}, or set "
                                              "knowledgebase.embedding_provider to the provider used to build it",
                                              provider));
    }
    std::vector<KBSearchResult> out;
    // The heap yields the worst first, say 0.7, 0.8, 0.9, so the list is reversed afterwards to
    // put the best in front.
    while (!best.empty()) {
        out.push_back(best.top());
        best.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Uses the knowledgebase settings, which are separate from the embedding section that
// similarity_search reads. The provider name is returned with the vector so that searchKB compares
// against the matching column.
tellan::Result<std::pair<std::vector<float>, std::string>> generateKBQueryEmbedding(const config::Config& cfg,
                                                                                    const std::string& query) {
    const auto& kb = cfg.knowledgebase;
    if (kb.embedding_provider.empty()) return tellan::fail("KB", "knowledgebase embedding provider not configured");
    auto client = newEmbedClient(kb.embedding_provider, kb.embedding_model, kb.embedding_voyage_api_key,
                                 kb.embedding_voyage_base_url, kb.embedding_openai_api_key, kb.embedding_openai_base_url,
                                 kb.embedding_gemini_api_key, kb.embedding_gemini_base_url, kb.embedding_ollama_url,
                                 kb.embedding_per_attempt_timeout);
    if (!client) return std::unexpected(client.error());
    // Runs under the background context, so the caller's request context is not passed on to the
    // embedding call.
    auto vec = client->client->Embed(llm::Context::Background(), query);
    if (!vec) return tellan::fail("KB", vec.error().Text());
    if (vec->empty()) return tellan::fail("KB", "received empty embedding vector");
    // Narrowed to float, the width of the stored vectors.
    std::vector<float> out(vec->begin(), vec->end());
    return std::make_pair(std::move(out), kb.embedding_provider);
}

// The heading repeats the filters in use, and the title, section and version are left out where
// empty. The similarity is rounded to three decimals, so 0.87654 prints as 0.877. FilePath is not
// printed.
std::string formatKBResults(const std::vector<KBSearchResult>& results, const std::string& query,
                            const std::vector<std::string>& products, const std::vector<std::string>& versions) {
    std::string out = fmt::format("Knowledgebase Search Results: {}\n", textfmt::Quote(query));
    if (!products.empty()) {
        out += "Filter - Projects: " + joined(products);
        if (!versions.empty()) out += "; Versions: " + joined(versions);
        out += "\n";
    } else if (!versions.empty()) {
        out += "Filter - Versions: " + joined(versions) + "\n";
    }
    out += std::string(80, '=') + "\n\n";
    out += fmt::format("Found {} relevant chunks:\n\n", results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        out += fmt::format("Result {}/{}\n", i + 1, results.size());
        out += r.ProjectVersion.empty() ? fmt::format("Project: {}\n", r.ProjectName)
                                        : fmt::format("Project: {} {}\n", r.ProjectName, r.ProjectVersion);
        if (!r.Title.empty()) out += "Title: " + r.Title + "\n";
        if (!r.Section.empty()) out += "Section: " + r.Section + "\n";
        out += fmt::format("Similarity: {:.3f}\n\n", r.Similarity);
        out += r.Text + "\n\n" + std::string(80, '-') + "\n\n";
    }
    out += std::string(80, '=') + fmt::format("\nTotal: {} results\n", results.size());
    return out;
}

Tool SearchKnowledgebaseTool(const std::string& path, const config::Config& cfg) {
    mcp::Tool def;
    def.name = "search_knowledgebase";
    def.description = kSearchKnowledgebaseDescription;
    def.inputSchema.properties = json::object({
        {"query", json::object({{"type", "string"}, {"description", "Natural language search query (required unless list_products is true)"}})},
        {"project_names",
         json::object({{"type", "array"},
                       {"items", json::object({{"type", "string"}})},
                       {"description", "Filter by project/product name(s) (e.g., ['PostgreSQL'], ['Movrel', 'PostGIS'])"}})},
        {"project_versions",
         json::object({{"type", "array"},
                       {"items", json::object({{"type", "string"}})},
                       {"description", "Filter by project/product version(s) (e.g., ['17'], ['16', '17'])"}})},
        {"top_n", json::object({{"type", "integer"}, {"default", 5}, {"description", "Number of results to return (default: 5, max: 20)"}})},
        {"list_products",
         json::object({{"type", "boolean"},
                       {"description",
                        "If true, returns only the list of available products and versions in the knowledgebase "
                        "(ignores other parameters). Use this to discover what documentation is available before "
                        "searching."}})},
    });
    // The path is copied into the handler but the configuration is held by reference, so cfg must
    // outlive the tool. Failures come back as tool errors with a text, not as a failed Result.
    Handler handler = [path, &cfg](const mcp::Context&, const json::Object& args) -> tellan::Result<mcp::ToolResponse> {
        // Only a boolean true counts; the string "true" goes on to the search. This branch needs
        // no query and makes no embedding call.
        if (auto l = args.find("list_products"); l != args.end() && l->second.is_bool() && l->second.as_bool()) {
            auto list = listKBProducts(path);
            if (!list) return mcp::NewToolError("Failed to list products: " + list.error().message);
            return mcp::NewToolSuccess(*list);
        }
        auto raw = StringArg(args, "query");
        if (!raw) return mcp::NewToolError("Missing or invalid 'query' argument");
        std::string query(textfmt::TrimSpace(*raw));
        // Catches a query of nothing but spaces, which StringArg lets through.
        if (query.empty()) return mcp::NewToolError("query parameter is required when not using list_products");
        auto products = stringList(args, "project_names");
        auto versions = stringList(args, "project_versions");
        std::int64_t topN = 5;
        if (auto t = args.find("top_n"); t != args.end() && t->second.is_number()) {
            // Truncated first, then limited to 1 through 20: 7.9 gives 7, 0.5 and -3 give 1, 100
            // gives 20. The limits are checked on the double, so a huge number never reaches the
            // integer cast.
            double v = std::trunc(t->second.to_f64());
            topN = v <= 0 ? 1 : v > 20 ? 20 : static_cast<std::int64_t>(v);
        }
        auto emb = generateKBQueryEmbedding(cfg, query);
        if (!emb) return mcp::NewToolError("Failed to generate query embedding: " + emb.error().message);
        auto results = searchKB(path, emb->first, products, topN, versions, emb->second);
        if (!results) return mcp::NewToolError("Knowledgebase search failed: " + results.error().message);
        // Finding nothing is a successful answer, not a tool error.
        if (results->empty()) {
            std::string text = "No results found for query: " + textfmt::Quote(query);
            if (!products.empty()) {
                text += " (projects: " + joined(products);
                if (!versions.empty()) text += "; versions: " + joined(versions);
                text += ")";
            }
            return mcp::NewToolSuccess(text);
        }
        return mcp::NewToolSuccess(formatKBResults(*results, query, products, versions));
    };
    return {std::move(def), std::move(handler)};
}

}  // namespace movrel::tools
