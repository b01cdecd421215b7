// The background runtime's loopback command server: the runtime lock, the listener on
// 127.0.0.1, the published endpoint and token, the eight command threads and the
// dispatcher that runs one command under the request gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "background_runtime/protocol.hpp"
#include "background_runtime/token_vault.hpp"
#include "tellan/base/command_error.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::background_runtime {

inline constexpr int kWorkers = 8;

inline constexpr std::size_t kDefaultMaxUnauthenticated = 2048;
// The setting of the cap on connections that have not shown the token: a whole number of at
// least 1 in this variable of the runtime's environment.
inline constexpr const char* kMaxUnauthenticatedVariable = "TELLAN_AGENT_MAX_UNAUTHENTICATED";
// The cap a value of the variable sets: the default when unset, none when invalid.
std::optional<std::size_t> max_unauthenticated_setting(const char* value);

// Work that counts for the status and the stop test, reported by the modules that own it
// (managed state of the runtime). Unset counters count nothing.
struct RuntimeActivity {
    std::function<std::uint64_t()> data_downloads;
    std::function<bool()> maintenance_active;
    std::function<bool()> ai_turn_active;
    std::function<std::uint64_t()> agent_tasks;
    std::function<std::uint64_t()> commands;
    // Gates the stop takes after the plan-schedule gate, in order: the data-schedule gate,
    // then the AI-schedule gate.
    std::vector<std::mutex*> stop_gates;
};

// Set while a stop decides and after a granted stop; schedulers and command starts look at it.
bool stopping();

// Runs one command: the runtime commands, or a routed command under the request gate.
Outcome dispatch(app::ManagedState& state, const Endpoint& endpoint, std::string_view command,
                 const json::Value& args);

struct ServerOptions {
    std::filesystem::path dir;
    TokenVault vault;
    // Called right after the reply to a granted stop was sent.
    std::function<void(int code)> exit;
    // Runs once the lock is held and before the first request is served.
    std::function<Result<void>()> prepare;
    // Connections that have not shown the token yet; later ones are refused at once.
    std::size_t max_unauthenticated = kDefaultMaxUnauthenticated;
};

class CommandServer {
public:
    ~CommandServer();
    // Takes the lock, prepares, listens, stores the token and publishes the endpoint.
    // BACKGROUND_LOCK, BACKGROUND_RUNNING, BACKGROUND_START or
    // BACKGROUND_CREDENTIAL on failure; the lock is free again then.
    static Result<std::unique_ptr<CommandServer>> start(app::ManagedState& state, ServerOptions options);

    const Endpoint& endpoint() const;
    // Stops listening and joins the command threads (tests; the runtime itself never stops
    // its server but exits).
    void stop();

private:
    struct Impl;
    explicit CommandServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tellan::background_runtime
