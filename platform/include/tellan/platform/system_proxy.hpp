// The desktop's own proxy setting (GNOME's org.gnome.system.proxy), in place of the
// Windows Internet Settings proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tellan::platform {

// The setting in the form of the Windows ProxyServer value: pieces joined by ";", each
// "scheme=host:port" or a bare "host:port" that serves every scheme.
struct SystemProxySetting {
    bool enabled = false;
    std::string server;
};

// Runs a program (no shell) and gives its standard output, or none when it cannot run,
// fails or takes too long.
using CommandRunner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

// Reads GNOME's setting with one gsettings call. None when gsettings is missing or the
// setting cannot be read; enabled only in GNOME's manual mode.
std::optional<SystemProxySetting> read_system_proxy(const CommandRunner& run);
std::optional<SystemProxySetting> read_system_proxy();

// Runs argv[0], looked up in PATH, with the desktop session's variables, standard input and
// error on /dev/null and a 2 s limit.
std::optional<std::string> run_command(const std::vector<std::string>& argv);

}  // namespace tellan::platform
