// Streamable HTTP. A request's POST may stay open as an event stream that carries the
// server's own requests before the answer, so requests are posted from worker threads while
// notifications and answers are posted in order on the sender's thread. The workers share
// their state with the transport, so that closing can leave behind a POST that a server keeps
// open without a byte: nothing it brings is delivered once the transport is closed.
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

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

struct Outgoing {
    json::Value id;
    std::string body;
};

struct Shared {
    HttpTransportOptions options;
    std::mutex mutex;
    std::condition_variable wake;     // workers: a message to post, or closing
    std::condition_variable drained;  // close: a worker has ended
    std::deque<Outgoing> queue;
    int idle = 0;
    int active = 0;
    std::shared_ptr<http::Client> client;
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

    // The client with this session's headers; rebuilt when the session id or revision is learnt.
    void rebuild() {
        http::ClientOptions o = options.client;
        o.follow_redirects = false;
        o.headers.push_back("Content-Type: application/json");
        o.headers.push_back("Accept: application/json, text/event-stream");
        for (const auto& h : options.headers) o.headers.push_back(h);
        if (!session_id.empty()) o.headers.push_back("Mcp-Session-Id: " + session_id);
        if (!protocol_version.empty()) o.headers.push_back("MCP-Protocol-Version: " + protocol_version);
        if (auto c = http::Client::create(std::move(o))) client = std::make_shared<http::Client>(std::move(*c));
    }

    bool has_session() {
        std::lock_guard lock(mutex);
        return !session_id.empty();
    }

    // Posts one message; what the answer carries is delivered. An answer that ends without
    // the awaited response leaves the caller to its time limit.
    Outcome<void> post(const std::string& body, const json::Value& id) {
        std::shared_ptr<http::Client> c;
        {
            std::lock_guard lock(mutex);
            c = client;
        }
        enum class Body { none, json, events } kind = Body::none;
        std::string json_body;
        EventStream events([this](std::string_view data) {
            if (auto v = json::parse(data)) deliver(std::move(*v));
        });
        long status = 0;
        http::StreamReceiver receiver;
        receiver.head = [&](long s, const http::StreamReceiver::Headers& headers) {
            status = s;
            for (const auto& [name, value] : headers) {
                if (name == "mcp-session-id" && !value.empty()) {
                    std::lock_guard lock(mutex);
                    if (session_id != value) {
                        session_id = value;
                        rebuild();
                    }
                } else if (name == "content-type") {
                    if (starts_with_ci(value, "text/event-stream")) kind = Body::events;
                    else if (starts_with_ci(value, "application/json")) kind = Body::json;
                }
            }
            return !closing;
        };
        receiver.body = [&](std::string_view bytes) {
            if (closing) return false;
            if (status < 200 || status >= 300) return true;
            if (kind == Body::events) events.feed(bytes);
            else if (kind == Body::json) json_body.append(bytes);
            return true;
        };
        http::StreamEnd end = c->stream("POST", options.url, &body, receiver);
        if (end.stopped) return std::unexpected(Failure{Failure::Kind::closed, "connection closed", {}});
        if (end.error) return std::unexpected(Failure{Failure::Kind::transport, *end.error, {}});
        if (status == 404 && !id.is_null() && has_session())
            return std::unexpected(Failure{Failure::Kind::closed, "session expired", {}});
        if (status < 200 || status >= 300)
            return std::unexpected(Failure{Failure::Kind::transport, "HTTP status " + std::to_string(status), {}});
        if (kind == Body::json && !json_body.empty()) {
            auto v = json::parse(json_body);
            if (!v) return std::unexpected(Failure{Failure::Kind::protocol, "answer is not JSON", {}});
            deliver(std::move(*v));
        } else if (kind == Body::events) {
            events.finish();
        }
        return {};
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
            if (auto posted = self->post(out.body, out.id); !posted) self->deliver_failure(out.id, posted.error());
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
        bool is_request = message.find("method") && id && !id->is_null();
        if (!is_request) return shared_->post(json::to_text(message), json::Value());
        std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back({*id, json::to_text(message)});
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
        shared_->rebuild();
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
            std::shared_ptr<http::Client> client;
            {
                std::lock_guard lock(s.mutex);
                session = s.session_id;
                client = s.client;
                s.wake.notify_all();
            }
            // Ending the session makes the server close the streams still open.
            if (!session.empty()) {
                http::ClientOptions o = client->options();
                o.timeout = std::chrono::seconds(5);
                if (auto del = http::Client::create(std::move(o))) (void)del->request("DELETE", s.options.url);
            }
            bool drained;
            {
                std::unique_lock lock(s.mutex);
                drained = s.drained.wait_for(lock, s.options.close_wait, [&] { return s.active == 0; });
            }
            for (auto& t : workers_) {
                if (drained) t.join();
                else t.detach();  // a stream the server holds open ends on its own; it owns its state
            }
            if (sink) sink->ended("connection closed");
        });
    }

private:
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> workers_;
    std::once_flag closed_;
};

}  // namespace

Outcome<std::unique_ptr<Transport>> http_transport(HttpTransportOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    shared->rebuild();
    if (!shared->client) {
        http::ClientOptions probe = shared->options.client;
        auto failed = http::Client::create(std::move(probe));
        return std::unexpected(Failure{Failure::Kind::transport, failed ? "client set-up failed" : failed.error(), {}});
    }
    return std::unique_ptr<Transport>(new HttpTransport(std::move(shared)));
}

}  // namespace tellan::mcp
