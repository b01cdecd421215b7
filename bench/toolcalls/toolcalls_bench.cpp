// One recorded tool call's whole cost against the SDK's on the same server: lookups, replay
// check, reservation, child started, handshake, listing, call, close, result saved. Run with
// an empty store and with a store holding its bound of kept results. The figures of a loaded
// machine are indicative only.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "extensions/connector_commands.hpp"
#include "extensions/mcp_call_records.hpp"
#include "extensions/mcp_calls.hpp"
#include "mcp_peers.hpp"
#include "tellan/base/json/reader.hpp"

#ifndef TELLAN_MCP_PEERS
#error "the bench needs the folder of the MCP peers"
#endif

using namespace tellan;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Returns the mean time of one call in microseconds. The tag and the round number give each call a
// string of its own, such as bench-empty-0 and bench-bound-0, so no call in a run repeats an
// earlier one's. rounds must be at least 1, as the sum is divided by it.
double ours(extensions::McpCallEnv& env, const std::string& id, const std::string& tag, int rounds) {
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = steady_clock::now();
        auto result = extensions::mcp_call(env, {id, "echo", json::object({{"message", "hello"}}),
                                                 fmt::format("bench-{}-{}", tag, i), "conv-bench", false});
        // main does not catch this, so a failed call ends the bench and never enters the mean.
        if (!result) throw std::runtime_error(result.error().message);
        // The clock is read while result is still alive, so freeing it is not timed.
        total += duration<double, std::micro>(steady_clock::now() - t0).count();
    }
    return total / rounds;
}

// Results of 1 MiB each, up to the store's bound.
void fill_to_bound(extensions::ExtensionState& state) {
    // One value with 1,048,576 characters of text, copied into every entry pushed below.
    const json::Value big = json::object({{"content", json::array({json::object({{"text", std::string(1 << 20, 'x')}})})}});
    (void)mcp_credentials::extension_store_transaction(state, [&](records::ExtensionStore& store) -> Result<void> {
        // Counts only the text: a bound of 3 MiB would give the entries 0, 1 and 2. The JSON
        // around the text comes on top.
        for (std::size_t i = 0; i * (1u << 20) < extensions::kKeptResultBytes; ++i)
            store.mcpCalls.push_back({fmt::format("filled-{}", i), std::string(64, 'f'), big, std::nullopt, std::nullopt});
        return {};
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 10;
    fs::path dir = fs::temp_directory_path() / fmt::format("toolcalls-bench-{}", ::getpid());
    fs::create_directories(dir / "workspace");
    extensions::ExtensionState state;
    state.file = dir / "agent-extensions.json";
    // Credentials stay in this process's memory.
    state.credentials = std::make_shared<platform::MemoryCredentialStore>();
    auto account = [] { return Result<std::string>("bench"); };
    extensions::ConnectorDraft draft{"Everything", ""};
    draft.command = "node";
    draft.args = std::vector<std::string>{mcp::testing::everything_script(), "stdio"};
    auto view = extensions::mcp_add(state, account, draft);
    if (!view) return std::fprintf(stderr, "%s\n", view.error().message.c_str()), 1;
    // The last connector in the returned view is taken as the one just added.
    const std::string id = view->connectors.back()["id"].as_string();
    if (!extensions::mcp_set_enabled(state, account, id, true)) return 1;
    extensions::McpCallEnv env;
    env.account = account;
    env.connect.state = &state;
    // Holds dir by reference, so dir must outlive env.
    env.workspace_settings = [&](const std::string&) -> Result<WorkspaceSettings> {
        return WorkspaceSettings{(dir / "workspace").string(), WorkspacePermission::fullAccess, std::nullopt};
    };

    (void)ours(env, id, "warm", 1);
    // The order matters: the warm call's time is dropped, and this pass must come before
    // fill_to_bound, which leaves its entries in the same state.
    const double empty = ours(env, id, "empty", rounds);
    fill_to_bound(state);
    const double bound = ours(env, id, "bound", rounds);

    // The peer gets the same number of rounds, so both means cover equally many calls.
    auto launch = mcp::testing::node_launch({mcp::testing::peers_dir() + "/sdk_call_bench.mjs", std::to_string(rounds)});
    launch.in = process::Stream::Null;
    auto run = process::run(launch, minutes(5));
    if (!run || !run->exit.ok()) return std::fprintf(stderr, "SDK peer failed\n"), 1;
    // Only the first line is parsed. Without a newline, find gives npos and substr takes the whole
    // output.
    auto sdk = json::parse(run->out.substr(0, run->out.find('\n')));
    if (!sdk) return std::fprintf(stderr, "sdk peer: %s\n", run->out.c_str()), 1;
    const double theirs = (*sdk)["mean_us"].to_f64();
    fmt::print("mcp_call echo over {} rounds: SDK {:.0f} us\n", rounds, theirs);
    // A ratio of 1.20 means 20% slower than the SDK. The targets are only printed: missing one
    // does not change the exit code.
    fmt::print("  empty store  {:>9.0f} us  ratio {:.2f} (target <= 1.20)\n", empty, empty / theirs);
    fmt::print("  store at its bound ({} MiB of results)  {:>9.0f} us  ratio {:.2f} (target <= 2.00)\n",
               extensions::kKeptResultBytes >> 20, bound, bound / theirs);
    fs::remove_all(dir);
    return 0;
}
