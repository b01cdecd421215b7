// The web view's whole command vocabulary: every name a page may call, how the program
// handles it, and the keys and types of its parameters in declaration order. A name is in
// the command table only once its body exists; every other name answers COMMAND_NOT_FOUND.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "command_table.hpp"

namespace tellan::app {

enum class VocabularyRole {
    command,     // handled by the command table of either process
    route_only,  // served only by the background runtime
    control,     // background_start, background_stop and background_status
};

struct VocabularyEntry {
    std::string_view name;
    CommandKind kind = CommandKind::custom;
    // Forwarded to the background runtime by the desktop process.
    bool routed = false;
    // "key: type; key: type" as param_type() writes types. Null: the
    // parameters are declared by the subsystem that serves the command.
    const char* params = nullptr;
    VocabularyRole role = VocabularyRole::command;
};

std::span<const VocabularyEntry> command_vocabulary();
const VocabularyEntry* vocabulary_entry(std::string_view name);
// The names the desktop process forwards to the background runtime.
bool vocabulary_routed(std::string_view name);
// The parameters of an entry, or nothing when its subsystem declares them.
std::optional<std::vector<CommandParam>> vocabulary_params(const VocabularyEntry& entry);

}  // namespace tellan::app
