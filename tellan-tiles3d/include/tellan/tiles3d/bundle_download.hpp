// The bundle download: one loop on a libcurl multi handle fetches the tileset and every
// resource its rewriting queues, writes them into a staging folder, writes and checks the
// manifest and publishes the folder.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tellan/core/boundary.hpp"
#include "tellan/records/download_task.hpp"
#include "tellan/tiles3d/bundle.hpp"
#include "tellan/tiles3d/resource.hpp"

namespace tellan::tiles3d {

struct Tiles3dDownloadOptions {
    std::optional<records::Bounds> bounds;
    std::optional<core::BoundaryGeometry> boundary;
    std::string tilesetUrl;
    std::filesystem::path output_dir;
    std::optional<std::string> proxy;
    std::optional<std::string> sourceFingerprint;
    DownloadOptions limits;
    // The agent gave the tileset address: it and every resource it leads to must be public,
    // wherever the root lies.
    bool public_only = false;

    // Test seam, never filled from user settings: an extra CA, name overrides and
    // connection moves for the fixture servers.
    std::string extra_ca_file;
    std::vector<std::string> resolve;
    std::vector<std::string> connect_to;
};

using ProgressSink = std::function<void(const records::DataProgress&)>;

// The published bundle as its check found it: the listing stays in the folder's manifest.
std::expected<CheckedBundle, std::string> download_tiles3d_bundle(const Tiles3dDownloadOptions& options,
                                                                  const std::atomic<bool>* cancel,
                                                                  const ProgressSink& progress);

// Where a download of `output_dir` stages its files.
std::filesystem::path tiles3d_staging_dir(const std::filesystem::path& output_dir);

}  // namespace tellan::tiles3d
