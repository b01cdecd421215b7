// One model request of a run, served on a thread of its own: the gateway's or the personal
// channel's answer, its cost settled and receipted, and the answer (or error) sent to the host.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "codex_runtime/turn_parts.hpp"

namespace tellan::codex_runtime {

// What a model request's thread uses is held, not borrowed: the thread may outlive its turn,
// and a quit or a sign-out the state the turn came from.
struct ModelJob {
    std::shared_ptr<const services::ServiceState> services;
    std::filesystem::path ledger;  // the task ledger the live task state is read from
    std::shared_ptr<TurnShared> shared;
    std::string owner;
    std::string conversation_id;
    bool isolated = false;
    std::optional<ModelRoute> route;
    Bookkeeping books;
    json::Value line;
};

void serve_model_request(ModelJob job);

}  // namespace tellan::codex_runtime
