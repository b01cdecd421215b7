// The SDK-based OAuth fixture server on a loopback port, and a browser that follows its
// authorisation address to the callback.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mcp_peers.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::mcp_oauth::testing {

// The fixture server, stopped with the value.
struct OAuthServer {
    process::Child child;
    int port = 0;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    json::Value log() const {
        auto c = http::Client::create({}).value();
        return json::parse(c.get(origin() + "/fixture/log")->body).value();
    }

    static OAuthServer start(std::vector<std::pair<std::string, std::string>> env = {}) {
        auto l = mcp::testing::node_launch({mcp::testing::peers_dir() + "/oauth_server.mjs"});
        l.in = process::Stream::Null;
        l.env = std::move(env);
        auto child = process::Child::start(l);
        if (!child) throw std::runtime_error(child.error());
        std::string line;
        char c;
        pollfd pfd{child->out(), POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) > 0 && ::read(child->out(), &c, 1) == 1)
            line.push_back(c);
        if (!line.starts_with("READY ")) throw std::runtime_error("fixture did not start: " + line);
        int port = std::stoi(line.substr(6));
        return OAuthServer{std::move(*child), port};
    }
};

// What a browser does with the authorization address: follows the redirects to the callback.
inline std::string browse(const std::string& url) {
    process::Launch l;
    l.argv = {"curl", "-sS", "-L", "--max-redirs", "5", url};
    l.keep_env = {"PATH"};
    l.out = process::Stream::Pipe;
    l.err = process::Stream::Pipe;
    auto r = process::run(l, std::chrono::seconds(30));
    return r ? r->out + r->err : r.error();
}

}  // namespace tellan::mcp_oauth::testing
