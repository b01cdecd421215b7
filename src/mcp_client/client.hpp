// The program's MCP client: JSON-RPC 2.0 in both directions over a message transport (the
// lines of a child's standard streams, or streamable HTTP), the initialize handshake, and
// requests of the server answered by a handler of the caller.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/http/client.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::mcp {

// The revision the handshake asks for; the server's answer is the one used.
inline constexpr std::string_view kProtocolVersion = "2026-07-28";
// Revisions the client speaks when a server answers with an older one.
bool supported_protocol_version(std::string_view version);

// What a server may send: one message (a line, an event, an answer's body) of at most this
// many bytes, at most this many of its own requests waiting for the client at once, and a tool
// listing of at most this many pages.
inline constexpr std::size_t kMaxMessageBytes = 32u << 20;
inline constexpr std::size_t kMaxServerRequests = 16;
inline constexpr std::size_t kMaxToolPages = 100;
inline constexpr std::size_t kMaxTools = 1000;

// A JSON-RPC error object.
struct RpcError {
    int code = 0;
    std::string message;
    std::optional<json::Value> data;
};

// Why a request got no result. Texts are English and internal.
struct Failure {
    enum class Kind {
        transport,  // the transport could not carry the message
        timeout,    // no answer within the time limit
        closed,     // the connection ended before the answer
        protocol,   // the peer broke the protocol (bad handshake, unknown revision)
        rpc,        // the server answered with an error object (`rpc`)
        too_large,  // the server sent more than the client takes (a message, a tool listing)
    };
    Kind kind = Kind::transport;
    std::string message;
    RpcError rpc;
};
template <class T>
using Outcome = std::expected<T, Failure>;

// Where a transport hands what arrives. Called from the transport's own threads.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void message(json::Value message) = 0;
    // A request that was sent could not get its answer (HTTP only: a failed POST, or an answer
    // that could not be read).
    virtual void failed(const json::Value& id, Failure failure) = 0;
    // What arrived could not be read and may have been any request's answer: every request
    // still waiting fails with `failure`; the connection goes on.
    virtual void broken(Failure failure) = 0;
    // No more messages will arrive.
    virtual void ended(std::string reason) = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Starts delivering to `sink`, which outlives the transport's use of it.
    virtual void start(Sink& sink) = 0;
    // Sends one message. Answers may arrive before it returns.
    virtual Outcome<void> send(const json::Value& message) = 0;
    // After the handshake: the revision the session speaks.
    virtual void negotiated(std::string_view protocol_version) { (void)protocol_version; }
    // The session is open (the initialized notification went out): a transport may now
    // listen for what the server sends on its own.
    virtual void opened() {}
    // Ends the transport; no message is delivered after it returns.
    virtual void close() = 0;
};

// A request that the server sends to the client.
struct ServerRequest {
    std::string method;
    json::Value params;  // null when absent
    // Set when the connection ends while the request is being handled.
    std::stop_token closing;
};

// Serves the requests and notifications of the server. The default answers ping with an
// empty result, roots/list with no roots, and anything else with -32601 naming the method.
class Handler {
public:
    virtual ~Handler() = default;
    // The `capabilities` member of the client's initialize request.
    virtual json::Value capabilities() const;
    // Runs on a thread of its own, so it may wait for the user.
    virtual std::expected<json::Value, RpcError> request(const ServerRequest& request);
    // Runs on the transport's thread: keep it short.
    virtual void notification(const std::string& method, const json::Value& params);
};

struct ClientOptions {
    std::string name = "tellan-agent";
    std::string version = "0.1.0";
    std::string protocol_version = std::string(kProtocolVersion);
    std::shared_ptr<Handler> handler;  // the default Handler when empty
    std::chrono::milliseconds startup_timeout{60000};
};

class Client {
public:
    // Starts the transport and runs the handshake within the start-up limit; the transport
    // is closed when that fails.
    static Outcome<std::unique_ptr<Client>> connect(std::unique_ptr<Transport> transport, ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A request and its result. On time-out the server is told that the request is cancelled.
    Outcome<json::Value> request(std::string_view method, json::Value params, std::chrono::milliseconds timeout);
    Outcome<void> notify(std::string_view method, json::Value params);
    // Every tool of the server (following `nextCursor`), as the `tools` array. More than
    // `max_tools` tools, or more than kMaxToolPages pages, fail as too_large.
    Outcome<json::Array> list_tools(std::chrono::milliseconds timeout, std::size_t max_tools = kMaxTools);
    Outcome<json::Value> call_tool(std::string_view name, json::Value arguments, std::chrono::milliseconds timeout);

    const std::string& protocol_version() const;
    const json::Value& server_info() const;
    const json::Value& server_capabilities() const;
    bool open() const;

    // Ends the session: handlers still running are told to stop, then the transport closes.
    void close();

    struct State;

private:
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The lines of a child's standard streams: the child is started with both piped. Closing
// closes its input, gives it `grace` to end, then kills its process group (a descendant
// that started a session of its own is out of that group and is not reached).
std::unique_ptr<Transport> stdio_transport(process::Child child,
                                           std::chrono::milliseconds grace = std::chrono::seconds(2));

// Streamable HTTP: every message is a POST to `url`; answers come back as JSON or as an
// event stream; the session id the server gives with its initialize answer and the revision
// go with every request after the handshake. Once the session is open one GET stream carries
// what the server sends on its own; it is opened again after it ends, from the last event id
// seen, as is the stream of a request that ends before its answer. Closing sends DELETE for
// the session. No redirect is followed.
struct HttpTransportOptions {
    std::string url;
    std::vector<std::string> headers;  // "Name: value", added to every request
    http::ClientOptions client;        // proxy, time limits, test seams
    // The bearer token of every request (an OAuth sign-in), asked for before each one. When
    // the server answers 401 it is asked once more with the refused token and the request is
    // sent again with what it gives. Its error text ends the request.
    std::function<std::expected<std::string, std::string>(const std::optional<std::string>& refused)> bearer;
    // How long closing waits for answers still streaming before it leaves them behind.
    std::chrono::milliseconds close_wait{5000};
};
Outcome<std::unique_ptr<Transport>> http_transport(HttpTransportOptions options);

}  // namespace tellan::mcp
