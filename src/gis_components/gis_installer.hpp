// Installing the GIS components one skill needs: under the component root's install lock,
// each missing archive is taken from the cache, an offline folder or a download, checked by
// size and SHA-256, unpacked by the extraction script into a staging folder, checked in
// full and moved into place.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gis_components/gis_catalog.hpp"
#include "runtime_components/gis_python.hpp"
#include "runtime_components/install_steps.hpp"

namespace tellan::gis_components {

struct GisInstallProgress {
    std::string phase;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    std::optional<std::string> component;
};
using GisProgressSink = std::function<void(const GisInstallProgress&)>;

// What an install works with; `gis_install_setup` fills it from the process-wide values.
struct GisInstallSetup {
    std::filesystem::path root;
    records::Catalog catalog;
    // The proxy for a download address (none: direct), or the reason it cannot be told.
    runtime_components::ProxyForUrl proxy_for_url;
    // The interpreter of the extraction script (empty: the Python runtime component).
    runtime_components::GisRuntime python;
    // An unpack still running after this long is stopped with its process group.
    std::chrono::milliseconds extract_limit = std::chrono::minutes(30);
    // Test seam, never filled from user settings: an extra CA for the downloads.
    std::string extra_ca_file;
};

Result<GisInstallSetup> gis_install_setup(runtime_components::ProxyForUrl proxy_for_url);

// Makes the named components present and intact. Cancel is seen while waiting for the
// lock, before each component, during downloads, before unpacking and during the unpack,
// which is then stopped with its process group.
Result<void> install_gis_components(const GisInstallSetup& setup, const std::vector<std::string>& components,
                                    const GisProgressSink& progress, const std::optional<std::filesystem::path>& offline,
                                    const std::atomic<bool>& cancel);

}  // namespace tellan::gis_components
