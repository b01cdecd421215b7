// The real MCP servers of the tests: server-everything on stdio or on a loopback HTTP port,
// the SDK-based servers of peers/ that print "READY <port>", and the scripted stdio servers
// of fixtures/.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "helpers/loopback_socket.hpp"
#include "mcp_client/client.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::mcp::testing {

inline std::string peers_dir() { return TELLAN_MCP_PEERS; }
inline std::string everything_script() {
    return peers_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string scripted_script() { return peers_dir() + "/../fixtures/scripted_server.mjs"; }

inline process::Launch node_launch(std::vector<std::string> args) {
    process::Launch l;
    l.argv = {"node"};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.keep_env = {"PATH", "HOME"};
    l.in = process::Stream::Pipe;
    l.out = process::Stream::Pipe;
    l.die_with_owner = true;
    return l;
}

inline std::unique_ptr<Transport> stdio_peer(std::vector<std::string> args,
                                             std::chrono::milliseconds grace = std::chrono::seconds(2)) {
    auto child = process::Child::start(node_launch(std::move(args)));
    if (!child) throw std::runtime_error(child.error());
    return stdio_transport(std::move(*child), grace);
}

inline int free_port() { return tellan::testing::free_loopback_port(); }

inline bool port_open(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// server-everything's streamable HTTP mode on a free loopback port, stopped with the value.
struct HttpPeer {
    process::Child child;
    int port;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

    static HttpPeer start() {
        int port = free_port();
        auto l = node_launch({everything_script(), "streamableHttp"});
        l.in = process::Stream::Null;
        l.out = process::Stream::Null;
        l.env = {{"PORT", std::to_string(port)}};
        auto child = process::Child::start(l);
        if (!child) throw std::runtime_error(child.error());
        // Node can take many seconds to start on a loaded machine; a peer that never listens
        // fails the test here rather than as a refused call later.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!port_open(port)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("server-everything did not listen on port " + std::to_string(port));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return HttpPeer{std::move(*child), port};
    }
};

// A node script of peers/ on a loopback port it chose and printed as "READY <port>"; stopped
// with the value.
struct ReadyPeer {
    process::Child child;
    int port = 0;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    // GET of a JSON document of the script's own, such as its log.
    json::Value get(const std::string& path) const {
        auto c = http::Client::create({}).value();
        return json::parse(c.get(origin() + path)->body).value();
    }

    static ReadyPeer start(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
        auto l = node_launch({script});
        l.in = process::Stream::Null;
        l.env = std::move(env);
        auto child = process::Child::start(l);
        if (!child) throw std::runtime_error(child.error());
        std::string line;
        char c;
        pollfd pfd{child->out(), POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) > 0 && ::read(child->out(), &c, 1) == 1)
            line.push_back(c);
        if (!line.starts_with("READY ")) throw std::runtime_error(script + " did not start: " + line);
        return ReadyPeer{std::move(*child), std::stoi(line.substr(6))};
    }
};

}  // namespace tellan::mcp::testing
