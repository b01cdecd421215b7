// The HTTP server on Boost.Beast and Boost.Asio. One thread accepts; a few event-loop threads
// read, parse and write the connections, each connection on a strand of its own: a connection
// that is slow to send its head or body costs a socket and a small buffer, never a thread, and
// heads being parsed never hold back the accepting of new connections. Complete requests go to a bounded pool of handler threads; a streamed
// answer's writer waits for each piece to leave, so a client that stops reading holds
// back its producer and is dropped at the write deadline.
#include "tellan/base/http/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace tellan::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Reading what a refused client still sends before closing, so that it sees the answer
// instead of a reset.
constexpr auto kLingerDeadline = 1s;
constexpr std::size_t kReadSlack = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

ServerResponse default_refusal(Refusal r) {
    int status = r == Refusal::malformed        ? 400
                 : r == Refusal::head_too_large ? 431
                                                : 413;
    ServerResponse res;
    res.status = status;
    res.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    res.body = std::string(reason(status)) + "\n";
    return res;
}

// A deadline, a closed or failed connection: nothing is left to answer.
bool connection_lost(const beast::error_code& ec) {
    return ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
           ec.category() == net::error::get_system_category() || ec.category() == net::error::get_ssl_category();
}

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Handler threads, created as requests wait and kept for later ones, up to a bound.
class HandlerPool {
public:
    explicit HandlerPool(std::size_t max) : max_(max == 0 ? 1 : max) {}
    ~HandlerPool() { stop(); }

    void post(std::function<void()> job) {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { work(); });
        cv_.notify_one();
    }

    void stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mu_);
            if (stopping_ && threads_.empty()) return;
            stopping_ = true;
            dropped.swap(jobs_);
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (stopping_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::size_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

const std::string* ServerRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

std::size_t ServerRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& field : headers)
        if (iequals(field.first, name)) ++n;
    return n;
}

namespace {

// A request parser that refuses a head of more than `max_fields` fields as it reads them, so
// that a head of many tiny fields costs no more than the limit.
class HeadParser : public bhttp::request_parser<bhttp::string_body> {
public:
    explicit HeadParser(std::size_t max_fields) : max_fields_(max_fields) {}

private:
    void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                       beast::error_code& ec) override {
        if (++fields_ > max_fields_) {
            ec = bhttp::error::header_limit;
            return;
        }
        get().insert(name, name_string, value);
    }

    std::size_t max_fields_;
    std::size_t fields_ = 0;
};

// What the event loops and the connections share.
struct Core {
    ServerOptions options;
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> unauthenticated{0};
    std::atomic<bool> stopping{false};
    HandlerPool pool;
    // The connections' loops; the acceptor has a loop of its own.
    net::io_context ioc{static_cast<int>(std::max<std::size_t>(options.io_threads, 1))};
    net::executor_work_guard<net::io_context::executor_type> busy = net::make_work_guard(ioc);
    net::io_context accept_ioc{1};
    std::optional<net::ssl::context> tls;
    tcp::acceptor acceptor{accept_ioc};
    net::steady_timer retry{accept_ioc};
    std::uint16_t port = 0;
    std::vector<std::thread> loops;
    std::mutex stop_mu;

    explicit Core(ServerOptions o) : options(std::move(o)), pool(options.workers) {
        if (!options.refusal) options.refusal = default_refusal;
    }

    void accept();
};

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    using Self = Connection<Stream>;

    template <class... Args>
    Connection(Core& server, tcp::socket socket, Args&&... args)
        : server_(server), stream_(std::move(socket), std::forward<Args>(args)...),
          buffer_(server.options.max_head + kReadSlack) {
        ++server_.open;
        ++server_.unauthenticated;
        beast::error_code ec;
        auto peer = lowest().socket().remote_endpoint(ec);
        if (!ec) {
            remote_address_ = peer.address().to_string();
            remote_port_ = peer.port();
        }
    }

    ~Connection() {
        --server_.open;
        if (!authenticated_) --server_.unauthenticated;
    }

    void start() {
        // The head deadline of the first request runs from the connection's start.
        start_request_clock();
        if constexpr (kTls) {
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) return self->close_now();
                                        self->read_head();
                                    });
        } else {
            read_head();
        }
    }

    // Called on a handler thread: hands one piece to the loop and waits until it is out.
    bool send_and_wait(std::shared_ptr<std::string> bytes) {
        auto done = std::make_shared<std::promise<bool>>();
        auto future = done->get_future();
        net::post(stream_.get_executor(), [self = this->shared_from_this(), bytes, done] {
            self->lowest().expires_after(self->server_.options.write_deadline);
            net::async_write(self->stream_, net::buffer(*bytes),
                             [self, bytes, done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
        });
        while (future.wait_for(100ms) != std::future_status::ready)
            if (server_.stopping.load()) return false;
        try {
            return future.get();
        } catch (const std::future_error&) {
            return false;
        }
    }

    // Called on a handler thread once a streamed answer ended.
    void stream_ended(bool ok, std::function<void()> after, bool close) {
        net::post(stream_.get_executor(), [self = this->shared_from_this(), ok, after = std::move(after), close] {
            if (after) after();
            if (!ok || close) return self->close_now();
            self->next_request();
        });
    }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // A request begins here: its head deadline starts, and so does its whole-request one.
    void start_request_clock() {
        request_started_ = std::chrono::steady_clock::now();
        lowest().expires_after(server_.options.head_deadline);
    }

    // The body deadline, never past the request's own deadline.
    void start_body_clock() {
        auto end = std::chrono::steady_clock::now() + server_.options.body_deadline;
        if (server_.options.request_deadline) end = std::min(end, request_started_ + *server_.options.request_deadline);
        lowest().expires_at(end);
    }

    void next_request() {
        ++served_;
        std::size_t max = server_.options.max_requests_per_connection;
        if (max != 0 && served_ >= max) return close_gracefully();
        if (buffer_.size() > 0) {
            start_request_clock();
            return read_head();
        }
        // Idle until the next request's first byte; its head deadline starts there.
        lowest().expires_after(server_.options.idle_deadline);
        stream_.async_read_some(buffer_.prepare(kReadSlack),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->close_now();
                                    self->buffer_.commit(n);
                                    self->start_request_clock();
                                    self->read_head();
                                });
    }

    void read_head() {
        parser_.emplace(server_.options.max_head_fields);
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_head));
        // The body limit is applied once the head passed its checks.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->on_head(ec);
                                 });
    }

    void on_head(beast::error_code ec) {
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
            return refuse(Refusal::head_too_large);
        if (ec && connection_lost(ec)) return close_now();
        if (ec) return refuse(Refusal::malformed);

        auto& head = parser_->get();
        request_ = ServerRequest{};
        request_.method = std::string(head.method_string());
        request_.target = std::string(head.target());
        request_.version = head.version();
        for (const auto& field : head)
            request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request_.remote_address = remote_address_;
        request_.remote_port = remote_port_;
        head_only_ = request_.method == "HEAD";

        // Exactly one Host; a transfer coding that does not end in chunked leaves the
        // body's end unknown.
        if ((request_.version >= 11 && request_.header_count("Host") != 1) || request_.header_count("Host") > 1)
            return refuse(Refusal::malformed);
        if (request_.header("Transfer-Encoding") && !parser_->chunked()) return refuse(Refusal::malformed);

        bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
        if (server_.options.check_head) {
            HeadVerdict verdict = server_.options.check_head(request_);
            if (verdict.authenticated) authenticate();
            if (verdict.answer) {
                // An unread body would be taken for the next request.
                if (has_body) verdict.answer->close = true;
                return write_whole(std::move(*verdict.answer));
            }
        } else {
            authenticate();
        }
        if (parser_->content_length() && *parser_->content_length() > server_.options.max_body) {
            if (server_.options.oversized_to_handler) return dispatch(true);
            return refuse(Refusal::declared_too_large);
        }
        parser_->body_limit(server_.options.max_body);

        if (!has_body) return read_body();
        start_body_clock();
        const std::string* expect = request_.header("Expect");
        if (expect && iequals(*expect, "100-continue") && request_.version >= 11) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            return net::async_write(stream_, net::buffer(kContinue),
                                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                        if (ec) return self->close_now();
                                        self->read_body();
                                    });
        }
        read_body();
    }

    void read_body() {
        if (parser_->is_done()) return dispatch();
        bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec == bhttp::error::body_limit) {
                if (self->server_.options.oversized_to_handler) return self->dispatch(true);
                return self->refuse(Refusal::body_too_large);
            }
            if (ec && connection_lost(ec)) return self->close_now();
            if (ec) return self->refuse(Refusal::malformed);
            self->dispatch();
        });
    }

    void authenticate() {
        if (authenticated_) return;
        authenticated_ = true;
        --server_.unauthenticated;
    }

    // With `over_limit` the rest of the body stays unread, so the connection ends after the
    // answer.
    void dispatch(bool over_limit = false) {
        lowest().expires_never();
        keep_alive_ = !over_limit && parser_->keep_alive();
        request_.body_over_limit = over_limit;
        request_.body = over_limit ? std::string() : std::move(parser_->get().body());
        parser_.reset();
        server_.pool.post([self = this->shared_from_this(), request = std::move(request_)]() mutable {
            self->run_handler(request);
        });
    }

    // On a handler thread.
    void run_handler(ServerRequest& request) {
        Reply reply;
        try {
            server_.options.handler(request, reply);
        } catch (...) {
            reply = Reply{};
            reply.response.status = 500;
            reply.response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
            reply.response.body = "Internal Server Error\n";
        }
        if (!reply.stream) {
            // No operation of the loop is pending on the connection now, so a plain socket
            // takes the answer straight from this thread; the loop writes only what is left.
            auto [bytes, close] = whole_bytes(reply.response);
            std::size_t sent = 0;
            if constexpr (!kTls) {
                int fd = lowest().socket().native_handle();
                while (sent < bytes->size()) {
                    ssize_t n = ::send(fd, bytes->data() + sent, bytes->size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                // All out and nothing to run after it: this thread starts the connection's next
                // wait itself, sparing the loop a wake-up; the loop takes its completion.
                if (sent == bytes->size() && !reply.response.after) {
                    if (reply.response.authenticated) authenticate();
                    if (close) return close_gracefully();
                    return next_request();
                }
            }
            net::post(stream_.get_executor(), [self = this->shared_from_this(), bytes, sent, close,
                                    authenticated = reply.response.authenticated,
                                    after = std::move(reply.response.after)]() mutable {
                self->write_rest(std::move(bytes), sent, close, authenticated, std::move(after));
            });
            return;
        }
        auto& res = reply.response;
        bool close = res.close || !keep_alive_;
        if (head_only_) {
            // The answer to HEAD is the head of the streamed answer, with nothing after it.
            close = true;
            bool sent = send_and_wait(std::make_shared<std::string>(head_text(res, close, reply.stream_length)));
            return stream_ended(sent, std::move(res.after), close);
        }
        auto head = std::make_shared<std::string>(head_text(res, close, reply.stream_length));
        bool ok = send_and_wait(head);
        if (ok && res.authenticated)
            net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->authenticate(); });
        struct Chunks : ResponseStream {
            Self& conn;
            std::optional<std::size_t> left;  // of a declared length
            bool failed = false;
            Chunks(Self& c, std::optional<std::size_t> length) : conn(c), left(length) {}
            bool write(std::string_view piece) override {
                if (failed) return false;
                if (piece.empty()) return true;
                auto bytes = std::make_shared<std::string>();
                if (left) {
                    if (piece.size() > *left) return !(failed = true);
                    *left -= piece.size();
                    bytes->assign(piece);
                } else {
                    char size[24];
                    int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                    bytes->reserve(piece.size() + static_cast<std::size_t>(n) + 2);
                    bytes->append(size, static_cast<std::size_t>(n)).append(piece).append("\r\n");
                }
                failed = !conn.send_and_wait(std::move(bytes));
                return !failed;
            }
        } chunks(*this, reply.stream_length);
        chunks.failed = !ok;
        chunks.write(res.body);
        try {
            reply.stream(chunks);
        } catch (...) {
            // The head is out: ending the connection is the only signal left.
            chunks.failed = true;
        }
        if (!chunks.failed) {
            if (chunks.left) chunks.failed = *chunks.left != 0;
            else chunks.failed = !send_and_wait(std::make_shared<std::string>("0\r\n\r\n"));
        }
        stream_ended(!chunks.failed, std::move(res.after), close);
    }

    static std::string head_text(const ServerResponse& res, bool close, std::optional<std::size_t> length) {
        bhttp::response<bhttp::empty_body> head;
        head.version(11);
        head.result(static_cast<unsigned>(res.status));
        for (const auto& [k, v] : res.headers) {
            if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding") || iequals(k, "Connection")) continue;
            head.insert(k, v);
        }
        if (length) head.content_length(*length);
        else head.chunked(true);
        head.keep_alive(!close);
        std::string text;
        text.reserve(256);
        text.append("HTTP/1.1 ").append(std::to_string(res.status)).append(" ");
        auto phrase = head.reason();
        text.append(phrase.empty() ? std::string_view("Unknown") : std::string_view(phrase.data(), phrase.size()));
        text.append("\r\n");
        for (const auto& field : head) {
            text.append(field.name_string().data(), field.name_string().size()).append(": ");
            text.append(field.value().data(), field.value().size()).append("\r\n");
        }
        text.append("\r\n");
        return text;
    }

    // The head and body of a whole answer; whether the connection stays open.
    std::pair<std::shared_ptr<std::string>, bool> whole_bytes(const ServerResponse& res) {
        bool close = res.close || !keep_alive_;
        auto bytes = std::make_shared<std::string>(head_text(res, close, res.body.size()));
        if (!std::exchange(head_only_, false)) bytes->append(res.body);
        return {bytes, close};
    }

    void write_whole(ServerResponse res) {
        auto [bytes, close] = whole_bytes(res);
        write_rest(std::move(bytes), 0, close, res.authenticated, std::move(res.after));
    }

    // Writes what is left of an answer from `offset` on, then goes on with the connection.
    void write_rest(std::shared_ptr<std::string> bytes, std::size_t offset, bool close, bool authenticated,
                    std::function<void()> after) {
        if (authenticated) authenticate();
        lowest().expires_after(server_.options.write_deadline);
        net::async_write(stream_, net::buffer(*bytes) + offset,
                         [self = this->shared_from_this(), bytes, close, after = std::move(after)](
                             beast::error_code ec, std::size_t) {
                             if (after) after();
                             if (ec) return self->close_now();
                             if (close) return self->close_gracefully();
                             self->next_request();
                         });
    }

    void refuse(Refusal kind) {
        keep_alive_ = false;
        ServerResponse res = server_.options.refusal(kind);
        res.close = true;
        res.authenticated = false;
        write_whole(std::move(res));
    }

    // Stops sending, reads what the client still sends for a moment, then closes.
    void close_gracefully() {
        if constexpr (kTls) {
            lowest().expires_after(kLingerDeadline);
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close_now(); });
        } else {
            beast::error_code ec;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
            if (ec) return close_now();
            lowest().expires_after(kLingerDeadline);
            drain_.resize(4096);
            linger();
        }
    }

    void linger() {
        lowest().async_read_some(net::buffer(drain_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close_now();
            self->linger();
        });
    }

    void close_now() {
        beast::error_code ec;
        lowest().socket().close(ec);
    }

    Core& server_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<HeadParser> parser_;
    ServerRequest request_;
    std::string remote_address_;
    std::uint16_t remote_port_ = 0;
    bool authenticated_ = false;
    bool keep_alive_ = true;
    bool head_only_ = false;
    std::size_t served_ = 0;
    std::chrono::steady_clock::time_point request_started_;
    std::string drain_;
};

void Core::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || stopping.load()) return;
        if (ec) {
            // Out of descriptors, for example: try again shortly instead of spinning.
            retry.expires_after(50ms);
            retry.async_wait([this](beast::error_code wait) {
                if (!wait) accept();
            });
            return;
        }
        {
            set_cloexec(socket.native_handle());
            socket.set_option(tcp::no_delay(true), ec);
            if (unauthenticated.load() >= options.max_unauthenticated) {
                // Refused before anything is read; a plain client still learns why.
                if (!tls) {
                    static constexpr std::string_view kBusy =
                        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    [[maybe_unused]] auto sent =
                        ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                socket.close(ec);
            } else if (tls) {
                std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), *tls)
                    ->start();
            } else {
                std::make_shared<Connection<beast::tcp_stream>>(*this, std::move(socket))->start();
            }
        }
        accept();
    });
}

}  // namespace

struct Server::Impl : Core {
    using Core::Core;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

ServerCounts Server::counts() const { return {impl_->open.load(), impl_->unauthenticated.load()}; }

void Server::stop() {
    std::lock_guard lock(impl_->stop_mu);
    if (impl_->loops.empty()) return;
    impl_->stopping = true;
    net::post(impl_->accept_ioc, [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
    impl_->accept_ioc.stop();
    impl_->ioc.stop();
    for (auto& loop : impl_->loops) loop.join();
    impl_->loops.clear();
    // The posted close may never run once its loop stopped; with every loop ended the port is
    // given back here, not when the server is destroyed.
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->pool.stop();
}

Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
    auto impl = std::make_unique<Impl>(std::move(options));
    if (impl->options.tls) {
        try {
            impl->tls.emplace(net::ssl::context::tls_server);
        } catch (const std::exception& e) {
            return fail("HTTP_TLS", e.what());
        }
        if (!impl->options.tls(impl->tls->native_handle())) return fail("HTTP_TLS", "the TLS context was refused");
    }
    beast::error_code ec;
    auto address = net::ip::make_address(impl->options.address, ec);
    if (ec) return fail("HTTP_LISTEN", "not an address: " + impl->options.address);
    tcp::endpoint endpoint(address, impl->options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) set_cloexec(impl->acceptor.native_handle());
    if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("HTTP_LISTEN", ec.message());
    impl->port = impl->acceptor.local_endpoint().port();
    impl->accept();
    auto run = [](net::io_context& context) {
        for (;;) {
            try {
                context.run();
                return;
            } catch (...) {
                // A failing completion handler costs its connection, not the loop.
            }
        }
    };
    Impl* self = impl.get();
    impl->loops.emplace_back([self, run] { run(self->accept_ioc); });
    for (std::size_t i = 0; i < std::max<std::size_t>(self->options.io_threads, 1); ++i)
        impl->loops.emplace_back([self, run] { run(self->ioc); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace tellan::http
