// background.log kept within bounds: past its cap the log moves to background.log.1 (the
// one before it goes) and a fresh log takes its place, at each launch and, in the runtime,
// while it runs.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tellan::background_runtime {

inline constexpr std::uintmax_t kLogCap = 8u << 20;

// Moves `log` aside when it is larger than `cap`; true when it did.
bool rotate_runtime_log(const std::filesystem::path& log, std::uintmax_t cap = kLogCap);

// In the runtime, whose standard output and error are `log`: past `cap` the log moves aside
// and both outputs go on in a fresh one. Outputs that are not `log` are left alone.
bool keep_runtime_log(const std::filesystem::path& log, std::uintmax_t cap = kLogCap);

// keep_runtime_log every few seconds on a thread of its own, never joined; false when the
// system refuses the thread (the log then goes unkept).
bool spawn_runtime_log_keeper(std::filesystem::path log);

}  // namespace tellan::background_runtime
