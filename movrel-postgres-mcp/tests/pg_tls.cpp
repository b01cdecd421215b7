/*
 * Creates a throwaway CA with openssl, signs a server and a client certificate with it, and
 * switches the running PostgreSQL server to TLS. The server's files are copied into its data
 * directory, the access rules for certuser are put in front of the existing ones, and a
 * configuration reload applies both. The order matters: files and rules must be in place before
 * the reload reads them.
 */
#include "pg_tls.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace movrel::testing {

namespace fsys = std::filesystem;

bool EnableClientCertificateTls(PgServer& pg, const std::string& folder) {
    std::string data;
    if (!pg.Psql("postgres", "SHOW data_directory", &data)) return false;
    fsys::create_directories(folder);
    // Bash is needed for the <( ) substitution, which plain sh may lack. The script is wrapped in
    // double quotes below, so it uses only single quotes itself. The subjectAltName lets clients
    // that verify the host match the address 127.0.0.1.
    const std::string certs =
        "cd '" + folder + "' && (openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=ca -days 2 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile <(printf 'subjectAltName=IP:127.0.0.1') && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.csr -subj /CN=certuser && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2) > certs.log 2>&1";
    if (std::system(("bash -c \"" + certs + "\"").c_str()) != 0) return false;
    const fsys::path dir(folder), pgdata(data);
    for (const auto& [from, to] : {std::pair{"server.pem", "tellan-server.pem"}, std::pair{"server.key", "tellan-server.key"},
                                   std::pair{"ca.pem", "tellan-ca.pem"}}) {
        std::error_code ec;
        fsys::copy_file(dir / from, pgdata / to, fsys::copy_options::overwrite_existing, ec);
        if (ec) return false;
        // When run as root the copies belong to root, and the server, running as postgres, could
        // not read them.
        if (passwd* pw = ::getpwnam("postgres"); pw && ::geteuid() == 0)
            if (::chown((pgdata / to).c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
    }
    // PostgreSQL refuses a private key that group or others can read.
    fsys::permissions(pgdata / "tellan-server.key", fsys::perms::owner_read | fsys::perms::owner_write);
    std::stringstream hba;
    hba << std::ifstream(pgdata / "pg_hba.conf").rdbuf();
    // The first matching line of pg_hba.conf decides, so these go ahead of the general rules: a
    // TLS connection matches hostssl, and one without TLS falls to the reject. The old content is
    // read in full before the file is opened for writing, which truncates it. The search keeps a
    // repeated call from adding the lines twice.
    if (hba.str().find("certuser") == std::string::npos) {
        std::ofstream(pgdata / "pg_hba.conf") << "hostssl all certuser 127.0.0.1/32 scram-sha-256 clientcert=verify-full\n"
                                                 "host all certuser 127.0.0.1/32 reject\n"
                                              << hba.str();
    }
    // ALTER SYSTEM cannot run inside a transaction block, so each setting has its own call.
    return pg.Psql("postgres", "ALTER SYSTEM SET ssl = on") &&
           pg.Psql("postgres", "ALTER SYSTEM SET ssl_cert_file = 'tellan-server.pem'") &&
           pg.Psql("postgres", "ALTER SYSTEM SET ssl_key_file = 'tellan-server.key'") &&
           pg.Psql("postgres", "ALTER SYSTEM SET ssl_ca_file = 'tellan-ca.pem'") && pg.Psql("postgres", "SELECT pg_reload_conf()");
}

}  // namespace movrel::testing
