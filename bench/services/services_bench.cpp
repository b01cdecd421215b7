// current_user_id (read before nearly every command and in every routed call) against a bare
// libsecret lookup of the same credential entry, on the real Secret Service.
#include <benchmark/benchmark.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "services/account.hpp"
#include "services/service_state.hpp"

namespace {

using namespace tellan;

const char* kOrigin = "http://127.0.0.1:9";

services::ServiceState& state() {
    static services::ServiceState* s = [] {
        auto dir = std::filesystem::temp_directory_path() / ("tellan-services-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "agent-services.json")
            << "{\"identityOrigin\":\"" << kOrigin << "\",\"gatewayOrigin\":\"" << kOrigin << "\"}";
        auto* st = new services::ServiceState(dir / "agent-services.json",
                                              std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store()),
                                              nullptr);
        auto stored = services::store_account_tokens(
            *st, services::Tokens{kOrigin, std::string(43, 'a'), std::string(43, 'r'), "bench-user", 4102444800});
        if (!stored) std::abort();
        return st;
    }();
    return *s;
}

// The schema that the program's store writes with, so the bare lookup finds the same item.
const SecretSchema* schema() {
    static const SecretSchema s = {"dev.tellan-agent.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &s;
}

template <class F>
void timed(benchmark::State& bench, F&& call) {
    std::vector<double> micros;
    micros.reserve(4096);
    for (auto _ : bench) {
        auto start = std::chrono::steady_clock::now();
        call();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) bench.counters["p50_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
    bench.SetItemsProcessed(bench.iterations());
}

void BM_CurrentUserId(benchmark::State& bench) {
    auto& s = state();
    timed(bench, [&] {
        auto user = services::current_user_id(s);
        if (!user) bench.SkipWithError(user.error().message.c_str());
        benchmark::DoNotOptimize(user);
    });
}

void BM_BareLibsecretLookup(benchmark::State& bench) {
    const std::string user = services::account_key(kOrigin);
    (void)state();
    timed(bench, [&] {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "target",
                                                                "dev.tellan-agent.desktop", "user", user.c_str(), nullptr);
        if (error) g_error_free(error);
        if (!value) bench.SkipWithError("no entry");
        else secret_value_unref(value);
    });
}

BENCHMARK(BM_CurrentUserId)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareLibsecretLookup)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
