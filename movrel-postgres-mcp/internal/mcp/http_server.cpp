// The wrapper chain, the router and the listener on the HTTP server of base, with OpenSSL.
#include "mcp/http_server.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <condition_variable>

#include "auth/middleware.hpp"
#include "httperror/httperror.hpp"
#include "jsontext/jsontext.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/http/server.hpp"
#include "tellan/base/text.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::mcp {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeadDeadline = 10s;
constexpr auto kBodyDeadline = 60s;
// The whole request, head and body, from its first byte (or the connection's start).
constexpr auto kRequestDeadline = 60s;
constexpr auto kIdleDeadline = 120s;
// Answers may take as long as they need; a client that does not take one piece of an
// answer within this is dropped, and the handler writing it learns so.
constexpr auto kWriteDeadline = 300s;
constexpr std::size_t kMaxHead = 1024 * 1024;
// One byte above the MCP handler's own limit of 10485760, so a body of 10485761 bytes still fits
// here and that handler can judge it.
constexpr std::size_t kMaxPayload = 10 * 1024 * 1024 + 1;

// Refuses with 403 in the form the path's clients expect. On the MCP path that is a JSON-RPC error
// whose id is null, because the body has not been parsed when the Origin is checked.
void forbidden_origin(web::ResponseWriter& w, web::Request& r, const std::string& origin) {
    auto message = fmt::format("Origin {} is not permitted", textfmt::Quote(origin));
    if (r.path != "/mcp/v1") return httperror::Write(w, 403, message);
    std::string body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)";
    // The message quotes text sent by the client, so it is appended as an encoded JSON string. The
    // literal before it stops at the colon, and the quotes come from this call.
    jsontext::AppendString(body, message, true);
    body += "}}\n";
    web::WriteJSON(w, 403, body);
}

// Owns its OpenSSL objects and frees them in the destructor. A copy would free them a second time,
// so it is handed around by pointer or reference.
struct TLSMaterial {
    std::vector<X509*> certs;  // leaf first
    EVP_PKEY* key = nullptr;
    ~TLSMaterial() {
        for (auto* c : certs) X509_free(c);
        if (key != nullptr) EVP_PKEY_free(key);
    }
};

// Reports the oldest entry of the thread's OpenSSL error queue and clears the rest, so that a
// later call does not pick up leftovers of this failure.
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
        // The read loop ends by failing at the end of the data, which leaves an entry in the error
        // queue. Without this, ssl_error could later report that entry as the cause of something
        // else.
        ERR_clear_error();
        BIO_free(bio);
    }
    // Must come before the key check below, which calls front() on the list.
    if (m->certs.empty()) return fail("tls: failed to find any PEM data in certificate input");
    {
        BIO* bio = BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size()));
        m->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (m->key == nullptr) return fail("tls: failed to find any PEM data in key input");
    // The key is compared with the first certificate alone, so a file that starts with an
    // intermediate certificate is refused here even if the leaf follows.
    if (X509_check_private_key(m->certs.front(), m->key) != 1) {
        ERR_clear_error();
        return fail("tls: private key does not match public key");
    }
    if (!cfg.ChainFile.empty()) {
        auto chain = tellan::fs::read_file(cfg.ChainFile);
        if (!chain) return tellan::fail("TLS", "failed to read certificate chain: open " + cfg.ChainFile + ": " + chain.error());
        BIO* bio = BIO_new_mem_buf(chain->data(), static_cast<int>(chain->size()));
        // Reads the chain file block by block, so PEM blocks of another type are passed over
        // instead of ending the load. Every successful read allocates three buffers, which are
        // freed at the end of the round.
        for (;;) {
            char* name = nullptr;
            char* header = nullptr;
            unsigned char* data = nullptr;
            long len = 0;
            if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
            if (std::string(name) == "CERTIFICATE") {
                // d2i_X509 moves the pointer it is given past the parsed bytes. The copy takes
                // that move, and data still points to the start of the buffer for OPENSSL_free.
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

// An address with a colon is IPv6 and gets brackets to keep the port apart: ::1 and 5000 become
// "[::1]:5000".
std::string peer_text(const std::string& addr, int port) {
    if (addr.find(':') != std::string::npos) return fmt::format("[{}]:{}", addr, port);
    return fmt::format("{}:{}", addr, port);
}

// The body of a streamed answer: each write goes to the connection as one chunk and
// returns once the client took it.
class StreamWriter : public web::ResponseWriter {
public:
    explicit StreamWriter(tellan::http::ResponseStream& out) : out_(out) {}
    // serve has already copied the status and headers from the buffered answer when a stream runs.
    // Headers set here therefore go to a spare object and are dropped, as is the status given to
    // WriteHeader.
    web::Headers& Header() override { return unused_; }
    void WriteHeader(int) override {}
    bool Write(std::string_view chunk) override { return out_.write(chunk); }
    // A body that asks for a stream again is run at once on the same connection.
    void Stream(std::function<void(web::ResponseWriter&)> body) override { body(*this); }

private:
    tellan::http::ResponseStream& out_;
    web::Headers unused_;
};

// Fills setup_error before returning false; Run builds its failure message from that text.
bool configure_tls(SSL_CTX* ctx, const TLSMaterial& material, std::string& setup_error) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    const auto& certs = material.certs;
    if (SSL_CTX_use_certificate(ctx, certs.front()) != 1 || SSL_CTX_use_PrivateKey(ctx, material.key) != 1) {
        setup_error = ssl_error();
        return false;
    }
    // Starts at 1 because the leaf was installed above. The add1 call takes its own reference, so
    // TLSMaterial still frees its certificates; the add0 variant would take ownership and cause a
    // double free.
    for (std::size_t i = 1; i < certs.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, certs[i]) != 1) {
            setup_error = ssl_error();
            return false;
        }
    }
    return true;
}

// One request through the wrapper chain; an answer left to Stream is written as it is
// produced.
void serve(const web::Handler& h, bool auth_enabled, tellan::http::ServerRequest& in, tellan::http::Reply& reply) {
    web::Request r;
    r.method = in.method;
    // The query is cut off before decoding, so an encoded %3F remains part of the path.
    // "/api/x?a=1" gives the path "/api/x" and the query "a=1"; without a question mark q is npos
    // and substr takes the whole target.
    auto q = in.target.find('?');
    r.raw_path = in.target.substr(0, q);
    // An escape that does not decode leaves the path as sent.
    r.path = tellan::text::percent_decode_strict(r.raw_path).value_or(r.raw_path);
    if (q != std::string::npos) r.query = in.target.substr(q + 1);
    for (auto& [k, v] : in.headers) r.headers.Add(k, v);
    r.remote_addr = peer_text(in.remote_address, in.remote_port);
    r.body_over_limit = in.body_over_limit;
    if (!in.body.empty()) {
        // Passes the body to the sink in one piece. It refers to in, which outlives r because r is
        // local to this call. An empty body leaves r.body unset.
        r.body = [&in](const std::function<bool(const char*, std::size_t)>& sink) {
            sink(in.body.data(), in.body.size());
            return true;
        };
    }
    // The chain writes into a buffer, and status, headers and body are copied after it returns.
    // Until then a wrapper can still replace the answer, which recoveryMiddleware depends on.
    web::BufferedResponse w;
    h(w, r);
    auto& out = reply.response;
    out.status = w.Status();
    // A connection counts as signed in once a request on it passed with a credential.
    out.authenticated = !auth_enabled || !r.ctx.token_hash.empty();
    for (const auto& [k, v] : w.SentHeaders().Fields()) out.headers.emplace_back(k, v);
    out.body = w.BodyText();
    auto stream = w.TakeStream();
    if (!stream) return;
    // Runs after serve has returned, when r and w no longer exist. The body is therefore moved
    // into the closure, and a handler's stream must not refer to either of them.
    reply.stream = [stream = std::move(stream)](tellan::http::ResponseStream& sink) {
        StreamWriter writer(sink);
        // recoveryMiddleware has returned by now and cannot catch what the body throws. The status
        // is already settled too, so the failure can only be logged.
        try {
            stream(writer);
        } catch (const std::exception& e) {
            textfmt::WriteStderr(fmt::format("PANIC streaming an answer: {}\n\n", e.what()));
        }
    };
}

}  // namespace

// Catches what the handlers below it throw and answers 500. It has to be the outermost wrapper, as
// buildHandler places it, to cover the other wrappers as well.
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
        // Drops what the failed handler had already written, so the 500 does not get mixed with
        // half an answer. Reset belongs to the buffered writer, hence the cast; another kind of
        // writer is left as it is.
        if (auto* buffered = dynamic_cast<web::BufferedResponse*>(&w)) buffered->Reset();
        httperror::Write(w, 500, "Internal server error");
    };
}

web::Middleware securityHeadersMiddleware(bool tls) {
    return [tls](web::Handler next) -> web::Handler {
        return [tls, next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
            // The headers are set before next runs, so refusals from the Origin check and
            // authentication further in carry them too.
            auto& h = w.Header();
            h.Set("X-Content-Type-Options", "nosniff");
            h.Set("X-Frame-Options", "DENY");
            h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
            if (r.path.starts_with("/api/")) h.Set("Link", "</api/openapi.json>; rel=\"service-desc\"");
            // Sent over TLS only, since browsers ignore this header on plain HTTP. 63072000
            // seconds are 730 days.
            if (tls) h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
            next(w, r);
        };
    };
}

web::Middleware originValidationMiddleware(OriginPolicy policy) {
    return [policy = std::move(policy)](web::Handler next) -> web::Handler {
        return [policy, next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
            auto origin = r.headers.Get("Origin");
            // A refused request ends here, before authentication and the routes see it.
            if (!policy.Allow(origin)) return forbidden_origin(w, r, origin);
            next(w, r);
        };
    };
}

tellan::Result<web::Handler> buildHandler(Server& server, const HTTPServerConfig& cfg) {
    auto router = std::make_shared<web::Router>();
    // The routes hold server by reference, so it must outlive the returned handler.
    router->Handle("/mcp/v1", [&server](web::ResponseWriter& w, web::Request& r) { server.handleHTTPRequest(w, r); });
    router->Handle("/health", [&server](web::ResponseWriter& w, web::Request& r) { server.handleHealthCheck(w, r); });
    if (cfg.SetupHandlers) {
        if (auto r = cfg.SetupHandlers(*router); !r) {
            return tellan::fail("HTTP", "failed to setup custom handlers: " + r.error().message);
        }
    }
    // Takes the paths that no other route claims, so unknown ones get the same error form as the
    // rest.
    router->Handle("/", [](web::ResponseWriter& w, web::Request&) { httperror::Write(w, 404, "Not found"); });
    auto policy = NewOriginPolicy(cfg.AllowedOrigins);
    if (!policy) return tellan::fail("HTTP", "invalid allowed origins: " + policy.error().message);

    // The chain is built from the inside out: the wrapper added last sees a request first. A
    // request thus passes recovery, client address, security headers, Origin check, authentication
    // if enabled, and then the router. Changing the order of these lines changes which answers get
    // headers and what is checked first.
    web::Handler h = [router](web::ResponseWriter& w, web::Request& r) { router->Serve(w, r); };
    if (cfg.AuthEnabled) h = auth::AuthMiddleware(cfg.TokenStore, true, cfg.UserStore)(std::move(h));
    h = originValidationMiddleware(*policy)(std::move(h));
    h = securityHeadersMiddleware(cfg.TLSEnabled)(std::move(h));
    h = auth::ClientIPMiddleware(cfg.ClientIPResolver)(std::move(h));
    return recoveryMiddleware(std::move(h));
}

// mu guards server and stopped, and cv announces stopped. The flag is not set back, so a listener
// serves for one Run; a Stop that comes before Run makes Run return without listening.
struct HTTPListener::Impl {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_ptr<tellan::http::Server> server;
    bool stopped = false;
};

HTTPListener::HTTPListener() : impl_(std::make_unique<Impl>()) {}
HTTPListener::~HTTPListener() = default;

void HTTPListener::Stop() {
    std::unique_ptr<tellan::http::Server> server;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopped = true;
        // The server is taken out under the lock but stopped after it is released, so Run can wake
        // up meanwhile. A second Stop finds a null pointer and does nothing more.
        server = std::move(impl_->server);
    }
    impl_->cv.notify_all();
    if (server) server->stop();
}

tellan::Result<void> HTTPListener::Run(Server& server, const HTTPServerConfig& cfg) {
    server.SetDebug(cfg.Debug);
    auto handler = buildHandler(server, cfg);
    if (!handler) return std::unexpected(handler.error());

    tellan::http::ServerOptions options;
    std::string setup_error;
    if (cfg.TLSEnabled) {
        auto material = loadTLSConfig(cfg);
        if (!material) return tellan::fail("HTTP", "failed to load TLS config: " + material.error().message);
        // Shared ownership lets the closure be copied while the certificates live as long as the
        // last copy. setup_error is a local of Run, read below when the start fails.
        options.tls = [material = std::shared_ptr<TLSMaterial>(std::move(*material)), &setup_error](SSL_CTX* ctx) {
            return configure_tls(ctx, *material, setup_error);
        };
    }
    auto [host, port] = split_address(cfg.Address);
    options.address = host;
    options.port = static_cast<std::uint16_t>(port);
    options.max_head = kMaxHead;
    options.max_body = kMaxPayload;
    options.head_deadline = kHeadDeadline;
    options.body_deadline = kBodyDeadline;
    options.request_deadline = kRequestDeadline;
    options.idle_deadline = kIdleDeadline;
    options.write_deadline = kWriteDeadline;
    options.workers = cfg.MaxWorkers;
    options.max_unauthenticated = cfg.MaxUnauthenticated;
    // Each route answers a body over its limit in its own words.
    options.oversized_to_handler = true;
    if (cfg.AuthEnabled) {
        // Whether a request carries a credential is the wrapper chain's to say.
        options.check_head = [](const tellan::http::ServerRequest&) { return tellan::http::HeadVerdict{}; };
    }
    options.handler = [h = *handler, auth = cfg.AuthEnabled](tellan::http::ServerRequest& in, tellan::http::Reply& reply) {
        serve(h, auth, in, reply);
    };

    // Held from the test of stopped until the server is stored. Otherwise a Stop in between would
    // find no server to stop, and the new one would keep running after Run returned.
    std::unique_lock lock(impl_->mu);
    if (impl_->stopped) return {};
    auto started = tellan::http::Server::start(std::move(options));
    if (!started && started.error().code == "HTTP_TLS")
        return tellan::fail("HTTP", "failed to load TLS config: failed to load certificate and key: " + setup_error);
    if (!started)
        return tellan::fail("HTTP",
                            fmt::format("listen tcp {}: bind: address already in use or not available", cfg.Address));
    impl_->server = std::move(*started);
    // Waiting releases mu, so Stop can get in. The condition makes a wake-up without a Stop go
    // back to waiting.
    impl_->cv.wait(lock, [this] { return impl_->stopped; });
    return {};
}

}  // namespace movrel::mcp
