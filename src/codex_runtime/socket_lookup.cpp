/*
 * Asks the kernel over a netlink socket for one TCP connection and returns its inode. Both
 * addresses are turned into binary words inside the request, which is sent once on a socket opened
 * for this call; the reply is then checked against those same words. No match is a success without
 * a value, while a failed system call or a malformed reply is an error built from errno.
 */
#include "codex_runtime/socket_lookup.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tellan::codex_runtime {

namespace {

// The address in the kernel's form (four 32-bit words, network order) and its family.
std::optional<int> address_words(const std::string& text, __be32 (&words)[4]) {
    // An IPv4 address fills only the first word; the other three must be zero in the request.
    std::memset(words, 0, sizeof words);
    if (::inet_pton(AF_INET, text.c_str(), words) == 1) return AF_INET;
    if (::inet_pton(AF_INET6, text.c_str(), words) == 1) return AF_INET6;
    return std::nullopt;
}

// Closes the netlink socket on every return path. The error text is built before this runs, so
// close cannot change the errno it reports.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::optional<std::uint64_t>> tcp_socket_inode(const std::string& local_address, std::uint16_t local_port,
                                              const std::string& remote_address, std::uint16_t remote_port) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    const auto family = address_words(local_address, message.request.id.idiag_src);
    if (!family || address_words(remote_address, message.request.id.idiag_dst) != family)
        return std::optional<std::uint64_t>();
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP this asks for a single socket, not a listing.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(*family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(local_port);
    message.request.id.idiag_dport = htons(remote_port);
    message.request.id.idiag_if = 0;
    // The cookie would name one particular socket; this value tells the kernel to match by
    // addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // Reads errno when called, so a branch that finds a bad reply must set errno first.
    const auto unavailable = [] {
        return fail("SOCKET_LOOKUP_UNAVAILABLE", std::string("sock_diag: ") + std::strerror(errno));
    };
    Fd link{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (link.fd < 0) return unavailable();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return unavailable();
    // Aligned because the bytes are read in place as netlink headers.
    alignas(nlmsghdr) char answer[8192];
    ssize_t got;
    do got = ::recv(link.fd, answer, sizeof answer, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return unavailable();
    // An exact lookup answers one socket, or an error (ENOENT) when there is none.
    for (auto* reply = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(reply, static_cast<unsigned>(got));
         reply = NLMSG_NEXT(reply, got)) {
        if (reply->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
            if (reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT)
                return std::optional<std::uint64_t>();
            // The kernel sends the error number negated: -13 becomes errno 13. A reply too short
            // to hold one is reported as EPROTO.
            errno = reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -error->error : EPROTO;
            return unavailable();
        }
        if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            errno = EPROTO;
            return unavailable();
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        // Without a connection of these addresses the kernel answers a listener on the port.
        const std::size_t words = *family == AF_INET ? 1 : 4;
        // Ports arrive in network order. IPv4 compares 1 * 4 = 4 bytes, IPv6 4 * 4 = 16; a reply
        // that differs anywhere is passed over.
        if (ntohs(socket->id.idiag_sport) != local_port || ntohs(socket->id.idiag_dport) != remote_port ||
            std::memcmp(socket->id.idiag_src, message.request.id.idiag_src, words * 4) != 0 ||
            std::memcmp(socket->id.idiag_dst, message.request.id.idiag_dst, words * 4) != 0)
            continue;
        // A closing connection's time-wait entry belongs to no process.
        if (socket->idiag_inode == 0) return std::optional<std::uint64_t>();
        return std::optional<std::uint64_t>(socket->idiag_inode);
    }
    return std::optional<std::uint64_t>();
}

}  // namespace tellan::codex_runtime
