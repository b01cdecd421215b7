// The structured event log: one JSON object per line on standard error, with a
// minimum level taken from MOVREL_MCP_LOG_LEVEL at start.
#pragma once

#include <string_view>
#include <vector>

#include "tellan/base/json/value.hpp"

namespace movrel::logging {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view LevelName(int level);
LogLevel MinimumLevel();
// Level from a variable's value: "debug", "info", "warn"/"warning", "error" in
// any letter case; anything else gives Error.
LogLevel LevelFromText(std::string_view value);

// Keys and values alternate; an odd last value is dropped.
using Fields = std::vector<tellan::json::Value>;

void Log(LogLevel level, std::string_view message, const Fields& kv);
inline void Info(std::string_view message, const Fields& kv = {}) { Log(LogLevel::Info, message, kv); }
inline void Warn(std::string_view message, const Fields& kv = {}) { Log(LogLevel::Warn, message, kv); }

// The line Log writes, without the level test (for tests).
std::string FormatLine(LogLevel level, std::string_view message, const Fields& kv);

}  // namespace movrel::logging
