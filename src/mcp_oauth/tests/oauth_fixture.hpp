// The SDK-based OAuth fixture server on a loopback port, and a browser that follows its
// authorisation address to the callback.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mcp_peers.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::mcp_oauth::testing {

// The fixture server, stopped with the value.
struct OAuthServer : mcp::testing::ReadyPeer {
    json::Value log() const { return get("/fixture/log"); }

    static OAuthServer start(std::vector<std::pair<std::string, std::string>> env = {}) {
        return OAuthServer{ReadyPeer::start(mcp::testing::peers_dir() + "/oauth_server.mjs", std::move(env))};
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
