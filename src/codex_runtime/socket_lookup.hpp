#pragma once
// The kernel's own lookup of one TCP socket by its addresses (sock_diag over netlink): the
// host's bridge tells the runtime's connections from others by the socket's inode.
#include <cstdint>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"

namespace tellan::codex_runtime {

// The inode of the TCP socket whose own end is `local_address`:`local_port` and whose other end
// is `remote_address`:`remote_port` (numeric IPv4 or IPv6 texts of one family); none when no
// process holds such a socket; an error when the kernel cannot be asked.
Result<std::optional<std::uint64_t>> tcp_socket_inode(const std::string& local_address, std::uint16_t local_port,
                                              const std::string& remote_address, std::uint16_t remote_port);

}  // namespace tellan::codex_runtime
