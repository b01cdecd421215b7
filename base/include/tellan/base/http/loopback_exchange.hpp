// One HTTP/1.1 request on a connection of its own to a port of 127.0.0.1: connected and sent
// when made, its answer read by finish(), so the caller can do other work while the peer
// answers. The connection is never reused; the limit bounds the whole exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tellan::http {

struct LoopbackRequest {
    std::uint16_t port = 0;
    std::string method = "POST";
    std::string target = "/";
    std::vector<std::string> headers;  // "Name: value"; Host, Content-Length and Connection are set here
    std::string body;
    std::size_t max_body = 0;  // a longer answer body ends the exchange
    std::chrono::milliseconds limit{0};
};

struct LoopbackAnswer {
    bool complete = false;   // a whole answer arrived
    bool head_done = false;  // its head arrived (an answer may be cut after it)
    bool over = false;       // its body passed max_body
    int status = 0;
    std::string body;
};

class LoopbackExchange {
public:
    explicit LoopbackExchange(LoopbackRequest request);
    LoopbackExchange(LoopbackExchange&&) noexcept;
    LoopbackExchange& operator=(LoopbackExchange&&) noexcept;
    // Unfinished, the connection is closed and the answer left unread.
    ~LoopbackExchange();

    // Waits for the answer within what is left of the limit.
    LoopbackAnswer finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tellan::http
