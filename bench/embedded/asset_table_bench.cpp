// Lookup must stay constant-time and allocation-free; serving decompresses on each request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tellan/embedded/asset_table.hpp"
#include "tellan/embedded/csp.hpp"

namespace {

using tellan::embedded::AssetTable;

// The table is built on the first call and then shared by all the benchmarks here, so its
// construction does not recur in the measured loops.
const AssetTable& table() {
    static const AssetTable t = tellan::embedded::embedded_asset_table();
    return t;
}

void BM_FindAsset(benchmark::State& state) {
    // The paths are copied out beforehand, so the loop itself allocates nothing of its own.
    // Cycling through them visits each entry in turn; the table must not be empty, as the index is
    // taken modulo its size.
    std::vector<std::string> paths;
    for (const auto& entry : table().entries()) paths.emplace_back(entry.path);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table().find_asset(paths[i]));
        i = (i + 1) % paths.size();
    }
}
BENCHMARK(BM_FindAsset);

// Measures the lookup of a path that is meant to be absent.
void BM_FindMissingAsset(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(table().find_asset("/assets/missing-chunk.js"));
}
BENCHMARK(BM_FindMissingAsset);

void BM_ServeEntryDocument(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(tellan::embedded::serve_asset(table(), "/", tellan::embedded::kProductionPolicy));
}
BENCHMARK(BM_ServeEntryDocument);

// The largest file of the table, decompressed as it is served.
void BM_ServeLargestFile(benchmark::State& state) {
    std::string largest;
    std::size_t size = 0;
    for (const auto& entry : table().entries()) {
        auto bytes = table().read_asset(entry.path);
        // Compares sizes after decompression, since that is the work being timed; of equal files
        // the first is kept.
        if (bytes && bytes->size() > size) {
            size = bytes->size();
            largest = entry.path;
        }
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(tellan::embedded::serve_asset(table(), largest, tellan::embedded::kProductionPolicy));
    // The rate counts decompressed bytes, not the stored ones.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetLabel(largest);
}
BENCHMARK(BM_ServeLargestFile);

}  // namespace
