// The argument readers: every failure is the one coded error that names the key, whatever
// was wrong with the value.
#include "headless_tools/tool_args.hpp"

#include <algorithm>
#include <limits>

namespace tellan::headless_tools {
namespace {

// It lives at file scope so that a reference to it can stand for a missing member after the reader
// has returned.
const json::Value kNullMember;

// Only numbers held as unsigned integers (non-negative integers) within `max`.
std::optional<std::uint64_t> unsigned_up_to(const json::Value& v, std::uint64_t max) {
    if (v.kind() != json::Kind::unsigned_integer) return std::nullopt;
    if (v.as_u64() > max) return std::nullopt;
    return v.as_u64();
}

// A missing key reads as null, which is not an unsigned integer, so it fails just like a wrong
// type. The limit is checked before the cast: for an 8-bit type 255 passes, while 256 is an error
// and does not wrap to 0.
template <class U>
Result<U> required_unsigned(const json::Value& args, std::string_view key) {
    auto n = unsigned_up_to(tool_arg_member(args, key), std::numeric_limits<U>::max());
    if (!n) return std::unexpected(tool_arg_error(key));
    return static_cast<U>(*n);
}

// Null and a missing key both give an empty optional. A value that is present but negative,
// fractional or too large is still an error, never treated as absent.
template <class U>
Result<std::optional<U>> optional_unsigned(const json::Value& args, std::string_view key) {
    const auto& v = tool_arg_member(args, key);
    if (v.is_null()) return std::optional<U>();
    auto n = unsigned_up_to(v, std::numeric_limits<U>::max());
    if (!n) return std::unexpected(tool_arg_error(key));
    return std::optional<U>(static_cast<U>(*n));
}

}  // namespace

CommandError tool_arg_error(std::string_view key) {
    return {std::string(kToolInputInvalid), "参数 " + std::string(key) + " 无效"};
}

CommandError tool_result_error() { return {std::string(kToolResultInvalid), std::string(kToolResultInvalidText)}; }

// Arguments that are not an object also read as null. The reference points into args or at
// kNullMember, so it must not outlive args.
const json::Value& tool_arg_member(const json::Value& args, std::string_view key) {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    return v ? *v : kNullMember;
}

// An empty string is accepted; only the type is checked.
Result<std::string> tool_arg_string(const json::Value& args, std::string_view key) {
    const auto& v = tool_arg_member(args, key);
    if (!v.is_string()) return std::unexpected(tool_arg_error(key));
    return v.as_string();
}

// An empty string gives a filled optional holding "", distinct from the empty optional for null or
// a missing key.
Result<std::optional<std::string>> tool_arg_optional_string(const json::Value& args, std::string_view key) {
    const auto& v = tool_arg_member(args, key);
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return std::unexpected(tool_arg_error(key));
    return std::optional<std::string>(v.as_string());
}

// There is no default: a missing flag is an error, not false.
Result<bool> tool_arg_bool(const json::Value& args, std::string_view key) {
    const auto& v = tool_arg_member(args, key);
    if (!v.is_bool()) return std::unexpected(tool_arg_error(key));
    return v.as_bool();
}

Result<std::uint64_t> tool_arg_offset(const json::Value& args, std::string_view key) {
    return required_unsigned<std::uint64_t>(args, key);
}

Result<std::uint64_t> tool_arg_expected_revision(const json::Value& args, std::string_view key) {
    return required_unsigned<std::uint64_t>(args, key);
}

Result<std::optional<std::uint64_t>> tool_arg_optional_u64(const json::Value& args, std::string_view key) {
    return optional_unsigned<std::uint64_t>(args, key);
}

Result<std::optional<std::uint32_t>> tool_arg_optional_u32(const json::Value& args, std::string_view key) {
    return optional_unsigned<std::uint32_t>(args, key);
}

Result<std::uint8_t> tool_arg_u8(const json::Value& args, std::string_view key) {
    return required_unsigned<std::uint8_t>(args, key);
}

Result<std::optional<std::uint8_t>> tool_arg_optional_u8(const json::Value& args, std::string_view key) {
    return optional_unsigned<std::uint8_t>(args, key);
}

// The list is all or nothing: one element that is not a string fails the whole read. An empty
// array passes, and order and duplicates are kept.
Result<std::vector<std::string>> tool_arg_string_list(const json::Value& args, std::string_view key) {
    const auto& v = tool_arg_member(args, key);
    if (!v.is_array()) return std::unexpected(tool_arg_error(key));
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
        if (!e.is_string()) return std::unexpected(tool_arg_error(key));
        out.push_back(e.as_string());
    }
    return out;
}

// Each level may be 0 to 255, and order and duplicates are kept. One bad element fails the whole
// list.
Result<std::vector<std::uint8_t>> tool_arg_zoom_levels(const json::Value& args) {
    constexpr std::string_view key = "zoomLevels";
    const auto& v = tool_arg_member(args, key);
    if (!v.is_array()) return std::unexpected(tool_arg_error(key));
    std::vector<std::uint8_t> out;
    for (const auto& e : v.as_array()) {
        auto n = unsigned_up_to(e, 255);
        if (!n) return std::unexpected(tool_arg_error(key));
        out.push_back(static_cast<std::uint8_t>(*n));
    }
    return out;
}

// A value that is not a string and a string that does not parse as RFC 3339 give the same error.
Result<UtcTime> tool_arg_time(const json::Value& args, std::string_view key) {
    const auto& v = tool_arg_member(args, key);
    if (!v.is_string()) return std::unexpected(tool_arg_error(key));
    auto t = parse_rfc3339(v.as_string());
    if (!t) return std::unexpected(tool_arg_error(key));
    return *t;
}

// Null is tested first because tool_arg_time would refuse it. Any other value goes through that
// reader, whose error is passed on.
Result<std::optional<UtcTime>> tool_arg_optional_time(const json::Value& args, std::string_view key) {
    if (tool_arg_member(args, key).is_null()) return std::optional<UtcTime>();
    TELLAN_TRY(auto t, tool_arg_time(args, key));
    return std::optional<UtcTime>(t);
}

// Returns a copy, so the result does not depend on the lifetime of args.
json::Value tool_arg_value(const json::Value& args, std::string_view key) { return tool_arg_member(args, key); }

// Reading both sides through tool_arg_member makes absence comparable: with args {} an entry {}
// matches, while {"id":"a"} does not match under "id". A listing that is not an array matches
// nothing.
bool tool_arg_listed(const json::Value& listing, std::string_view key, const json::Value& args) {
    if (!listing.is_array()) return false;
    const auto& wanted = tool_arg_member(args, key);
    for (const auto& entry : listing.as_array())
        if (tool_arg_member(entry, key) == wanted) return true;
    return false;
}

// Rebuilds the answer member by member, leaving the input as it was. Members without a rule of
// their own are copied as they are.
json::Value tool_connect_answer(const json::Value& answer, std::span<const std::string_view> user_codes,
                                const std::function<json::Value(const json::Value&)>& view) {
    if (!answer.is_object()) return answer;
    json::Object shaped;
    for (const auto& [key, value] : answer.as_object()) {
        // Only this top-level member is dropped here; what a nested connection reveals is up to
        // view.
        if (key == "authentication") continue;
        // Read for every member, whatever its type: a value that is not an object simply yields
        // null, which fails the string test below.
        const json::Value& code = tool_arg_member(value, "code");
        // A null connection is not given to view; it falls through to the last branch and stays
        // null.
        if (key == "connection" && !value.is_null()) {
            shaped.emplace(key, view(value));
        } else if (key == "error" && value.is_object() && code.is_string() &&
                   std::ranges::find(user_codes, code.as_string()) != user_codes.end()) {
            // The whole error object is replaced, so its original message and other members do not
            // reach the agent. An error whose code is not in user_codes is copied unchanged.
            shaped.emplace(key, json::Object{{"code", "USER_INPUT_REQUIRED"},
                                             {"message", "请在应用的数据库连接中配置认证信息和证书后重试后台任务"}});
        } else {
            shaped.emplace(key, value);
        }
    }
    return json::Value(std::move(shaped));
}

}  // namespace tellan::headless_tools
