// TLS for the shared test server: a CA of the test, a server certificate for 127.0.0.1 and a
// client certificate for the role "certuser", who must present it (clientcert=verify-full).
#pragma once

#include <string>

#include "pg_server.hpp"

namespace movrel::testing {

// Writes ca.pem, client.pem and client.key (plain) into `folder`, turns TLS on and makes
// "certuser" need its certificate on every database. Gives false on failure.
bool EnableClientCertificateTls(PgServer& pg, const std::string& folder);

}  // namespace movrel::testing
