// Small text helpers shared by the server's packages: quoting as the server's
// messages print it, white-space trimming, durations and local time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace movrel::textfmt {

// A double-quoted text with backslash escapes for quotes, backslashes and
// control characters (the "%q" of the server's messages).
std::string Quote(std::string_view s);

// Trims ASCII and Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool IsSpace(unsigned char c);

// Decodes one UTF-8 sequence at s[i]: the rune and its length, or rune -1 and
// length 1 for a byte that starts no valid sequence.
std::pair<long, std::size_t> DecodeRune(std::string_view s, std::size_t i);

// Duration text such as "10s", "1.5h", "1h30m" or "0", in nanoseconds.
// On failure the error text says why.
struct DurationResult {
    std::int64_t nanos = 0;
    std::string error;
    bool ok() const { return error.empty(); }
};
DurationResult ParseDuration(std::string_view s);

// Duration written with its unit, such as "12.5ms", "1h0m0s" or "0s".
std::string FormatDuration(std::int64_t nanos);

// "YYYY/MM/DD HH:MM:SS " in local time: the prefix of standard-log lines.
std::string LocalLogStamp();

// Writes one standard-log line (time stamp, text, line feed) to standard error.
void StandardLog(std::string_view line);

// Writes text to standard error in one call.
void WriteStderr(std::string_view text);

// Reads a leading decimal integer: blanks and tabs skipped, optional sign,
// digits; what follows is ignored. None when there is no number or it overflows.
std::optional<std::int64_t> ScanLeadingInt(std::string_view s);

// Strict signed decimal integer (optional sign and digits, nothing else).
std::optional<std::int64_t> ParseDecimal(std::string_view s);

// A double in its shortest form, plain for decimal exponents -4..5 and as
// "1e+06" outside; NaN and infinities as "NaN", "+Inf", "-Inf".
std::string FormatFloatG(double v);
std::string FormatFloatG32(float v);

// RFC 3339 time in UTC with whole seconds ("2006-01-02T15:04:05Z").
std::string UtcSecondsStamp(std::chrono::system_clock::time_point t);
// RFC 3339 time in local time with whole seconds and the zone offset ("Z" for UTC).
std::string LocalSecondsStamp(std::chrono::system_clock::time_point t);
// RFC 3339 time in UTC with up to nine fraction digits, trailing zeros dropped.
std::string UtcNanosStamp(std::chrono::system_clock::time_point t);

}  // namespace movrel::textfmt
