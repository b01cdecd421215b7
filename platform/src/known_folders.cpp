// XDG base and user folders.
#include "tellan/platform/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tellan::platform {
namespace {

// A relative value counts as unset, as the XDG rules ask. An empty value fails the same test,
// because its first character is the terminating null.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home() { return absolute_env("HOME"); }

// A line of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documents" or an absolute path.
std::optional<std::filesystem::path> user_dir_value(std::string_view line, std::string_view key,
                                                    const std::filesystem::path& home_dir) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Only the start is compared here; the check for =" right after it turns away longer names
    // that begin with the same key.
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    if (!line.starts_with("=\"")) return std::nullopt;
    line.remove_prefix(2);
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            closed = true;
            break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value: My \"Docs\" is read as My "Docs".
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value.push_back(line[i]);
    }
    if (!closed) return std::nullopt;
    std::string out;
    if (value.starts_with("$HOME")) {
        // Drops the five characters of $HOME and keeps the rest: with home /home/a,
        // $HOME/Documents becomes /home/a/Documents.
        out = home_dir.string() + value.substr(5);
    } else if (value.starts_with('/')) {
        out = value;
    } else {
        return std::nullopt;
    }
    return std::filesystem::path(out);
}

}  // namespace

std::optional<std::filesystem::path> data_home() {
    if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
    if (auto h = home()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> cache_home() {
    if (auto dir = absolute_env("XDG_CACHE_HOME")) return dir;
    if (auto h = home()) return *h / ".cache";
    return std::nullopt;
}

std::optional<std::filesystem::path> documents_dir() {
    auto h = home();
    if (!h) return std::nullopt;
    auto config = absolute_env("XDG_CONFIG_HOME").value_or(*h / ".config");
    std::ifstream in(config / "user-dirs.dirs");
    std::optional<std::filesystem::path> found;
    for (std::string line; std::getline(in, line);) {
        // The last usable line wins, as when a shell sources the file. A later line that can't be
        // parsed leaves the earlier result in place.
        if (auto value = user_dir_value(line, "XDG_DOCUMENTS_DIR", *h)) found = value;
    }
    // A value equal to the home folder means that the documents folder is disabled. "$HOME/"
    // normalizes to a path with a trailing slash, which differs from plain home, so the second
    // comparison gives both sides that slash.
    if (!found || found->lexically_normal() == h->lexically_normal() ||
        (found->lexically_normal() / "") == (h->lexically_normal() / ""))
        return std::nullopt;
    return found;
}

std::optional<std::filesystem::path> documents_or_home() {
    if (auto documents = documents_dir()) return documents;
    auto h = home();
    if (!h) return std::nullopt;
    // With the error code, a folder that can't be examined counts as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_directory(*h / "Documents", ec)) return *h / "Documents";
    return h;
}

}  // namespace tellan::platform
