/*
 * Serves loopback HTTP(S) by turning each request of the server layer into a decoded `Request`,
 * running the first route that fits it, and copying the handler's `Response` back into the reply.
 * An answer with a provider is not copied but streamed: a loop calls the provider with the bytes
 * written so far until the sink has ended. `routes_lock_` guards the route table and `state_lock_`
 * the running server, while the atomic `stopping_` lets streams notice a stop. Starting always
 * stops the previous server first, and stopping also wakes the callers blocked in
 * `listen_after_bind()`.
 */
#include "helpers/route_server.hpp"

#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tellan::testing {

namespace {

// TELLAN_BENCH_FIXTURE_CORES ("10", "10,11", "10-12"): the cores a benchmark gives the
// stand-ins of remote services, outside the ones it measures.
std::optional<cpu_set_t> fixture_cores() {
    // Any malformed entry discards the whole list, so the result is either every core named or
    // none.
    const char* list = std::getenv("TELLAN_BENCH_FIXTURE_CORES");
    if (!list || !*list) return std::nullopt;
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (const char* p = list; *p;) {
        char* end = nullptr;
        const long first = std::strtol(p, &end, 10);
        // The bound keeps CPU_SET inside the set; `end == p` means no digits were read, as in ","
        // or "x".
        if (end == p || first < 0 || first >= CPU_SETSIZE) return std::nullopt;
        long last = first;
        // For "10-12", `first` is 10, parsing resumes at "12", and cores 10, 11 and 12 are set.
        if (*end == '-') {
            p = end + 1;
            last = std::strtol(p, &end, 10);
            if (end == p || last < first || last >= CPU_SETSIZE) return std::nullopt;
        }
        for (long core = first; core <= last; ++core) CPU_SET(static_cast<int>(core), &cores);
        // A comma at the very end is accepted: `p` then points at the terminator and the loop
        // ends.
        if (*end == ',') ++end;
        else if (*end) return std::nullopt;
        p = end;
    }
    return cores;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lenient decoding: a `%` not followed by two hex digits stays as it is.
std::string decoded(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text: "%41" passes with 2 < 3, while "%4" fails with 2 <
        // 2 and is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a slash. The digits are skipped and the output is
                // never read again, so "%2541" becomes "%41" and not "A". An encoded plus ("%2B")
                // also stays a plus, since this branch passes over the space rule below.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

// Splits before decoding, so an encoded "&" or "=" stays part of its name or value. Only the first
// "=" divides a field: "a=b=c" gives "a" and "b=c". A field without one gets an empty value, and
// empty fields, as in "a=1&&b", are skipped.
Params query_fields(std::string_view query) {
    Params params;
    while (!query.empty()) {
        auto end = query.find('&');
        auto field = query.substr(0, end);
        if (!field.empty()) {
            auto eq = field.find('=');
            params.emplace(decoded(field.substr(0, eq), true),
                           eq == std::string_view::npos ? std::string() : decoded(field.substr(eq + 1), true));
        }
        // Needed before the next line: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return params;
}

// Equal keys keep their insertion order, so index 1 is the second value added under that name. An
// index past the last gives an empty string, just as a present but empty value does; `has_header`
// or `has_param` tells whether the name exists at all.
template <class Map>
std::string nth_value(const Map& map, const std::string& name, std::size_t index) {
    auto [begin, end] = map.equal_range(name);
    for (auto it = begin; it != end; ++it, --index)
        if (index == 0) return it->second;
    return {};
}

}  // namespace

// Makes names that differ only in case the same key, so erasing "Content-Type" also removes a
// "content-type" set by a handler.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool Request::has_header(const std::string& name) const { return headers.contains(name); }
std::string Request::get_header_value(const std::string& name, std::size_t index) const {
    return nth_value(headers, name, index);
}
std::size_t Request::get_header_value_count(const std::string& name) const { return headers.count(name); }
bool Request::has_param(const std::string& name) const { return params.contains(name); }
std::string Request::get_param_value(const std::string& name, std::size_t index) const {
    return nth_value(params, name, index);
}

bool Sink::write(const char* data, std::size_t size) {
    // A failure is remembered: later writes are refused too, and `ended()` turns true, which stops
    // the streaming loop.
    if (!is_writable()) {
        failed_ = true;
        return false;
    }
    if (!out_.write(std::string_view(data, size))) {
        failed_ = true;
        return false;
    }
    // Counts accepted pieces only, because this total is the offset the provider is given next.
    written_ += size;
    return true;
}

// Adds without replacing, so setting one name twice sends both headers. The content and redirect
// setters erase first to keep a single value.
void Response::set_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }
bool Response::has_header(const std::string& name) const { return headers.contains(name); }
std::string Response::get_header_value(const std::string& name) const { return nth_value(headers, name, 0); }

void Response::set_content(std::string content, const std::string& type) {
    body = std::move(content);
    headers.erase("Content-Type");
    headers.emplace("Content-Type", type);
}

void Response::set_redirect(const std::string& location, int code) {
    headers.erase("Location");
    headers.emplace("Location", location);
    // A code outside 300 to 399 falls back to 302.
    status = (code >= 300 && code < 400) ? code : 302;
}

void Response::set_chunked_content_provider(const std::string& type, ContentProvider content) {
    headers.erase("Content-Type");
    headers.emplace("Content-Type", type);
    provider = std::move(content);
    length.reset();
}

void Response::set_content_provider(std::size_t length, const std::string& type,
                                    std::function<bool(std::size_t, std::size_t, Sink&)> content) {
    // With a length of 10 and a first write of 4 bytes, the next call gets offset 4 and 6 bytes
    // still to come; at offset 10 the answer is done. A length of 0 ends at once without calling
    // `content`.
    set_chunked_content_provider(type, [length, content = std::move(content)](std::size_t offset, Sink& sink) {
        if (offset >= length) {
            sink.done();
            return true;
        }
        return content(offset, length - offset, sink);
    });
    // Must follow the call above, which resets the member; `this->` is needed because the
    // parameter hides it.
    this->length = length;
}

RouteServer::RouteServer() {
    options_.max_body = 256u * 1024 * 1024;
    options_.workers = 32;
    // The handler holds `this`, so the object must stay in place while it serves.
    options_.handler = [this](http::ServerRequest& request, http::Reply& reply) { serve(request, reply); };
}

RouteServer::RouteServer(std::string cert_file, std::string key_file) : RouteServer() {
    cert_file_ = std::move(cert_file);
    key_file_ = std::move(key_file);
    options_.tls = [this](SSL_CTX* ctx) {
        return SSL_CTX_use_certificate_chain_file(ctx, cert_file_.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM) == 1;
    };
}

// Stops explicitly because members are destroyed in reverse order: `stopping_`, which streams
// read, would otherwise go before `server_`.
RouteServer::~RouteServer() { stop(); }

RouteServer& RouteServer::add(std::string method, const std::string& pattern, Handler handler) {
    std::lock_guard lock(routes_lock_);
    // A pattern that is no valid regular expression throws here and leaves the table unchanged.
    // Order matters, since `serve` takes the first match.
    routes_.push_back({std::move(method), std::regex(pattern), std::move(handler)});
    return *this;
}

RouteServer& RouteServer::Get(const std::string& p, Handler h) { return add("GET", p, std::move(h)); }
RouteServer& RouteServer::Post(const std::string& p, Handler h) { return add("POST", p, std::move(h)); }
RouteServer& RouteServer::Put(const std::string& p, Handler h) { return add("PUT", p, std::move(h)); }
RouteServer& RouteServer::Patch(const std::string& p, Handler h) { return add("PATCH", p, std::move(h)); }
RouteServer& RouteServer::Delete(const std::string& p, Handler h) { return add("DELETE", p, std::move(h)); }
RouteServer& RouteServer::Options(const std::string& p, Handler h) { return add("OPTIONS", p, std::move(h)); }

void RouteServer::set_keep_alive_timeout(int seconds) { options_.idle_deadline = std::chrono::seconds(seconds); }
void RouteServer::set_keep_alive_max_count(std::size_t count) { options_.max_requests_per_connection = count; }
void RouteServer::set_payload_max_length(std::size_t bytes) { options_.max_body = bytes; }
void RouteServer::set_read_timeout(int seconds) {
    options_.head_deadline = std::chrono::seconds(seconds);
    options_.body_deadline = std::chrono::seconds(seconds);
}
void RouteServer::set_workers(std::size_t count) { options_.workers = count; }

void RouteServer::serve(http::ServerRequest& in, http::Reply& reply) {
    Request req;
    req.method = in.method;
    req.target = in.target;
    auto query_at = in.target.find('?');
    // Only the path is decoded here, and its plus signs stay: "/a%20b?x=1+2" gives the path "/a b"
    // and the field x as "1 2".
    req.path = decoded(std::string_view(in.target).substr(0, query_at), false);
    if (query_at != std::string::npos) req.params = query_fields(std::string_view(in.target).substr(query_at + 1));
    req.body = std::move(in.body);
    // A form's fields join the query's.
    if (const auto* type = in.header("Content-Type");
        type && type->starts_with("application/x-www-form-urlencoded"))
        req.params.merge(query_fields(req.body));
    req.remote_addr = in.remote_address;
    req.remote_port = in.remote_port;
    for (auto& [name, value] : in.headers) req.headers.emplace(name, value);

    Handler handler;
    {
        // The handler is copied out under the lock and run after it is released, so a slow handler
        // holds up no other request and may itself add routes.
        std::lock_guard lock(routes_lock_);
        // Only the lookup treats HEAD as GET; the handler still sees "HEAD" in `req.method`.
        const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
        for (const auto& route : routes_) {
            std::smatch match;
            if (route.method != method || !std::regex_match(req.path, match, route.pattern)) continue;
            handler = route.handler;
            // Copied as strings because `match` only points into `req.path`. For "/items/([0-9]+)"
            // and "/items/7" the entries are "/items/7" and "7"; a group that took no part gives
            // an empty string, so later indexes hold.
            for (const auto& group : match) req.matches.push_back(group.str());
            break;
        }
    }
    Response res;
    if (!handler) {
        // Also the answer when the path fits a route but the method does not.
        res.status = 404;
    } else {
        try {
            handler(req, res);
        } catch (const std::exception& e) {
            // Drops whatever the handler had set before it threw, a provider included.
            res = Response{};
            res.status = 500;
            res.set_content(e.what(), "text/plain");
        }
    }
    auto& out = reply.response;
    out.status = res.status < 0 ? 200 : res.status;
    out.close = res.close;
    for (auto& [name, value] : res.headers) out.headers.emplace_back(name, value);
    out.body = std::move(res.body);
    if (res.provider) {
        reply.stream_length = res.length;
        // The stream takes the provider over, since `res` ends with this call.
        reply.stream = [provider = std::move(res.provider), this](http::ResponseStream& stream) {
            Sink sink(stream, stopping_);
            while (!sink.ended()) {
                // A provider that gives up breaks the connection mid-body, without the last chunk.
                if (!provider(sink.written(), sink)) throw std::runtime_error("the answer was cut");
            }
            // A service stopping mid-answer breaks it rather than ending it cleanly.
            if (stopping_) throw std::runtime_error("the service stopped");
        };
    }
}

// Port 0 lets the system pick a free one, which `listen` reads back into `port_`.
int RouteServer::bind_to_any_port(const std::string& address) { return listen(address, 0) ? port_ : -1; }

bool RouteServer::listen(const std::string& address, int port) {
    stop();
    options_.address = address;
    options_.port = static_cast<std::uint16_t>(port);
    // The server's threads keep the cores of the thread that starts it.
    decltype(http::Server::start(options_)) started;
    if (const auto cores = fixture_cores()) {
        // A short-lived thread takes the cores so that the caller's own affinity stays as it was.
        // The join makes `started` ready to read below.
        std::thread([&] {
            (void)pthread_setaffinity_np(pthread_self(), sizeof(*cores), &*cores);
            started = http::Server::start(options_);
        }).join();
    } else {
        started = http::Server::start(options_);
    }
    if (!started) return false;
    std::lock_guard lock(state_lock_);
    server_ = std::move(*started);
    port_ = server_->port();
    stopping_ = false;
    return true;
}

bool RouteServer::listen_after_bind() {
    std::unique_lock lock(state_lock_);
    if (!server_) return false;
    // The wait gives up the lock so that `stop()` can take the server out; the condition guards
    // against spurious wakes.
    stopped_.wait(lock, [this] { return !server_; });
    return true;
}

void RouteServer::stop() {
    std::unique_ptr<http::Server> server;
    {
        std::lock_guard lock(state_lock_);
        // Moving the server out under the lock lets only one of several callers stop it; the
        // others find null and return. The lock is free again before the stop itself, which may
        // take a while.
        server = std::move(server_);
    }
    if (!server) return;
    // Set before the server is stopped, so that streams still running see it and break off.
    stopping_ = true;
    server->stop();
    stopped_.notify_all();
}

bool RouteServer::is_running() const {
    std::lock_guard lock(state_lock_);
    return server_ != nullptr;
}

std::string RouteServer::url(const std::string& path) const {
    // Needs a successful start first, as `port_` is -1 until then. The path is appended as given,
    // so it must bring its own leading slash.
    return std::string(cert_file_.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tellan::testing
