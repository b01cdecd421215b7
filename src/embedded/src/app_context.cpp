// Assembly of the application context and the default window icon.
#include "tellan/embedded/app_context.hpp"

#include <cstdio>

#include <png.h>

namespace tellan::embedded {

// The application icon at the default window-icon size, compiled in (generated file).
std::span<const std::uint8_t> window_icon_png();

std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::unexpected(std::string(image.message));
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::string reason = image.message;
        png_image_free(&image);
        return std::unexpected(reason);
    }
    return out;
}

std::expected<RgbaImage, std::string> load_default_window_icon() {
    return decode_png_rgba(window_icon_png());
}

AppContext build_app_context(AssetTable assets) {
    ShellConfig config = build_shell_config();
    std::optional<RgbaImage> icon;
    if (auto loaded = load_default_window_icon()) {
        icon = std::move(*loaded);
    } else {
        std::fprintf(stderr, "failed to load the default window icon from the application icon resource: %s\n",
                     loaded.error().c_str());
    }
    return AppContext{std::move(config),
                      build_package_identity(),
                      std::nullopt,
                      std::move(icon),
                      std::nullopt,
                      build_command_authority(),
                      assets,
                      std::nullopt};
}

}  // namespace tellan::embedded
