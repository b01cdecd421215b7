// The application context: everything the shell needs before the first window opens,
// built once per process from compiled-in data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tellan/embedded/app_config.hpp"
#include "tellan/embedded/asset_table.hpp"
#include "tellan/embedded/command_authority.hpp"

namespace tellan::embedded {

struct AppContext {
    ShellConfig config;
    PackageIdentity package;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<RgbaImage> default_window_icon;
    std::optional<RgbaImage> tray_icon;
    CommandAuthority authority;
    AssetTable assets;
    std::optional<std::vector<std::string>> global_scripts;
};

// The compiled-in asset set handed to the context builder.
using WebAssetSet = AssetTable;

// Builds the whole context; the asset table is kept as given. A missing or unreadable
// window icon leaves the icon absent with one warning on standard error.
AppContext build_app_context(AssetTable assets);

// The application icon at the default window-icon size (32 px; Linux reports no system
// icon metric), decoded to RGBA.
std::expected<RgbaImage, std::string> load_default_window_icon();

// Decodes a PNG image to 8-bit RGBA; the error says why it could not.
std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png);

}  // namespace tellan::embedded
