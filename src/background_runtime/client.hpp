// BackgroundClient: the desktop process's side of the background runtime. It finds the
// runtime through the endpoint file, sends it one command per connection, accepts only a
// runtime of its own build, launches one when none answers, and remembers an explicit stop,
// a maintenance and the last failed start. A command whose answer was lost is never sent again.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "background_runtime/protocol.hpp"
#include "background_runtime/token_vault.hpp"
#include "tellan/base/http/loopback_exchange.hpp"

namespace tellan::background_runtime {

class BackgroundMaintenance;

struct ClientOptions {
    // The program launched as the runtime and the fingerprint a runtime must report;
    // empty: this process's own executable and fingerprint.
    std::filesystem::path executable;
    std::string fingerprint;
    // Arguments a launched runtime gets after "--background-runtime".
    std::vector<std::string> runtime_arguments;
    // The credential store the runtime uses; null: the session's (or the token file).
    std::shared_ptr<platform::CredentialStore> store;
    bool use_session_store = true;
};

inline constexpr std::chrono::milliseconds kProbeLimit{2000};
inline constexpr std::chrono::milliseconds kStopLimit{5000};
inline constexpr std::chrono::milliseconds kCallLimit{120000};
inline constexpr std::chrono::milliseconds kReadinessLimit{15000};

// Copies share the flags and the remembered start failure.
class BackgroundClient {
public:
    explicit BackgroundClient(std::filesystem::path dir, ClientOptions options = {});

    const std::filesystem::path& dir() const { return shared_->dir; }
    bool stopped() const { return shared_->stopped.load(std::memory_order_acquire); }

    // runtime_status with a 2 s limit; never starts, stops or replays anything.
    Outcome observe() const;
    std::expected<Endpoint, json::Value> endpoint() const;
    // An exchange sent and not yet read: its answer comes from finish(), which waits for it
    // within the exchange's limit. Dropped unfinished, the exchange is abandoned.
    class Pending {
    public:
        Outcome finish();

    private:
        friend class BackgroundClient;
        Pending(const BackgroundClient* client, http::LoopbackExchange exchange)
            : client_(client), exchange_(std::move(exchange)) {}
        explicit Pending(Outcome settled) : settled_(std::move(settled)) {}
        const BackgroundClient* client_ = nullptr;
        std::optional<http::LoopbackExchange> exchange_;
        std::optional<Outcome> settled_;
    };

    // observe(), sent now and read later: other work runs while the runtime answers.
    Pending observe_begin() const;
    // One exchange.
    Outcome request(std::string_view command, const json::Value& args, std::chrono::milliseconds limit) const;
    // One exchange, connected and sent now, read by finish().
    Pending begin(std::string_view command, const json::Value& args, std::chrono::milliseconds limit) const;
    // One routed command: the routed check, ensure, then one exchange with a 120 s limit.
    Outcome call(std::string_view command, const json::Value& args) const;
    // An acceptable runtime runs; gives its status.
    Outcome ensure() const;
    Outcome start_requested() const;
    Outcome stop_requested() const;
    // Stops a running runtime and keeps it down until released. No runtime there (no endpoint
    // published, or one left behind by a runtime whose lock is free) is held as not running.
    std::expected<BackgroundMaintenance, json::Value> begin_maintenance() const;

private:
    friend class BackgroundMaintenance;
    struct Shared {
        Shared(std::filesystem::path d, std::filesystem::path exe, std::string fp, std::vector<std::string> args,
               TokenVault v)
            : dir(std::move(d)), executable(std::move(exe)), fingerprint(std::move(fp)),
              runtime_arguments(std::move(args)), vault(std::move(v)) {}
        std::filesystem::path dir;
        std::filesystem::path executable;
        std::string fingerprint;
        std::vector<std::string> runtime_arguments;
        TokenVault vault;
        std::atomic<bool> stopped{false};
        std::atomic<bool> maintenance{false};
        std::mutex start_failure_lock;
        std::optional<json::Value> start_failure;
        // The token of the runtime that wrote these exact endpoint bytes: a runtime stores its
        // token before it publishes its endpoint, so the pair stays valid until the file changes.
        std::mutex token_lock;
        std::string token_endpoint;
        std::string token;
    };
    Result<std::string> token_for(const std::string& endpoint_bytes) const;
    void forget_token() const;
    // What an exchange's answer says.
    Outcome answer_of(http::LoopbackAnswer answer) const;

    // `probed`: a probe's answer that still holds, made outside the gate.
    Outcome ensure_locked(std::optional<Outcome> probed = std::nullopt) const;
    Outcome remember_start(Outcome outcome) const;
    Outcome launch_and_wait() const;
    bool matches(const Outcome& status) const;

    std::shared_ptr<Shared> shared_;
};

// Holds the runtime down for a maintenance; when released, clears the maintenance and
// starts the runtime again if this maintenance stopped it.
class BackgroundMaintenance {
public:
    BackgroundMaintenance(BackgroundClient client, bool restart) : client_(std::move(client)), restart_(restart) {}
    BackgroundMaintenance(BackgroundMaintenance&& other) noexcept;
    BackgroundMaintenance& operator=(BackgroundMaintenance&&) = delete;
    ~BackgroundMaintenance();

    void keep_stopped() { restart_ = false; }
    bool restart() const { return restart_; }

private:
    std::optional<BackgroundClient> client_;
    bool restart_;
};

}  // namespace tellan::background_runtime
