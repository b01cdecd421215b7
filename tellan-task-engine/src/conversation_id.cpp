// Conversation identifiers.
#include "conversation_id.hpp"

namespace tellan::task_engine {

// Checks the length first, then stops at the first byte outside explicit ASCII ranges, so the
// result does not depend on the locale.
bool valid_conversation_id(std::string_view id) {
    if (id.size() < 8 || id.size() > 80) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace tellan::task_engine
