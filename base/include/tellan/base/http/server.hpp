// The one HTTP/1.1 server of the programs: one event loop reads heads and bodies under
// deadlines, with bounded heads and strict framing; handlers run on a bounded pool of
// threads and may stream their answer with back-pressure. Plain TCP or TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/base/command_error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tellan::http {

struct ServerRequest {
    std::string method;
    std::string target;  // as sent
    unsigned version = 11;
    // Header fields in arrival order, names and values exactly as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The body passed the server's bound and was not read (only with oversized_to_handler).
    bool body_over_limit = false;
    std::string remote_address;  // without brackets
    std::uint16_t remote_port = 0;

    // The first field of that name (compared without regard to case), or null.
    const std::string* header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

struct ServerResponse {
    int status = 200;
    // Content-Length and Transfer-Encoding are the server's own and are dropped here.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Closes the connection after this answer.
    bool close = false;
    // Counts the connection as authenticated from this answer on.
    bool authenticated = false;
    // Runs on the event loop once the answer is written or failed to be.
    std::function<void()> after;
};

// The body of a streamed answer, written in chunks as it is produced.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    // Blocks until the piece is written; false once the client is gone or did not take the
    // piece within the write deadline (every later write fails at once).
    virtual bool write(std::string_view piece) = 0;
};

struct Reply {
    ServerResponse response;
    // When set, the response's body goes first and this writes the rest; it runs on the
    // handler's thread after the handler returned.
    std::function<void(ResponseStream&)> stream;
    // With `stream`: the answer declares this length and its pieces go unframed; one that
    // ends short, or writes past it, breaks the connection.
    std::optional<std::size_t> stream_length;
};

// Requests the server answers by itself; `refusal` may give them another answer.
enum class Refusal {
    malformed,           // 400: bad framing, bad Content-Length or chunk size, Host not once
    head_too_large,      // 431
    declared_too_large,  // 413: a Content-Length above the body limit
    body_too_large,      // 413: a chunked body that grows past the limit
};

// What the check of a head decided before any body byte was read.
struct HeadVerdict {
    // An answer in place of the handler's.
    std::optional<ServerResponse> answer;
    // Counts the connection as authenticated.
    bool authenticated = false;
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: chosen by the system
    std::size_t max_head = 64 * 1024;
    // Fields of one head; a head with more is refused as too large while it is read.
    std::size_t max_head_fields = 100;
    std::size_t max_body = 1024 * 1024;
    // From the connection's start, or from a kept-alive request's first byte, to the end
    // of its head; the TLS handshake of a new connection counts.
    std::chrono::milliseconds head_deadline{10000};
    // From the end of the head to the end of the body.
    std::chrono::milliseconds body_deadline{30000};
    // When set, from the start of the head deadline to the end of the body: the body
    // deadline ends there at the latest.
    std::optional<std::chrono::milliseconds> request_deadline;
    // Between two requests of a kept-alive connection.
    std::chrono::milliseconds idle_deadline{60000};
    // For each piece of an answer, the head included.
    std::chrono::milliseconds write_deadline{30000};
    // Connections that have not yet authenticated; the ones beyond are refused at once.
    std::size_t max_unauthenticated = 1024;
    // Upper bound of handler threads; requests beyond wait for a free thread.
    std::size_t workers = 8;
    // Threads that read, parse and write the connections (one more accepts them).
    std::size_t io_threads = 2;
    // A body over max_body reaches the handler, empty and marked, instead of the refusal.
    bool oversized_to_handler = false;
    // Requests served on one connection before it is closed; 0 for no bound.
    std::size_t max_requests_per_connection = 0;
    // HTTPS: configures the TLS context (certificates, versions); false fails the start.
    std::function<bool(SSL_CTX*)> tls;

    // Runs on an event loop for every head that passed the framing checks, for several
    // connections at once; keep it short.
    std::function<HeadVerdict(const ServerRequest& head)> check_head;
    // The answer to a refusal; the default is a short plain text with the status.
    std::function<ServerResponse(Refusal)> refusal;
    // Runs on a handler thread with the whole request.
    std::function<void(ServerRequest&, Reply&)> handler;
};

struct ServerCounts {
    std::size_t open = 0;
    std::size_t unauthenticated = 0;
};

class Server {
public:
    // Listens and starts the event loop; "HTTP_LISTEN" or "HTTP_TLS" on failure.
    static Result<std::unique_ptr<Server>> start(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    ServerCounts counts() const;
    // Stops listening, closes every connection and joins the threads; handlers still
    // running are waited for.
    void stop();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tellan::http
