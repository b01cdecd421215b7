/*
 * Accepts the browser's redirect at the end of a sign-in on a loopback TCP socket, decides whether
 * it belongs to that sign-in, and answers it. bind() opens the listener, next() accepts one
 * connection and parses its request head, oauth_callback_check() compares the request with the
 * expected port, state and issuer, and oauth_callback_reply() writes a page and closes. The
 * connection's descriptor travels inside CallbackRequest, so whoever holds the request owns the
 * socket until the reply or the destructor closes it. The check neither writes nor closes, so the
 * caller still has to answer after it.
 */
#include "mcp_oauth/callback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::mcp_oauth {
namespace {

// Tested before each read, not after it: a head of exactly 16384 bytes still gets one more read of
// up to 4096, so the buffer can reach 20480 bytes.
constexpr std::size_t kMaxHead = 16384;
constexpr auto kHeadWait = std::chrono::seconds(2);

// Folds only `a`, so `lower` must already be in lower case. The size test comes first because
// std::equal takes its length from `a` alone.
bool callback_named(std::string_view a, std::string_view lower) {
    return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

// Parses a request head; false for anything that is not one.
bool parse_head(std::string_view head, CallbackRequest& out) {
    // next() leaves the CRLF of the last line in place, so this search finds one even when the
    // head has no header lines.
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    // The first and last spaces delimit the target: "GET /callback?code=x HTTP/1.1" gives "GET"
    // and "/callback?code=x". A line with a single space has sp1 == sp2 and is refused. The
    // version is neither stored nor checked.
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    out.method = std::string(line.substr(0, sp1));
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view h = head.substr(pos, end - pos);
        pos = end + 2;
        if (h.empty()) break;
        auto colon = h.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Names keep their received case and repeated headers stay separate entries;
        // oauth_callback_check() relies on the latter to count Host lines.
        out.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    }
    return true;
}

}  // namespace

CallbackRequest::~CallbackRequest() {
    // A moved-from or already answered request holds -1, so each descriptor is closed once.
    if (fd >= 0) ::close(fd);
}

std::expected<CallbackServer, std::string> CallbackServer::bind(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket"));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return std::unexpected(std::string("bind"));
    }
    // With port 0 the system picks the port only while binding; reading the address back lets
    // port() report the real number.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return CallbackServer(fd, ntohs(a.sin_port));
}

CallbackServer::~CallbackServer() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns nothing on a timeout, a failed poll or accept, and an unusable request alike, so an
// empty result doesn't mean that `limit` has run out.
std::optional<CallbackRequest> CallbackServer::next(std::chrono::milliseconds limit) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return std::nullopt;
    CallbackRequest request;
    // Handing the descriptor to the request before reading lets each early return below close the
    // connection through the destructor.
    request.fd = conn;
    std::string head;
    // One deadline covers the whole head rather than each read, so a client sending a byte at a
    // time can't extend it. It starts after the accept, so a call may last `limit` plus two
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + kHeadWait;
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || head.size() > kMaxHead) return std::nullopt;
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // Keeps the CRLF that ends the last header line and drops the blank line with anything after
    // it, so a request body never reaches parse_head().
    head.resize(head.find("\r\n\r\n") + 2);
    if (!parse_head(head, request)) {
        oauth_callback_reply(request, 400, kInvalidCallbackPage);
        return std::nullopt;
    }
    return request;
}

std::string oauth_callback_reply_text(int status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 400 ? " Bad Request" : " OK") + "\r\n";
    out += "Content-Type: text/plain; charset=UTF-8\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Content-Security-Policy: default-src 'none'\r\n\r\n";
    out += body;
    return out;
}

void oauth_callback_reply(CallbackRequest& request, int status, std::string_view body) {
    // A request that was already answered or moved from is ignored, so a second reply does
    // nothing.
    if (request.fd < 0) return;
    std::string text = oauth_callback_reply_text(status, body);
    (void)::send(request.fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::close(std::exchange(request.fd, -1));
}

std::optional<std::string> oauth_callback_check(const CallbackRequest& r, const CallbackExpectation& e) {
    // Built from the expected port, not from the Host header, so the returned address never
    // contains a host the client chose.
    const std::string base = "http://127.0.0.1:" + std::to_string(e.port);
    std::string address = base + r.target;
    // An absolute-form target does not parse as the rest of this address.
    if (r.target.empty() || r.target.front() != '/') return std::nullopt;
    auto url = http::parse_url(address);
    if (!url || url->path != "/callback") return std::nullopt;
    std::vector<std::string> states, issuers;
    int codes = 0, errors = 0;
    // Repeats are collected or counted rather than overwritten, so that a doubled parameter can be
    // refused below instead of one of its values winning.
    for (const auto& [k, v] : http::form_decode(url->query.value_or(""))) {
        if (k == "state") states.push_back(v);
        else if (k == "iss") issuers.push_back(v);
        else if (k == "code") ++codes;
        else if (k == "error") ++errors;
    }
    if (states.size() != 1 || states[0] != e.state) return std::nullopt;
    // An `iss` that is present must equal the known issuer, and is refused when none is known. A
    // missing one is accepted unless the server promised to send it.
    if (!issuers.empty()) {
        if (!e.issuer || issuers[0] != *e.issuer) return std::nullopt;
    } else if (e.issuer_parameter) {
        return std::nullopt;
    }
    if (issuers.size() > 1) return std::nullopt;
    // Exactly one of `code` and `error` may appear, once. A refusal such as "error=access_denied"
    // therefore passes this check too, and the caller has to tell the two outcomes apart.
    if (!((codes == 1 && errors == 0) || (codes == 0 && errors == 1))) return std::nullopt;
    if (r.method != "GET") return std::nullopt;
    // Exactly one Host, naming this listener.
    int hosts = 0;
    bool host_ok = false;
    for (const auto& [name, value] : r.headers) {
        // A top-level GET navigation, which is how the redirect arrives, carries no Origin header;
        // its presence points to a request made by a page's script or form.
        if (callback_named(name, "origin")) return std::nullopt;
        if (!callback_named(name, "host")) continue;
        ++hosts;
        // Holds the result for the latest Host line only, which is enough because more than one is
        // refused below. The comparison is exact, so "localhost" with the right port fails.
        host_ok = value == "127.0.0.1:" + std::to_string(e.port);
    }
    if (hosts != 1 || !host_ok) return std::nullopt;
    return address;
}

}  // namespace tellan::mcp_oauth
