// Who is at the far end of a loopback connection: the user owning the peer's socket, as the
// kernel's socket table lists it. Loopback is open to every user of the machine, so a service
// that is one user's own asks this before it answers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tellan::local_account {

// The owner of the IPv4 socket bound to `peer_address`:`peer_port` and connected to
// `local_address`:`local_port`; none when the table lists no such socket (or cannot be read).
std::optional<uid_t> loopback_peer_user(const std::string& peer_address, std::uint16_t peer_port,
                                        const std::string& local_address, std::uint16_t local_port);

}  // namespace tellan::local_account
