// A folder of test files that the system's nginx serves on a loopback port.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "../../bench/support/local_nginx.hpp"
#include "helpers/loopback_socket.hpp"

namespace tellan::tiles3d::testing {

// Files that the system's nginx serves from `folder`/site on a loopback port, with an access
// log to count what was asked for. `server` adds directives to the server block.
class NginxSite {
public:
    explicit NginxSite(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~NginxSite() {
        if (nginx_) nginx_->kill();
    }

    void put(const std::string& path, const std::string& bytes) const {
        const auto file = root() / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    std::filesystem::path root() const { return folder_ / "site"; }

    // Empty once nginx accepts connections, else what went wrong.
    std::string start(const std::string& server = "") {
        port_ = tellan::testing::free_loopback_port();
        std::filesystem::create_directories(root());
        nginx_ = bench::start_local_nginx(folder_ / "nginx", 1,
                                          "server { listen 127.0.0.1:" + std::to_string(port_) + "; root " +
                                              root().string() + "; access_log " + log().string() + "; " + server + " }",
                                          ::geteuid() == 0 ? "user root;" : "", TILES3D_NGINX);
        if (!nginx_) return "nginx did not start";
        for (int i = 0; i < 500; ++i) {
            if (const int fd = tellan::testing::connect_loopback(static_cast<std::uint16_t>(port_)); fd >= 0) {
                ::close(fd);
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream errors(folder_ / "nginx" / "error.log");
        return "nginx does not accept connections: " + std::string(std::istreambuf_iterator<char>(errors), {});
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Requests for `path`, any query, in the access log.
    std::size_t count(const std::string& path) const {
        std::ifstream in(log());
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("\"GET " + path + " ") != std::string::npos || line.find("\"GET " + path + "?") != std::string::npos)
                ++n;
        return n;
    }

private:
    std::filesystem::path log() const { return folder_ / "nginx" / "access.log"; }
    std::filesystem::path folder_;
    int port_ = 0;
    std::optional<process::Child> nginx_;
};

}  // namespace tellan::tiles3d::testing
