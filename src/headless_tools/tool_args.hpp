// The argument readers and result encoders of the agent's built-in tools: each reader takes
// one key of the call's argument object, each encoder turns one record into the tool's JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::headless_tools {

inline constexpr std::string_view kToolInputInvalid = "TOOL_INPUT_INVALID";
inline constexpr std::string_view kToolResultInvalid = "TOOL_RESULT_INVALID";
inline constexpr std::string_view kToolResultInvalidText = "工具结果编码失败";

// TOOL_INPUT_INVALID "参数 <key> 无效".
CommandError tool_arg_error(std::string_view key);
// TOOL_RESULT_INVALID "工具结果编码失败".
CommandError tool_result_error();

// A missing key reads as null; readers never change the arguments.
const json::Value& tool_arg_member(const json::Value& args, std::string_view key);

Result<std::string> tool_arg_string(const json::Value& args, std::string_view key);
Result<std::optional<std::string>> tool_arg_optional_string(const json::Value& args, std::string_view key);
Result<bool> tool_arg_bool(const json::Value& args, std::string_view key);
Result<std::uint64_t> tool_arg_offset(const json::Value& args, std::string_view key);
Result<std::uint64_t> tool_arg_expected_revision(const json::Value& args, std::string_view key);
Result<std::optional<std::uint64_t>> tool_arg_optional_u64(const json::Value& args, std::string_view key);
Result<std::optional<std::uint32_t>> tool_arg_optional_u32(const json::Value& args, std::string_view key);
Result<std::uint8_t> tool_arg_u8(const json::Value& args, std::string_view key);
Result<std::optional<std::uint8_t>> tool_arg_optional_u8(const json::Value& args, std::string_view key);
Result<std::vector<std::string>> tool_arg_string_list(const json::Value& args, std::string_view key);
// Always the key "zoomLevels".
Result<std::vector<std::uint8_t>> tool_arg_zoom_levels(const json::Value& args);
Result<UtcTime> tool_arg_time(const json::Value& args, std::string_view key);
Result<std::optional<UtcTime>> tool_arg_optional_time(const json::Value& args, std::string_view key);
// The member's value unchanged, null when absent.
json::Value tool_arg_value(const json::Value& args, std::string_view key);

// Whether an entry of `listing` holds the same JSON value under `key` as the arguments do
// (null for a missing member on either side).
bool tool_arg_listed(const json::Value& listing, std::string_view key, const json::Value& args);

// A record in its own JSON form as a tool result; objects keep their members in byte order.
template <class T>
Result<json::Value> tool_result(const T& record) {
    try {
        return json::to_value(record);
    } catch (...) {
        return std::unexpected(tool_result_error());
    }
}

// A connection test's answer as the agent reads it: without `authentication` (the host, user
// and certificate paths the user may have to fix), with `connection` shaped by `view`, and
// with a failed test the user must settle in the application (its code one of `user_codes`)
// told as USER_INPUT_REQUIRED. Passwords and client keys never come from the agent.
json::Value tool_connect_answer(const json::Value& answer, std::span<const std::string_view> user_codes,
                                const std::function<json::Value(const json::Value&)>& view);

// {"Ok": value} or {"Err": {code, message}}, both as a successful result.
template <class T>
Result<json::Value> tool_result_outcome(const Result<T>& outcome) {
    json::Object o;
    if (outcome) {
        auto v = tool_result(*outcome);
        if (!v) return v;
        o.emplace("Ok", std::move(*v));
    } else {
        o.emplace("Err", json::Object{{"code", outcome.error().code}, {"message", outcome.error().message}});
    }
    return json::Value(std::move(o));
}

}  // namespace tellan::headless_tools
