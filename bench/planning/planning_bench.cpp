// Plans a request of one million tiles (grids, totals, disk budget, fingerprint and plan
// hash), with and without a boundary, as every caller does before it compares hashes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>

#include "tellan/core/tile_grid.hpp"
#include "tellan/task_engine/imagery_planning.hpp"

namespace {

using namespace tellan::task_engine;

SourceDescriptor source() {
    return {.id = "imagery",
            .displayName = "Imagery",
            .attribution = "©",
            .license = "licence",
            .bulkDownloadAllowed = true,
            .tileSize = 256,
            .minZoom = 0,
            .maxZoom = 22,
            .configRevision = std::string(64, 'a')};
}

// 1000 × 1000 tiles at zoom 16, a quarter tile inside the edges.
TaskSpec million_tile_request() {
    const double n = 1 << 16;
    const double x0 = 53000, y0 = 24000;
    auto lon = [&](double x) { return x / n * 360 - 180; };
    TaskSpec spec;
    spec.sourceId = "imagery";
    spec.bounds = {lon(x0 + 0.25), tellan::core::tile_row_latitude(y0 + 999.75, n), lon(x0 + 999.75),
                   tellan::core::tile_row_latitude(y0 + 0.25, n)};
    spec.zoomLevels = {16};
    spec.outputFormats = {OutputFormat::geotiff, OutputFormat::mbtiles};
    spec.outputDirectory = "/home/user/Tellan Agent/imagery";
    spec.limits = {kMaxPlanTiles, kMaxPlanDecodedBytes};
    return spec;
}

// Plans `spec` once per iteration; `tiles`, when given, is the total the plan must hold.
void plan_repeatedly(benchmark::State& state, const TaskSpec& spec, std::optional<std::uint64_t> tiles) {
    const SourceDescriptor descriptor = source();
    const tellan::UtcTime now = tellan::UtcTime::now();
    for (auto _ : state) {
        auto plan = plan_task_spec(spec, descriptor, now);
        benchmark::DoNotOptimize(plan);
        if (!plan) state.SkipWithError(plan.error().message.c_str());
        else if (tiles && plan->totalTiles != *tiles) state.SkipWithError("plan did not hold the expected tiles");
    }
}

void BM_PlanMillionTiles(benchmark::State& state) { plan_repeatedly(state, million_tile_request(), 1'000'000); }
BENCHMARK(BM_PlanMillionTiles)->Unit(benchmark::kMicrosecond);

// The same area given as a boundary of 4096 positions, validated and hashed with the spec.
void BM_PlanMillionTilesWithBoundary(benchmark::State& state) {
    TaskSpec spec = million_tile_request();
    spec.outputFormats = {OutputFormat::geotiff};
    const auto [w, s, e, n] = spec.bounds;
    tellan::core::Ring ring;
    const int per_side = 1024;
    for (int i = 0; i < per_side; ++i) ring.push_back({w + (e - w) * i / per_side, s});
    for (int i = 0; i < per_side; ++i) ring.push_back({e, s + (n - s) * i / per_side});
    for (int i = 0; i < per_side; ++i) ring.push_back({e - (e - w) * i / per_side, n});
    for (int i = 0; i < per_side; ++i) ring.push_back({w, n - (n - s) * i / per_side});
    ring.push_back(ring.front());
    spec.boundary = BoundaryGeometry{{{ring}}};
    plan_repeatedly(state, spec, 1'000'000);
}
BENCHMARK(BM_PlanMillionTilesWithBoundary)->Unit(benchmark::kMicrosecond);

// The whole world at zoom levels 0 to 9, ten grids.
void BM_PlanAllZoomLevels(benchmark::State& state) {
    TaskSpec spec = million_tile_request();
    spec.zoomLevels.clear();
    for (std::uint8_t z = 0; z <= 9; ++z) spec.zoomLevels.push_back(z);
    spec.bounds = {-180, -85, 180, 85};
    plan_repeatedly(state, spec, std::nullopt);
}
BENCHMARK(BM_PlanAllZoomLevels)->Unit(benchmark::kMicrosecond);

}  // namespace
