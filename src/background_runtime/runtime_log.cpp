// The log's rotation by rename, and the runtime's keeper of its own outputs.
#include "background_runtime/runtime_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace tellan::background_runtime {
namespace {

constexpr auto kKeeperPause = std::chrono::seconds(5);

std::filesystem::path previous_of(const std::filesystem::path& log) { return log.string() + ".1"; }

}  // namespace

bool rotate_runtime_log(const std::filesystem::path& log, std::uintmax_t cap) {
    struct stat held{};
    if (::lstat(log.c_str(), &held) != 0 || !S_ISREG(held.st_mode) || static_cast<std::uintmax_t>(held.st_size) <= cap)
        return false;
    return ::rename(log.c_str(), previous_of(log).c_str()) == 0;
}

bool keep_runtime_log(const std::filesystem::path& log, std::uintmax_t cap) {
    struct stat output{}, named{};
    if (::fstat(STDERR_FILENO, &output) != 0 || ::stat(log.c_str(), &named) != 0) return false;
    // Standard error must be the log itself, not a terminal or a log someone moved.
    if (output.st_dev != named.st_dev || output.st_ino != named.st_ino) return false;
    if (static_cast<std::uintmax_t>(output.st_size) <= cap) return false;
    if (!rotate_runtime_log(log, cap)) return false;
    const int fresh = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fresh < 0) return false;
    struct stat out{};
    // Standard output follows only when it was the same log.
    if (::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == output.st_dev && out.st_ino == output.st_ino)
        ::dup2(fresh, STDOUT_FILENO);
    ::dup2(fresh, STDERR_FILENO);
    ::close(fresh);
    return true;
}

bool spawn_runtime_log_keeper(std::filesystem::path log) {
    try {
        std::thread([log = std::move(log)] {
            for (;;) {
                std::this_thread::sleep_for(kKeeperPause);
                (void)keep_runtime_log(log);
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace tellan::background_runtime
