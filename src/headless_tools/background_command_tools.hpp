// The agent's view of a background command record: the last 12000 characters of each
// output stream, and the workspace folder named relative to itself.
#pragma once

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::headless_tools {

inline constexpr std::size_t kOutputExcerptChars = 12000;

// The record's JSON form with its streams cut and `outputExcerptTruncated` added.
json::Value tool_background_command_view(json::Value record);

}  // namespace tellan::headless_tools
