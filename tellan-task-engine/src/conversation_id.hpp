// The conversation identifiers that saved ranges and schedules are filed under.
#pragma once

#include <string_view>

namespace tellan::task_engine {

// 8 to 80 bytes, each an ASCII letter, digit, "-" or "_".
bool valid_conversation_id(std::string_view id);

}  // namespace tellan::task_engine
