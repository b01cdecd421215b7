// The wrapper chain, the router and the listener on cpp-httplib with OpenSSL.
#include "mcp/http_server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "auth/middleware.hpp"
#include "httperror/httperror.hpp"
#include "jsontext/jsontext.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::mcp {
namespace {

constexpr int kReadTimeoutSec = 10;
constexpr int kIdleTimeoutSec = 120;
// Answers may take as long as they need; this only frees a thread whose
// client stopped reading altogether.
constexpr int kWriteTimeoutSec = 3600;
constexpr std::size_t kMaxPayload = 10 * 1024 * 1024 + 1;
constexpr std::size_t kKeepAliveRequests = 1000000;

void forbidden_origin(web::ResponseWriter& w, web::Request& r, const std::string& origin) {
    auto message = fmt::format("Origin {} is not permitted", textfmt::Quote(origin));
    if (r.path != "/mcp/v1") return httperror::Write(w, 403, message);
    std::string body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)";
    jsontext::AppendString(body, message, true);
    body += "}}\n";
    web::WriteJSON(w, 403, body);
}

// Request threads that grow with the number of open connections: a
// kept-alive connection occupies its thread between requests, so a fixed
// pool smaller than the number of clients would leave some unserved.
class ElasticPool : public httplib::TaskQueue {
public:
    explicit ElasticPool(std::size_t max) : max_(max) {}
    ~ElasticPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(fn));
        if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { work(); });
        cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (jobs_.empty()) return;
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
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

struct TLSMaterial {
    std::vector<X509*> certs;  // leaf first
    EVP_PKEY* key = nullptr;
    ~TLSMaterial() {
        for (auto* c : certs) X509_free(c);
        if (key != nullptr) EVP_PKEY_free(key);
    }
};

std::string ssl_error() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// The key pair of the certificate file (leaf first, any further
// certificates behind it) and the certificates of the chain file.
tellan::Result<std::unique_ptr<TLSMaterial>> loadTLSConfig(const HTTPServerConfig& cfg) {
    auto m = std::make_unique<TLSMaterial>();
    auto fail = [](const std::string& why) {
        return tellan::fail("TLS", "failed to load certificate and key: " + why);
    };
    auto cert_text = tellan::fs::read_file(cfg.CertFile);
    if (!cert_text) return fail("open " + cfg.CertFile + ": " + cert_text.error());
    auto key_text = tellan::fs::read_file(cfg.KeyFile);
    if (!key_text) return fail("open " + cfg.KeyFile + ": " + key_text.error());
    {
        BIO* bio = BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size()));
        while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) m->certs.push_back(c);
        ERR_clear_error();
        BIO_free(bio);
    }
    if (m->certs.empty()) return fail("tls: failed to find any PEM data in certificate input");
    {
        BIO* bio = BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size()));
        m->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (m->key == nullptr) return fail("tls: failed to find any PEM data in key input");
    if (X509_check_private_key(m->certs.front(), m->key) != 1) {
        ERR_clear_error();
        return fail("tls: private key does not match public key");
    }
    if (!cfg.ChainFile.empty()) {
        auto chain = tellan::fs::read_file(cfg.ChainFile);
        if (!chain) return tellan::fail("TLS", "failed to read certificate chain: open " + cfg.ChainFile + ": " + chain.error());
        BIO* bio = BIO_new_mem_buf(chain->data(), static_cast<int>(chain->size()));
        for (;;) {
            char* name = nullptr;
            char* header = nullptr;
            unsigned char* data = nullptr;
            long len = 0;
            if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
            if (std::string(name) == "CERTIFICATE") {
                const unsigned char* p = data;
                if (X509* c = d2i_X509(nullptr, &p, len)) m->certs.push_back(c);
            }
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
        }
        ERR_clear_error();
        BIO_free(bio);
    }
    return m;
}

std::pair<std::string, int> split_address(const std::string& address) {
    auto colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    int port = 0;
    if (colon != std::string::npos) {
        if (auto p = textfmt::ParseDecimal(address.substr(colon + 1))) port = static_cast<int>(*p);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    return {host, port};
}

std::string peer_text(const std::string& addr, int port) {
    if (addr.find(':') != std::string::npos) return fmt::format("[{}]:{}", addr, port);
    return fmt::format("{}:{}", addr, port);
}

// The body of a streamed answer: each write goes to the connection as one chunk.
class SinkWriter : public web::ResponseWriter {
public:
    explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
    web::Headers& Header() override { return unused_; }
    void WriteHeader(int) override {}
    bool Write(std::string_view chunk) override {
        if (failed_) return false;
        if (chunk.empty()) return true;
        failed_ = !sink_.write(chunk.data(), chunk.size());
        return !failed_;
    }
    void Stream(std::function<void(web::ResponseWriter&)> body) override { body(*this); }

private:
    httplib::DataSink& sink_;
    web::Headers unused_;
    bool failed_ = false;
};

}  // namespace

web::Handler recoveryMiddleware(web::Handler next) {
    return [next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
        std::string what;
        try {
            next(w, r);
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown failure";
        }
        textfmt::WriteStderr(fmt::format("PANIC serving {} {}: {}\n\n", r.method, r.path, what));
        if (auto* buffered = dynamic_cast<web::BufferedResponse*>(&w)) buffered->Reset();
        httperror::Write(w, 500, "Internal server error");
    };
}

web::Middleware securityHeadersMiddleware(bool tls) {
    return [tls](web::Handler next) -> web::Handler {
        return [tls, next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
            auto& h = w.Header();
            h.Set("X-Content-Type-Options", "nosniff");
            h.Set("X-Frame-Options", "DENY");
            h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
            if (r.path.starts_with("/api/")) h.Set("Link", "</api/openapi.json>; rel=\"service-desc\"");
            if (tls) h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
            next(w, r);
        };
    };
}

web::Middleware originValidationMiddleware(OriginPolicy policy) {
    return [policy = std::move(policy)](web::Handler next) -> web::Handler {
        return [policy, next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
            auto origin = r.headers.Get("Origin");
            if (!policy.Allow(origin)) return forbidden_origin(w, r, origin);
            next(w, r);
        };
    };
}

tellan::Result<web::Handler> buildHandler(Server& server, const HTTPServerConfig& cfg) {
    auto router = std::make_shared<web::Router>();
    router->Handle("/mcp/v1", [&server](web::ResponseWriter& w, web::Request& r) { server.handleHTTPRequest(w, r); });
    router->Handle("/health", [&server](web::ResponseWriter& w, web::Request& r) { server.handleHealthCheck(w, r); });
    if (cfg.SetupHandlers) {
        if (auto r = cfg.SetupHandlers(*router); !r) {
            return tellan::fail("HTTP", "failed to setup custom handlers: " + r.error().message);
        }
    }
    router->Handle("/", [](web::ResponseWriter& w, web::Request&) { httperror::Write(w, 404, "Not found"); });
    auto policy = NewOriginPolicy(cfg.AllowedOrigins);
    if (!policy) return tellan::fail("HTTP", "invalid allowed origins: " + policy.error().message);

    web::Handler h = [router](web::ResponseWriter& w, web::Request& r) { router->Serve(w, r); };
    if (cfg.AuthEnabled) h = auth::AuthMiddleware(cfg.TokenStore, true, cfg.UserStore)(std::move(h));
    h = originValidationMiddleware(*policy)(std::move(h));
    h = securityHeadersMiddleware(cfg.TLSEnabled)(std::move(h));
    h = auth::ClientIPMiddleware(cfg.ClientIPResolver)(std::move(h));
    return recoveryMiddleware(std::move(h));
}

struct HTTPListener::Impl {
    std::mutex mu;
    std::unique_ptr<httplib::Server> server;
    bool stopped = false;
};

HTTPListener::HTTPListener() : impl_(std::make_unique<Impl>()) {}
HTTPListener::~HTTPListener() = default;

void HTTPListener::Stop() {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    if (impl_->server) impl_->server->stop();
}

tellan::Result<void> HTTPListener::Run(Server& server, const HTTPServerConfig& cfg) {
    server.SetDebug(cfg.Debug);
    auto handler = buildHandler(server, cfg);
    if (!handler) return std::unexpected(handler.error());

    std::unique_ptr<httplib::Server> svr;
    if (cfg.TLSEnabled) {
        auto material = loadTLSConfig(cfg);
        if (!material) return tellan::fail("HTTP", "failed to load TLS config: " + material.error().message);
        std::string setup_error;
        auto ssl = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
            SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
            const auto& certs = (*material)->certs;
            if (SSL_CTX_use_certificate(&ctx, certs.front()) != 1 ||
                SSL_CTX_use_PrivateKey(&ctx, (*material)->key) != 1) {
                setup_error = ssl_error();
                return false;
            }
            for (std::size_t i = 1; i < certs.size(); ++i) {
                if (SSL_CTX_add1_chain_cert(&ctx, certs[i]) != 1) {
                    setup_error = ssl_error();
                    return false;
                }
            }
            return true;
        });
        if (!ssl->is_valid()) {
            return tellan::fail("HTTP", "failed to load TLS config: failed to load certificate and key: " + setup_error);
        }
        svr = std::move(ssl);
    } else {
        svr = std::make_unique<httplib::Server>();
    }

    const std::size_t max_workers = cfg.MaxWorkers;
    svr->new_task_queue = [max_workers] { return new ElasticPool(max_workers); };
    svr->set_read_timeout(kReadTimeoutSec, 0);
    svr->set_keep_alive_timeout(kIdleTimeoutSec);
    svr->set_write_timeout(kWriteTimeoutSec, 0);
    svr->set_keep_alive_max_count(kKeepAliveRequests);
    svr->set_payload_max_length(kMaxPayload);
    // Headers and body go out in separate writes: without this a kept-alive
    // client's delayed acknowledgement stalls every answer.
    svr->set_tcp_nodelay(true);

    auto serve = [h = *handler](const httplib::Request& hr, httplib::Response& hres,
                                const httplib::ContentReader* reader) {
        web::Request r;
        r.method = hr.method;
        r.path = hr.path;
        auto q = hr.target.find('?');
        r.raw_path = hr.target.substr(0, q);
        if (q != std::string::npos) r.query = hr.target.substr(q + 1);
        for (const auto& [k, v] : hr.headers) {
            // The library adds the peer's address as a header of its own.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            r.headers.Add(k, v);
        }
        r.remote_addr = peer_text(hr.remote_addr, hr.remote_port);
        if (reader != nullptr) {
            r.body = [reader](const std::function<bool(const char*, std::size_t)>& sink) {
                return (*reader)([&](const char* data, std::size_t n) { return sink(data, n); });
            };
        } else if (!hr.body.empty()) {
            r.body = [&hr](const std::function<bool(const char*, std::size_t)>& sink) {
                sink(hr.body.data(), hr.body.size());
                return true;
            };
        }
        web::BufferedResponse w;
        h(w, r);
        hres.status = w.Status();
        auto stream = w.TakeStream();
        if (!stream) {
            for (const auto& [k, v] : w.SentHeaders().Fields()) hres.headers.emplace(k, v);
            hres.body = w.BodyText();
            return;
        }
        std::string type = "application/octet-stream";
        for (const auto& [k, v] : w.SentHeaders().Fields()) {
            if (textfmt::ToLower(k) == "content-type") type = v;
            else if (textfmt::ToLower(k) != "content-length") hres.headers.emplace(k, v);
        }
        hres.set_chunked_content_provider(
            type, [stream = std::move(stream), head = w.BodyText()](std::size_t, httplib::DataSink& sink) {
                SinkWriter out(sink);
                if (!head.empty()) out.Write(head);
                try {
                    stream(out);
                } catch (const std::exception& e) {
                    textfmt::WriteStderr(fmt::format("PANIC streaming an answer: {}\n\n", e.what()));
                }
                sink.done();
                return true;
            });
    };
    auto regular = [serve](const httplib::Request& hr, httplib::Response& hres) { serve(hr, hres, nullptr); };
    auto with_body = [serve](const httplib::Request& hr, httplib::Response& hres, const httplib::ContentReader& rd) {
        serve(hr, hres, &rd);
    };
    svr->Get(".*", regular);
    svr->Options(".*", regular);
    svr->Post(".*", with_body);
    svr->Put(".*", with_body);
    svr->Patch(".*", with_body);
    svr->Delete(".*", with_body);

    auto [host, port] = split_address(cfg.Address);
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped) return {};
        if (!svr->bind_to_port(host, port)) {
            return tellan::fail("HTTP", fmt::format("listen tcp {}: bind: address already in use or not available",
                                                    cfg.Address));
        }
        impl_->server = std::move(svr);
    }
    impl_->server->listen_after_bind();
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return {};
    return tellan::fail("HTTP", fmt::format("listen tcp {}: the listener failed", cfg.Address));
}

}  // namespace movrel::mcp
