// The images of a turn and of a follow-up: their sent markers, the data URLs the host attaches
// for the model, and the check that the model reads images at all.
#pragma once

#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::codex_runtime {

// How many of a history's images a fresh thread is given: the newest first.
inline constexpr std::size_t kHistoryImageLimit = 8;
// How many of a history's user images a turn marks as sent.
inline constexpr std::size_t kHistoryMarkLimit = 2000;

// Whether the capabilities' inputModalities name "image".
bool image_input_supported(const json::Value& capabilities);

// CHANNEL_IMAGE_UNSUPPORTED when there are images and the model reads none.
Result<void> image_support_check(const json::Value& capabilities, bool has_images);

// The owner's images of the conversation as data URLs, in order: at most 8, together at most
// 24 MiB, each checked against its record.
Result<std::vector<std::string>> turn_images_resolve(const app::ManagedState& state, const std::string& owner,
                                                     const std::string& conversation_id,
                                                     const std::vector<std::string>& image_ids);

// Marks the images as sent in the conversation; ids marked before a failure keep their marks.
Result<void> turn_images_mark_sent(const app::ManagedState& state, const std::string& owner,
                                   const std::string& conversation_id, const std::vector<std::string>& image_ids);

}  // namespace tellan::codex_runtime
