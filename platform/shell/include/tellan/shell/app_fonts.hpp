// The page's own faces made known to GTK's text and to the web view's, so that the native
// dialogs, menus and tooltips the program opens, and the text the page draws on its canvases in
// the system's faces (the map's labels), draw what the page draws: Chinese too, where the
// system has no Chinese face. The page carries its faces as WOFF2, which GTK's text engine
// cannot shape from: they are kept unpacked, as the OpenType files they hold, in a folder of
// the program's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/shell/shell_types.hpp"

namespace tellan::shell {

// The OpenType file a WOFF2 file packs.
ShellResult<std::vector<std::uint8_t>> unpack_woff2(std::span<const std::uint8_t> woff2);

// One of the page's web fonts: the name of its file, which changes with its contents (the
// front end's build names a file by its digest), and its WOFF2 bytes, read only when the
// font is not unpacked yet.
struct WebFont {
    std::string name;
    std::function<std::optional<std::vector<std::uint8_t>>()> read;
};

struct KeptFonts {
    std::vector<std::filesystem::path> files;
    std::vector<std::string> failures;  // the fonts left out, each with why
};

// The bytes free to the program on the volume of the folder open at `folder_fd`; nothing when
// unknown.
using FreeSpace = std::function<std::optional<std::uintmax_t>(int folder_fd)>;

// The room a volume keeps free beyond the fonts for them to be unpacked onto it.
inline constexpr std::uintmax_t kFontRoomMargin = 64u << 20;

// Keeps in `folder` one OpenType file per font, named after it and starting with `prefix`:
// fonts already there are not read again, the others are unpacked and written, and files of
// earlier builds, named as the program names its fonts, are removed. Nothing else in the
// folder is touched, and nothing is written or removed when `folder` is a link or anything
// but a folder (made private when missing). Fonts are unpacked only where the volume has
// room for them and kFontRoomMargin besides (`free_space`, by default the volume's own
// reading).
KeptFonts keep_web_fonts(const std::filesystem::path& folder, std::string_view prefix, std::span<const WebFont> fonts,
                         const FreeSpace& free_space = {});

// The fontconfig configuration that reads `base` (a configuration file as FONTCONFIG_FILE
// names one: a path, or a name looked up where fontconfig keeps its own) and adds the fonts of
// `folder`, fontconfig writing its cache of fonts into `cache` first; nothing when any of them
// holds what XML cannot carry (bytes that are no UTF-8, control characters).
std::optional<std::string> font_configuration(std::string_view base, const std::filesystem::path& folder,
                                              const std::filesystem::path& cache);

// The configuration add_application_fonts writes for `folder`: beside it, as <folder>.conf.
std::filesystem::path font_configuration_file(const std::filesystem::path& folder);

// The folder fontconfig keeps its cache of the fonts of `folder` in: beside it, as
// <folder>-cache, so that the cache goes with the data folder.
std::filesystem::path font_cache_folder(const std::filesystem::path& folder);

// The folder fontconfig keeps that cache in where font_cache_folder cannot be used (another
// user's, read-only): a private folder of the program's beside it, <folder>-cache-<euid>.
std::filesystem::path private_font_cache_folder(const std::filesystem::path& folder);

// Adds the fonts of `folder` to those GTK draws with, beside the system's, and to those of the
// web view's processes, which read fontconfig's configuration on their own, draw the canvases'
// text and end with the window: writes font_configuration_file and names it in FONTCONFIG_FILE
// once fontconfig loads it, for this process alone (process::set_own_variable): the children
// the program starts itself, some of which outlive it, get FONTCONFIG_FILE as the user started
// the program with it. It reads what the user's FONTCONFIG_FILE named, unless that names no
// file, a folder, this same file by any name, a file XML cannot carry or fontconfig cannot load
// on its own, or one that, read with the fonts, leaves out a font folder of the system's
// configuration: then it reads the system's. fontconfig writes its cache of the fonts into
// font_cache_folder, made private when missing, or nowhere: anything but a folder of the user's
// own that the user can write standing there is left as it is, and the cache goes into
// private_font_cache_folder, checked alike; nothing is added where neither can be used. The
// folder checked is named to fontconfig through a descriptor kept open, so that what later
// takes its place does not take the cache.
// Gives what the log is to be told: why a FONTCONFIG_FILE is not read, or font_cache_folder
// not used. Call it before the web view starts.
ShellResult<std::vector<std::string>> add_application_fonts(const std::filesystem::path& folder);

}  // namespace tellan::shell
