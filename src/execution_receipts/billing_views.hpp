// What the agent runs of the signed-in account consumed: a page of runs, and one run with its
// model requests, the objects its tools created and their live state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::execution_receipts {

// execution-receipts.sqlite in the agent runtime's folder of the application-data folder.
Result<std::filesystem::path> receipts_store_path(const app::ManagedState& state);

Result<json::Value> billing_runs_list(app::ManagedState& state, const std::optional<std::string>& conversationId,
                                      std::optional<std::uint32_t> offset);
Result<json::Value> billing_run_snapshot(app::ManagedState& state, const std::string& runId);

}  // namespace tellan::execution_receipts
