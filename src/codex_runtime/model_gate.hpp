// The gate of a run's model requests: each "model" line is counted against the run's limit,
// opens its cost and its receipt, and goes to a thread of its own; while the spending or a
// repeat asks for a human review the line is held, and replayed once the review lets it go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "codex_runtime/turn_parts.hpp"

namespace tellan::execution_safety {
struct SpendingStatus;
}

namespace tellan::codex_runtime {

// What the gate reads of its run.
struct ModelGateRun {
    TurnScope turn;
    bool isolated = false;
    std::uint32_t model_request_limit = 0;
    std::filesystem::path ledger;  // the task ledger the live task state is read from
    std::optional<ModelRoute> route;
    Bookkeeping books;
    // The run's own event sink.
    std::function<Result<void>(json::Value event)> emit;
};

class ModelGate {
public:
    explicit ModelGate(ModelGateRun run) : run_(std::move(run)) {}

    // The review gate of a "model" line: carried out, held, dropped, or the loop's end.
    LoopEnd gate(json::Value line);
    // The open review, on each pass: nothing yet, the held line replayed, or the loop's end.
    LoopEnd review_step();
    // A line waits for the review.
    bool holding() const { return held_line_.has_value(); }
    // The held line the review let go, to be served again.
    std::optional<json::Value> take_replay();

private:
    Result<std::optional<json::Value>> review_request_due(const execution_safety::SpendingStatus& status);
    LoopEnd hold_for_review(const json::Value& request_id, json::Value line, json::Value review_request);

    ModelGateRun run_;
    std::uint32_t model_requests_ = 0;
    std::optional<json::Value> held_line_;
    std::optional<json::Value> replay_;
};

}  // namespace tellan::codex_runtime
