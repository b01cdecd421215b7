// The kernel's lookup of a TCP socket by its addresses, on real loopback connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "codex_runtime/socket_lookup.hpp"

namespace tellan::codex_runtime {
namespace {

// Checks tcp_socket_inode against real loopback connections, taking the expected ports and inode
// numbers from the sockets themselves. Connection does all its setup in its constructor and
// reports success through `open`, which a test checks before it reads ports with port_of and
// inodes with inode_of. The descriptors close when the Connection goes out of scope, so a lookup
// that should find a socket has to run while it is alive.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::uint64_t inode_of(int fd) {
    struct stat st{};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

// With `peer` the port is that of the far end, otherwise the socket's own. The storage is large
// enough for either family, and the result is in host byte order.
std::uint16_t port_of(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    EXPECT_EQ(peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                   : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size),
              0);
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// A connection on the loopback of `family`: the listener, the client's end and the accepted end.
struct Connection {
    Fd listener, client, accepted;
    bool open = false;
    // Any failing step returns early with `open` still false; the Fd members close whatever was
    // opened by then. The port stays zero in the zeroed address, so bind takes a free one chosen
    // by the kernel.
    explicit Connection(int family) {
        sockaddr_storage address{};
        socklen_t size;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            size = sizeof *in6;
        }
        listener.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener.fd, 1) != 0)
            return;
        // Reads back the port the kernel chose; connect below needs it in `address`.
        socklen_t bound = sizeof address;
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &bound);
        client.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // One thread is enough: the kernel completes the handshake into the listener's backlog, so
        // connect returns before accept4 is called.
        if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), bound) != 0) return;
        accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        open = accepted.fd >= 0;
    }
};

TEST(SocketLookup, FindsEachEndOfALoopbackConnectionByItsAddresses) {
    for (const auto& [family, loopback] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
        Connection connection(family);
        if (!connection.open) {
            // A machine without IPv6 skips that round; a missing IPv4 loopback fails the test.
            EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback connection";
            continue;
        }
        const std::uint16_t client = port_of(connection.client.fd, false);
        const std::uint16_t server = port_of(connection.client.fd, true);
        // The cases that use one port on both sides describe no real connection only if the two
        // ports differ.
        ASSERT_NE(client, server);
        struct Case {
            const char* what;
            std::string local, remote;
            std::uint16_t local_port, remote_port;
            std::optional<std::uint64_t> inode;
        };
        // Each end sees the ports its own way round: with client 40000 and server 50000, the
        // client's end is local 40000, remote 50000, and the accepted end the reverse.
        const Case cases[] = {
            {"the client's end", loopback, loopback, client, server, inode_of(connection.client.fd)},
            {"the accepted end", loopback, loopback, server, client, inode_of(connection.accepted.fd)},
            {"no such connection", loopback, loopback, client, client, std::nullopt},
            {"a listener's port with no such peer", loopback, loopback, server, server, std::nullopt},
            {"another address", family == AF_INET ? "127.0.0.2" : "::2", loopback, client, server, std::nullopt},
            {"two families", loopback, family == AF_INET ? "::1" : "127.0.0.1", client, server, std::nullopt},
            {"not an address", "localhost", loopback, client, server, std::nullopt},
        };
        for (const Case& c : cases) {
            auto found = tcp_socket_inode(c.local, c.local_port, c.remote, c.remote_port);
            // Finding nothing is a success holding nullopt, not an error, even for "localhost".
            ASSERT_TRUE(found) << loopback << ": " << c.what << ": " << found.error().message;
            EXPECT_EQ(*found, c.inode) << loopback << ": " << c.what;
        }
    }
}

TEST(SocketLookup, AClosedConnectionIsNoLongerFound) {
    std::uint16_t client = 0, server = 0;
    {
        Connection connection(AF_INET);
        ASSERT_TRUE(connection.open);
        client = port_of(connection.client.fd, false);
        server = port_of(connection.client.fd, true);
        auto open = tcp_socket_inode("127.0.0.1", client, "127.0.0.1", server);
        // Shows that the lookup finds this connection while open, so the empty result after the
        // close means something.
        ASSERT_TRUE(open && *open);
        // Reset at once (no TIME_WAIT entry is left for the client's end).
        linger reset{1, 0};
        ASSERT_EQ(::setsockopt(connection.client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }
    auto closed = tcp_socket_inode("127.0.0.1", client, "127.0.0.1", server);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, std::nullopt);
}

}  // namespace
}  // namespace tellan::codex_runtime
