// The libcurl transport. A pool keeps (multi, easy) pairs with their idle connections; a
// call takes a pair for itself and drives it on its own task, so nothing is shared with
// another call while it runs. The driver wakes when the call's context is cancelled; a
// call that ends while the answer's headers are awaited resets its connection (linger 0)
// instead of closing it gracefully.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "llm/internal/httpclient/httpclient.hpp"
#include "tellan/base/http/client.hpp"

namespace llm::httpclient {
namespace {

// A pair handed back when this many are idle is destroyed along with its connections.
constexpr std::size_t kMaxIdle = 32;
// Longest single poll, in milliseconds; the driver then checks the context again even if nothing
// happened.
constexpr int kPollMillis = 1000;

// A pair with its own connection cache, and the sockets curl opened for it, so that
// the socket of a running call can be found and reset.
struct Handle {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    std::mutex mu;
    std::vector<curl_socket_t> sockets;
    // The easy handle goes before the multi handle, and by now Transfer has detached it. Closing
    // cached connections may still call close below, which works because mu and sockets outlive
    // this destructor body.
    ~Handle() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }

    // Called by curl for each new connection, with the Handle as user data. Cached connections
    // keep using that pointer between calls, so a Handle must not move; the pool passes it around
    // by unique_ptr. SOCK_CLOEXEC keeps the socket out of programs started by exec.
    static curl_socket_t open(void* ud, curlsocktype, curl_sockaddr* a) {
        auto* h = static_cast<Handle*>(ud);
        curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        if (s != CURL_SOCKET_BAD) {
            std::lock_guard g(h->mu);
            h->sockets.push_back(s);
        }
        return s;
    }
    static int close(void* ud, curl_socket_t s) {
        auto* h = static_cast<Handle*>(ud);
        {
            // The socket leaves the list before it is closed, because the system may give the same
            // number to another descriptor right after the close.
            std::lock_guard g(h->mu);
            std::erase(h->sockets, s);
        }
        return ::close(s);
    }
    // The open socket whose local port is `port`.
    curl_socket_t by_local_port(int port) {
        std::lock_guard g(mu);
        for (curl_socket_t s : sockets) {
            // sockaddr_storage has room for both address families, and the family filled in by
            // getsockname decides which port field to read. A socket that cannot be queried is
            // skipped.
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
            int p = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
            if (p == port) return s;
        }
        return CURL_SOCKET_BAD;
    }
};

// Idle pairs are used last in, first out, so the most recently used connections are tried first.
// The lock covers just the list; new pairs are created outside it.
class Pool {
public:
    std::unique_ptr<Handle> get() {
        {
            std::lock_guard g(mu_);
            if (!idle_.empty()) {
                auto h = std::move(idle_.back());
                idle_.pop_back();
                return h;
            }
        }
        return std::make_unique<Handle>();
    }
    void put(std::unique_ptr<Handle> h) {
        // The reset clears options that point into the finished Transfer, such as its callbacks,
        // error buffer and header list, but keeps the live connections in the pair.
        curl_easy_reset(h->easy);
        std::lock_guard g(mu_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<Handle>> idle_;
};

// One request and its answer. The order is Start, AwaitHeaders, then Read until it gives 0, then
// Close, which hands the pair back; the destructor closes if the caller did not. Curl's callbacks
// run inside pump, on the thread that calls AwaitHeaders or Read, so the fields they fill need no
// lock.
class Transfer : public Body {
public:
    Transfer(std::shared_ptr<Pool> pool, const Context& ctx) : pool_(std::move(pool)), h_(pool_->get()), ctx_(ctx) {
        errbuf_[0] = 0;
    }
    ~Transfer() override { Close(); }

    Error Start(const Request& req) {
        CURL* e = h_->easy;
        // Curl does not copy the data given as CURLOPT_POSTFIELDS, so the shared body is kept here
        // until the transfer is gone.
        body_ = req.Body;
        tellan::http::set_request_url(e, req.URL);
        // Keeps curl from using signals, which do not suit a process with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onData);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Handle::open);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, h_.get());
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Handle::close);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, h_.get());
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onConnection);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
        bool hasType = false;
        for (const auto& [k, v] : req.Header.items) {
            // Curl reads a name with nothing after the colon as an order to drop that header, so
            // empty values are not passed on.
            if (v.empty()) continue;
            if (strcasecmp(k.c_str(), "Content-Type") == 0) hasType = true;
            slist_ = curl_slist_append(slist_, (k + ": " + v).c_str());
        }
        // Switches off "Expect: 100-continue", with which curl would hold back a larger body while
        // waiting for an interim answer.
        slist_ = curl_slist_append(slist_, "Expect:");
        if (body_) {
            // Without a type of its own, curl would announce a form.
            if (!hasType) slist_ = curl_slist_append(slist_, "Content-Type:");
            // With the size given, curl does not look for a terminating zero, so the body may
            // contain zero bytes. POSTFIELDS implies POST; other methods replace just the method
            // name.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_->data());
            if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
        } else if (req.Method == "GET" || req.Method.empty()) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (req.Method == "HEAD") {
            // NOBODY tells curl that no body follows. Changing only the method name would leave it
            // waiting for one.
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);
        CURLM* m = h_->multi;
        // curl_multi_wakeup may be called from another thread and ends a poll early. If the
        // context is already cancelled this runs at once and gives id 0, and the first check in
        // pump reports the error.
        wake_ = ctx_.OnCancel([m] { curl_multi_wakeup(m); });
        if (curl_multi_add_handle(m, e) != CURLM_OK) return NewError("cannot start the transfer");
        added_ = true;
        return Error();
    }

    // Drives the transfer until the answer's headers are in.
    Error AwaitHeaders() {
        if (Error e = pump([this] { return headersDone_; })) return e;
        // The transfer ended without a complete header block: either curl reports why, or the
        // connection closed cleanly without a usable answer.
        if (!headersDone_) {
            if (result_ != CURLE_OK) return transferError();
            return NewError("malformed HTTP response: no status line");
        }
        return Error();
    }

    int status() const { return status_; }
    Headers takeHeaders() { return std::move(headers_); }

    Result<std::size_t> Read(char* buf, std::size_t n) override {
        if (closed_) return Fail(NewError("read on closed response body"));
        // Buffered bytes go out before the network is asked again: with 10 bytes waiting and n =
        // 4, three calls give 4, 4 and 2. If a transfer fails after delivering data, the data is
        // returned first and the error comes with the next call. A count of 0 marks the end of the
        // body.
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
            if (Error e = pump([this] { return !buf_.empty(); })) return Fail(e);
            if (buf_.empty()) {
                if (result_ != CURLE_OK) return Fail(transferError());
                return std::size_t{0};
            }
        }
        std::size_t k = std::min(n, buf_.size() - pos_);
        std::memcpy(buf, buf_.data() + pos_, k);
        pos_ += k;
        return k;
    }

    void Close() override {
        if (closed_) return;
        closed_ = true;
        // The wake-up callback is removed first, which also waits for one that is running;
        // otherwise it could touch a pair already given to another call. The header list is freed
        // after the transfer is detached, and the pair goes back last.
        ctx_.RemoveCallback(wake_);
        wake_ = 0;
        if (added_) curl_multi_remove_handle(h_->multi, h_->easy);
        added_ = false;
        curl_slist_free_all(slist_);
        slist_ = nullptr;
        pool_->put(std::move(h_));
    }

private:
    static std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* ud) {
        auto* t = static_cast<Transfer*>(ud);
        std::size_t len = size * n;
        std::string_view line(p, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // Each status line starts a fresh header block, so the headers of an interim answer are
        // dropped when the final one begins.
        if (line.starts_with("HTTP/")) {
            t->headers_.items.clear();
            t->status_ = 0;
            auto sp = line.find(' ');
            // In "HTTP/1.1 200 OK" the space is at 8 and the digits at 9 to 11, building 2, 20,
            // 200. "HTTP/2 200" just fits, since 6 + 4 equals its length of 10.
            if (sp != std::string_view::npos && sp + 4 <= line.size()) {
                int s = 0;
                for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                    // Any return value other than len makes curl fail the transfer.
                    if (line[i] < '0' || line[i] > '9') return 0;
                    s = s * 10 + (line[i] - '0');
                }
                t->status_ = s;
            }
        } else if (line.empty()) {
            // A blank line ends a block, but after a 1xx status the final answer is still to come.
            if (t->status_ >= 200) t->headersDone_ = true;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            t->headers_.Add(std::string(line.substr(0, colon)), std::string(v));
        }
        return len;
    }

    // Called once the call has its connection, new or reused, before the request is sent.
    static int onConnection(void* ud, char*, char*, int, int localPort) {
        auto* t = static_cast<Transfer*>(ud);
        // Curl does not call open for a reused connection, so the socket is looked up by its local
        // port. If none matches, socket_ is CURL_SOCKET_BAD and abort skips the reset.
        t->socket_ = t->h_->by_local_port(localPort);
        return CURL_PREREQFUNC_OK;
    }

    static std::size_t onData(char* p, std::size_t size, std::size_t n, void* ud) {
        auto* t = static_cast<Transfer*>(ud);
        t->headersDone_ = true;
        t->buf_.append(p, size * n);
        return size * n;
    }

    template <class Pred>
    Error pump(Pred ready) {
        // Alternates between letting curl work and waiting, until ready holds or the transfer
        // ends. It returns an error when the context ends or the multi handle fails; a failed
        // transfer is left in result_ for the caller to check.
        while (!ready() && !finished_) {
            if (Error e = ctx_.Err()) {
                abort(!headersDone_);
                return e;
            }
            int running = 0;
            if (curl_multi_perform(h_->multi, &running) != CURLM_OK) {
                abort(false);
                return NewError("transfer failed");
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(h_->multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    finished_ = true;
                    result_ = msg->data.result;
                }
            }
            // Checked again after the work, so that fresh data is returned without waiting in
            // poll.
            if (ready() || finished_) break;
            int wait = kPollMillis;
            if (auto d = ctx_.Deadline()) {
                // The cast drops fractions, so 1 is added: 250.7 ms left gives 251, and 0.4 ms
                // gives 1 rather than a busy loop of zero waits. A passed deadline is clamped to
                // 0.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count() + 1;
                wait = static_cast<int>(std::clamp<long long>(left, 0, kPollMillis));
            }
            curl_multi_poll(h_->multi, nullptr, 0, wait, nullptr);
        }
        return Error();
    }

    // Ends the transfer early. With `hard`, the connection is reset rather than closed
    // gracefully: the peer learns at once that nobody waits for its answer.
    void abort(bool hard) {
        if (!added_) return;
        if (hard && socket_ != CURL_SOCKET_BAD) {
            // Linger on with a time of 0 makes the close send a reset. It must be set before the
            // removal below, which closes the socket.
            linger l{1, 0};
            setsockopt(socket_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        // Removing an unfinished transfer makes curl drop its connection.
        curl_multi_remove_handle(h_->multi, h_->easy);
        added_ = false;
        // Marks the transfer as ended with an error, so that a later Read fails instead of taking
        // the empty buffer for the end of the body.
        finished_ = true;
        result_ = CURLE_ABORTED_BY_CALLBACK;
    }

    Error transferError() const {
        // The buffer holds curl's detailed message when there is one; the general text for the
        // code is the fallback.
        std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
        return NewError(text);
    }

    // Declared before h_, because the constructor takes h_ from this member. Sharing the pool lets
    // a response body outlive the transport.
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Handle> h_;
    Context ctx_;
    std::uint64_t wake_ = 0;
    curl_slist* slist_ = nullptr;
    std::shared_ptr<const std::string> body_;
    char errbuf_[CURL_ERROR_SIZE];
    curl_socket_t socket_ = CURL_SOCKET_BAD;
    bool added_ = false;
    bool closed_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    int status_ = 0;
    bool headersDone_ = false;
    Headers headers_;
    std::string buf_;
    std::size_t pos_ = 0;
};

class CurlTransport : public Transport {
public:
    CurlTransport() {
        // Global setup runs once per process and before any pair exists, since pairs are made on
        // the first request.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    Result<Response> RoundTrip(const Context& ctx, const Request& req) override {
        if (Error e = ctx.Err()) return Fail(e);
        auto t = std::make_unique<Transfer>(pool_, ctx);
        if (Error e = t->Start(req)) return Fail(e);
        // On an early return the destructor of t closes the transfer and gives the pair back.
        if (Error e = t->AwaitHeaders()) return Fail(e);
        Response r;
        r.StatusCode = t->status();
        r.Header = t->takeHeaders();
        // The Transfer becomes the response body, so the pair stays taken until the body is closed
        // or destroyed.
        r.Body = std::move(t);
        return r;
    }

private:
    std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
    static std::shared_ptr<Transport> t = std::make_shared<CurlTransport>();
    return t;
}

}  // namespace llm::httpclient
