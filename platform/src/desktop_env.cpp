/*
 * Lists the environment variables that programs started for the user's desktop session may
 * inherit. Callers pass the list to the child helper as keep_env, and one that needs another name
 * adds it to its own copy.
 */
#include "tellan/platform/desktop_env.hpp"

namespace tellan::platform {

const std::vector<std::string>& desktop_env() {
    static const std::vector<std::string> names = {
        "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES",
        "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
        "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "XDG_SESSION_TYPE", "DESKTOP_SESSION",
        "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "XDG_CONFIG_HOME",
        "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CACHE_HOME", "GSETTINGS_BACKEND",
        "GSETTINGS_SCHEMA_DIR",
    };
    return names;
}

}  // namespace tellan::platform
