// One vector download as a process of its own, for tests that kill it midway:
//   tellan-vector-run-child <request JSON> <destination> <cache root>
// Plain http to loopback, one fetch at a time. Exit 0 when the bundle is published.
#include <cstdio>

#include "tellan/base/json/record.hpp"
#include "tellan/vector/run.hpp"

int main(int argc, char** argv) {
    using namespace tellan;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <request JSON> <destination> <cache root>\n", argv[0]);
        return 2;
    }
    auto request = json::from_text<vector::VectorRequest>(argv[1]);
    if (!request) {
        std::fprintf(stderr, "request: %s\n", request.error().c_str());
        return 2;
    }
    auto plan = vector::validate_vector_request(*request);
    if (!plan) {
        std::fprintf(stderr, "plan: %s\n", vector::vector_error_display(plan.error()).c_str());
        return 2;
    }
    auto options = vector::new_vector_run_options(argv[2], argv[3]);
    options.network.allowLoopbackHttp = true;
    options.concurrency = 1;
    auto manifest = vector::run_vector_download(*plan, options, {});
    if (!manifest) {
        std::fprintf(stderr, "run: %s\n", vector::vector_error_display(manifest.error()).c_str());
        return 1;
    }
    return 0;
}
