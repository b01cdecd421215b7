// search_knowledgebase over a knowledge-base file the test writes, with a loopback
// embedding endpoint that answers every query with the same vector.
#include <gtest/gtest.h>
#include "helpers/route_server.hpp"
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "tools/search_knowledgebase.hpp"

namespace movrel::tools {
namespace {

namespace fs = std::filesystem;
// Both provider keys hold this value, so call() can look for one string when it checks that an
// answer does not show a key.
const std::string kKbKey = "sk-kb-0123456789abcdefghij";

// Copies the floats as raw bytes in the machine's own byte order, four bytes to an element, so {1,
// 0, 0} becomes a 12-byte string.
std::string blob(const std::vector<float>& v) {
    std::string out(v.size() * 4, '\0');
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// A null text pointer is stored as SQL NULL, an empty string as empty text. The two vectors are
// raw bytes, usually from blob(), but a test may put bytes of a wrong length there.
struct Row {
    const char *text, *title, *section, *project, *version;
    std::string openai, voyage;
};

class Knowledgebase : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process reuse the name, which works because TearDown removes the directory.
        dir_ = fs::temp_directory_path() / ("kb-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The fixed answer [1,0,0] makes a chunk's expected cosine similarity its first component
        // divided by its length, so scores can be worked out by hand.
        svr_.Post("/v1/embeddings", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_content(R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[1,0,0]}],"model":"m"})",
                            "application/json");
        });
        svr_.set_keep_alive_timeout(1);
        // Binding comes before the thread starts, so the port is known when the base URLs are
        // built below.
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        while (!svr_.is_running()) std::this_thread::yield();
        cfg_.knowledgebase.embedding_provider = "openai";
        cfg_.knowledgebase.embedding_openai_api_key = kKbKey;
        cfg_.knowledgebase.embedding_openai_base_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
        cfg_.knowledgebase.embedding_voyage_api_key = kKbKey;
        // Both providers point at the same loopback server, so a test can switch provider by
        // changing embedding_provider alone.
        cfg_.knowledgebase.embedding_voyage_base_url = cfg_.knowledgebase.embedding_openai_base_url;
    }
    void TearDown() override {
        // The thread sits in listen_after_bind until the server stops, so stop must come before
        // join. Destroying the thread unjoined would end the process.
        svr_.stop();
        thread_.join();
        fs::remove_all(dir_);
    }

    // Creates a new database and returns its path. CREATE TABLE fails on a file that already has
    // the table, so names must differ within one test.
    std::string write(const std::string& name, const std::vector<Row>& rows, bool gemini = false) {
        std::string path = (dir_ / name).string();
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        std::string schema =
            "CREATE TABLE chunks (id INTEGER PRIMARY KEY, text TEXT, title TEXT, section TEXT, project_name TEXT, "
            "project_version TEXT, file_path TEXT, openai_embedding BLOB, voyage_embedding BLOB, ollama_embedding BLOB";
        // The closing parenthesis of CREATE TABLE comes from this line in both cases.
        schema += gemini ? ", gemini_embedding BLOB)" : ")";
        EXPECT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // The ollama column is not in the list and so stays NULL.
        sqlite3_prepare_v2(db, "INSERT INTO chunks (text, title, section, project_name, project_version, file_path, "
                               "openai_embedding, voyage_embedding) VALUES (?, ?, ?, ?, ?, 'f.md', ?, ?)", -1, &st, nullptr);
        for (const auto& r : rows) {
            // A statement that has been stepped must be reset before SQLite accepts new bindings.
            // On the first row the reset does nothing.
            sqlite3_reset(st);
            const char* texts[] = {r.text, r.title, r.section, r.project, r.version};
            // SQLite numbers parameters from 1, so texts[0] goes to parameter 1 and texts[4] to 5,
            // leaving 6 and 7 for the vectors.
            for (int i = 0; i < 5; ++i) {
                if (texts[i]) sqlite3_bind_text(st, i + 1, texts[i], -1, SQLITE_TRANSIENT);
                else sqlite3_bind_null(st, i + 1);
            }
            // An empty string still has a non-null data pointer, so it is stored as a zero-length
            // blob and not as NULL.
            sqlite3_bind_blob(st, 6, r.openai.data(), static_cast<int>(r.openai.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(st, 7, r.voyage.data(), static_cast<int>(r.voyage.size()), SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        }
        // Finalize has to precede close, because sqlite3_close refuses a connection that still has
        // open statements.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return path;
    }

    // Builds the tool anew from the current cfg_, so a changed setting takes effect at the next
    // call. Failed searches are also expected as a response, marked with isError.
    mcp::ToolResponse call(const std::string& path, json::Object args) {
        auto r = SearchKnowledgebaseTool(path, cfg_).handler(mcp::Context{}, args);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->content.size(), 1u);
        EXPECT_EQ(r->content[0].text.find(kKbKey), std::string::npos);
        return *r;
    }

    fs::path dir_;
    config::Config cfg_;
    ::tellan::testing::RouteServer svr_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(Knowledgebase, ListsProductsAndSearches) {
    auto path = write("kb.db", {
        {"Window functions compute over partitions.", "Windows", "Queries", "PostgreSQL", "17", blob({1, 0, 0}), ""},
        {"Unrelated text.", "", "", "PostgreSQL", "17", blob({0, 1, 0}), ""},
        {"Opposite.", "Neg", "", "PostgreSQL", "16", blob({-1, 0.1f, 0}), ""},
        {"Pools keep connections.", "Pools", "", "Movrel Quillon", "", blob({0.9f, 0.1f, 0}), ""},
        {"No project name.", "", "", "", "1", blob({0.5f, 0.5f, 0}), ""},
        {"Version unknown.", "", "", "PostGIS", nullptr, blob({1, 0, 0}), ""},
    });
    // The listing wins over the query. The row with an empty project name sorts first and has no
    // "Product:" line; the row with a NULL version is left out, so five of the six chunks are
    // counted: 1 + 1 + 1 + 2.
    EXPECT_EQ(call(path, {{"list_products", true}, {"query", "ignored"}}).content[0].text,
              "Available Products in Knowledgebase\n" + std::string(50, '=') + "\n\n"
              "  - Version 1 (1 chunks)\nProduct: Movrel Quillon\n  - (no version) (1 chunks)\n\n"
              "Product: PostgreSQL\n  - Version 16 (1 chunks)\n  - Version 17 (2 chunks)\n\n" +
                  std::string(50, '=') + "\nTotal: 5 chunks across all products\n");

    // The query is trimmed, top_n 2.9 acts as 2, and the empty string and the number 3 drop out of
    // the project filter. The PostgreSQL rows score 1, 0 and -0.995, so the last one is cut.
    auto r = call(path, {{"query", "  windows  "}, {"top_n", 2.9}, {"project_names", json::array({"", 3, "PostgreSQL"})}});
    ASSERT_FALSE(r.isError) << r.content[0].text;
    const std::string rule(80, '='), sep(80, '-');
    // The second hit has an empty title and section, and the lines for them are left out.
    EXPECT_EQ(r.content[0].text,
              "Knowledgebase Search Results: \"windows\"\nFilter - Projects: PostgreSQL\n" + rule + "\n\n"
              "Found 2 relevant chunks:\n\nResult 1/2\nProject: PostgreSQL 17\nTitle: Windows\nSection: Queries\n"
              "Similarity: 1.000\n\nWindow functions compute over partitions.\n\n" + sep + "\n\n"
              "Result 2/2\nProject: PostgreSQL 17\nSimilarity: 0.000\n\nUnrelated text.\n\n" + sep + "\n\n" + rule +
              "\nTotal: 2 results\n");
    // Negative similarities print with three decimals; 100 is cut to 20.
    auto all = call(path, {{"query", "q"}, {"top_n", 100}, {"project_versions", json::array({"16"})}});
    EXPECT_NE(all.content[0].text.find("Filter - Versions: 16\n"), std::string::npos);
    // The one version 16 row is {-1, 0.1, 0}: -1 divided by the square root of 1.01 is -0.995.
    EXPECT_NE(all.content[0].text.find("Similarity: -0.995\n"), std::string::npos) << all.content[0].text;

    // Filters that match nothing give an ordinary answer, which names both filters.
    auto none = call(path, {{"query", "q"}, {"project_names", json::array({"Nope"})}, {"project_versions", json::array({"9"})}});
    EXPECT_FALSE(none.isError);
    EXPECT_EQ(none.content[0].text, "No results found for query: \"q\" (projects: Nope; versions: 9)");

    struct Bad {
        json::Object args;
        std::string text;
    };
    // A blank query and an absent one get different messages. The string "true" does not count as
    // the boolean, so that call is treated as a search without a query.
    for (const auto& b : std::vector<Bad>{
             {{{"query", "   "}}, "query parameter is required when not using list_products"},
             {{}, "Missing or invalid 'query' argument"},
             {{{"list_products", "true"}}, "Missing or invalid 'query' argument"},
         }) {
        auto e = call(path, b.args);
        EXPECT_TRUE(e.isError);
        EXPECT_EQ(e.content[0].text, b.text);
    }
}

TEST_F(Knowledgebase, ProviderColumnsAndFallbacks) {
    // The voyage blobs are empty here, so a search set to voyage has to fall back to the openai
    // vectors, whose three dimensions match the query vector.
    auto openaiOnly = write("openai.db", {{"a", "", "", "P", "1", blob({1, 0, 0}), ""}, {"b", "", "", "P", "1", blob({0, 1, 0}), ""}});
    cfg_.knowledgebase.embedding_provider = "voyage";
    auto fell = call(openaiOnly, {{"query", "q"}});
    ASSERT_FALSE(fell.isError) << fell.content[0].text;
    EXPECT_NE(fell.content[0].text.find("Found 2 relevant chunks"), std::string::npos);

    // Two floats cannot be compared with a three-dimensional query, so the fallback finds nothing
    // usable and the error names the configured provider.
    auto wrongDims = write("dims.db", {{"a", "", "", "P", "1", blob({1, 0}), ""}});
    auto missing = call(wrongDims, {{"query", "q"}});
    EXPECT_TRUE(missing.isError);
    EXPECT_EQ(missing.content[0].text,
              "Knowledgebase search failed: the knowledgebase contains no voyage embeddings; rebuild it with voyage, or "
              "set knowledgebase.embedding_provider to the provider used to build it");

    // Its own column with a broken length still counts: no results, no error.
    auto broken = write("broken.db", {{"a", "", "", "P", "1", blob({1, 0, 0}), "abc"}});
    // Three bytes are not a whole float. The openai vector in the same row would fit, but the
    // non-empty voyage value rules out the fallback.
    auto empty = call(broken, {{"query", "q"}});
    EXPECT_FALSE(empty.isError);
    EXPECT_EQ(empty.content[0].text, "No results found for query: \"q\"");

    // A missing file is not created.
    auto nowhere = (dir_ / "absent.db").string();
    cfg_.knowledgebase.embedding_provider = "openai";
    auto open = call(nowhere, {{"query", "q"}});
    EXPECT_TRUE(open.isError);
    // Compares just the start, since the rest of the message depends on the failure's details.
    EXPECT_TRUE(open.content[0].text.starts_with("Knowledgebase search failed: failed to open knowledgebase: "))
        << open.content[0].text;
    // A plain sqlite3_open, as in write(), would create the missing file.
    EXPECT_FALSE(fs::exists(nowhere));
    // This file was searched successfully above, so the error comes from the empty provider name
    // alone.
    cfg_.knowledgebase.embedding_provider = "";
    EXPECT_EQ(call(openaiOnly, {{"query", "q"}}).content[0].text,
              "Failed to generate query embedding: knowledgebase embedding provider not configured");
}

}  // namespace
}  // namespace movrel::tools
