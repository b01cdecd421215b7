// Starting and stopping the PGlite socket server of the tests.
#include "pglite_server.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace movrel::testing {

// Does not throw: on failure port_ stays 0, so started() is false, and failure_ tells why.
PgliteServer::PgliteServer(const std::string& name, const std::string& sql) {
    if (!std::filesystem::exists(PGMCP_PGLITE_DIR "/node_modules/@electric-sql/pglite-socket")) {
        failure_ = "npm packages missing: run scripts/setup";
        return;
    }
    // The name and process id keep servers of one process, and of parallel processes, apart.
    // Leftovers from an earlier process with the same id are cleared first.
    dir_ = (std::filesystem::temp_directory_path() / fmt::format("pgmcp-pglite-{}-{}", name, ::getpid())).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // node reads it.
    std::ofstream(dir_ + "/setup.sql") << sql;
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"node", PGMCP_PGLITE_DIR "/serve.mjs", dir_ + "/setup.sql"}, dir_ + "/server.err");
    // The WebAssembly start takes seconds on a loaded machine.
    const std::string mark = "listening on 127.0.0.1:";
    if (!process_->WaitFor(mark, std::chrono::seconds(120))) {
        failure_ = "PGlite did not start:\n" + process_->Err();
        return;
    }
    auto err = process_->Err();
    port_ = std::atoi(err.c_str() + err.find(mark) + mark.size());
}

// process_ is null when the packages were missing. The process is stopped before its folder, which
// holds its script and log, is removed.
PgliteServer::~PgliteServer() {
    if (process_) process_->Stop(SIGTERM);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

config::NamedDatabaseConfig PgliteServer::Entry(const std::string& name) const {
    config::NamedDatabaseConfig db;
    db.name = name;
    db.host = "127.0.0.1";
    db.port = port_;
    db.database = "postgres";
    db.user = "postgres";
    db.password = "pglite";
    db.sslmode = "disable";
    // The socket server takes one connection at a time, so a larger pool would have connections
    // waiting on each other.
    db.pool_max_conns = 1;
    db.connect_timeout = "30s";
    return db;
}

}  // namespace movrel::testing
