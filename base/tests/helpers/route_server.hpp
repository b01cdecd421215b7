// Loopback HTTP(S) services for tests, on the programs' own server layer: routes by method
// and path pattern, handlers that fill an answer or stream it piece by piece.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/http/server.hpp"

namespace tellan::testing {

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;
using Params = std::multimap<std::string, std::string>;

struct Request {
    std::string method;
    std::string path;    // percent-decoded, without the query
    std::string target;  // as sent
    std::string body;
    std::string remote_addr;
    int remote_port = 0;
    Headers headers;
    Params params;                      // the query's fields, decoded
    std::vector<std::string> matches;  // the route pattern's whole match and groups

    bool has_header(const std::string& name) const;
    std::string get_header_value(const std::string& name, std::size_t index = 0) const;
    std::size_t get_header_value_count(const std::string& name) const;
    bool has_param(const std::string& name) const;
    std::string get_param_value(const std::string& name, std::size_t index = 0) const;
};

// Where a streamed answer is written.
class Sink {
public:
    Sink(http::ResponseStream& out, const std::atomic<bool>& stopping) : out_(out), stopping_(stopping) {}
    bool write(const char* data, std::size_t size);
    bool write(std::string_view piece) { return write(piece.data(), piece.size()); }
    // Ends the answer once the provider returns.
    void done() { done_ = true; }
    // False once the client is gone or the service stops.
    bool is_writable() const { return !failed_ && !stopping_.load(); }

    std::size_t written() const { return written_; }
    bool ended() const { return done_ || failed_ || stopping_.load(); }

private:
    http::ResponseStream& out_;
    const std::atomic<bool>& stopping_;
    std::size_t written_ = 0;
    bool done_ = false;
    bool failed_ = false;
};

// Called until it calls `done()`; returning false breaks the connection mid-body. `offset`
// counts the bytes written so far.
using ContentProvider = std::function<bool(std::size_t offset, Sink& sink)>;

struct Response {
    int status = -1;  // 200 when the handler sets none
    Headers headers;
    std::string body;
    ContentProvider provider;
    std::optional<std::size_t> length;  // declared by a provider of known length
    // Closes the connection after this answer.
    bool close = false;

    void set_header(const std::string& name, const std::string& value);
    bool has_header(const std::string& name) const;
    std::string get_header_value(const std::string& name) const;
    void set_content(std::string content, const std::string& type);
    void set_redirect(const std::string& location, int code = 302);
    void set_chunked_content_provider(const std::string& type, ContentProvider content);
    // `length` bytes in total, from a provider given the offset and the bytes still to come.
    void set_content_provider(std::size_t length, const std::string& type,
                              std::function<bool(std::size_t offset, std::size_t length, Sink& sink)> content);
};

using Handler = std::function<void(const Request&, Response&)>;

class RouteServer {
public:
    RouteServer();
    // HTTPS with the certificate chain and key in these PEM files.
    RouteServer(std::string cert_file, std::string key_file);
    ~RouteServer();
    RouteServer(const RouteServer&) = delete;
    RouteServer& operator=(const RouteServer&) = delete;

    // The pattern is a regular expression over the whole decoded path. GET routes also answer HEAD.
    RouteServer& Get(const std::string& pattern, Handler handler);
    RouteServer& Post(const std::string& pattern, Handler handler);
    RouteServer& Put(const std::string& pattern, Handler handler);
    RouteServer& Patch(const std::string& pattern, Handler handler);
    RouteServer& Delete(const std::string& pattern, Handler handler);
    RouteServer& Options(const std::string& pattern, Handler handler);

    // Settings; they take effect at the next start.
    void set_keep_alive_timeout(int seconds);
    void set_keep_alive_max_count(std::size_t count);
    void set_payload_max_length(std::size_t bytes);
    void set_read_timeout(int seconds);
    void set_workers(std::size_t count);

    // Binds a free loopback port and serves; the port, or -1 when the start failed.
    int bind_to_any_port(const std::string& address = "127.0.0.1");
    // Serves on this port; false when the start failed.
    bool listen(const std::string& address, int port);
    // Waits until `stop()`; for callers that serve from a thread of their own.
    bool listen_after_bind();
    void stop();
    bool is_running() const;
    void wait_until_ready() const {}
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://..."
    std::string url(const std::string& path = "") const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    RouteServer& add(std::string method, const std::string& pattern, Handler handler);
    void serve(http::ServerRequest& request, http::Reply& reply);

    std::string cert_file_, key_file_;
    http::ServerOptions options_;
    std::mutex routes_lock_;
    std::vector<Route> routes_;
    std::unique_ptr<http::Server> server_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex state_lock_;
    std::condition_variable stopped_;
    int port_ = -1;
};

}  // namespace tellan::testing
