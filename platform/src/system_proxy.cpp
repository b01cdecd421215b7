// GNOME proxy setting through gsettings, read without a shell.
#include "tellan/platform/system_proxy.hpp"

#include <chrono>

#include "tellan/base/process/child.hpp"
#include "tellan/platform/desktop_env.hpp"

namespace tellan::platform {
namespace {

constexpr std::chrono::milliseconds kCommandLimit{2000};

// gsettings prints GVariant text: 'text' for strings, a number for ports.
std::string unquote(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return text.substr(1, text.size() - 2);
    return text;
}

std::optional<std::string> setting(const CommandRunner& run, const char* schema, const char* key) {
    auto out = run({"gsettings", "get", schema, key});
    if (!out) return std::nullopt;
    return unquote(*out);
}

// "host:port" for one protocol's host and port keys, or empty when unset.
std::string endpoint(const CommandRunner& run, const char* schema) {
    auto host = setting(run, schema, "host");
    auto port = setting(run, schema, "port");
    if (!host || host->empty() || !port || *port == "0") return {};
    std::string h = *host;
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

std::optional<SystemProxySetting> read_system_proxy(const CommandRunner& run) {
    auto mode = setting(run, "org.gnome.system.proxy", "mode");
    if (!mode) return std::nullopt;
    SystemProxySetting out;
    if (*mode != "manual") return out;
    out.enabled = true;
    auto same = setting(run, "org.gnome.system.proxy", "use-same-proxy");
    if (same && *same == "true") {
        out.server = endpoint(run, "org.gnome.system.proxy.http");
        return out;
    }
    std::string pieces;
    for (auto [name, schema] : {std::pair{"http", "org.gnome.system.proxy.http"},
                                std::pair{"https", "org.gnome.system.proxy.https"}}) {
        auto ep = endpoint(run, schema);
        if (ep.empty()) continue;
        if (!pieces.empty()) pieces += ';';
        pieces += std::string(name) + "=" + ep;
    }
    out.server = pieces;
    return out;
}

std::optional<SystemProxySetting> read_system_proxy() { return read_system_proxy(run_command); }

}  // namespace tellan::platform
