// Spellings of loopback, private and link-local hosts: the one table that every fetch of an
// address the agent gave is run against. Written in a URL they are all refused by the
// public-address rule; the loopback ones reach a fixture listening on 127.0.0.1 when nothing
// refuses them.
#pragma once

#include <string>

namespace tellan::testing {

// A documentation address (TEST-NET-3) that the public-address rule accepts: what a test's
// look-up seam answers for a name that stands for a public service.
inline constexpr const char* kPublicDocumentationAddress = "203.0.113.10";

struct LocalSpelling {
    const char* name;
    const char* host;
    bool reaches_loopback;  // the fixture on 127.0.0.1 answers it when nothing refuses it
};

inline constexpr LocalSpelling kLocalSpellings[] = {
    {"loopback", "127.0.0.1", true},
    {"loopback elsewhere in 127/8", "127.8.9.10", false},
    {"IPv6 loopback", "[::1]", false},
    {"a name of loopback", "localhost", true},
    {"a trailing dot", "127.0.0.1.", true},
    {"decimal", "2130706433", true},
    {"octal", "0177.0.0.1", true},
    {"hexadecimal", "0x7f.0.0.1", true},
    {"IPv6-mapped", "[::ffff:127.0.0.1]", true},
    {"unspecified", "0.0.0.0", false},
    {"private 10/8", "10.20.30.40", false},
    {"private 172.16/12", "172.16.5.4", false},
    {"private 192.168/16", "192.168.0.1", false},
    {"shared 100.64/10", "100.64.0.1", false},
    {"link-local", "169.254.169.254", false},
    {"IPv6 unique local", "[fd12:3456::1]", false},
    {"IPv6 link-local", "[fe80::1]", false},
};

// `scheme://host:port` of a spelling, the port the fixture's.
inline std::string local_origin(const LocalSpelling& spelling, const std::string& scheme, int port) {
    return scheme + "://" + spelling.host + ":" + std::to_string(port);
}

}  // namespace tellan::testing
