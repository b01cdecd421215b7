// Watches one store file through its folder (inotify), waits for a burst of
// changes to settle, and calls the store's reload when the content changed.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tellan/base/command_error.hpp"

namespace movrel::auth {

class FileWatcher {
public:
    using ReloadFn = std::function<tellan::Result<void>()>;

    static tellan::Result<std::unique_ptr<FileWatcher>> New(std::string file_path, ReloadFn reload);
    ~FileWatcher();

    void Start();
    // Final: no reload runs once it returns. Safe to call more than once.
    void Stop();

private:
    FileWatcher() = default;
    void watch();
    void checkAndReload();

    int inotify_fd_ = -1;
    int stop_fd_ = -1;
    std::string file_path_;
    ReloadFn reload_;
    std::thread thread_;
    std::once_flag stop_once_;
    std::mutex hash_mu_;
    std::optional<std::string> last_hash_;
};

// SHA-256 of the whole file, none when it cannot be read.
std::optional<std::string> HashFile(const std::string& path);

}  // namespace movrel::auth
