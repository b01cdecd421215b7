// The configuration of a running HTTP server, loaded again on the hang-up
// signal and handed to the registered callbacks.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace movrel::config {

class ReloadableConfig {
public:
    using Callback = std::function<void(const Config&)>;

    // path: the file looked at start-up (it may not exist); flags: the values
    // applied again on every load.
    ReloadableConfig(Config current, std::string path, CLIFlags flags);

    void OnReload(Callback cb);
    // Loads anew; a file that cannot be read or parsed, or a configuration that
    // does not validate, fails with "failed to load configuration: ..." and
    // changes nothing.
    tellan::Result<void> Reload();
    const std::string& GetPath() const { return path_; }

private:
    void logRestartRequiredSettings(const Config& next) const;

    std::shared_mutex mu_;
    Config config_;
    std::string path_;
    CLIFlags flags_;
    bool file_at_start_ = false;
    std::vector<Callback> callbacks_;
};

}  // namespace movrel::config
