/*
 * Answers sign-in, token, account and gateway requests for one local account over HTTP on the
 * loopback address. A request first passes the Host, peer-user and Origin checks, then goes to the
 * sign-in and token routes, or through the bearer check to the rest. Signing in runs from
 * authorize, which issues a code, to token, which redeems it and asks Sessions for a token pair.
 * Sessions recomputes tokens from the folder's key and session numbers instead of looking them up,
 * under one mutex. The heap-allocated Impl owns this state together with the server whose handler
 * points back at it.
 */
#include "local_account/local_account_service.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string_view>

#include "local_account/sign_in_grants.hpp"
#include "services/identity_http.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/http/server.hpp"
#include "tellan/base/http/socket_owner.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::local_account {

namespace {

// The listening address, the expected Host and the socket owner lookup share this value and must
// agree.
constexpr std::string_view kLoopback = "127.0.0.1";

// The buffer has room for the largest digest; `length` receives the real size, 32 bytes for
// SHA-256, and just those are encoded.
std::string hmac(const std::string& key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), out, &length);
    return base64url(std::string_view(reinterpret_cast<const char*>(out), length));
}

struct TokenPair {
    std::string access;
    std::string refresh;
};

// The account's sign-in over the folder: tokens are the key's MACs of the session's numbers,
// checked by making them again.
class Sessions {
public:
    explicit Sessions(AccountFolder folder) : folder_(std::move(folder)) {}

    // Read without the mutex: the account is set while the folder is opened and does not change
    // afterwards.
    const Account& account() const { return folder_.account(); }
    // Hands out the folder without the mutex. It is used for the port, which does not touch the
    // session; session changes belong in the locked methods.
    AccountFolder& folder() { return folder_; }

    // A new pair; every earlier token ends.
    std::expected<TokenPair, std::string> issue() {
        std::lock_guard lock(mutex_);
        return issue_locked();
    }

    // A new pair for the current refresh token; none for any other.
    std::optional<std::expected<TokenPair, std::string>> refresh(std::string_view token) {
        // The check and the issue share one lock. Of two requests with the same refresh token the
        // first moves the generation on, and the second then no longer matches.
        std::lock_guard lock(mutex_);
        if (!refresh_current(token)) return std::nullopt;
        return issue_locked();
    }

    // Ends the sign-in when the token is its refresh token.
    std::expected<void, std::string> revoke(std::string_view token) {
        std::lock_guard lock(mutex_);
        // An unknown or outdated token counts as success and changes nothing, so an error from
        // here means that the session could not be saved.
        if (!refresh_current(token)) return {};
        const Session& now = folder_.session();
        return folder_.save_session(Session{now.generation + 1, 0, false});
    }

    // The expiry second itself is already too late: a token issued at 1000 expires at 4600 and is
    // last accepted at 4599. A revoked session fails on `signedIn` before a MAC is made.
    bool access_valid(std::string_view token) {
        std::lock_guard lock(mutex_);
        const Session& session = folder_.session();
        return session.signedIn && unix_seconds() < session.accessExpiresAt && same_secret(token, access_of(session));
    }

private:
    // The leading word keeps the two kinds apart, so a refresh token does not pass as an access
    // token. The line breaks keep the numbers apart: generation 1 with expiry 23 and generation 12
    // with expiry 3 would otherwise both read "123".
    std::string access_of(const Session& s) const {
        return hmac(folder_.key(), "access\n" + std::to_string(s.generation) + "\n" + std::to_string(s.accessExpiresAt));
    }
    // Carries no expiry: it holds until the generation moves on, so it can still be exchanged
    // after the access token has run out, also after a restart.
    std::string refresh_of(const Session& s) const {
        return hmac(folder_.key(), "refresh\n" + std::to_string(s.generation));
    }
    // The caller holds the mutex. The `signedIn` test is needed because a refresh token can be
    // computed for a signed-out generation too.
    bool refresh_current(std::string_view token) const {
        const Session& session = folder_.session();
        return session.signedIn && same_secret(token, refresh_of(session));
    }
    // The caller holds the mutex, which is not recursive. The new session is saved before its
    // tokens are made: from generation 4, a good write gives tokens for 5, while a failed one
    // hands out nothing and leaves those of 4 in force.
    std::expected<TokenPair, std::string> issue_locked() {
        Session next{folder_.session().generation + 1, unix_seconds() + kAccessLifetimeSecs, true};
        if (auto saved = folder_.save_session(next); !saved) return std::unexpected(saved.error());
        return TokenPair{access_of(next), refresh_of(next)};
    }

    AccountFolder folder_;
    // Guards the folder's session: reading it, moving it on and saving it happen as one step.
    std::mutex mutex_;
};

// The common base of the answers here. "no-store" matters for token answers, which must not stay
// in a cache, and "no-referrer" keeps the sign-in query from being passed on to another page.
http::ServerResponse answer(int status, std::string body, std::string type = "application/json") {
    http::ServerResponse response;
    response.status = status;
    response.headers = {{"Content-Type", type},
                        {"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Referrer-Policy", "no-referrer"}};
    response.body = std::move(body);
    return response;
}

// Gives {"error":{"code":"NOT_FOUND"}} and the like. The token routes answer with a flat
// {"error":"invalid_grant"} instead, the form OAuth clients expect, so the two are not
// interchangeable.
http::ServerResponse refusal(int status, std::string_view code) {
    return answer(status, json::to_text(json::object({{"error", json::object({{"code", std::string(code)}})}})));
}

// A small page of the service's own, in both languages of the program.
http::ServerResponse page(int status, std::string_view chinese, std::string_view english) {
    std::string body = "<!doctype html><meta charset=\"utf-8\"><title>Tellan Agent</title>"
                       "<body style=\"font:16px system-ui;padding:48px\"><h1>Tellan Agent</h1>";
    for (std::string_view text : {chinese, english}) {
        body += "<p>";
        // Enough for text between tags, not for an attribute value. Going byte by byte leaves
        // UTF-8 whole, since neither character occurs inside a multi-byte sequence.
        for (char c : text) body += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
        body += "</p>";
    }
    body += "</body>";
    auto response = answer(status, std::move(body), "text/html; charset=utf-8");
    // Inline style is allowed because the body tag carries a style attribute; scripts, images and
    // framing stay off.
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    return response;
}

// How many members of a JSON upload body's `events` array (and of those, how many with a
// diagnostic object) the receipt names.
std::pair<std::size_t, std::size_t> event_counts(const std::string& body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return {0, 0};
    const json::Value* events = parsed->find("events");
    if (!events || !events->is_array()) return {0, 0};
    std::size_t diagnostics = 0;
    for (const auto& event : events->as_array()) {
        const json::Value* diagnostic = event.is_object() ? event.find("diagnostic") : nullptr;
        if (diagnostic && diagnostic->is_object()) ++diagnostics;
    }
    return {events->as_array().size(), diagnostics};
}

}  // namespace

// Lives on the heap because the server's handler keeps a plain pointer to it. `server` is declared
// after `sessions` and `codes`, so it is destroyed before the state its handler uses.
struct LocalAccountService::Impl {
    explicit Impl(AccountFolder folder) : sessions(std::move(folder)) {}

    Sessions sessions;
    AuthorizationCodes codes;
    std::unique_ptr<http::Server> server;
    // Stays 0 until the server listens; the origin and the request checks are built from it.
    std::uint16_t port = 0;

    std::string origin() const { return "http://" + std::string(kLoopback) + ":" + std::to_string(port); }

    void serve(http::ServerRequest& request, http::Reply& reply) { reply.response = route(request); }

    http::ServerResponse route(const http::ServerRequest& request) {
        // A name that resolves here by a trick (DNS rebinding) carries its own Host.
        const std::string* host = request.header("Host");
        if (!host || *host != origin().substr(7)) return refusal(421, "MISDIRECTED_REQUEST");
        // The caller is the user owning the socket at its end of the connection.
        const auto peer = http::tcp_socket_owner(request.remote_address, request.remote_port, std::string(kLoopback), port);
        // A connection whose owner cannot be found is refused like one of another user.
        if (!peer || *peer != ::geteuid()) return refusal(403, "FOREIGN_USER");
        // Pages of other sites may send requests here through the browser; their origin shows.
        if (const std::string* from = request.header("Origin"); from && *from != origin())
            return refusal(403, "FOREIGN_ORIGIN");

        const std::string_view target = request.target;
        const auto mark = target.find('?');
        // Without a "?" the mark is npos and the path is the whole target; "/a?b=1" splits into
        // "/a" and "b=1".
        const std::string path(target.substr(0, mark));
        const std::string query(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
        const std::string key = request.method + " " + path;

        // These three routes come before the bearer check, because a caller that is signing in or
        // renewing has no valid access token yet.
        if (path == services::kAuthorizePath && request.method == "GET") return authorize(request, query);
        if (key == "POST " + std::string(services::kTokenPath)) return token(request);
        if (key == "POST " + std::string(services::kRevokePath)) return revoke(request);

        // Routes added below this line need a token. An unknown path therefore gives 401 without
        // one and 404 with one.
        if (!bearer_valid(request)) return refusal(401, "UNAUTHORIZED");
        if (key == "GET /api/account/session") return profile();
        if (key == "GET /api/agent/usage") return usage();
        if (key == "GET /api/agent/capabilities" || key == "POST /api/agent/generations" ||
            key == "POST /api/agent/generations/stream" || key == "POST /api/agent/codex/generations/stream")
            return refusal(404, kHostedModelsUnavailable);
        if (key == "GET /api/agent/messages") return answer(200, R"({"messages":[]})");
        if (key == "POST /api/agent/messages/read") return answer(200, "{}");
        if (key == "POST /api/agent/activity" || key == "POST /api/agent/events") return receipt(request);
        if (request.method == "GET" && path.starts_with("/v1/payments/history/")) return history(path);
        return refusal(404, "NOT_FOUND");
    }

    bool bearer_valid(const http::ServerRequest& request) {
        const std::string* authorization = request.header("Authorization");
        // The match is case-sensitive and includes the space, so what follows it is the bare
        // token.
        constexpr std::string_view scheme = "Bearer ";
        return authorization && authorization->starts_with(scheme) &&
               sessions.access_valid(std::string_view(*authorization).substr(scheme.size()));
    }

    http::ServerResponse authorize(const http::ServerRequest& request, const std::string& query) {
        // The program opens this page in the browser itself: a navigation from another site's
        // page is not the user's sign-in.
        if (const std::string* site = request.header("Sec-Fetch-Site"); site && *site != "none" && *site != "same-origin")
            return page(403, "此登录请求来自其他网站，已拒绝。请在 Tellan Agent 中点击“登录”。",
                        "This sign-in request came from another site and was refused. Press Sign in in Tellan Agent.");
        // A request without a query gets this fixed text, not the HTML page that a malformed one
        // gets.
        if (query.empty()) return answer(400, std::string(kProbeRefusal));
        auto read = read_authorization_request(http::form_decode(query));
        if (!read)
            return page(400, "此登录请求无效，请回到 Tellan Agent 重新点击“登录”。", read.error() +
                                                                                " Go back to Tellan Agent and press Sign in again.");
        // One account, this user's own: the request is granted without a further question.
        http::ServerResponse response = answer(302, "");
        // The code is issued for this very request; the token route later redeems it with the
        // verifier and redirect address the caller sends.
        response.headers.emplace_back("Location", authorization_redirect(*read, codes.issue(*read)));
        return response;
    }

    http::ServerResponse token(const http::ServerRequest& request) {
        const auto form = http::form_decode(request.body);
        // A field that single_value does not yield reads as empty, so a missing one takes the same
        // path as an empty one.
        const auto field = [&](std::string_view name) { return single_value(form, name).value_or(""); };
        if (field("client_id") != services::kClientId) return answer(400, R"({"error":"invalid_client"})");
        // Three states: empty means the grant was refused (400), an error inside means the session
        // could not be saved (500), and a pair inside is the answer (200).
        std::optional<std::expected<TokenPair, std::string>> issued;
        if (field("grant_type") == "authorization_code") {
            // Redeeming comes first, so a refused code leaves the present sign-in untouched; a
            // good one ends it, since issuing moves the generation on.
            if (codes.redeem(field("code"), field("code_verifier"), field("redirect_uri"))) issued = sessions.issue();
        } else if (field("grant_type") == "refresh_token") {
            issued = sessions.refresh(field("refresh_token"));
        } else {
            return answer(400, R"({"error":"unsupported_grant_type"})");
        }
        if (!issued) return answer(400, R"({"error":"invalid_grant"})");
        if (!*issued) return refusal(500, "STORAGE");
        return answer(200, token_answer((*issued)->access, (*issued)->refresh, sessions.account().userId, kAccessLifetimeSecs));
    }

    http::ServerResponse revoke(const http::ServerRequest& request) {
        const auto form = http::form_decode(request.body);
        if (single_value(form, "client_id").value_or("") != services::kClientId)
            return answer(400, R"({"error":"invalid_client"})");
        if (!sessions.revoke(single_value(form, "token").value_or(""))) return refusal(500, "STORAGE");
        return answer(200, "{}");
    }

    // The account holds no mail address or picture, so these go out as an empty string and null to
    // keep the shape of the profile.
    http::ServerResponse profile() {
        const Account& account = sessions.account();
        return answer(200, json::to_text(json::object({{"profile", json::object({{"accountId", account.userId},
                                                                                 {"email", ""},
                                                                                 {"nickname", account.nickname},
                                                                                 {"avatar", nullptr}})}})));
    }

    static http::ServerResponse usage() {
        return answer(200, json::to_text(json::object({{"hostedModels", false},
                                                       {"quotaEnforced", true},
                                                       {"limitTokens", 0},
                                                       {"remainingTokens", 0},
                                                       {"committedTokens", 0},
                                                       {"reservedTokens", 0}})));
    }

    // Taken and dropped: every event counts as accepted, so the program's outbox empties.
    static http::ServerResponse receipt(const http::ServerRequest& request) {
        // Duplicates are reported as 0 because no event is kept that a later one could be compared
        // with.
        const auto [events, diagnostics] = event_counts(request.body);
        return answer(200, json::to_text(json::object(
                               {{"accepted", events},
                                {"duplicates", 0},
                                {"diagnostics", json::object({{"accepted", diagnostics}, {"duplicates", 0}})}})));
    }

    // Nothing was ever spent: every kind of record is an empty list, and a statement has none.
    static http::ServerResponse history(const std::string& path) {
        // The path's ending alone decides between the JSON list and the CSV statement; the part
        // between is not looked at.
        if (!path.ends_with("/export.csv")) return answer(200, R"({"records":[],"nextCursor":null})");
        auto response = answer(200, "", "text/csv");
        // The checksum covers the same empty body that is sent, so the two must change together,
        // and the record count with them.
        response.headers.emplace_back("x-tellan-statement-sha256", sha256_hex(""));
        response.headers.emplace_back("x-tellan-record-count", "0");
        // In milliseconds, from whole seconds: 1700000000 becomes 1700000000000.
        response.headers.emplace_back("x-tellan-statement-as-of", std::to_string(unix_seconds() * 1000));
        return response;
    }
};

std::expected<std::unique_ptr<LocalAccountService>, std::string> LocalAccountService::start(
    AccountFolder folder, std::optional<std::uint16_t> port) {
    auto impl = std::make_unique<Impl>(std::move(folder));
    // Stays valid when `impl` is moved into the service below, because the move hands over the
    // pointer and not the object.
    Impl* self = impl.get();
    auto listen = [&](std::uint16_t chosen) {
        http::ServerOptions options;
        options.address = std::string(kLoopback);
        options.port = chosen;
        options.handler = [self](http::ServerRequest& request, http::Reply& reply) { self->serve(request, reply); };
        return http::Server::start(std::move(options));
    };
    // A given port wins over the saved one, and 0 lets the system choose. With 8123 saved and
    // taken, 0 is tried next; a given port that is taken is an error, as the caller asked for that
    // one.
    const auto wanted = port ? port : self->sessions.folder().saved_port();
    auto server = listen(wanted.value_or(0));
    // The saved port taken by another program: a new one, and a sign-in again.
    if (!server && wanted && !port) server = listen(0);
    if (!server) return std::unexpected("cannot listen on " + std::string(kLoopback) + ": " + server.error().message);
    impl->server = std::move(*server);
    // Asked from the server, because after listening on 0 the real number is known there.
    impl->port = impl->server->port();
    // A start that cannot save its port fails: a second start on the same folder reads the origin
    // it prints from that record.
    if (auto saved = self->sessions.folder().save_port(impl->port); !saved) return std::unexpected(saved.error());
    // The constructor is private, which make_unique cannot call.
    return std::unique_ptr<LocalAccountService>(new LocalAccountService(std::move(impl)));
}

LocalAccountService::LocalAccountService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the server while the state its handler works on still exists.
LocalAccountService::~LocalAccountService() { stop(); }

std::string LocalAccountService::origin() const { return impl_->origin(); }

std::uint16_t LocalAccountService::port() const { return impl_->port; }

// May run twice for one service: the program stops it on a signal, and the destructor calls this
// again.
void LocalAccountService::stop() {
    if (impl_->server) impl_->server->stop();
}

}  // namespace tellan::local_account
