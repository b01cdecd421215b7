// A private PostgreSQL 15 server for the integration tests: a data folder in a
// temporary directory, a free loopback port, removed when the process ends.
#pragma once

#include <string>

namespace movrel::testing {

// A loopback TCP port that nothing listens on right now.
int FreeLoopbackPort();

class PgServer {
public:
    // Started on first use; the same server serves every test of the process.
    static PgServer& Shared();
    ~PgServer();

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }
    // Runs SQL as the superuser in a database; returns false on failure.
    bool Psql(const std::string& database, const std::string& sql, std::string* output = nullptr) const;
    // The superuser's password (roles made by the tests have their own).
    static constexpr const char* kSuperPassword = "super-secret-pw";

private:
    PgServer();
    std::string dir_;
    int port_ = 0;
    bool as_postgres_ = false;
};

}  // namespace movrel::testing
