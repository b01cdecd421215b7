// JSON event lines on standard error.
#include "logging/logging.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "jsontext/jsontext.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::logging {
namespace {

namespace json = tellan::json;

// Read once when the program's globals are set up, so a later change of the variable has no
// effect. Without the variable the minimum is Error, and Info and Warn lines are dropped.
const LogLevel g_min_level = [] {
    const char* v = std::getenv("MOVREL_MCP_LOG_LEVEL");
    return v == nullptr ? LogLevel::Error : LevelFromText(v);
}();

// Object keys must be text, but Fields holds any JSON value. A string is taken without quotes, the
// number 7 becomes "7", and kinds such as arrays use their JSON text.
std::string key_text(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::string: return v.as_string();
        case json::Kind::boolean: return v.as_bool() ? "true" : "false";
        case json::Kind::unsigned_integer: return std::to_string(v.as_u64());
        case json::Kind::signed_integer: return std::to_string(v.as_i64());
        default: return jsontext::Encode(v, false);
    }
}

}  // namespace

std::string_view LevelName(int level) {
    switch (level) {
        case 0: return "DEBUG";
        case 1: return "INFO";
        case 2: return "WARN";
        case 3: return "ERROR";
        default: return "UNKNOWN";
    }
}

LogLevel LevelFromText(std::string_view value) {
    auto v = textfmt::ToLower(value);
    if (v == "debug") return LogLevel::Debug;
    if (v == "info") return LogLevel::Info;
    if (v == "warn" || v == "warning") return LogLevel::Warn;
    return LogLevel::Error;
}

LogLevel MinimumLevel() { return g_min_level; }

std::string FormatLine(LogLevel level, std::string_view message, const Fields& kv) {
    json::Object fields;
    // The bound i + 1 < size leaves out an odd last value: with three entries only the pair 0 and
    // 1 is read. When a key repeats, the later value replaces the earlier one, and the number 1
    // and the string "1" are the same key.
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2) fields[key_text(kv[i])] = kv[i + 1];
    for (const auto& [k, v] : fields) {
        // JSON has no form for NaN or infinity, so such a value replaces the whole entry with one
        // plain text line.
        if (v.is_float() && !std::isfinite(v.as_f64())) {
            return "ERROR: Failed to marshal log entry: json: unsupported value: " + jsontext::Encode(v) + "\n";
        }
    }
    jsontext::Out out(true);
    out.BeginObject();
    out.Member("timestamp", textfmt::UtcSecondsStamp(std::chrono::system_clock::now()));
    out.Member("level", LevelName(static_cast<int>(level)));
    out.Member("message", message);
    if (!fields.empty()) out.MemberValue("fields", json::Value(std::move(fields)));
    out.EndObject();
    return out.Take() + "\n";
}

void Log(LogLevel level, std::string_view message, const Fields& kv) {
    // Tested before formatting, so a dropped line costs no encoding. With the minimum at Warn (2),
    // Info (1) returns here.
    if (static_cast<int>(level) < static_cast<int>(g_min_level)) return;
    textfmt::WriteStderr(FormatLine(level, message, kv));
}

}  // namespace movrel::logging
