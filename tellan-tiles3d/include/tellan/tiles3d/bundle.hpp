// The manifest of an offline 3D Tiles bundle and the check that the folder is complete,
// unchanged and self-contained.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tellan/records/output_manifest.hpp"

namespace tellan::tiles3d {

using Bundle = records::Bundle;
using Asset = records::BundleAsset;

std::string write_bundle_manifest(const Bundle& bundle);
std::expected<Bundle, std::string> read_bundle_manifest(std::string_view bytes);

// The bundle read from the folder's manifest when every check passes, else the first
// failure's message. Reads only.
std::expected<Bundle, std::string> verify_bundle(const std::filesystem::path& folder);

// The content kinds: a bundle holding none of them has no 3D content.
bool is_content_kind(std::string_view kind);

}  // namespace tellan::tiles3d
