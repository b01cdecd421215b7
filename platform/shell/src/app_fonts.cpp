#include "tellan/shell/app_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <woff2/decode.h>
#include <woff2/output.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/fs/unique_fd.hpp"
#include "tellan/base/process/child.hpp"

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

constexpr std::string_view kPartial = ".part";

// Whether the program names a file `name` in its fonts' folder: an unpacked font, or one
// being written.
bool own_name(std::string_view name, std::string_view prefix) {
    if (name.starts_with('.') && name.ends_with(kPartial)) name = name.substr(1, name.size() - 1 - kPartial.size());
    return name.size() > prefix.size() && name.starts_with(prefix) && name.find('/') == std::string_view::npos &&
           (name.ends_with(".ttf") || name.ends_with(".otf"));
}

using Fd = fs::UniqueFd;

std::string error_text(int error) { return std::strerror(error); }

// The regular files of the folder that the program named, by name.
std::vector<std::string> own_files(int folder_fd, std::string_view prefix) {
    std::vector<std::string> names;
    int listed = ::dup(folder_fd);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) ::close(listed);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st{};
        if (own_name(entry->d_name, prefix) && ::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Writes `bytes` as `name` in the folder, whole or not at all.
std::expected<void, std::string> write_in(int folder_fd, const std::string& name, std::span<const std::uint8_t> bytes) {
    const std::string partial = fmt::format(".{}{}", name, kPartial);
    ::unlinkat(folder_fd, partial.c_str(), 0);
    Fd out(::openat(folder_fd, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::unexpected(error_text(errno));
    std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!fs::write_all(out.get(), data) || ::fsync(out.get()) != 0 ||
        ::renameat(folder_fd, partial.c_str(), folder_fd, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder_fd, partial.c_str(), 0);
        return std::unexpected(error_text(error));
    }
    ::fsync(folder_fd);
    return {};
}

std::optional<std::uintmax_t> volume_free_space(int folder_fd) {
    struct statvfs st{};
    if (::fstatvfs(folder_fd, &st) != 0) return std::nullopt;
    return std::uintmax_t(st.f_bavail) * st.f_frsize;
}

}  // namespace

KeptFonts keep_web_fonts(const std::filesystem::path& folder, std::string_view prefix, std::span<const WebFont> fonts,
                         const FreeSpace& free_space) {
    KeptFonts kept;
    if (auto made = fs::create_private_directories(folder.parent_path()); !made) {
        kept.failures.push_back(fmt::format("{}: {}", folder.parent_path().string(), made.error()));
        return kept;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        kept.failures.push_back(fmt::format("{}: {}", folder.string(), error_text(errno)));
        return kept;
    }
    // Whatever stands in the folder's place, a link above all, is not the program's to change.
    Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder_fd.get() < 0) {
        const int error = errno;
        struct stat st{};
        const bool link = ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        kept.failures.push_back(fmt::format("{}: {}; left as it is, without the fonts", folder.string(),
                                            link ? "a link, not a folder of the program's" : error_text(error)));
        return kept;
    }

    // What the folder holds, by the stem the web font's name gives.
    std::map<std::string, std::string, std::less<>> present;
    for (std::string& name : own_files(folder_fd.get(), prefix))
        if (!name.starts_with('.')) present.emplace(name.substr(0, name.rfind('.')), name);
    std::set<std::string, std::less<>> wanted;
    struct Unpacked {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Unpacked> missing;
    for (const WebFont& font : fonts) {
        std::string_view stem = std::string_view(font.name).substr(0, font.name.rfind('.'));
        if (auto it = present.find(stem); it != present.end()) {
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
        std::string name = unpacked_name(font.name, *unpacked);
        if (!own_name(name, prefix)) {
            kept.failures.push_back(fmt::format("{}: not named as the program's fonts are", font.name));
            continue;
        }
        missing.push_back({std::move(name), std::move(*unpacked)});
    }
    // Files of earlier builds, and writes an earlier start left unfinished, go first: their
    // room counts as free.
    for (const std::string& name : own_files(folder_fd.get(), prefix))
        if (!wanted.contains(name)) ::unlinkat(folder_fd.get(), name.c_str(), 0);

    std::uintmax_t needed = kFontRoomMargin;
    for (const Unpacked& font : missing) needed += font.bytes.size();
    const auto room = free_space ? free_space(folder_fd.get()) : volume_free_space(folder_fd.get());
    if (!missing.empty() && room && *room < needed) {
        kept.failures.push_back(fmt::format("{}: {} bytes free, {} needed; the fonts are not unpacked", folder.string(),
                                            *room, needed));
        missing.clear();
    }
    for (const Unpacked& font : missing) {
        if (auto written = write_in(folder_fd.get(), font.name, font.bytes); !written) {
            kept.failures.push_back(fmt::format("{}: {}", (folder / font.name).string(), written.error()));
            continue;
        }
        wanted.insert(font.name);
    }
    // In the order of the fonts given.
    for (const WebFont& font : fonts) {
        std::string_view stem = std::string_view(font.name).substr(0, font.name.rfind('.'));
        for (const char* extension : {".ttf", ".otf"})
            if (auto name = fmt::format("{}{}", stem, extension); wanted.contains(name)) kept.files.push_back(folder / name);
    }
    return kept;
}

namespace {

// Whether XML carries `text` as it is: UTF-8 of characters XML allows, no control characters.
bool xml_carries(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F) return false;
            ++i;
            continue;
        }
        const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4                                   ? 4
                                                                                                    : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t code = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF ||
            (code >= 0x80 && code <= 0x9F))
            return false;
        i += length;
    }
    return true;
}

std::string xml_text(std::string_view text) {
    std::string out;
    for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

}  // namespace

std::optional<std::string> font_configuration(std::string_view base, const std::filesystem::path& folder,
                                              const std::filesystem::path& cache) {
    if (!xml_carries(base) || !xml_carries(folder.string()) || !xml_carries(cache.string())) return std::nullopt;
    // fontconfig writes a cache into the first of its cache folders it can write to: this one
    // comes before those the configuration read names.
    return fmt::format(
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
        "<!-- Written by Tellan Agent at each start: the configuration fontconfig reads otherwise, and\n"
        "     the program's own fonts. -->\n"
        "<fontconfig>\n"
        "  <cachedir>{}</cachedir>\n"
        "  <include ignore_missing=\"yes\">{}</include>\n"
        "  <dir>{}</dir>\n"
        "</fontconfig>\n",
        xml_text(cache.string()), xml_text(base), xml_text(folder.string()));
}

namespace {

std::filesystem::path beside(const std::filesystem::path& folder, std::string_view suffix) {
    std::filesystem::path file = folder.lexically_normal();
    if (!file.has_filename()) file = file.parent_path();
    return file.concat(suffix);
}

}  // namespace

std::filesystem::path font_configuration_file(const std::filesystem::path& folder) { return beside(folder, ".conf"); }

std::filesystem::path font_cache_folder(const std::filesystem::path& folder) { return beside(folder, "-cache"); }

std::filesystem::path private_font_cache_folder(const std::filesystem::path& folder) {
    return beside(folder, fmt::format("-cache-{}", ::geteuid()));
}

namespace {

// The same file, by whatever name each path gives it.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A configuration file as fontconfig reads it, its fonts not looked for.
struct ParsedConfiguration {
    // Whether fontconfig loads it whole, what it includes with it: an error in a file it
    // includes with ignore_missing does not count against it.
    bool loaded = false;
    std::set<std::string> font_folders;
};

ParsedConfiguration parse_configuration(const std::string& file) {
    ParsedConfiguration parsed;
    FcConfig* config = FcConfigCreate();
    parsed.loaded = FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue);
    FcStrList* folders = FcConfigGetFontDirs(config);
    while (FcChar8* folder = FcStrListNext(folders)) parsed.font_folders.emplace(reinterpret_cast<const char*>(folder));
    FcStrListDone(folders);
    FcConfigDestroy(config);
    return parsed;
}

// The file FONTCONFIG_FILE names as fontconfig finds it, a path or a name in fontconfig's own
// folder, and whether it is a folder; nothing when it names neither a file nor a folder.
struct NamedConfiguration {
    std::filesystem::path path;
    bool folder = false;
};

std::optional<NamedConfiguration> named_configuration(const char* named) {
    if (!named || !*named) return std::nullopt;
    FcConfig* config = FcConfigCreate();
    FcChar8* found = FcConfigGetFilename(config, reinterpret_cast<const FcChar8*>(named));
    FcConfigDestroy(config);
    if (!found) return std::nullopt;
    std::filesystem::path path(reinterpret_cast<const char*>(found));
    FcStrFree(found);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return std::nullopt;
    return NamedConfiguration{std::move(path), S_ISDIR(st.st_mode)};
}

// The cache folder open, as a private folder of the user's own, made when missing, that the user
// can write: fontconfig, finding a cache folder it cannot write, makes it writable to all or
// writes into the next one the configuration names, beyond the data folder. What stands there
// otherwise, a link above all, is not the program's to write through.
ShellResult<Fd> open_cache_folder(const std::filesystem::path& cache) {
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
    Fd cache_fd(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (cache_fd.get() < 0) {
        const int error = errno;
        struct stat st{};
        const bool link = ::lstat(cache.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        return std::unexpected(link ? "a link, not a folder of the program's" : error_text(error));
    }
    struct stat st{};
    struct statvfs volume{};
    if (::fstat(cache_fd.get(), &st) != 0 || ::fstatvfs(cache_fd.get(), &volume) != 0) return std::unexpected(error_text(errno));
    if (st.st_uid != ::geteuid()) return std::unexpected("another user's folder, not the program's");
    // The owner's bits, which root's access passes over.
    if ((st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) return std::unexpected(error_text(EACCES));
    if (volume.f_flag & ST_RDONLY) return std::unexpected(error_text(EROFS));
    return cache_fd;
}

// The name fontconfig is to be given for the cache folder open at `cache_fd`: one through the
// descriptor, kept open as long as the process runs, which whatever later takes the folder's
// place does not redirect. The web view's processes reach the folder through it as this one
// does.
ShellResult<std::filesystem::path> name_cache_folder(Fd cache_fd) {
    struct stat st{};
    if (::fstat(cache_fd.get(), &st) != 0) return std::unexpected(error_text(errno));
    const std::filesystem::path named = fmt::format("/proc/{}/fd/{}", ::getpid(), cache_fd.get());
    struct stat through{};
    if (::stat(named.c_str(), &through) != 0 || through.st_dev != st.st_dev || through.st_ino != st.st_ino)
        return std::unexpected(fmt::format("{} does not name it", named.string()));
    static std::vector<int> kept_open;
    kept_open.push_back(cache_fd.release());
    return named;
}

}  // namespace

ShellResult<std::vector<std::string>> add_application_fonts(const std::filesystem::path& folder) {
    if (!xml_carries(folder.string())) return std::unexpected(fmt::format("{} holds what XML cannot carry", folder.string()));
    const std::filesystem::path file = font_configuration_file(folder);
    std::vector<std::string> notes;
    // Without a cache folder of the program's, fontconfig would keep its cache of the fonts in
    // its own folders, beyond the data folder.
    std::filesystem::path cache_folder = font_cache_folder(folder);
    auto cache_fd = open_cache_folder(cache_folder);
    if (!cache_fd) {
        // One the program cannot use, another user's or read-only, is left as it is: the cache
        // goes into a private folder of the program's beside it.
        const std::filesystem::path own_folder = private_font_cache_folder(folder);
        auto own_fd = open_cache_folder(own_folder);
        if (!own_fd)
            return std::unexpected(fmt::format("{}: {}; left as it is; {}: {}; without the fonts", cache_folder.string(),
                                               cache_fd.error(), own_folder.string(), own_fd.error()));
        notes.push_back(fmt::format("{}: {}; left as it is, the fonts' cache is kept in {}", cache_folder.string(),
                                    cache_fd.error(), own_folder.string()));
        cache_fd = std::move(own_fd);
        cache_folder = own_folder;
    }
    const auto cache = name_cache_folder(std::move(*cache_fd));
    if (!cache)
        return std::unexpected(fmt::format("{}: {}; left as it is, without the fonts", cache_folder.string(), cache.error()));
    // The font folders of the system's configuration, which the written one names too.
    const std::set<std::string> system = parse_configuration("fonts.conf").font_folders;
    // Writes the configuration reading `base`; gives why it cannot read it, nothing when it does.
    auto write_reading = [&](const std::string& base, bool named) -> ShellResult<std::optional<std::string>> {
        auto configuration = font_configuration(base, folder, *cache);
        if (!configuration) return "XML cannot carry its name";
        // An error in the file named counts as fontconfig counts it when it reads the file on its
        // own, in place of its own configuration: the written configuration's include lets it pass.
        if (named && !parse_configuration(base).loaded) return "fontconfig cannot load it";
        if (auto written = fs::atomic_write(file, *configuration); !written)
            return std::unexpected(fmt::format("{}: {}", file.string(), written.error()));
        const ParsedConfiguration loaded = parse_configuration(file.string());
        if (!loaded.loaded) return fmt::format("fontconfig cannot load {} reading it", file.string());
        // A file that reaches the system's faces only through this one, which it then finds read
        // already, reads none of them.
        if (!std::ranges::includes(loaded.font_folders, system))
            return fmt::format("{} reading it leaves out the system's font folders", file.string());
        return std::nullopt;
    };
    // What fontconfig would read: the file the environment names, else its own by name. One
    // naming this file was handed down by an earlier start of the program.
    bool read = false;
    // What the user started the program with, which the processes it starts itself are given.
    const auto users = process::passed_on("FONTCONFIG_FILE");
    if (auto named = named_configuration(users ? users->c_str() : nullptr); named && !same_file(named->path, file)) {
        auto refused = named->folder ? ShellResult<std::optional<std::string>>("a folder, not a file")
                                     : write_reading(named->path.string(), true);
        if (!refused) return std::unexpected(refused.error());
        if (*refused)
            notes.push_back(fmt::format("FONTCONFIG_FILE names {:?}, which is not read: {}; the program's fonts are added "
                                        "to the system's configuration instead",
                                        named->path.string(), **refused));
        read = !*refused;
    }
    if (!read) {
        auto refused = write_reading("fonts.conf", false);
        if (!refused) return std::unexpected(refused.error());
        if (*refused) return std::unexpected(fmt::format("fonts.conf: {}", **refused));
    }
    // The web view's processes inherit the environment as it is when they start, and end with
    // the window; the processes the program starts itself, some of which outlive it (the
    // background runtime, and all it starts), get FONTCONFIG_FILE as the user started it with:
    // read after this process has ended, this configuration would have their fontconfig keep
    // the cache wherever the descriptor's number then leads. One naming this configuration
    // came from the program (a restart after an update is started with it), not from the
    // user: they get none.
    if (auto named = named_configuration(users ? users->c_str() : nullptr); named && same_file(named->path, file))
        ::unsetenv("FONTCONFIG_FILE");
    if (!process::set_own_variable("FONTCONFIG_FILE", file.string())) return std::unexpected("cannot set FONTCONFIG_FILE");
    // Read again by this process, which may have read its configuration already.
    if (!FcInitReinitialize()) return std::unexpected(fmt::format("fontconfig cannot read {}", file.string()));
    // A font map made before this call still holds the fonts it found then.
    if (PangoFontMap* map = pango_cairo_font_map_get_default(); PANGO_IS_FC_FONT_MAP(map))
        pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
    return notes;
}

}  // namespace tellan::shell
