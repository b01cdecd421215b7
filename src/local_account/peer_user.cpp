#include "local_account/peer_user.hpp"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

namespace tellan::local_account {

namespace {

// An endpoint as the table writes it: the address's four bytes as one hexadecimal word in
// memory order, a colon, the port in hexadecimal.
std::optional<std::string> table_endpoint(const std::string& address, std::uint16_t port) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(parsed.s_addr), static_cast<unsigned>(port));
    return std::string(text);
}

}  // namespace

std::optional<uid_t> loopback_peer_user(const std::string& peer_address, std::uint16_t peer_port,
                                        const std::string& local_address, std::uint16_t local_port) {
    const auto peer = table_endpoint(peer_address, peer_port);
    const auto local = table_endpoint(local_address, local_port);
    if (!peer || !local) return std::nullopt;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, own, remote, state, queues, timer, retransmits;
        long long uid = -1;
        if (!(fields >> slot >> own >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (own == *peer && remote == *local && uid >= 0) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace tellan::local_account
