// Acceptance checks of what a workflow step produced: a native check waits for a managed
// resource; a file check runs the fixed read-only check script on one file of the
// conversation's workspace. Every outcome is an answer; nothing fails as an error.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::workflow_verify {

inline constexpr std::chrono::milliseconds kScriptDeadline{180'000};

// The check script, embedded at build time.
std::string_view artifact_check_script();

// {verified: false, error: "WORKFLOW_VERIFICATION_UNAVAILABLE", message}.
json::Value verification_unavailable_answer();

// Checks `check` for the turn of `owner` in the conversation `workspace_id`; `stop` is the
// turn's stop flag. The script is killed at `deadline` or when `stop` is set.
json::Value verify_workspace_artifact(app::ManagedState& state, const std::string& owner,
                                      const std::string& workspace_id, const json::Value& check,
                                      const std::atomic<bool>& stop, std::chrono::milliseconds deadline = kScriptDeadline);

}  // namespace tellan::workflow_verify
