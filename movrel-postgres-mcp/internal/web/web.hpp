// The request and response types of the HTTP front, the handler and wrapper
// shapes, and the router with exact and subtree routes. The HTTP library stays
// behind these types, in the listener alone.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/protocol.hpp"

namespace movrel::web {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
public:
    // The first value, or empty text.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    // Replaces every field of that name.
    void Set(std::string_view name, std::string value);
    void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    void Del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// What reading a body gave.
struct Body {
    enum class Outcome { ok, too_large, failed };
    Outcome outcome = Outcome::ok;
    std::string bytes;
};

// Pulls the body from the connection in pieces; the callback answers false to
// stop. Returns false when the connection failed.
using BodySource = std::function<bool(const std::function<bool(const char*, std::size_t)>&)>;

struct Request {
    std::string method;
    std::string path;      // decoded
    std::string raw_path;  // as sent, still escaped
    std::string query;     // without "?"
    Headers headers;
    std::string remote_addr;  // "host:port", IPv6 hosts in brackets
    mcp::Context ctx;
    BodySource body;
    // The server stopped reading the body at its own bound, which is above every
    // route's limit.
    bool body_over_limit = false;

    // Reads the body once, keeping at most limit + 1 bytes; later calls answer
    // from the bytes kept, so a peek and the handler read the socket once.
    Body ReadBody(std::size_t limit);

private:
    std::optional<std::string> kept_;
    bool kept_failed_ = false;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& Header() = 0;
    // The first call fixes the status and the headers; later calls do nothing.
    virtual void WriteHeader(int status) = 0;
    // Writes a piece of the body (status 200 when none was sent); false on failure.
    virtual bool Write(std::string_view chunk) = 0;
    virtual void Flush() {}
    // Sends the status and headers and leaves the rest of the body to `body`,
    // which runs once the handler has returned and writes to the connection;
    // a write that fails means the client has gone. Writers that cannot
    // stream run it at once.
    virtual void Stream(std::function<void(ResponseWriter&)> body) { body(*this); }
};

// Collects one answer in memory.
class BufferedResponse : public ResponseWriter {
public:
    Headers& Header() override { return headers_; }
    void WriteHeader(int status) override;
    bool Write(std::string_view chunk) override;
    void Stream(std::function<void(ResponseWriter&)> body) override;

    int Status() const { return status_ == 0 ? 200 : status_; }
    bool HeaderSent() const { return status_ != 0; }
    const Headers& SentHeaders() const { return status_ == 0 ? headers_ : sent_headers_; }
    const std::string& BodyText() const { return body_; }
    // Forgets status and body (a failed handler's half answer); headers stay.
    void Reset();
    // The body left to Stream, taken once.
    std::function<void(ResponseWriter&)> TakeStream() { return std::exchange(stream_, nullptr); }

private:
    Headers headers_;
    Headers sent_headers_;
    int status_ = 0;
    std::string body_;
    std::function<void(ResponseWriter&)> stream_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Exact paths and subtrees (patterns ending in "/"); the most specific entry
// wins, "/" catches what nothing else takes. A subtree's path without its
// slash is redirected to it.
class Router {
public:
    void Handle(std::string pattern, Handler handler);
    void Serve(ResponseWriter& w, Request& r) const;

private:
    std::map<std::string, Handler> exact_;
    std::map<std::string, Handler> subtree_;
};

// The name and value pairs of a query ("a=1&b=x%20y"), decoded, "+" as a blank.
std::multimap<std::string, std::string> ParseQuery(std::string_view query);

// Sends a JSON text with Content-Type application/json and the status.
void WriteJSON(ResponseWriter& w, int status, std::string_view json_text);

}  // namespace movrel::web
