// The HTTP front: the wrapper chain (recovery, client address, security
// headers, Origin check, authentication), the router with the MCP and health
// routes, and the HTTP or HTTPS listener.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/client_ip.hpp"
#include "auth/token_store.hpp"
#include "auth/user_store.hpp"
#include "mcp/origin.hpp"
#include "mcp/server.hpp"
#include "tellan/base/command_error.hpp"
#include "web/web.hpp"

namespace movrel::mcp {

struct HTTPServerConfig {
    std::string Address;
    bool TLSEnabled = false;
    std::string CertFile;
    std::string KeyFile;
    std::string ChainFile;
    bool AuthEnabled = false;
    const auth::TokenStore* TokenStore = nullptr;
    const auth::UserStore* UserStore = nullptr;
    const auth::ClientIPResolver* ClientIPResolver = nullptr;
    std::vector<std::string> AllowedOrigins;
    std::function<tellan::Result<void>(web::Router&)> SetupHandlers;
    bool Debug = false;
    // Upper bound of request threads; requests beyond wait for a free one.
    // Connections cost no thread while they send or idle.
    std::size_t MaxWorkers = 512;
    // Connections that have not yet passed a request with a credential (any
    // connection before its first complete head when authentication is off);
    // further ones are refused at once.
    std::size_t MaxUnauthenticated = 4096;
};

// Builds the router and the wrappers around it.
tellan::Result<web::Handler> buildHandler(Server& server, const HTTPServerConfig& cfg);

web::Handler recoveryMiddleware(web::Handler next);
web::Middleware securityHeadersMiddleware(bool tls);
web::Middleware originValidationMiddleware(OriginPolicy policy);

// The listener; Run blocks until Stop or a failure of the listener.
class HTTPListener {
public:
    HTTPListener();
    ~HTTPListener();
    tellan::Result<void> Run(Server& server, const HTTPServerConfig& cfg);
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace movrel::mcp
