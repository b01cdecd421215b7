#include "tellan/shell/app_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <woff2/decode.h>
#include <woff2/output.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"

namespace tellan::shell {

ShellResult<std::vector<std::uint8_t>> unpack_woff2(std::span<const std::uint8_t> woff2) {
    std::string unpacked;
    unpacked.reserve(woff2::ComputeWOFF2FinalSize(woff2.data(), woff2.size()));
    woff2::WOFF2StringOut out(&unpacked);
    if (!woff2::ConvertWOFF2ToTTF(woff2.data(), woff2.size(), &out)) return std::unexpected("not a WOFF2 font");
    return std::vector<std::uint8_t>(unpacked.begin(), unpacked.end());
}

namespace {

// The unpacked file's name: the web font's, with the extension of what it holds.
std::string unpacked_name(std::string_view name, std::span<const std::uint8_t> font) {
    std::string_view stem = name.substr(0, name.rfind('.'));
    bool cff = font.size() >= 4 && std::string_view(reinterpret_cast<const char*>(font.data()), 4) == "OTTO";
    return fmt::format("{}.{}", stem, cff ? "otf" : "ttf");
}

}  // namespace

KeptFonts keep_web_fonts(const std::filesystem::path& folder, std::span<const WebFont> fonts) {
    KeptFonts kept;
    if (auto made = fs::create_private_directories(folder); !made) {
        kept.failures.push_back(fmt::format("{}: {}", folder.string(), made.error()));
        return kept;
    }
    // What the folder holds, by the stem the web font's name gives.
    std::map<std::string, std::filesystem::path, std::less<>> present;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        present.emplace(entry.path().stem().string(), entry.path());

    std::set<std::filesystem::path> wanted;
    for (const WebFont& font : fonts) {
        std::string_view stem = std::string_view(font.name).substr(0, font.name.rfind('.'));
        if (auto it = present.find(stem); it != present.end()) {
            kept.files.push_back(it->second);
            wanted.insert(it->second);
            continue;
        }
        auto woff2 = font.read();
        if (!woff2) {
            kept.failures.push_back(fmt::format("{}: cannot be read", font.name));
            continue;
        }
        auto unpacked = unpack_woff2(*woff2);
        if (!unpacked) {
            kept.failures.push_back(fmt::format("{}: {}", font.name, unpacked.error()));
            continue;
        }
        std::filesystem::path file = folder / unpacked_name(font.name, *unpacked);
        std::string_view bytes(reinterpret_cast<const char*>(unpacked->data()), unpacked->size());
        if (auto written = fs::atomic_write(file, bytes); !written) {
            kept.failures.push_back(fmt::format("{}: {}", file.string(), written.error()));
            continue;
        }
        kept.files.push_back(file);
        wanted.insert(file);
    }
    for (const auto& [stem, path] : present)
        if (!wanted.contains(path)) std::filesystem::remove_all(path, error);
    return kept;
}

std::string font_configuration(std::string_view base, const std::filesystem::path& folder) {
    auto xml_text = [](std::string_view text) {
        std::string out;
        for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
        return out;
    };
    return fmt::format(
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
        "<!-- Written by Tellan Agent at each start: the configuration fontconfig reads otherwise, and\n"
        "     the program's own fonts. -->\n"
        "<fontconfig>\n"
        "  <include>{}</include>\n"
        "  <dir>{}</dir>\n"
        "</fontconfig>\n",
        xml_text(base), xml_text(folder.string()));
}

std::filesystem::path font_configuration_file(const std::filesystem::path& folder) {
    std::filesystem::path file = folder.lexically_normal();
    if (!file.has_filename()) file = file.parent_path();
    return file.concat(".conf");
}

ShellResult<void> add_application_fonts(const std::filesystem::path& folder) {
    const std::filesystem::path file = font_configuration_file(folder);
    // What fontconfig would read: the file the environment names, else its own by name. One
    // naming this file was handed down by an earlier start of the program.
    const char* named = std::getenv("FONTCONFIG_FILE");
    std::string_view base = named && *named && std::filesystem::path(named) != file ? named : "fonts.conf";
    if (auto written = fs::atomic_write(file, font_configuration(base, folder)); !written)
        return std::unexpected(fmt::format("{}: {}", file.string(), written.error()));
    // The web view's processes inherit the environment as it is when they start.
    if (::setenv("FONTCONFIG_FILE", file.c_str(), 1) != 0) return std::unexpected("cannot set FONTCONFIG_FILE");
    // Read again by this process, which may have read its configuration already.
    if (!FcInitReinitialize()) return std::unexpected(fmt::format("fontconfig cannot read {}", file.string()));
    // A font map made before this call still holds the fonts it found then.
    if (PangoFontMap* map = pango_cairo_font_map_get_default(); PANGO_IS_FC_FONT_MAP(map))
        pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
    return {};
}

}  // namespace tellan::shell
