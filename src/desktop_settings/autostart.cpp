// The XDG autostart entry that starts the background runtime at log-on.
#include "desktop_settings/autostart.hpp"

#include <cstdlib>

#include "app/startup.hpp"
#include "desktop_settings/desktop_settings.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::desktop_settings {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAutostartSave = "AUTOSTART_SAVE";
constexpr std::string_view kAutostartRead = "AUTOSTART_READ";
constexpr std::string_view kReadFailure = "无法检查开机启动设置。";
constexpr std::string_view kSetFailure = "无法修改开机启动设置。";
constexpr std::string_view kRefreshFailure = "无法更新开机启动路径。";
constexpr std::string_view kNoExecutable = "无法定位后台程序。";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The quoting rule of Exec arguments, then the escapes of a string value.
std::string quoted_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

}  // namespace

std::optional<stdfs::path> autostart_entry_path() {
    stdfs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && stdfs::path(xdg).is_absolute()) {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home && stdfs::path(home).is_absolute()) {
        config = stdfs::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return config / "autostart" / kAutostartFile;
}

std::string autostart_exec_line(const stdfs::path& executable) {
    return quoted_argument(executable.string()) + " " + std::string(app::kBackgroundRuntimeArg);
}

std::string autostart_entry_text(const stdfs::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=" + std::string(app::kProductName) +
           "\nExec=" + autostart_exec_line(executable) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> autostart_enabled(const std::optional<stdfs::path>& entry) {
    if (!entry) return std::unexpected(error_value(kAutostartRead, kReadFailure));
    bool absent = false;
    auto text = fs::read_file(*entry, &absent);
    if (!text) {
        if (absent) return false;
        return std::unexpected(error_value(kAutostartRead, kReadFailure));
    }
    bool in_entry = false;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (!in_entry || eq == std::string_view::npos) continue;
        const auto key = trim(line.substr(0, eq));
        const auto value = trim(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

Result<void> write_autostart_entry(const std::optional<stdfs::path>& entry,
                                   const std::optional<stdfs::path>& executable, std::string_view failure) {
    if (!executable) return std::unexpected(error_value(kAutostartSave, kNoExecutable));
    if (!entry) return std::unexpected(error_value(kAutostartSave, failure));
    std::error_code ec;
    stdfs::create_directories(entry->parent_path(), ec);
    if (ec || !fs::atomic_write(*entry, autostart_entry_text(*executable), 0600))
        return std::unexpected(error_value(kAutostartSave, failure));
    return {};
}

Result<void> remove_autostart_entry(const std::optional<stdfs::path>& entry) {
    if (!entry) return std::unexpected(error_value(kAutostartSave, kSetFailure));
    std::error_code ec;
    stdfs::remove(*entry, ec);
    if (ec) return std::unexpected(error_value(kAutostartSave, kSetFailure));
    return {};
}

std::optional<stdfs::path> running_executable() {
    std::error_code ec;
    auto path = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

Result<json::Value> desktop_autostart_set(const stdfs::path& data_dir, const DesktopUpdates& updates, bool enabled) {
    const auto entry = autostart_entry_path();
    auto changed = enabled ? write_autostart_entry(entry, running_executable(), kSetFailure) : remove_autostart_entry(entry);
    if (!changed) return std::unexpected(changed.error());
    return settings_view(data_dir, updates);
}

Result<void> refresh_autostart_path(const std::optional<stdfs::path>& entry,
                                    const std::optional<stdfs::path>& executable) {
    auto enabled = autostart_enabled(entry);
    if (!enabled || !*enabled) return {};
    return write_autostart_entry(entry, executable, kRefreshFailure);
}

}  // namespace tellan::desktop_settings
