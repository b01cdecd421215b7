// The loopback exchange on a non-blocking socket; Beast's parser reads the answer.
#include "tellan/base/http/loopback_exchange.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <optional>

namespace tellan::http {
namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Bounds the head through the parser; the body has its own bound in State::over().
constexpr std::size_t kMaxAnswerHead = 64 * 1024;
constexpr std::size_t kReadPiece = 16 * 1024;

// Caller headers are copied as they are, one line each, without a line end of their own. Host,
// Content-Length and Connection are written here; an empty body gives "Content-Length: 0".
std::string request_text(const LoopbackRequest& request) {
    std::string text;
    text.reserve(256 + request.body.size());
    text.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
    text.append("Host: 127.0.0.1:").append(std::to_string(request.port)).append("\r\n");
    for (const auto& header : request.headers) text.append(header).append("\r\n");
    text.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    text.append("Connection: close\r\n\r\n");
    text.append(request.body);
    return text;
}

}  // namespace

// Owns the socket and all progress of one exchange. finish() releases it, and the pointer in
// LoopbackExchange is null from then on.
struct LoopbackExchange::State {
    int fd = -1;
    bool connecting = false;
    bool failed = false;
    Clock::time_point deadline;
    std::string out;
    std::size_t sent = 0;
    std::string in;
    std::size_t max_body = 0;
    bhttp::response_parser<bhttp::string_body> parser;

    // A declared length or a body read so far past the bound.
    bool over() {
        if (!parser.is_header_done()) return false;
        // With max_body 1000 a declared 1001 is over before any of the body is read. Chunked
        // answers and those without a length are caught by the size test below.
        if (auto length = parser.content_length(); length && *length > max_body) return true;
        return parser.get().body().size() > max_body;
    }

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    // Sends what the socket takes now; false on a failed connection.
    bool send_some() {
        while (sent < out.size()) {
            // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE
            // that could end the process.
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A full socket buffer is no failure: the caller compares `sent` with the size of
            // `out` and waits for POLLOUT.
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    }

    // Waits for `events` until the deadline; false when it passed or the wait failed.
    bool wait(short events) {
        for (;;) {
            // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0. Computed anew
            // on each pass, so signals do not extend the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, events, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            // Also true for an error or hang-up on the socket; the call that follows the wait
            // finds out which.
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
    }

    // Reads how the non-blocking connect ended. Ask only after POLLOUT: while the connect is still
    // running SO_ERROR is 0 too and would look like success.
    bool connected() {
        if (!connecting) return true;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
        connecting = false;
        return true;
    }
};

// Starts the exchange without waiting, so the caller can do other work before finish(). The
// deadline runs from here and covers both. A failure is only noted and shows in the answer.
LoopbackExchange::LoopbackExchange(LoopbackRequest request) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.deadline = Clock::now() + request.limit;
    s.out = request_text(request);
    s.parser.header_limit(static_cast<std::uint32_t>(kMaxAnswerHead));
    // The body's bound is checked here, as the answer comes (the parser's own limit is off).
    s.parser.body_limit(boost::none);
    s.max_body = request.max_body;
    // Lets one put() go on from the head into the body instead of stopping between them.
    s.parser.eager(true);
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        s.failed = true;
        return;
    }
    const int one = 1;
    (void)::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(request.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do rc = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        s.failed = true;
        return;
    }
    // A nonzero rc can only be EINPROGRESS here.
    s.connecting = rc != 0;
    // A loopback connect is usually done by now: the request goes at once.
    if (s.connecting) {
        pollfd p{s.fd, POLLOUT, 0};
        // The zero time-out only looks; a connect still under way is left to finish().
        if (::poll(&p, 1, 0) != 1 || !s.connected()) return;
    }
    if (!s.send_some()) s.failed = true;
}

LoopbackExchange::LoopbackExchange(LoopbackExchange&&) noexcept = default;
LoopbackExchange& LoopbackExchange::operator=(LoopbackExchange&&) noexcept = default;
LoopbackExchange::~LoopbackExchange() = default;

// Sends the rest of the request, then reads until the answer is complete, over its bound, failed
// or late. A second call returns an empty answer.
LoopbackAnswer LoopbackExchange::finish() {
    LoopbackAnswer answer;
    if (!state_) return answer;
    State& s = *state_;
    // Each exit goes through here. The reset closes the socket and leaves `s` dangling, so callers
    // must return at once. The body is handed over only when complete.
    auto end = [&] {
        answer.head_done = s.parser.is_header_done();
        if (answer.head_done) answer.status = static_cast<int>(s.parser.get().result_int());
        if (answer.complete) answer.body = std::move(s.parser.get().body());
        state_.reset();
        return answer;
    };
    if (s.failed) return end();
    while (s.connecting || s.sent < s.out.size()) {
        if (!s.wait(POLLOUT) || !s.connected() || !s.send_some()) return end();
    }
    char piece[kReadPiece];
    for (;;) {
        boost::beast::error_code ec;
        // Bytes the parser did not take stay in `in` and are offered again with the next piece.
        // Stopping at `used == 0` keeps an incomplete line from looping forever.
        while (!s.in.empty() && !s.parser.is_done()) {
            const std::size_t used = s.parser.put(boost::asio::buffer(s.in), ec);
            s.in.erase(0, used);
            if (ec || used == 0 || s.over()) break;
        }
        // Tested before is_done(), so a body that ended past the bound is not reported as
        // complete.
        if (s.over()) {
            answer.over = true;
            return end();
        }
        if (s.parser.is_done()) {
            answer.complete = true;
            return end();
        }
        // need_more only asks for further bytes; any other error means that the answer cannot be
        // parsed.
        if (ec && ec != bhttp::error::need_more) return end();
        if (!s.wait(POLLIN)) return end();
        const ssize_t n = ::recv(s.fd, piece, sizeof piece, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return end();
        if (n == 0) {
            // An answer without a length ends with the connection; before its head, nothing came.
            if (!s.parser.is_header_done()) return end();
            // Tells the parser that the input ended: a body without a length is then complete,
            // while one shorter than declared sets `ec`.
            s.parser.put_eof(ec);
            answer.over = s.over();
            answer.complete = !ec && !answer.over && s.parser.is_done();
            return end();
        }
        s.in.append(piece, static_cast<std::size_t>(n));
    }
}

}  // namespace tellan::http
