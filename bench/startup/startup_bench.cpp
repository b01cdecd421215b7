// bench-startup PROGRAM [rounds] [cores] [conversations]: from the start of tellan-agent-desktop
// to its first window on the screen (the window maps when the front end reports its first
// screen drawn, desktop_boot_ready), beside WebKitGTK's MiniBrowser from its start to a
// local page loaded (the page names its window "loaded" from its load event). Each side is a
// process of its own on the same cores, in alternating order round by round; the program
// starts from a fresh home and from a used one: an account signed in with the loopback
// identity service (the service fixture, running for the whole bench) and `conversations`
// conversations (300 unless given) made in the program's own window (used_home.mjs, through
// WebKitWebDriver). Needs an X display (scripts/virtual-display), a session bus
// (dbus-run-session) and an unlocked Secret Service keyring on it (gnome-keyring-daemon
// --unlock). Prints the medians and ranges of both sides and their ratio.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/pinned_runs.hpp"
#include "tellan/base/process/child.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr auto kLimit = std::chrono::seconds(60);

// A top-level window's title.
std::string title_of(Display* display, Window window) {
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
    }
    return out;
}

// Seconds from the start to the window, and the peak memory of the process and its children then.
struct Shown {
    double seconds = 0;
    double peak_mib = 0;
};

// Starts `argv` pinned to `cores` and waits for a window of it: the first one mapped, or the
// first whose title holds `title`. The seconds from the start, or none.
std::optional<Shown> time_to_window(const std::string& cores, const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env, const char* title) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return std::nullopt;
    }
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    std::vector<std::string> full{"taskset", "-c", cores};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "XDG_RUNTIME_DIR"})
        if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    std::optional<double> seen;
    std::vector<Window> watched;
    const int fd = ConnectionNumber(display);
    while (!seen && Clock::now() - start < kLimit) {
        while (XPending(display) && !seen) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect) {
                if (!title) {
                    seen = std::chrono::duration<double>(Clock::now() - start).count();
                    break;
                }
                XSelectInput(display, event.xmap.window, PropertyChangeMask);
                watched.push_back(event.xmap.window);
                if (title_of(display, event.xmap.window).find(title) != std::string::npos)
                    seen = std::chrono::duration<double>(Clock::now() - start).count();
            } else if (event.type == PropertyNotify && title &&
                       title_of(display, event.xproperty.window).find(title) != std::string::npos) {
                seen = std::chrono::duration<double>(Clock::now() - start).count();
            }
        }
        if (seen) break;
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 100);
    }
    const double peak = seen ? tellan::bench::process_tree_peak_mib(pid) : 0;
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    XCloseDisplay(display);
    if (!seen) return std::nullopt;
    return Shown{*seen, peak};
}

// The service fixture's origin, from the first line it prints.
std::optional<std::string> fixture_origin(tellan::process::Child& fixture) {
    std::string line;
    char c;
    while (::read(fixture.out(), &c, 1) == 1 && c != '\n') line += c;
    const std::string key = "\"origin\":\"";
    const auto at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto end = line.find('"', at + key.size());
    return line.substr(at + key.size(), end - at - key.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-startup PROGRAM [rounds] [cores] [conversations]\n");
        return 2;
    }
    const std::string program = stdfs::absolute(argv[1]).string();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string cores = argc > 3 ? argv[3] : "0-3";
    const int conversations = argc > 4 ? std::max(1, std::atoi(argv[4])) : 300;
    const stdfs::path work = stdfs::temp_directory_path() / ("tellan-bench-startup-" + std::to_string(::getpid()));
    stdfs::create_directories(work);
    tellan::bench::RemovedAtEnd removed{work};
    std::ofstream(work / "page.html") << "<!doctype html><html><head><title>start</title></head><body>"
                                         "<script>addEventListener('load', () => { document.title = 'loaded'; });</script>"
                                         "<p>A local page.</p></body></html>";
    const stdfs::path used_home = work / "used-home";
    stdfs::create_directories(used_home);
    auto home_env = [](const stdfs::path& home) {
        return std::vector<std::string>{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string(),
                                        "TELLAN_AGENT_DATA_DIR=" + (home / "data" / "program").string()};
    };
    auto ours = [&](const stdfs::path& home) {
        stdfs::create_directories(home);
        return time_to_window(cores, {program}, home_env(home), nullptr);
    };
    auto peer = [&] {
        return time_to_window(cores, {kMiniBrowser, "file://" + (work / "page.html").string()},
                              {"HOME=" + (work / "browser-home").string()}, "loaded");
    };

    // The identity service of the used home's account, for the whole bench.
    tellan::process::Launch fixture_launch;
    fixture_launch.argv = {TELLAN_SERVICE_FIXTURE};
    fixture_launch.in = tellan::process::Stream::Pipe;
    fixture_launch.out = tellan::process::Stream::Pipe;
    auto fixture = tellan::process::Child::start(fixture_launch);
    const auto origin = fixture ? fixture_origin(*fixture) : std::nullopt;
    if (!origin) {
        std::fprintf(stderr, "the service fixture did not start\n");
        return 1;
    }
    // The used home, made in the program's own window.
    tellan::process::Launch seed;
    seed.argv = {TELLAN_BENCH_NODE, TELLAN_BENCH_USED_HOME, program, std::to_string(conversations), *origin};
    seed.out = tellan::process::Stream::Pipe;
    seed.err = tellan::process::Stream::Pipe;
    seed.keep_env = {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "XDG_RUNTIME_DIR"};
    for (const auto& entry : home_env(used_home)) {
        const auto equals = entry.find('=');
        seed.env.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    seed.env.push_back({"TELLAN_AGENT_WINDOW_TESTS", "1"});
    seed.env.push_back({"NO_AT_BRIDGE", "1"});
    seed.env.push_back({"TELLAN_WINDOW_ARTEFACTS", (work / "seeding").string()});
    stdfs::create_directories(work / "seeding");
    auto seeded = tellan::process::run(seed, std::chrono::minutes(15));
    if (!seeded || !seeded->exit.ok()) {
        std::fprintf(stderr, "the used home was not made: %s\n", seeded ? seeded->err.c_str() : seeded.error().c_str());
        return 1;
    }
    std::printf("used home: %s", seeded->out.c_str());

    std::vector<double> fresh, used, browser, fresh_ratio, used_ratio, fresh_mib, used_mib, browser_mib;
    bool complete = true;
    for (int round = 0; round < rounds; ++round) {
        std::optional<Shown> f, u, b;
        if (round % 2 == 0) {
            f = ours(work / ("fresh-" + std::to_string(round)));
            u = ours(used_home);
            b = peer();
        } else {
            b = peer();
            u = ours(used_home);
            f = ours(work / ("fresh-" + std::to_string(round)));
        }
        if (!f || !u || !b) {
            complete = false;
            continue;
        }
        fresh.push_back(f->seconds);
        used.push_back(u->seconds);
        browser.push_back(b->seconds);
        fresh_mib.push_back(f->peak_mib);
        used_mib.push_back(u->peak_mib);
        browser_mib.push_back(b->peak_mib);
        fresh_ratio.push_back(f->seconds / b->seconds);
        used_ratio.push_back(u->seconds / b->seconds);
    }
    if (browser.empty()) {
        std::fprintf(stderr, "no complete round\n");
        return 1;
    }
    std::printf("%d rounds, order alternating by round, cores %s%s\n", rounds, cores.c_str(), complete ? "" : "  INCOMPLETE");
    std::printf("  first window, fresh home        %s s, peak %s MiB\n", tellan::bench::spread(fresh, "%.3f").c_str(),
                tellan::bench::spread(fresh_mib, "%.0f").c_str());
    std::printf("  first window, used home         %s s, peak %s MiB\n", tellan::bench::spread(used, "%.3f").c_str(),
                tellan::bench::spread(used_mib, "%.0f").c_str());
    std::printf("  MiniBrowser, local page loaded  %s s, peak %s MiB\n", tellan::bench::spread(browser, "%.3f").c_str(),
                tellan::bench::spread(browser_mib, "%.0f").c_str());
    std::printf("  round by round: fresh %s x, used %s x the MiniBrowser's time\n",
                tellan::bench::spread(fresh_ratio, "%.2f").c_str(), tellan::bench::spread(used_ratio, "%.2f").c_str());
    tellan::bench::print_target("start within 1.5x the MiniBrowser's loaded page",
                                complete && tellan::bench::median(fresh_ratio) <= 1.5 && tellan::bench::median(used_ratio) <= 1.5);
    return 0;
}
