// PostgreSQL in WebAssembly with the vector extension (npm @electric-sql/pglite),
// served on a free loopback port by @electric-sql/pglite-socket: the tests'
// stand-in for a server with pgvector. It takes one connection at a time.
#pragma once

#include <memory>
#include <string>

#include "child_process.hpp"
#include "config/config.hpp"

namespace movrel::testing {

class PgliteServer {
public:
    // Starts the server with the SQL run first; check started() after.
    PgliteServer(const std::string& name, const std::string& sql);
    ~PgliteServer();

    bool started() const { return port_ > 0; }
    // Why it did not start.
    std::string failure() const { return failure_; }
    int port() const { return port_; }
    // A database entry for it: a pool of one connection, no TLS.
    config::NamedDatabaseConfig Entry(const std::string& name) const;

private:
    std::string dir_;
    std::unique_ptr<ServerProcess> process_;
    int port_ = 0;
    std::string failure_;
};

}  // namespace movrel::testing
