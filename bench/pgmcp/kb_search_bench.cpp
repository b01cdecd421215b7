// The knowledge-base search (open, filter, decode, cosine, best 5) over a generated file
// of 50,000 chunks of 768 dimensions, against the same search in Python sqlite3 with
// numpy on the same file and query vector. Prints searches per second of both.
//
//   pgmcp-kb-bench [chunks] [seconds]
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/search_knowledgebase.hpp"

namespace fs = std::filesystem;

namespace {

// Writes a SQLite file of random vectors, draws a query from the same generator and times the C++
// search until the wanted seconds have passed, then starts the Python peer on the same two files.
// Both files have to be on disk before either side runs. The first search warms up and also
// supplies the best text that the peer must match, so the exit code is 0 only when both sides name
// the same best chunk.
constexpr int kDims = 768;

// BEGIN rides along with CREATE TABLE and COMMIT follows the last insert, so SQLite does not sync
// the file for each row. Only openai_embedding is filled and the two other embedding columns stay
// NULL, which is why main searches with "openai".
void build(const std::string& path, int chunks, std::mt19937& gen) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE chunks (id INTEGER PRIMARY KEY, text TEXT, title TEXT, section TEXT, project_name TEXT, "
                 "project_version TEXT, file_path TEXT, openai_embedding BLOB, voyage_embedding BLOB, "
                 "ollama_embedding BLOB); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO chunks (text, title, section, project_name, project_version, file_path, "
                       "openai_embedding) VALUES (?, ?, 'Section', ?, ?, ?, ?)",
                       -1, &st, nullptr);
    std::normal_distribution<float> normal;
    std::vector<float> v(kDims);
    const char* products[] = {"PostgreSQL", "PostGIS", "Movrel Quillon", "Movrel Tessera"};
    for (int i = 0; i < chunks; ++i) {
        // Independent normal draws do not give unit vectors: the length is near the square root of
        // 768, about 27.7.
        for (auto& x : v) x = normal(gen);
        std::string text = fmt::format("Chunk {} of the generated documentation, a paragraph of about this length.", i);
        std::string title = fmt::format("Title {}", i % 997);
        // A stepped statement must be reset before it takes new bindings.
        sqlite3_reset(st);
        // text and title end with this pass, so SQLite copies them; the product names and literals
        // outlive the statement and are bound by pointer.
        sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, products[i % 4], -1, SQLITE_STATIC);
        // Version and product are tied, since i % 4 and i % 2 share parity: products 0 and 2 get
        // 16, products 1 and 3 get 17.
        sqlite3_bind_text(st, 4, i % 2 ? "17" : "16", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 5, "docs/page.md", -1, SQLITE_STATIC);
        // Raw floats in the machine's byte order, 768 * 4 = 3072 bytes a row.
        sqlite3_bind_blob(st, 6, v.data(), kDims * 4, SQLITE_TRANSIENT);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    const int chunks = argc > 1 ? std::atoi(argv[1]) : 50000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    fs::path dir = fs::temp_directory_path() / fmt::format("kb-bench-{}", getpid());
    fs::create_directories(dir);
    const std::string path = (dir / "kb.db").string(), qpath = (dir / "query.f32").string();
    // The fixed seed repeats the data from run to run. The query is drawn after the chunks, so
    // another chunk count also gives another query.
    std::mt19937 gen(42);
    build(path, chunks, gen);
    std::vector<float> query(kDims);
    std::normal_distribution<float> normal;
    for (auto& x : query) x = normal(gen);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // peer reads it.
    std::ofstream(qpath, std::ios::binary).write(reinterpret_cast<const char*>(query.data()), kDims * 4);

    auto once = [&] { return movrel::tools::searchKB(path, query, {}, 5, {}, "openai"); };
    auto first = once();  // warms the page cache
    // Five results are required, so a chunk count below 5 ends here too.
    if (!first || first->size() != 5) {
        std::fprintf(stderr, "search failed: %s\n", first ? "too few results" : first.error().message.c_str());
        return 1;
    }
    int n = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    // The clock is read after each search, so the last one may pass the limit and still counts; 50
    // searches in 10.1 s give 4.95 per second.
    while (elapsed < seconds) {
        if (!once()) return 1;
        ++n;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double ours = n / elapsed;

    // Debian's Python with its numpy; OpenBLAS tuning variables slow numpy, so the peer runs without them, on one thread as the tool does.
    std::string cmd = fmt::format("env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 /usr/bin/python3 {} {} {} {} > {}/peer.txt",
                                  PGMCP_KB_PEER, path, qpath, seconds, dir.string());
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "the Python peer failed: %s\n", cmd.c_str());
        return 1;
    }
    double peer = 0;
    char best[256] = {0};
    if (std::FILE* f = std::fopen((dir / "peer.txt").c_str(), "r")) {
        // The rate comes first and the rest of the line, spaces included, is the best text. The
        // width 255 leaves room for the terminator in best.
        if (std::fscanf(f, "%lf %255[^\n]", &peer, best) < 1) peer = 0;
        std::fclose(f);
    }
    std::printf("knowledge-base search, %d chunks of %d dimensions, best 5\n", chunks, kDims);
    std::printf("movrel-postgres-mcp  %8.2f searches/s  best: %s\n", ours, first->front().Text.c_str());
    std::printf("python sqlite3+numpy %8.2f searches/s  best: %s\n", peer, best);
    std::printf("ratio %.2fx\n", peer > 0 ? ours / peer : 0.0);
    fs::remove_all(dir);
    return first->front().Text == best ? 0 : 1;
}
