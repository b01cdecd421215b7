// The system's nginx on a loopback port for the benchmarks: the configuration is written to
// `folder`/nginx.conf and nginx runs in the foreground as our child until stopped.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tellan/base/process/child.hpp"

namespace tellan::bench {

// `http` is the body of the http block, `main` extra main-context directives; nothing is
// logged but errors. `program` is the nginx to run, by default the one on PATH.
inline std::optional<process::Child> start_local_nginx(const std::filesystem::path& folder, int workers,
                                                       const std::string& http, const std::string& main = "",
                                                       const std::string& program = "nginx") {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "nginx.conf") << "daemon off; worker_processes " << workers << "; pid "
                                         << (folder / "nginx.pid").string() << "; error_log "
                                         << (folder / "error.log").string() << "; " << main
                                         << "\nevents { worker_connections 1024; }\nhttp { access_log off; " << http
                                         << " }\n";
    auto nginx = process::Child::start({.argv = {program, "-p", folder.string(), "-c", (folder / "nginx.conf").string()},
                                        .err = process::Stream::Null, .die_with_owner = true});
    if (!nginx) {
        std::fprintf(stderr, "nginx: %s\n", nginx.error().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::move(*nginx);
}

}  // namespace tellan::bench
