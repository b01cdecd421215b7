// The application configuration compiled into the program: identity, the main window,
// the security section with its two policies, the build and bundle sections and the
// configuration of the shell's plug-ins. Nothing here is read from files at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/http/url.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/embedded/app_origin.hpp"

namespace tellan::embedded {

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Sizes are logical pixels; width and height are the inner size.
struct WindowSpec {
    std::string label;
    std::string url;
    std::string title;
    double width = 0, height = 0;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool create = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool focus = true, focusable = true;
    bool drag_drop_enabled = true;
    Rgba background_color;
    bool allow_link_preview = true, general_autofill_enabled = true;
};

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> schema;
};

struct SecurityConfig {
    std::string production_policy;
    std::string development_policy;
    bool modify_served_policy = true;  // in every directive, none exempt
};

struct BuildConfig {
    std::string frontend_dist;
    http::Url dev_url;  // used only by a development build
};

struct BundleConfig {
    std::vector<std::string> icons;
};

struct ShellConfig {
    Identity identity;
    std::vector<WindowSpec> windows;
    SecurityConfig security;
    BuildConfig build;
    BundleConfig bundle;
    json::Object plugins;  // plug-in name -> its configuration
};

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses "major.minor.patch[-pre][+build]"; nullopt when the text is not such a version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct RgbaImage {
    std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, rows top to bottom
    std::uint32_t width = 0, height = 0;
};

ShellConfig build_shell_config();
PackageIdentity build_package_identity();

}  // namespace tellan::embedded
