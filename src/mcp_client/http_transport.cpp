// Streamable HTTP. A request's POST may stay open as an event stream that carries the
// server's own requests before the answer, so requests are posted from worker threads while
// notifications and answers are posted in order on the sender's thread. Once the session is
// open a listener thread holds its GET stream. The workers and the listener share their state
// with the transport; closing ends their transfers within a second or so, and nothing they
// bring is delivered once the transport is closed.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "mcp_client/client.hpp"
#include "mcp_client/event_stream.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::mcp {
namespace {

// Reconnection: the time a stream asks for, within these bounds, 1 s when it names none; after
// this many streams in a row that brought no event the stream is given up.
constexpr auto kDefaultRetry = std::chrono::milliseconds(1000);
constexpr auto kMinRetry = std::chrono::milliseconds(250);
constexpr auto kMaxRetry = std::chrono::milliseconds(30000);
constexpr int kQuietStreams = 3;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A value that may go into a request head as it stands.
bool visible_ascii(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c > 0x20 && c < 0x7f; });
}

Failure fault(Failure::Kind kind, std::string message) { return Failure{kind, std::move(message), {}}; }

Failure oversized() {
    return fault(Failure::Kind::too_large,
                   "the server sent a message of more than " + std::to_string(kMaxMessageBytes) + " bytes");
}

bool is_answer(const json::Value& message) {
    return message.is_object() && !message.find("method") && message.find("id") &&
           (message.find("result") || message.find("error"));
}

bool answers(const json::Value& message, const std::string& id) {
    return is_answer(message) && json::to_text(*message.find("id")) == id;
}

// The message without the answers it carries; nothing when only answers were in it.
std::optional<json::Value> without_answers(json::Value message) {
    if (!message.is_array()) return is_answer(message) ? std::nullopt : std::optional(std::move(message));
    json::Array kept;
    for (auto& m : message.as_array())
        if (!is_answer(m)) kept.push_back(std::move(m));
    if (kept.empty()) return std::nullopt;
    return json::Value(std::move(kept));
}

// Where a stream stands: the last event id it gave and the reconnection time it asked for.
struct Cursor {
    std::string last_event_id;
    std::chrono::milliseconds retry = kDefaultRetry;
};

// What one request and its answer brought.
struct Exchange {
    long status = 0;
    bool events = false;     // the answer was an event stream
    std::size_t seen = 0;    // events it carried, an event without data included
    bool answered = false;   // the awaited answer was among them
    std::optional<Failure> failure;
};

struct Outgoing {
    json::Value id;
    std::string body;
    bool initialize = false;
};

struct Shared {
    HttpTransportOptions options;
    std::mutex mutex;
    std::condition_variable wake;     // workers: a message to post, or closing
    std::condition_variable drained;  // close: a worker has ended
    std::condition_variable paused;   // waits before a reconnection: closing
    std::deque<Outgoing> queue;
    int idle = 0;
    int active = 0;
    std::string session_id;
    std::string protocol_version;
    std::atomic<bool> closing{false};

    std::mutex sink_mutex;  // held while delivering, so that close can cut the sink off
    Sink* sink = nullptr;

    void deliver(json::Value v) {
        std::lock_guard lock(sink_mutex);
        if (sink && !closing) sink->message(std::move(v));
    }
    void deliver_failure(const json::Value& id, Failure f) {
        std::lock_guard lock(sink_mutex);
        if (sink && !closing) sink->failed(id, std::move(f));
    }
    void deliver_broken(Failure f) {
        std::lock_guard lock(sink_mutex);
        if (sink && !closing) sink->broken(std::move(f));
    }

    bool has_session() {
        std::lock_guard lock(mutex);
        return !session_id.empty();
    }

    // False when closing ended the wait.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return !paused.wait_for(lock, d, [&] { return closing.load(); });
    }

    std::expected<http::ClientOptions, std::string> options_for(std::string_view method,
                                                                const std::optional<std::string>& token,
                                                                const std::string& last_event_id) {
        http::ClientOptions o = options.client;
        o.follow_redirects = false;
        if (method == "POST") {
            o.headers.push_back("Content-Type: application/json");
            o.headers.push_back("Accept: application/json, text/event-stream");
        } else if (method == "GET") {
            o.headers.push_back("Accept: text/event-stream");
        }
        for (const auto& h : options.headers) o.headers.push_back(h);
        {
            std::lock_guard lock(mutex);
            if (!session_id.empty()) o.headers.push_back("Mcp-Session-Id: " + session_id);
            if (!protocol_version.empty()) o.headers.push_back("MCP-Protocol-Version: " + protocol_version);
        }
        if (token) {
            if (!visible_ascii(*token)) return std::unexpected(std::string("the bearer token cannot be sent"));
            o.headers.push_back("Authorization: Bearer " + *token);
        }
        if (!last_event_id.empty()) o.headers.push_back("Last-Event-ID: " + last_event_id);
        return o;
    }

    // One request and its answer, read as JSON or as events; what it carries is delivered.
    // `awaited` (the compact text of a request id, or empty) is watched for among the answers.
    // The session's own GET stream carries no answers (`answers_taken` false): an answer there
    // would settle a call that its own stream has yet to answer.
    Exchange exchange_once(const std::string& method, const std::string* body, const std::string& awaited,
                           bool initialize, bool answers_taken, const std::optional<std::string>& token,
                           Cursor& cursor) {
        Exchange x;
        auto o = options_for(method, token, cursor.last_event_id);
        auto c = o ? http::Client::create(std::move(*o)) : std::unexpected(o.error());
        if (!c) {
            x.failure = fault(Failure::Kind::transport, c.error());
            return x;
        }
        enum class Body { none, json, events } kind = Body::none;
        std::string json_body;
        auto take = [&](json::Value v) {
            if (!answers_taken) {
                auto kept = without_answers(std::move(v));
                if (!kept) return;
                v = std::move(*kept);
            }
            if (!awaited.empty()) {
                if (v.is_array()) {
                    for (const auto& m : v.as_array()) x.answered = x.answered || answers(m, awaited);
                } else {
                    x.answered = x.answered || answers(v, awaited);
                }
            }
            deliver(std::move(v));
        };
        EventStream events(
            [&](const Event& e) {
                ++x.seen;
                // Only "message" events are messages; an event without data (one that only
                // names its id) is none.
                if (x.failure || e.type != "message" || blank(e.data)) return;
                auto v = json::parse(e.data);
                if (!v) x.failure = fault(Failure::Kind::protocol, "the server sent an event that is not JSON");
                else take(std::move(*v));
            },
            kMaxMessageBytes, cursor.last_event_id);
        auto ok = [&] { return x.status >= 200 && x.status < 300; };
        http::StreamReceiver receiver;
        receiver.head = [&](long s, const http::StreamReceiver::Headers& headers) {
            x.status = s;
            if (ok())
                for (const auto& [name, value] : headers) {
                    if (name == "mcp-session-id") {
                        // Only the initialize answer names the session; a later id is not taken.
                        std::lock_guard lock(mutex);
                        if (initialize && session_id.empty() && visible_ascii(value)) session_id = value;
                    } else if (name == "content-type") {
                        if (starts_with_ci(value, "text/event-stream")) kind = Body::events;
                        else if (starts_with_ci(value, "application/json")) kind = Body::json;
                    }
                }
            // The body of a refusal, or of an answer of another kind, is not read.
            return !closing && ok() && kind != Body::none;
        };
        receiver.body = [&](std::string_view bytes) {
            if (closing) return false;
            if (kind == Body::events) {
                if (!events.feed(bytes)) {
                    x.failure = oversized();
                    return false;
                }
                return !x.failure;
            }
            if (json_body.size() + bytes.size() > kMaxMessageBytes) {
                x.failure = oversized();
                return false;
            }
            json_body.append(bytes);
            return true;
        };
        // Closing ends a stream the server holds open without a byte.
        receiver.cancelled = [this] { return closing.load(); };
        http::StreamEnd end = c->stream(method, options.url, body, receiver);
        if (kind == Body::events) {
            events.finish();
            cursor.last_event_id = events.last_event_id();
            if (auto retry = events.retry()) cursor.retry = std::clamp(*retry, kMinRetry, kMaxRetry);
        }
        x.events = ok() && kind == Body::events;
        if (x.failure) return x;
        if (closing) {
            x.failure = fault(Failure::Kind::closed, "connection closed");
            return x;
        }
        // An event stream that breaks off has ended like one the server closed.
        if (end.error && !x.events) {
            x.failure = fault(Failure::Kind::transport, *end.error);
            return x;
        }
        if (ok() && kind == Body::json && !json_body.empty()) {
            auto v = json::parse(json_body);
            if (!v) x.failure = fault(Failure::Kind::protocol, "answer is not JSON");
            else take(std::move(*v));
        }
        return x;
    }

    // The exchange with the bearer token of the moment; refused with 401, once more with the
    // token asked for after the refusal.
    Exchange exchange(const std::string& method, const std::string* body, const std::string& awaited,
                      bool initialize, bool answers_taken, Cursor& cursor) {
        std::optional<std::string> token;
        if (options.bearer) {
            auto t = options.bearer(std::nullopt);
            if (!t) return Exchange{.failure = fault(Failure::Kind::transport, "no bearer token: " + t.error())};
            token = std::move(*t);
        }
        Exchange x = exchange_once(method, body, awaited, initialize, answers_taken, token, cursor);
        if (x.status != 401 || !options.bearer || closing) return x;
        auto again = options.bearer(token);
        if (!again) return Exchange{.status = 401, .failure = fault(Failure::Kind::transport, "no bearer token: " + again.error())};
        return exchange_once(method, body, awaited, initialize, answers_taken, *again, cursor);
    }

    // Posts one message. A request whose event stream ends before its answer is read again from
    // the stream's last event id; one whose answer cannot come any more (no event id to resume
    // from, or no stream at all) fails at once rather than at the caller's time limit.
    Outcome<void> post(const Outgoing& out) {
        Cursor cursor;
        const std::string awaited = out.id.is_null() ? std::string() : json::to_text(out.id);
        Exchange x = exchange("POST", &out.body, awaited, out.initialize, true, cursor);
        if (x.failure) return std::unexpected(*x.failure);
        if (x.status == 404 && !awaited.empty() && has_session())
            return std::unexpected(fault(Failure::Kind::closed, "session expired"));
        if (x.status < 200 || x.status >= 300)
            return std::unexpected(fault(Failure::Kind::transport, "HTTP status " + std::to_string(x.status)));
        if (awaited.empty() || x.answered) return {};
        if (!x.events || cursor.last_event_id.empty())
            return std::unexpected(fault(Failure::Kind::closed, x.events ? "the answer's stream ended without the answer"
                                                                         : "the server did not answer the request (HTTP status " +
                                                                               std::to_string(x.status) + ")"));
        for (int quiet = 0; quiet < kQuietStreams;) {
            if (!pause(cursor.retry)) return std::unexpected(fault(Failure::Kind::closed, "connection closed"));
            Exchange again = exchange("GET", nullptr, awaited, false, true, cursor);
            if (again.answered) return {};
            if (again.failure && again.failure->kind != Failure::Kind::transport) return std::unexpected(*again.failure);
            if (!again.failure && !again.events)
                return std::unexpected(fault(Failure::Kind::closed, "the answer's stream was not resumed (HTTP status " +
                                                                          std::to_string(again.status) + ")"));
            quiet = again.seen ? 0 : quiet + 1;
        }
        return std::unexpected(fault(Failure::Kind::closed, "the answer's stream ended without the answer"));
    }

    // The session's GET stream: what the server sends on its own, opened again from its last
    // event id after it ends. A server that offers none, or breaks the protocol on it, loses it.
    static void listen(std::shared_ptr<Shared> self) {
        Cursor cursor;
        for (int quiet = 0; quiet < kQuietStreams && !self->closing;) {
            Exchange x = self->exchange("GET", nullptr, std::string(), false, false, cursor);
            if (self->closing) break;
            if (x.failure && x.failure->kind != Failure::Kind::transport) {
                self->deliver_broken(*x.failure);
                break;
            }
            if (!x.failure && !x.events) break;
            quiet = x.seen ? 0 : quiet + 1;
            if (!self->pause(cursor.retry)) break;
        }
        std::lock_guard lock(self->mutex);
        --self->active;
        self->drained.notify_all();
    }

    static void work(std::shared_ptr<Shared> self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            while (self->queue.empty() && !self->closing) {
                ++self->idle;
                self->wake.wait(lock);
                --self->idle;
            }
            if (self->closing) break;
            Outgoing out = std::move(self->queue.front());
            self->queue.pop_front();
            lock.unlock();
            if (auto posted = self->post(out); !posted) self->deliver_failure(out.id, posted.error());
            lock.lock();
        }
        --self->active;
        self->drained.notify_all();
    }
};

class HttpTransport final : public Transport {
public:
    explicit HttpTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~HttpTransport() override { close(); }

    void start(Sink& sink) override {
        std::lock_guard lock(shared_->sink_mutex);
        shared_->sink = &sink;
    }

    Outcome<void> send(const json::Value& message) override {
        if (shared_->closing) return std::unexpected(Failure{Failure::Kind::closed, "connection closed", {}});
        const json::Value* id = message.find("id");
        const json::Value* method = message.find("method");
        bool is_request = method && id && !id->is_null();
        if (!is_request) return shared_->post({json::Value(), json::to_text(message)});
        bool initialize = method->is_string() && method->as_string() == "initialize";
        std::lock_guard lock(shared_->mutex);
        if (shared_->closing) return std::unexpected(Failure{Failure::Kind::closed, "connection closed", {}});
        shared_->queue.push_back({*id, json::to_text(message), initialize});
        if (shared_->idle == 0) {
            ++shared_->active;
            workers_.emplace_back(&Shared::work, shared_);
        } else {
            shared_->wake.notify_one();
        }
        return {};
    }

    void negotiated(std::string_view protocol_version) override {
        std::lock_guard lock(shared_->mutex);
        shared_->protocol_version = std::string(protocol_version);
    }

    void opened() override {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closing || listening_) return;
        listening_ = true;
        ++shared_->active;
        workers_.emplace_back(&Shared::listen, shared_);
    }

    void close() override {
        std::call_once(closed_, [this] {
            Shared& s = *shared_;
            Sink* sink;
            {
                // Waits for a delivery in progress; none starts after this.
                std::lock_guard lock(s.sink_mutex);
                s.closing = true;
                sink = std::exchange(s.sink, nullptr);
            }
            std::string session;
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(s.mutex);
                session = s.session_id;
                threads.swap(workers_);
                s.wake.notify_all();
                s.paused.notify_all();
            }
            // Ending the session makes the server close the streams still open.
            if (!session.empty()) {
                std::optional<std::string> token;
                if (s.options.bearer)
                    if (auto t = s.options.bearer(std::nullopt)) token = std::move(*t);
                if (auto o = s.options_for("DELETE", token, std::string())) {
                    o->timeout = std::chrono::seconds(5);
                    if (auto del = http::Client::create(std::move(*o))) (void)del->request("DELETE", s.options.url);
                }
            }
            bool drained;
            {
                std::unique_lock lock(s.mutex);
                drained = s.drained.wait_for(lock, s.options.close_wait, [&] { return s.active == 0; });
            }
            for (auto& t : threads) {
                if (drained) t.join();
                else t.detach();  // still in a request that has not yet seen the close; it owns its state
            }
            if (sink) sink->ended("connection closed");
        });
    }

private:
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> workers_;  // guarded by the shared mutex
    bool listening_ = false;
    std::once_flag closed_;
};

}  // namespace

Outcome<std::unique_ptr<Transport>> http_transport(HttpTransportOptions options) {
    if (auto probe = http::Client::create(options.client); !probe)
        return std::unexpected(Failure{Failure::Kind::transport, probe.error(), {}});
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    return std::unique_ptr<Transport>(new HttpTransport(std::move(shared)));
}

}  // namespace tellan::mcp
