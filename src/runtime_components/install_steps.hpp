// Steps shared by the installers of downloadable components (GIS components, the command-
// output tool): the install lock polled with cancel, a download streamed into a file with
// its size held to the catalogue's, and an unpack run that cancel or a time limit stops
// with its whole process group.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tellan/base/http/client.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::runtime_components {

// An exclusive whole-file lock on an open file, released when it is closed.
class InstallLock {
public:
    enum class Failure { open, lock, cancelled };
    // Opens (creating, never truncating) `path` and polls every 100 ms for the lock.
    static std::expected<InstallLock, Failure> take(const std::filesystem::path& path, const std::atomic<bool>& cancel);
    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&&) = delete;
    ~InstallLock();

private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_;
};

using ProxyForUrl = std::function<std::expected<std::optional<std::string>, std::string>(const std::string&)>;

enum class ClientFailure { proxy_unknown, proxy_refused, unusable };

// A client for one component download: the proxy the settings give for `url` (none when
// `proxy_for_url` is empty), the two time limits, redirects followed.
std::expected<http::Client, ClientFailure> download_client(const std::string& url, const ProxyForUrl& proxy_for_url,
                                                           std::chrono::milliseconds connect_timeout,
                                                           std::chrono::milliseconds timeout,
                                                           const std::string& extra_ca_file);

struct DownloadLimits {
    std::uint64_t bytes = 0;  // the exact size the catalogue names
    std::chrono::milliseconds event_gap{200};
};

enum class DownloadFailure { length_mismatch, open, cancelled, too_large, write, no_response, interrupted };

// GET `url` into `file` (created or truncated once the answer's head has arrived and its
// declared length, if any, matches). `started` is called then, `progress` with the bytes
// received at most once per event gap. The file is flushed to disk before this returns.
std::expected<void, DownloadFailure> download_to_file(const http::Client& client, const std::string& url,
                                                      const std::filesystem::path& file, const DownloadLimits& limits,
                                                      const std::atomic<bool>& cancel, const std::function<void()>& started,
                                                      const std::function<void(std::uint64_t)>& progress);

enum class UnpackEnd { ok, failed, not_started, cancelled, timed_out };

// Runs an unpack to its end with its outputs discarded; cancel or `limit` kill its group.
UnpackEnd run_unpack(const process::Launch& launch, const std::atomic<bool>& cancel, std::chrono::milliseconds limit);

// Moves `staging` to `target` in one rename; a folder already at `target` is exchanged with
// it in one step (so the name never stands empty) and then removed. The parent is flushed.
bool replace_folder(const std::filesystem::path& staging, const std::filesystem::path& target);

}  // namespace tellan::runtime_components
