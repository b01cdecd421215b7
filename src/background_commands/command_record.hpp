// BackgroundCommandRecord: one background command as stored and answered, its states, and
// the text form of its captured output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace tellan::background_commands {

// The one execution mode a command is prepared with: the user's own rights in the
// workspace, under the agent runtime's workspace sandbox.
inline constexpr std::string_view kExecutionMode = "linuxUser";

// Captured output kept per stream.
inline constexpr std::size_t kOutputCap = 262144;

struct BackgroundCommandRecord {
    std::string id;
    std::string conversationId;
    std::string title;
    std::vector<std::string> command;
    std::string workspace;
    std::string cwd;
    std::optional<std::uint32_t> timeoutMs;
    std::string planHash;
    std::string executionMode;
    std::string status;
    std::string createdAt;
    std::optional<std::string> startedAt;
    std::optional<std::string> finishedAt;
    std::optional<std::int64_t> exitCode;
    bool outputTruncated = false;
    json::Value error;
    std::optional<std::string> stdout_text;
    std::optional<std::string> stderr_text;
};

constexpr auto json_record(json::tag<BackgroundCommandRecord>) {
    using namespace json::decl;
    using R = BackgroundCommandRecord;
    return record<R>("Record", skipping, field("id", &R::id),
                     field("conversationId", &R::conversationId), field("title", &R::title),
                     field("command", &R::command), field("workspace", &R::workspace), field("cwd", &R::cwd),
                     field("timeoutMs", &R::timeoutMs), field("planHash", &R::planHash),
                     field("executionMode", &R::executionMode).defaulted(), field("status", &R::status),
                     field("createdAt", &R::createdAt), field("startedAt", &R::startedAt),
                     field("finishedAt", &R::finishedAt), field("exitCode", &R::exitCode),
                     field("outputTruncated", &R::outputTruncated), field("error", &R::error).defaulted(),
                     field("stdout", &R::stdout_text).skip_if_none(), field("stderr", &R::stderr_text).skip_if_none());
}

// The record's time form: UTC, "+00:00", the fewest fraction digits that hold the instant.
std::string command_time_now();

// Stored output as text: an incomplete sequence at the very end is dropped, every other
// invalid sequence becomes U+FFFD.
std::string decode_command_output(std::string_view bytes);

// The record as answered: every member in declared order, absent optional values as null,
// the output texts only when present.
json::Value command_to_json(const BackgroundCommandRecord& record);

}  // namespace tellan::background_commands
