// Hosts of "ü." labels ending in "test", of 10 KB, 100 KB and 1 MB: read by the URL reader,
// and registered as the content URI of a 3D Tiles tileset (resolved against the tileset's
// address, then read again as the download does). node_url.mjs reads the same hosts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tellan/base/http/url.hpp"
#include "tellan/tiles3d/resource.hpp"

namespace {

using namespace tellan;

std::string host_of(std::int64_t bytes) {
    std::string host;
    for (std::int64_t i = 0; i < (bytes - 4) / 3; ++i) host += "\xc3\xbc.";
    return host + "test";
}

void ReadHost(benchmark::State& state) {
    const std::string text = "https://" + host_of(state.range(0)) + "/";
    for (auto _ : state) {
        auto url = http::parse_url(text);
        if (!url) std::abort();
        benchmark::DoNotOptimize(url);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void RegisterContentUri(benchmark::State& state) {
    const std::string uri = "https://" + host_of(state.range(0)) + "/c.b3dm";
    tiles3d::ReferenceContext context;
    context.current = tiles3d::root_request("https://tiles.example.com/tileset.json");
    context.root_url = context.current.url;
    for (auto _ : state) {
        auto local = tiles3d::register_resource_reference(context, uri, tiles3d::kIdentity, tiles3d::ResourceKind::Content);
        if (!local) std::abort();
        benchmark::DoNotOptimize(local);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(uri.size()));
}

BENCHMARK(ReadHost)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(RegisterContentUri)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
