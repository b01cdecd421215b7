// tellan-local-account: the account service of an installation that names no maker's service.
//
//   tellan-local-account [--data-dir DIR] [--port N] [--stop-with-parent PID]
//   tellan-local-account --maker-origin
//
// Serves the account of DIR (default: "local-account" in the program's data folder) on
// 127.0.0.1 and prints one JSON line {"origin"} once it listens. A second start on the same
// folder prints the origin of the one that serves it, waits, and serves once that one ends.
// SIGTERM, SIGINT and SIGHUP end it; with --stop-with-parent, so does the end of that process.
// --maker-origin prints the identity and gateway origin the build names and exits.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "local_account/account_folder.hpp"
#include "local_account/local_account_service.hpp"
#include "services/service_state.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/known_folders.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tellan;

// "local-account" in the program's data folder, found as the program finds it.
std::optional<stdfs::path> default_dir() {
    if (const char* data = std::getenv("TELLAN_AGENT_DATA_DIR"); data && *data) return stdfs::path(data) / "local-account";
    auto home = platform::data_home();
    if (!home) return std::nullopt;
    return *home / "dev.tellan-agent.desktop" / "local-account";
}

std::optional<std::uint16_t> number(std::string_view text) {
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void announce(std::uint16_t port) {
    std::cout << json::to_text(json::object({{"origin", "http://127.0.0.1:" + std::to_string(port)}})) << std::endl;
}

int usage() {
    std::cerr << "usage: tellan-local-account [--data-dir DIR] [--port N] [--stop-with-parent PID] | --maker-origin\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<stdfs::path> dir;
    std::optional<std::uint16_t> port;
    std::optional<pid_t> parent;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--maker-origin") {
            std::cout << services::kDefaultOrigin << std::endl;
            return 0;
        } else if (arg == "--data-dir" && has_value) {
            dir = stdfs::path(argv[++i]);
        } else if (arg == "--port" && has_value) {
            port = number(argv[++i]);
            if (!port) return usage();
        } else if (arg == "--stop-with-parent" && has_value) {
            const long pid = std::strtol(argv[++i], nullptr, 10);
            if (pid <= 1) return usage();
            parent = static_cast<pid_t>(pid);
        } else {
            return usage();
        }
    }
    if (!dir) dir = default_dir();
    if (!dir) {
        std::cerr << "tellan-local-account: no data folder (HOME is not set); give --data-dir\n";
        return 1;
    }

    // The stop signals are taken by sigwait below, on no other thread.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // The reader of the origin line may be gone before the service ends.
    signal(SIGPIPE, SIG_IGN);
    if (parent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != *parent) return 0;
    }

    if (auto made = fs::create_private_directories(*dir); !made) {
        std::cerr << "tellan-local-account: " << dir->string() << ": " << made.error() << "\n";
        return 1;
    }
    auto lock = local_account::FolderLock::take(*dir, false);
    if (!lock) {
        std::cerr << "tellan-local-account: " << lock.error() << "\n";
        return 1;
    }
    const bool shared = !*lock;
    if (shared) {
        if (auto serving = local_account::saved_port(*dir)) announce(*serving);
        std::cerr << "tellan-local-account: another start serves " << dir->string() << "; waiting for it to end\n";
    }

    std::mutex mutex;
    std::atomic<int> exit_code{0};
    std::unique_ptr<local_account::LocalAccountService> service;
    std::optional<local_account::FolderLock> held;
    auto serve = [&]() -> bool {
        auto folder = local_account::AccountFolder::open(*dir);
        if (!folder) {
            std::cerr << "tellan-local-account: " << folder.error() << "\n";
            return false;
        }
        auto started = local_account::LocalAccountService::start(std::move(*folder), port);
        if (!started) {
            std::cerr << "tellan-local-account: " << started.error() << "\n";
            return false;
        }
        std::lock_guard guard(mutex);
        service = std::move(*started);
        return true;
    };

    if (!shared) {
        held.emplace(std::move(**lock));
        if (!serve()) return 1;
        announce(service->port());
    } else {
        // Waits on a thread of its own, so that a stop signal still ends the wait.
        std::thread([&] {
            auto taken = local_account::FolderLock::take(*dir, true);
            if (!taken || !*taken || !serve()) {
                if (!taken) std::cerr << "tellan-local-account: " << taken.error() << "\n";
                exit_code = 1;
                ::kill(::getpid(), SIGTERM);
                return;
            }
            std::lock_guard guard(mutex);
            held.emplace(std::move(**taken));
        }).detach();
    }
    // Nothing more goes to the origin's reader.
    std::cout.flush();
    std::freopen("/dev/null", "w", stdout);

    int signal_number = 0;
    sigwait(&stops, &signal_number);
    std::lock_guard guard(mutex);
    if (service) service->stop();
    return exit_code;
}
