// Installing the pinned RTK release into the RTK folder: under its install lock, the
// archive from the cache, a local file or the release address, checked by size and
// SHA-256, the one executable extracted and the licence added in a staging folder, checked
// and moved into place.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "rtk_runtime/rtk_release.hpp"
#include "runtime_components/gis_python.hpp"
#include "runtime_components/install_steps.hpp"

namespace tellan::rtk_runtime {

// A `tellan:rtk-install-progress` payload's phase and counts.
struct RtkInstallProgress {
    std::string phase;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
};
using RtkProgressSink = std::function<void(const RtkInstallProgress&)>;

struct RtkInstallSetup {
    std::filesystem::path rtk_dir;
    Package package;
    std::string license;
    runtime_components::ProxyForUrl proxy_for_url;
    runtime_components::GisRuntime python;  // the interpreter of the extraction (empty: the component)
    std::chrono::milliseconds extract_limit = std::chrono::minutes(10);
    std::string extra_ca_file;  // test seam, never from user settings
};

Result<void> install_rtk(const RtkInstallSetup& setup, const std::optional<std::filesystem::path>& local_archive,
                         const RtkProgressSink& progress, const std::atomic<bool>& cancel);

}  // namespace tellan::rtk_runtime
