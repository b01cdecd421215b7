// A turn's preparation once its run is admitted: its attachments and workspace settings, its
// model route and what the model can do, its extensions, hooks and memory, the thread records
// and the runtime home, the run's receipt and the runtime files. What it registers (the active
// route, the receipt) goes when it does.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_channels/routes.hpp"
#include "app/workspace_settings.hpp"
#include "codex_runtime/runtime_files.hpp"
#include "codex_runtime/threads.hpp"
#include "codex_runtime/turn.hpp"
#include "codex_runtime/turn_extensions.hpp"
#include "codex_runtime/turn_host.hpp"

namespace tellan::app {
struct AppState;
}

namespace tellan::codex_runtime {

// Where an admitted run runs: its account, its thread (and a fork's source) and its homes.
struct TurnPlace {
    const app::AppState* app_state = nullptr;
    std::string owner;
    std::string thread_key;
    bool fork = false;
    std::string source_conversation;
    std::filesystem::path account;
    std::filesystem::path home;
    std::filesystem::path db;
};

class TurnPreparation {
public:
    TurnPreparation(app::ManagedState& state, CodexState& codex, const TurnRuntime& runtime,
                    const std::filesystem::path& root, const TurnRequest& request, TurnPlace place, EarlyHost& early)
        : state(state),
          codex(codex),
          runtime(runtime),
          root(root),
          request(request),
          app_state(place.app_state),
          owner(std::move(place.owner)),
          thread_key(std::move(place.thread_key)),
          fork(place.fork),
          source_conversation(std::move(place.source_conversation)),
          account(std::move(place.account)),
          home(std::move(place.home)),
          db(std::move(place.db)),
          early(early) {}
    TurnPreparation(const TurnPreparation&) = delete;
    TurnPreparation& operator=(const TurnPreparation&) = delete;

    // The steps in the order they run; the first that fails ends the run.
    Result<void> run();

    // What the preparation found and registered, for the run document and the loop.
    std::vector<std::string> images;
    std::optional<WorkspaceSettings> settings;
    std::optional<ModelRoute> route;
    std::shared_ptr<const ai_channels::AiChannels> channels;
    std::optional<ai_channels::ActiveRouteGuard> active_route;
    json::Value capabilities;
    const char* permission = "confirmEach";
    std::optional<ExtensionConfiguration> extensions;
    json::Value plugin_hooks;
    json::Value memory = json::object({{"entries", json::Value(json::Array{})}, {"omitted", 0}});
    std::optional<ThreadRecord> own_thread;
    std::optional<ThreadRecord> source_thread;
    std::vector<std::string> history_images;
    std::filesystem::path receipts;  // empty: not receipted (a fork)
    std::optional<ReceiptRun> receipt;
    std::optional<RuntimeFiles> files;

private:
    Result<void> read_attachments_and_settings();
    // The run's model route; work the run creates meanwhile inherits it.
    Result<void> fix_route();
    Result<void> build_capabilities();
    Result<void> read_extensions();
    Result<void> confirm_account();
    // The thread records, the history's images, the runtime home and a fork's copied state.
    Result<void> prepare_home();
    Result<void> begin_receipt();
    Result<void> write_files();

    app::ManagedState& state;
    CodexState& codex;
    const TurnRuntime& runtime;
    const std::filesystem::path& root;
    const TurnRequest& request;
    const app::AppState* app_state;
    const std::string owner;
    const std::string thread_key;
    const bool fork;
    const std::string source_conversation;
    const std::filesystem::path account;
    const std::filesystem::path home;
    const std::filesystem::path db;
    // The host started early, told the run's model once it is known.
    EarlyHost& early;
};

}  // namespace tellan::codex_runtime
