// The routed command set: the web-view commands that always run in the background runtime,
// the types of their named arguments, and the bodies the runtime runs for them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "background_runtime/protocol.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/data_request.hpp"
#include "tellan/records/drafts.hpp"
#include "tellan/records/maintenance_action.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::background_runtime {

// True exactly for the routed names of the command vocabulary.
bool routes(std::string_view name);

enum class ArgType {
    text,
    optional_text,
    boolean,
    u64,
    optional_u32,
    optional_u8,
    date_time,
    optional_date_time,
    text_list,
    optional_text_list,
    optional_json,
    maintenance_action,
    data_request,
    agent_task_draft,
    command_draft,
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// One decoded argument; optional types hold none as an empty optional (optional_json as null).
using ArgValue = std::variant<std::string, std::optional<std::string>, bool, std::uint64_t, std::optional<std::uint32_t>,
                              std::optional<std::uint8_t>, UtcTime, std::optional<UtcTime>, std::vector<std::string>,
                              std::optional<std::vector<std::string>>, json::Value, records::MaintenanceAction,
                              records::DataRequest, records::AgentTaskDraft, records::BackgroundCommandDraft>;

using RoutedArgs = std::vector<ArgValue>;
using RoutedBody = Result<json::Value> (*)(app::ManagedState& state, const RoutedArgs& args);

struct RoutedCommand {
    std::string_view name;
    std::vector<ArgSpec> args;
    // Null while the command's body is not part of this build.
    RoutedBody body = nullptr;
    // The result is passed on as the body made it, without encoding.
    bool raw = false;
};

// The row of a routed name, or null.
const RoutedCommand* routed_command(std::string_view name);
std::span<const RoutedCommand> routed_commands();

// Decodes one argument; BACKGROUND_INPUT "后台参数 <key> 无效" when it cannot be read.
std::expected<ArgValue, json::Value> arg(const json::Value& args, ArgSpec spec);

// Decodes every argument of a row in table order; the first failure ends decoding.
std::expected<RoutedArgs, json::Value> decode_args(const RoutedCommand& command, const json::Value& args);

// A body's outcome on the wire.
Outcome encode(const Result<json::Value>& outcome);

}  // namespace tellan::background_runtime
