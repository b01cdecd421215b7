// Streamable HTTP. A request's POST may stay open as an event stream that carries the
// server's own requests before the answer, so requests are posted from worker threads while
// notifications and answers are posted in order on the sender's thread.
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

class HttpTransport final : public Transport {
public:
    explicit HttpTransport(HttpTransportOptions options, http::Client client)
        : options_(std::move(options)), client_(std::make_shared<http::Client>(std::move(client))) {}

    ~HttpTransport() override { close(); }

    void start(Sink& sink) override { sink_ = &sink; }

    Outcome<void> send(const json::Value& message) override {
        if (closing_) return std::unexpected(Failure{Failure::Kind::closed, "connection closed", {}});
        const json::Value* id = message.find("id");
        bool is_request = message.find("method") && id && !id->is_null();
        if (!is_request) {
            auto posted = post(json::to_text(message), json::Value());
            if (!posted) return std::unexpected(posted.error());
            return {};
        }
        std::unique_lock lock(mutex_);
        queue_.push_back({*id, json::to_text(message)});
        if (idle_ == 0) {
            ++active_;
            workers_.emplace_back([this] { work(); });
        } else {
            wake_.notify_one();
        }
        return {};
    }

    void negotiated(std::string_view protocol_version) override {
        std::lock_guard lock(mutex_);
        protocol_version_ = std::string(protocol_version);
        rebuild();
    }

    void close() override {
        std::call_once(closed_, [this] {
            closing_ = true;
            std::string session;
            std::shared_ptr<http::Client> client;
            {
                std::lock_guard lock(mutex_);
                session = session_id_;
                client = client_;
                wake_.notify_all();
            }
            // Ending the session makes the server close the streams still open.
            if (!session.empty()) {
                http::ClientOptions o = client->options();
                o.timeout = std::chrono::seconds(5);
                if (auto del = http::Client::create(std::move(o))) (void)del->request("DELETE", options_.url);
            }
            for (auto& t : workers_)
                if (t.joinable()) t.join();
            if (sink_) sink_->ended("connection closed");
        });
    }

private:
    struct Outgoing {
        json::Value id;
        std::string body;
    };

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (queue_.empty() && !closing_) {
                ++idle_;
                wake_.wait(lock);
                --idle_;
            }
            if (closing_) break;
            Outgoing out = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            if (auto posted = post(out.body, out.id); !posted) sink_->failed(out.id, posted.error());
            lock.lock();
        }
        --active_;
    }

    // The client with this session's headers; rebuilt when the session id or revision is learnt.
    void rebuild() {
        http::ClientOptions o = options_.client;
        o.follow_redirects = false;
        o.headers.push_back("Content-Type: application/json");
        o.headers.push_back("Accept: application/json, text/event-stream");
        for (const auto& h : options_.headers) o.headers.push_back(h);
        if (!session_id_.empty()) o.headers.push_back("Mcp-Session-Id: " + session_id_);
        if (!protocol_version_.empty()) o.headers.push_back("MCP-Protocol-Version: " + protocol_version_);
        if (auto c = http::Client::create(std::move(o))) client_ = std::make_shared<http::Client>(std::move(*c));
    }

    // Posts one message; what the answer carries goes to the sink. An answer that ends
    // without the awaited response leaves the caller to its time limit.
    Outcome<void> post(const std::string& body, const json::Value& id) {
        std::shared_ptr<http::Client> client;
        {
            std::lock_guard lock(mutex_);
            client = client_;
        }
        enum class Body { none, json, events } kind = Body::none;
        std::string json_body;
        EventStream events([this](std::string_view data) {
            if (auto v = json::parse(data)) sink_->message(std::move(*v));
        });
        long status = 0;
        http::StreamReceiver receiver;
        receiver.head = [&](long s, const http::StreamReceiver::Headers& headers) {
            status = s;
            for (const auto& [name, value] : headers) {
                if (name == "mcp-session-id" && !value.empty()) {
                    std::lock_guard lock(mutex_);
                    if (session_id_ != value) {
                        session_id_ = value;
                        rebuild();
                    }
                } else if (name == "content-type") {
                    if (starts_with_ci(value, "text/event-stream")) kind = Body::events;
                    else if (starts_with_ci(value, "application/json")) kind = Body::json;
                }
            }
            return !closing_;
        };
        receiver.body = [&](std::string_view bytes) {
            if (closing_) return false;
            if (status < 200 || status >= 300) return true;
            if (kind == Body::events) events.feed(bytes);
            else if (kind == Body::json) json_body.append(bytes);
            return true;
        };
        http::StreamEnd end = client->stream("POST", options_.url, &body, receiver);
        if (end.stopped) return std::unexpected(Failure{Failure::Kind::closed, "connection closed", {}});
        if (end.error) return std::unexpected(Failure{Failure::Kind::transport, *end.error, {}});
        if (status == 404 && !id.is_null() && has_session())
            return std::unexpected(Failure{Failure::Kind::closed, "session expired", {}});
        if (status < 200 || status >= 300)
            return std::unexpected(Failure{Failure::Kind::transport, "HTTP status " + std::to_string(status), {}});
        if (kind == Body::json && !json_body.empty()) {
            auto v = json::parse(json_body);
            if (!v) return std::unexpected(Failure{Failure::Kind::protocol, "answer is not JSON", {}});
            sink_->message(std::move(*v));
        } else if (kind == Body::events) {
            events.finish();
        }
        return {};
    }

    bool has_session() {
        std::lock_guard lock(mutex_);
        return !session_id_.empty();
    }

    HttpTransportOptions options_;
    Sink* sink_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Outgoing> queue_;
    std::vector<std::thread> workers_;
    int idle_ = 0;
    int active_ = 0;
    std::shared_ptr<http::Client> client_;
    std::string session_id_;
    std::string protocol_version_;
    std::atomic<bool> closing_{false};
    std::once_flag closed_;
};

}  // namespace

Outcome<std::unique_ptr<Transport>> http_transport(HttpTransportOptions options) {
    http::ClientOptions o = options.client;
    o.follow_redirects = false;
    o.headers.push_back("Content-Type: application/json");
    o.headers.push_back("Accept: application/json, text/event-stream");
    for (const auto& h : options.headers) o.headers.push_back(h);
    auto client = http::Client::create(std::move(o));
    if (!client) return std::unexpected(Failure{Failure::Kind::transport, client.error(), {}});
    return std::unique_ptr<Transport>(new HttpTransport(std::move(options), std::move(*client)));
}

}  // namespace tellan::mcp
