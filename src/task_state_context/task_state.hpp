// The live state of a conversation's imagery plans and data-download tasks, read straight
// from the ledger, and the marked block that carries it into the agent's model input. Reads
// only; nothing here writes to any store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "tellan/base/json/value.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::task_state_context {

inline constexpr std::string_view kOpenMarker = "[Tellan live imagery task state]";
inline constexpr std::string_view kCloseMarker = "[/Tellan live imagery task state]";
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// The cap of each list in a block that goes into model input.
inline constexpr std::uint64_t kModelInputLimit = 32;

// Never fails: a section whose read fails reports itself unavailable. Each list holds at most
// `limit` items; counts and totals cover every row.
json::Value task_state_context_build(const std::filesystem::path& ledger_path, std::string_view owner_id,
                                     std::string_view conversation_id, std::uint64_t limit,
                                     const Clock& clock = UtcTime::now);

// Four lines: opening marker, instruction, the state without `readAt` as compact JSON, closing marker.
std::string task_state_block_render(const json::Value& state);

// Every block, from an opening marker to the next closing marker, removed.
std::string task_state_blocks_strip(std::string_view text);

// The block goes in front of the last user message's text content.
json::Value task_state_insert_into_messages(json::Value messages, const json::Value& state);

// The block as the last developer message of `input`, or at the end of `instructions` when
// `input` is not a list. A body that is not an object is returned unchanged.
json::Value task_state_insert_into_request(json::Value body, const json::Value& state);

}  // namespace tellan::task_state_context
