// A private MariaDB server for the tests: its own data folder made by mariadb-install-db,
// a free loopback port, optional TLS with client certificates, stopped with the process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "helpers/loopback_socket.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::sql_mcp::testing {


// Builds a complete server in its constructor: a scratch folder, certificates, an installed data
// folder, then a mariadbd that has answered a query. A constructed object therefore always had a
// reachable server at that point. The destructor undoes this by stopping the process and then
// deleting the folder.
class MariaDbServer {
public:
    // Started on first use; one server serves every test of the process.
    static MariaDbServer& shared() {
        // Initialised on the first call, under the language's lock for local statics. If the
        // constructor throws, the next call tries again with a new folder.
        static MariaDbServer server;
        return server;
    }

    int port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_; }
    // The CA that signed the server's and the client's certificates, and the client's pair.
    std::filesystem::path ca() const { return dir_ / "ca.pem"; }
    std::filesystem::path client_cert() const { return dir_ / "client.pem"; }
    std::filesystem::path client_key() const { return dir_ / "client.key"; }

    // Runs SQL as root over the socket; the output of the mariadb client, or none.
    std::optional<std::string> sql(const std::string& statements, const std::string& database = "") const {
        // The script has one fixed name and each call replaces it, so calls must not overlap.
        // Going through a file spares the statements any quoting on the command line.
        std::filesystem::path script = dir_ / "script.sql";
        if (!fs::atomic_write(script, statements)) return std::nullopt;
        process::Launch launch;
        // The client accepts --no-defaults only as its first option. -N drops column names and -B
        // prints plain tab-separated rows, so "SELECT 1" yields just "1".
        launch.argv = {"mariadb", "--no-defaults", "-uroot", "--socket=" + (dir_ / "sock").string(), "-N", "-B"};
        if (!database.empty()) launch.argv.push_back(database);
        launch.argv.push_back("-e");
        launch.argv.push_back("source " + script.string());
        launch.keep_env = {"PATH"};
        launch.out = process::Stream::Pipe;
        launch.err = process::Stream::Pipe;
        auto outcome = process::run(launch, std::chrono::seconds(30));
        // A failed write, a failed run and a non-zero exit all come back as none; the client's
        // error text is not passed on.
        if (!outcome || !outcome->exit.ok()) return std::nullopt;
        // An empty string is still a success, from statements that print nothing, and differs from
        // none.
        std::string out = outcome->out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    ~MariaDbServer() {
        // The server must be gone before its folder is deleted, since it keeps its data, socket
        // and log there. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    MariaDbServer() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/tellan-mariadb-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        std::string d = dir_.string();
        std::string certs =
            "cd '" + d + "' && (openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=test-ca "
            "-days 2 && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 && "
            "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=tls_reader && "
            "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2)";
        // The parentheses in the command make this redirect cover the whole openssl chain, and
        // after the cd certs.log lands in the new folder.
        if (std::system((certs + " > certs.log 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
        // Its own temporary folder: bootstraps running side by side collide in a shared /tmp.
        std::filesystem::create_directories(dir_ / "tmp");
        // Socket authentication matches the operating-system user to the account, which is why
        // sql() can log in as root without a password when the tests run as root.
        std::string install = "mariadb-install-db --no-defaults --user=root --datadir='" + d + "/data' --tmpdir='" + d +
                              "/tmp' --auth-root-authentication-method=socket > '" + d + "/install.log' 2>&1";
        if (std::system(install.c_str()) != 0) throw std::runtime_error("mariadb-install-db failed");
        // A port found free can be taken before mariadbd binds it, so each of the five attempts
        // asks for a new one.
        for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
            port_ = tellan::testing::free_loopback_port();
            process::Launch launch;
            launch.argv = {"/usr/sbin/mariadbd", "--no-defaults", "--user=root", "--datadir=" + d + "/data",
                           "--tmpdir=" + d + "/tmp", "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--socket=" + d + "/sock",
                           "--pid-file=" + d + "/pid", "--skip-log-bin", "--innodb-buffer-pool-size=16M",
                           "--ssl-ca=" + d + "/ca.pem", "--ssl-cert=" + d + "/server.pem", "--ssl-key=" + d + "/server.key",
                           "--log-error=" + d + "/server.log"};
            launch.die_with_owner = true;
            auto child = process::Child::start(launch);
            if (!child) continue;
            // Up to 300 waits of 100 ms, about 30 seconds plus the probes. A child that ends early
            // breaks out with server_ still empty, which leads to the next attempt.
            for (int i = 0; i < 300; ++i) {
                if (child->wait_for(std::chrono::milliseconds(100))) break;
                if (sql("SELECT 1")) {
                    server_.emplace(std::move(*child));
                    break;
                }
            }
        }
        if (!server_) throw std::runtime_error("mariadbd did not start");
    }

    std::filesystem::path dir_;
    int port_ = 0;
    // Set only after the server answered a probe; the retry loop and the final check both rely on
    // that.
    std::optional<process::Child> server_;
};

}  // namespace tellan::sql_mcp::testing
