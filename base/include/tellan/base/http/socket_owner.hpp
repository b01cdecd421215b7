// Who owns a TCP socket of this machine, as the kernel's socket tables (/proc/net/tcp and
// tcp6) list it. Loopback is open to every user of the machine, so a service that is one
// user's own asks this of its callers, and a client that hands one user's secrets to a
// loopback service asks it of the listener.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tellan::http {

// The owner of the socket whose own end is `own_address`:`own_port` and whose far end is
// `remote_address`:`remote_port` (numeric IPv4 or IPv6 addresses); none when the tables list
// no such socket or cannot be read. A socket a listener accepted is owned as the listener is.
std::optional<uid_t> tcp_socket_owner(const std::string& own_address, std::uint16_t own_port,
                                      const std::string& remote_address, std::uint16_t remote_port);

// The owner of the socket listening for connections to `address`:`port`, bound to that
// address or to every address; none when nothing listens there.
std::optional<uid_t> tcp_listener_owner(const std::string& address, std::uint16_t port);

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104, as numeric text.
bool is_loopback_address(std::string_view address);

}  // namespace tellan::http
