// Proof that a published bundle folder holds what its manifest.json promises: every listed
// file with its length and digest, inside the folder, and the contents each kind of file
// must have. Reads only; databases are opened read-only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tellan/core/bundle_manifest.hpp"
#include "tellan/core/imagery/core_error.hpp"

namespace tellan::core {

CoreResult<Manifest> verify_bundle(const std::filesystem::path& bundle);

// Proves from the TIFF header, first directory and geo tags alone that a GeoTIFF's size,
// CRS and placement are those of its manifest record.
CoreResult<void> verify_geotiff_asset(const Asset& asset, const std::filesystem::path& path);

// The SHA-256 of a file read in 64 KiB blocks, as 64 lower-case hexadecimal digits.
CoreResult<std::string> bundle_file_sha256(const std::filesystem::path& file);

// A non-empty relative path of plain name parts ("." parts after the first ignored).
bool is_safe_asset_path(std::string_view path);

}  // namespace tellan::core
