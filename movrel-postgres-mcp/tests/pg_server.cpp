// Starting and stopping the private PostgreSQL server of the integration tests.
#include "pg_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace movrel::testing {

// The zeroed address leaves the port at 0, which asks the kernel to choose one; getsockname then
// reads the choice back. The socket is closed before returning so that the caller can bind the
// port, but nothing reserves it in between, which is why the server start below retries.
int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// Makes one shell word of any text: a single quote closes the string, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

PgServer& PgServer::Shared() {
    // Destroyed at normal process exit, which is when the server is stopped and its folder
    // removed.
    static PgServer server;
    return server;
}

PgServer::PgServer() {
    // The server refuses to run as root: run it as the postgres account then.
    as_postgres_ = ::geteuid() == 0;
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/pgmcp-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::string prefix = as_postgres_ ? "runuser -u postgres -- " : "";
    // mkdtemp gives the folder to the current user with mode 0700, so without this chown initdb,
    // running as postgres, could not create its data folder inside.
    if (as_postgres_) {
        passwd* pw = ::getpwnam("postgres");
        if (pw == nullptr) throw std::runtime_error("no postgres account");
        if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
    }
    auto pwfile = dir_ + "/pw";
    std::ofstream(pwfile) << kSuperPassword << "\n";
    if (as_postgres_) {
        passwd* pw = ::getpwnam("postgres");
        (void)::chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid);
    }
    // Trust on the local socket lets Psql connect without a password, while TCP clients must log
    // in with SCRAM. Skipping the sync is fine for data that is thrown away.
    auto cmd = fmt::format("{}{}/initdb -D {}/data -U postgres --auth-local=trust --auth-host=scram-sha-256 "
                           "--pwfile={} -E UTF8 --no-sync > {}/initdb.log 2>&1",
                           prefix, kBin, dir_, pwfile, dir_);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("initdb failed: " + cmd);
    // Each attempt takes a new port, because another process may grab the last one before the
    // server binds it. With -w pg_ctl returns once the server accepts connections, or fails after
    // 30 seconds, so returning here means the server is ready.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        cmd = fmt::format("{}{}/pg_ctl -D {}/data -l {}/server.log -w -t 30 -o {} start > /dev/null 2>&1", prefix,
                          kBin, dir_, dir_,
                          // No background analyzer: statistics, and so plans, change only when a test asks.
                          quote(fmt::format("-p {} -k {} -c listen_addresses=127.0.0.1 -c fsync=off -c autovacuum=off",
                                            port_, dir_)));
        if (std::system(cmd.c_str()) == 0) return;
    }
    throw std::runtime_error("pg_ctl start failed");
}

// Stops the server before deleting the files it uses. An immediate stop skips the shutdown
// checkpoint, which does not matter as the data goes next. The error_code overload keeps a failed
// removal from throwing out of the destructor.
PgServer::~PgServer() {
    std::string prefix = as_postgres_ ? "runuser -u postgres -- " : "";
    auto cmd = fmt::format("{}{}/pg_ctl -D {}/data -m immediate -w stop > /dev/null 2>&1", prefix, kBin, dir_);
    (void)std::system(cmd.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// The host is a directory path, so psql uses the Unix socket there and needs no password. -t and
// -A leave bare values and -X ignores the user's psqlrc. The output file is named by process id
// alone, so calls within one process must not overlap.
bool PgServer::Psql(const std::string& database, const std::string& sql, std::string* output) const {
    auto out_file = fmt::format("{}/psql-{}.out", dir_, ::getpid());
    auto cmd = fmt::format("{}/psql -X -q -t -A -v ON_ERROR_STOP=1 -h {} -p {} -U postgres -d {} -c {} > {} 2>&1",
                           kBin, dir_, port_, quote(database), quote(sql), out_file);
    int rc = std::system(cmd.c_str());
    if (output) {
        std::ifstream in(out_file);
        output->assign(std::istreambuf_iterator<char>(in), {});
        while (!output->empty() && output->back() == '\n') output->pop_back();
    }
    std::filesystem::remove(out_file);
    return rc == 0;
}

}  // namespace movrel::testing
