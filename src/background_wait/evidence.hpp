// Evidence that a finished download is complete, and the answers a background wait gives.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tellan/base/json/value.hpp"

namespace tellan::background_wait {

// The leading code word of an error text ("DATA_TASK_NOT_FOUND: ..."), when it looks like one:
// 3 to 80 of [0-9A-Z_], at least one "_", beginning with a letter.
std::optional<std::string> error_code_prefix(std::string_view text);

// A new object with those of `names` that `object` has.
json::Value json_pick_fields(const json::Value& object, std::span<const std::string_view> names);

// The summary of an output manifest: its quality and extent members and one entry per asset.
json::Value artifact_summary(const json::Value& manifest);

// Every asset of a summary has a positive whole `bytes` and a 64-digit hex `sha256`.
bool artifact_verified(const json::Value& summary);

// Answers that end a wait without a result.
json::Value detached_answer();
json::Value uncertain_answer();
json::Value error_answer(std::string_view code);

// What the progress sink receives for a state.
json::Value progress_event(std::string_view state);

}  // namespace tellan::background_wait
