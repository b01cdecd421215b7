// Waiting on an imagery job or a data-download task until it ends, with the evidence that
// its output is complete. Each poll reads the shared stores anew; a wait never changes them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::background_wait {

inline constexpr std::chrono::milliseconds kPollInterval{500};
inline constexpr std::chrono::milliseconds kProbeInterval{2000};

using ProgressSink = std::function<void(const json::Value&)>;

// Polls until the resource reaches a final state, a flag is set, the account changes or (in
// the desktop process) the background runtime stops answering. Never fails: every outcome
// is an answer object. `kind` is "data" or "imagery".
json::Value wait_for_background_resource(app::ManagedState& state, const std::string& owner_id,
                                         const std::string& conversation_id, std::string_view kind,
                                         const std::string& resource_id, const std::atomic<bool>& closing,
                                         const std::atomic<bool>& cancelled, const ProgressSink& sink = nullptr);

// An acceptance check of kind "native" ({resourceKind, resourceId}) waited on until it ends;
// `cancel` is the check's own flag. The wait's answer, unchanged.
json::Value native_acceptance_wait(app::ManagedState& state, const std::string& owner_id,
                                   const std::string& conversation_id, const json::Value& check,
                                   const std::atomic<bool>& cancel);

}  // namespace tellan::background_wait
