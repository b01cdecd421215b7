// The bundle's manifest.json: the record, its writing and strict reading, and the safe
// description of one bundle file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "tellan/records/output_manifest.hpp"
#include "tellan/vector/error.hpp"

namespace tellan::vector {

using records::Asset;
using records::OutputManifest;
using records::TileFailure;

inline constexpr std::string_view kOpeningWarning =
    "GeoJSON and GeoPackage retain complete features intersecting the requested area, excluding holes and outside "
    "features; geometry is not cut at the boundary. PBF and MBTiles retain complete selected tiles.";

// The canonical path of a regular file inside the bundle, or "Artifact path escapes bundle".
VResult<std::filesystem::path> resolve_bundle_path(const std::filesystem::path& bundle, std::string_view name);

// The file's size and SHA-256, read in 64 KiB blocks.
VResult<Asset> build_asset(const std::filesystem::path& bundle, std::string_view name, std::string_view kind);

std::string write_manifest_text(const OutputManifest& manifest);
VResult<OutputManifest> read_manifest(std::string_view text);

// RFC 3339 in UTC with "+00:00" and a 0, 3, 6 or 9 digit fraction.
std::string manifest_time(std::chrono::system_clock::time_point at);

}  // namespace tellan::vector
