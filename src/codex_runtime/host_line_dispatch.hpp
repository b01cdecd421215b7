// The host line dispatcher of one run: each line the host writes goes, by its type, to the
// entry of one table (host/host-lines.json declares the types): answered here, handed to the
// model gate or a waiting thread, stored with Codex's notifications, or sent on as an event.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codex_runtime/turn_parts.hpp"

namespace tellan::codex_runtime {

class ModelGate;
class TurnWaits;

// What the dispatcher reads of its run, and the parts it hands lines to.
struct HostLineRun {
    TurnScope turn;
    std::filesystem::path receipts;  // empty: not receipted (a fork)
    // The run's own event sink.
    codex_stream::EventSink events;
    ModelGate& gate;
    TurnWaits& waits;
};

class HostLineDispatch {
public:
    explicit HostLineDispatch(HostLineRun run) : run_(std::move(run)) {}

    // One host line of the run: answered here, handed to a request thread, or sent on as an event.
    LoopEnd serve(json::Value line);
    // A notification kept as text, held to be stored with the others that came with it.
    LoopEnd hold_notification(HostLine host_line);
    // The notifications held, stored in one transaction.
    Result<void> store_notifications();
    bool holds_notifications() const { return !notifications_.empty(); }

    // The line types the table has an entry for.
    static std::vector<std::string> served_types();

private:
    struct LineRoute;
    static const std::unordered_map<std::string_view, LineRoute>& routes();

    LoopEnd respond(json::Value request_id, json::Value value);
    LoopEnd save_embedded_data(const json::Value& line);
    LoopEnd note_policy_signal(const json::Value& line);
    LoopEnd serve_tool(json::Value line);
    void observe(const json::Value& line);
    LoopEnd hold_event(json::Value line);
    LoopEnd observe_and_forward(json::Value line);
    // `request`: a "request" line, whose elicitation the program tracks.
    LoopEnd forward(json::Value line, bool request);
    void note_user_wait(const json::Value& line);
    void note_call_ended(const json::Value& line);
    bool refuse_tool(const json::Value& line);

    HostLineRun run_;
    std::vector<codex_stream::StreamEntry> notifications_;
};

}  // namespace tellan::codex_runtime
