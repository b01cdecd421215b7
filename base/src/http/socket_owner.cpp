/*
 * Finds which user id owns a TCP socket by reading the kernel's text tables under /proc/net, and
 * tells whether a numeric address is loopback. Both lookups first turn address and port into the
 * exact text a table row carries, which also settles the IPv4 or IPv6 table, then scan that table
 * with their own match rule. Nothing is cached, so an answer reflects the table only as it was
 * read.
 */
#include "tellan/base/http/socket_owner.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace tellan::http {

namespace {

constexpr std::string_view kListening = "0A";

struct TableEndpoint {
    const char* table;
    std::string text;  // as the table writes it
    std::string any;   // the same port on every address of the family
};

// The table writes an address as its bytes in 32-bit words, each in memory order as one
// hexadecimal number, then a colon and the port in hexadecimal.
std::optional<TableEndpoint> table_endpoint(const std::string& address, std::uint16_t port) {
    unsigned char bytes[16]{};
    std::size_t size = 0;
    const char* table = nullptr;
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        size = 4;
        table = "/proc/net/tcp";
    } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        size = 16;
        table = "/proc/net/tcp6";
    } else {
        return std::nullopt;
    }
    std::string words, zeros;
    for (std::size_t i = 0; i < size; i += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes + i, 4);
        char text[9];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(word));
        words += text;
        zeros += "00000000";
    }
    char tail[6];
    std::snprintf(tail, sizeof tail, ":%04X", static_cast<unsigned>(port));
    return TableEndpoint{table, words + tail, zeros + tail};
}

struct Row {
    std::string own, remote, state;
    uid_t uid = 0;
};

// The first matching row decides. A table that can't be opened yields no lines and so ends as
// nullopt, the same answer as no match.
template <class Match>
std::optional<uid_t> find_owner(const char* table_path, Match match) {
    std::ifstream table(table_path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, queues, timer, retransmits;
        Row row;
        // Rows too short or malformed to reach the eighth column are skipped, not treated as uid
        // 0, which would name root.
        long long uid = -1;
        if (!(fields >> slot >> row.own >> row.remote >> row.state >> queues >> timer >> retransmits >> uid) || uid < 0)
            continue;
        row.uid = static_cast<uid_t>(uid);
        if (match(row)) return row.uid;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcp_socket_owner(const std::string& own_address, std::uint16_t own_port,
                                      const std::string& remote_address, std::uint16_t remote_port) {
    const auto own = table_endpoint(own_address, own_port);
    const auto remote = table_endpoint(remote_address, remote_port);
    if (!own || !remote || std::strcmp(own->table, remote->table) != 0) return std::nullopt;
    // When both ends are on this machine the table holds a row for each, with the addresses
    // swapped, so the order of own and remote picks the end asked about.
    return find_owner(own->table, [&](const Row& row) { return row.own == own->text && row.remote == remote->text; });
}

std::optional<uid_t> tcp_listener_owner(const std::string& address, std::uint16_t port) {
    const auto at = table_endpoint(address, port);
    if (!at) return std::nullopt;
    return find_owner(at->table, [&](const Row& row) {
        // A listener bound to the wildcard address also accepts connections for this one, hence
        // the second comparison.
        return row.state == kListening && (row.own == at->text || row.own == at->any);
    });
}

bool is_loopback_address(std::string_view address) {
    const std::string text(address);
    unsigned char bytes[16]{};
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, kOne, 16) == 0 || (std::memcmp(bytes, kMapped, 12) == 0 && bytes[12] == 127);
}

}  // namespace tellan::http
