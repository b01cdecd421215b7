// Reloading the configuration.
#include "config/reload.hpp"

#include <fmt/format.h>

#include <mutex>

#include "textfmt/textfmt.hpp"

namespace movrel::config {

// Keeps the running configuration and replaces it with a freshly loaded one on request. Reload
// checks the file, loads everything again with the original flags, reports what changed, swaps the
// configuration in and then runs the callbacks. One mutex covers registration and the whole
// reload.
ReloadableConfig::ReloadableConfig(Config current, std::string path, CLIFlags flags)
    : config_(std::move(current)), path_(std::move(path)), flags_(std::move(flags)) {
    // Reads path_, since the path parameter has already been moved from.
    file_at_start_ = !path_.empty() && ConfigFileExists(path_);
}

void ReloadableConfig::OnReload(Callback cb) {
    // The callback is not run now; it first sees a configuration at the next successful Reload.
    std::unique_lock lock(mu_);
    callbacks_.push_back(std::move(cb));
}

tellan::Result<void> ReloadableConfig::Reload() {
    // Held until the callbacks have returned, so a callback must not call Reload or OnReload on
    // this object: the mutex is not recursive.
    std::unique_lock lock(mu_);
    if (path_.empty()) return tellan::fail("CONFIG", "no configuration file path set");
    const bool present = ConfigFileExists(path_);
    // A file that is there (or was there at start) must read and parse: a
    // broken edit must not silently drop every database the file names.
    if (present || file_at_start_) {
        // The parsed result is dropped; this is only a test. A file that was there at start and
        // has since vanished is tried as well.
        if (auto parsed = loadConfigFile(path_); !parsed) {
            return tellan::fail("CONFIG", "failed to load configuration: " + parsed.error().message);
        }
    }
    auto next = LoadConfig(present ? path_ : std::string(), flags_);
    if (!next) return tellan::fail("CONFIG", "failed to load configuration: " + next.error().message);
    // Must come before the move below, while config_ still holds the old values.
    logRestartRequiredSettings(*next);
    auto old_count = config_.databases.size();
    // Every failure returns above this point, which is why a failed reload leaves the old
    // configuration in place.
    config_ = std::move(*next);
    for (const auto& cb : callbacks_) cb(config_);
    std::string out = fmt::format("Configuration reloaded successfully from {}\n  Databases: {} configured\n", path_,
                                  config_.databases.size());
    if (old_count != config_.databases.size()) {
        out += fmt::format("  Database count changed: {} -> {}\n", old_count, config_.databases.size());
    }
    textfmt::WriteStderr(out);
    return {};
}

// Only reports. The new values are stored all the same, so the next reload compares against them
// and does not repeat the warning.
void ReloadableConfig::logRestartRequiredSettings(const Config& next) const {
    const Config& old = config_;
    std::string out;
    auto warn = [&](bool changed, const char* key) {
        if (changed) out += fmt::format("  WARNING: {} changed - requires restart\n", key);
    };
    warn(old.http.enabled != next.http.enabled, "http.enabled");
    warn(old.http.address != next.http.address, "http.address");
    warn(old.http.tls.enabled != next.http.tls.enabled, "http.tls.enabled");
    warn(old.http.tls.cert_file != next.http.tls.cert_file, "http.tls.cert_file");
    warn(old.http.tls.key_file != next.http.tls.key_file, "http.tls.key_file");
    warn(old.trace_file != next.trace_file, "trace_file");
    if (old.llm.provider != next.llm.provider) out += fmt::format("  NOTE: llm.provider changed to {}\n", next.llm.provider);
    if (old.llm.model != next.llm.model) out += fmt::format("  NOTE: llm.model changed to {}\n", next.llm.model);
    if (old.embedding.provider != next.embedding.provider) {
        out += fmt::format("  NOTE: embedding.provider changed to {}\n", next.embedding.provider);
    }
    if (!out.empty()) textfmt::WriteStderr(out);
}

}  // namespace movrel::config
