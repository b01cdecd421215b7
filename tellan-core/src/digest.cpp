// Times from the system clock.
#include "digest.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

namespace tellan::core {

// Formats the system clock at microsecond precision; a time that falls on a whole second gets no
// fraction, so 08:30:00 exactly ends in "00Z", not "00.000000Z".
std::string utc_now_rfc3339() {
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto micros = (now - seconds).count();
    std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
    if (micros != 0) text += fmt::format(".{:06}", micros);
    return text + "Z";
}

}  // namespace tellan::core
