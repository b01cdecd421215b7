// One connection's whole cost, ours against the SDK's on the same server: store and secret
// read, child started, handshake, tool listing, close. The figures of a loaded machine are
// indicative only.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "extensions/connector_commands.hpp"
#include "extensions/connector_connect.hpp"
#include "mcp_peers.hpp"
#include "tellan/base/json/reader.hpp"

#ifndef TELLAN_MCP_PEERS
#error "the bench needs the folder of the MCP peers"
#endif

using namespace tellan;
using namespace std::chrono;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    // The optional argument sets the rounds for both sides. It must be at least 1, since the total
    // is divided by it.
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 20;
    fs::path dir = fs::temp_directory_path() / fmt::format("extensions-bench-{}", ::getpid());
    fs::create_directories(dir);
    extensions::ExtensionState state;
    state.file = dir / "agent-extensions.json";
    // Secrets are kept in memory, so the bench does not touch the system's credential store.
    state.credentials = std::make_shared<platform::MemoryCredentialStore>();
    extensions::ConnectorDraft draft{"Everything", ""};
    draft.command = "node";
    draft.args = std::vector<std::string>{mcp::testing::everything_script(), "stdio"};
    auto account = [] { return Result<std::string>("bench"); };
    auto view = extensions::mcp_add(state, account, draft);
    if (!view) return std::fprintf(stderr, "%s\n", view.error().message.c_str()), 1;
    // The connector just added is the last one in the returned view. Its id is then used to find
    // the full record in the store, because connecting takes that record and not the view.
    const std::string id = view->connectors.back()["id"].as_string();
    records::Connector connector;
    auto store = mcp_credentials::extension_store_load(state);
    for (const auto& c : store->connectors)
        if (c.id == id) connector = c;
    extensions::ConnectContext context;
    context.state = &state;

    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        // The clock covers the whole life of one session, so each round pays for a new child
        // process and nothing is reused from the last.
        auto t0 = steady_clock::now();
        auto session = extensions::connector_connect(context, connector, dir, "bench");
        if (!session) return std::fprintf(stderr, "%s\n", session.error().message.c_str()), 1;
        if (!(*session)->list_tools(30s)) return 1;
        // Drops the session before the clock is read again, so that closing it counts too.
        session->reset();
        total += duration<double, std::micro>(steady_clock::now() - t0).count();
    }
    const double ours = total / rounds;

    // The peer script gets the same number of rounds and does its own timing, so the start of its
    // Node process need not enter the mean it reports.
    std::string command = fmt::format("node '{}/sdk_connect_bench.mjs' {}", mcp::testing::peers_dir(), rounds);
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    // The script's whole standard output must be one JSON value with the mean in microseconds
    // under mean_us; any other text there makes the parse fail.
    auto sdk = json::parse(out);
    if (!sdk) return std::fprintf(stderr, "sdk peer: %s\n", out.c_str()), 1;
    const double theirs = (*sdk)["mean_us"].to_f64();
    // Here the ratio is ours over theirs, so lower is better: 1.10 means we take a tenth longer
    // than the SDK.
    fmt::print("connect+list+close over {} rounds: ours {:.0f} us, SDK {:.0f} us, ratio {:.2f} (target <= 1.10)\n", rounds,
               ours, theirs, ours / theirs);
    fs::remove_all(dir);
    return 0;
}
