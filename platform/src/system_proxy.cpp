// GNOME proxy setting through gsettings, read without a shell.
#include "tellan/platform/system_proxy.hpp"

#include <chrono>
#include <map>
#include <string_view>

#include "tellan/base/process/child.hpp"
#include "tellan/platform/desktop_env.hpp"

namespace tellan::platform {
namespace {

// Bounds how long a gsettings call can hold up the caller; a run that exceeds it is treated as
// failed.
constexpr std::chrono::milliseconds kCommandLimit{2000};

// gsettings prints GVariant text: 'text' for strings, a number for ports.
std::string unquote(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    // 'manual' becomes manual, while a port such as 8080 passes through unchanged.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return text.substr(1, text.size() - 2);
    return text;
}

// The settings of the proxy schema and its child schemas, by "schema key", from one
// `gsettings list-recursively` (each line: schema, key, value).
using Settings = std::map<std::string, std::string, std::less<>>;

// Gives nullopt only when the command yields nothing; empty output gives an empty map. Lines with
// fewer than two spaces are skipped.
std::optional<Settings> read_settings(const CommandRunner& run) {
    auto out = run({"gsettings", "list-recursively", "org.gnome.system.proxy"});
    if (!out) return std::nullopt;
    Settings settings;
    std::string_view rest = *out;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        auto schema_end = line.find(' ');
        auto key_end = schema_end == std::string_view::npos ? schema_end : line.find(' ', schema_end + 1);
        if (key_end == std::string_view::npos) continue;
        // Only the first two spaces split the line, so a value keeps its own.
        // "org.gnome.system.proxy.http port 8080" is stored as "org.gnome.system.proxy.http port"
        // with the value "8080".
        settings[std::string(line.substr(0, key_end))] = unquote(std::string(line.substr(key_end + 1)));
    }
    return settings;
}

std::optional<std::string> setting(const Settings& settings, std::string_view schema, std::string_view key) {
    // The single space must match the form of the keys that read_settings stores.
    auto it = settings.find(std::string(schema) + " " + std::string(key));
    if (it == settings.end()) return std::nullopt;
    return it->second;
}

// "host:port" for one protocol's host and port keys, or empty when unset.
std::string endpoint(const Settings& settings, const char* schema) {
    auto host = setting(settings, schema, "host");
    auto port = setting(settings, schema, "port");
    // Port 0 counts as unset, so a host alone yields no endpoint.
    if (!host || host->empty() || !port || *port == "0") return {};
    std::string h = *host;
    // An IPv6 address needs brackets to keep its colons apart from the port: ::1 with 8080 becomes
    // [::1]:8080.
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    return h + ":" + *port;
}

}  // namespace

std::optional<std::string> run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    auto ran = process::run({.argv = argv, .keep_env = desktop_env(), .out = process::Stream::Pipe}, kCommandLimit);
    if (!ran || ran->timed_out || !ran->exit.ok()) return std::nullopt;
    return std::move(ran->out);
}

// nullopt means that the settings or the mode could not be read. A mode other than manual, such as
// none or auto, is a successful read and returns the setting as constructed.
std::optional<SystemProxySetting> read_system_proxy(const CommandRunner& run) {
    auto settings = read_settings(run);
    if (!settings) return std::nullopt;
    auto mode = setting(*settings, "org.gnome.system.proxy", "mode");
    if (!mode) return std::nullopt;
    SystemProxySetting out;
    if (*mode != "manual") return out;
    out.enabled = true;
    auto same = setting(*settings, "org.gnome.system.proxy", "use-same-proxy");
    if (same && *same == "true") {
        // One bare host:port, with no protocol prefix, stands for all protocols.
        out.server = endpoint(*settings, "org.gnome.system.proxy.http");
        return out;
    }
    std::string pieces;
    for (auto [name, schema] : {std::pair{"http", "org.gnome.system.proxy.http"},
                                std::pair{"https", "org.gnome.system.proxy.https"}}) {
        auto ep = endpoint(*settings, schema);
        // A protocol without an endpoint is left out, giving for example "http=a:80;https=b:81" or
        // just "https=b:81". If neither has one, the server is empty while enabled stays true.
        if (ep.empty()) continue;
        if (!pieces.empty()) pieces += ';';
        pieces += std::string(name) + "=" + ep;
    }
    out.server = pieces;
    return out;
}

std::optional<SystemProxySetting> read_system_proxy() { return read_system_proxy(run_command); }

}  // namespace tellan::platform
