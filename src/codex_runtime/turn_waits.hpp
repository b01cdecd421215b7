// The host's requests that wait on the program's other parts, each on a thread of its own:
// background waits, the workflow's acceptance checks and plug-in hook calls; a wait or a hook
// call the host gives up on is cancelled through the run's cancel registry.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "codex_runtime/turn_parts.hpp"

namespace tellan::codex_runtime {

class TurnWaits {
public:
    explicit TurnWaits(TurnScope turn) : turn_(std::move(turn)) {}

    // "backgroundWait": the wait of the turn's own conversation, else the loop's end.
    LoopEnd start_background_wait(json::Value line);
    // "workflowVerify": one acceptance check of the host's workflow.
    LoopEnd start_workflow_verify(json::Value line);
    // "pluginHookMcp": one reviewed hook's MCP tool call.
    LoopEnd start_plugin_hook(json::Value line);
    // "backgroundWaitCancel" and "pluginHookMcpCancel": the request the line names is cancelled.
    LoopEnd cancel(const std::string* request_id);
    // The cards a page showed, once no page takes the run's events (`viewed` false): their
    // deadlines run again, from their full length, until a page shows them again.
    void release_unviewed(const std::function<bool()>& viewed);

private:
    std::shared_ptr<std::atomic<bool>> register_cancel(const std::string& request_id);

    TurnScope turn_;
};

}  // namespace tellan::codex_runtime
