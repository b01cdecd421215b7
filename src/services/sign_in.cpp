// auth_begin and the callback thread.
#include "services/sign_in.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "services/identity_http.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::services {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrepareFailed = "登录准备失败，请重试";
constexpr std::string_view kTimedOut = "登录等待已超时，请点击登录重新发起授权，无需重启软件";
// Replaces the client's longer default limit for the probe, since auth_begin waits for it before
// it can answer.
constexpr std::chrono::milliseconds kProbeLimit = 8s;
// Bounds how long the callback thread takes to notice a newer attempt or its deadline while no
// connection arrives.
constexpr std::chrono::milliseconds kPoll = 100ms;
constexpr std::size_t kHeadLimit = 8192;
constexpr int kReadLimitSecs = 5;

// Owns one descriptor and closes it on destruction; -1 means none. Failed socket and accept calls
// can thus be wrapped first and tested through fd().
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Swapping hands the old descriptor to the source object, whose destructor closes it.
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// One flow generation; failed with the preparation message when dropped unsettled.
class SignInAttempt {
public:
    SignInAttempt(FlowCell& cell, std::uint64_t generation) : cell_(&cell), generation_(generation) {}
    SignInAttempt(const SignInAttempt&) = delete;
    ~SignInAttempt() {
        if (!settled_) fail(kPrepareFailed);
    }

    std::uint64_t generation() const { return generation_; }
    // A snapshot only: a restart may follow as soon as the lock is released. store_attempt_tokens
    // therefore checks again while holding the lock.
    bool current() const {
        std::lock_guard lock(cell_->lock);
        return cell_->flow.active && cell_->flow.generation == generation_;
    }
    // Takes the flow lock, so it must not be called with that lock held. The generation test keeps
    // an old attempt from overwriting a newer one's state; the attempt counts as settled either
    // way.
    void fail(std::string_view message) {
        std::lock_guard lock(cell_->lock);
        if (cell_->flow.generation == generation_) {
            cell_->flow.active = false;
            cell_->flow.last_error = std::string(message);
        }
        settled_ = true;
    }
    // A superseded attempt ends without touching the flow, which a newer one owns.
    void settle() { settled_ = true; }
    // Success also clears the last error, again only while this generation owns the flow.
    void finish() {
        std::lock_guard lock(cell_->lock);
        if (cell_->flow.generation == generation_) {
            cell_->flow.active = false;
            cell_->flow.last_error.reset();
        }
        settled_ = true;
    }

private:
    // Not owned. The callback thread's ServiceState copy shares the FlowCell, which keeps it alive
    // while that thread works.
    FlowCell* cell_;
    std::uint64_t generation_;
    bool settled_ = false;
};

// A restart does not stop the old attempt directly. With generation 4 active it sets 5, so
// current() turns false for attempt 4 and its thread leaves at its next check. Without restart, an
// active flow is refused.
Result<std::unique_ptr<SignInAttempt>> begin_sign_in_flow(FlowCell& cell, bool restart) {
    std::lock_guard lock(cell.lock);
    if (cell.flow.active && !restart) return fail("AUTH_IN_PROGRESS", "Tellan 登录流程已在进行");
    cell.flow.generation += 1;
    cell.flow.active = true;
    cell.flow.last_error.reset();
    return std::make_unique<SignInAttempt>(cell, cell.flow.generation);
}

// Drops the four dashes of the 36-character form, leaving 32 hexadecimal digits.
std::string undashed_uuid() {
    std::string id = random_uuid_v4();
    std::erase(id, '-');
    return id;
}

// All that the callback thread needs, held by value because begin_sign_in returns before the
// thread ends. The copied ServiceState shares its cells and locks with the original.
struct CallbackContext {
    ServiceState state;
    ServiceConfig config;
    Pkce pkce;
    std::string redirect_uri;
    std::string expected_host;
    Socket listener;
};

// Content-Length counts the bytes of the UTF-8 body, not its characters, so size() is the right
// measure.
std::string callback_page(bool ok) {
    const std::string body = std::string(R"(<!doctype html><meta charset="utf-8"><title>Tellan Agent</title>)") +
                             R"(<body style="font:16px system-ui;padding:48px"><h1>)" +
                             (ok ? "Tellan 授权成功，可以返回桌面应用。" : "Tellan 授权失败，请返回桌面应用重试。") +
                             "</h1></body>";
    return std::string(ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request") +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// MSG_NOSIGNAL turns a browser that has gone away into an error instead of a SIGPIPE that would
// end the process. A page that cannot be sent does not change the sign-in's outcome.
void write_callback_page(int fd, bool ok) {
    const std::string page = callback_page(ok);
    std::size_t sent = 0;
    while (sent < page.size()) {
        ssize_t n = ::send(fd, page.data() + sent, page.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// The head up to its blank line, or nothing when it cannot be read whole within the limit.
std::optional<std::string> read_head(int fd) {
    std::string head;
    char buffer[1024];
    // Each recv asks for no more than what is left of the 8192 bytes. Bytes that arrive after the
    // blank line are dropped.
    while (head.size() < kHeadLimit) {
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, kHeadLimit - head.size()), 0);
        // Zero means the peer closed early; a negative value is an error or the receive timeout
        // set by wait_for_callback.
        if (n <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(n));
        if (auto end = head.find("\r\n\r\n"); end != std::string::npos) return head.substr(0, end + 4);
    }
    return std::nullopt;
}

// The casts matter: passing a negative char to tolower is undefined.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_blank(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// The code of a valid callback request; nothing for a request that fails a check.
std::optional<std::string> check_callback(std::string_view raw_head, const CallbackContext& ctx) {
    // Non-ASCII bytes become one filler character each. The expected host, path and state are
    // ASCII, so a value holding a filler cannot match them.
    std::string head;
    // Broken UTF-8 is read as replacement characters; only ASCII matters to the checks.
    for (unsigned char c : raw_head) head += c < 0x80 ? static_cast<char>(c) : '\x1A';
    std::vector<std::string_view> lines;
    // Splits at LF and drops a CR before it. The views point into head, which must stay unchanged
    // while they are used.
    std::string_view rest(head);
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        auto line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    if (lines.empty() || !lines[0].starts_with("GET ")) return std::nullopt;
    // Takes the text between the method and the next space: "GET /oauth/callback?state=s HTTP/1.1"
    // gives "/oauth/callback?state=s".
    auto target = lines[0].substr(4);
    target = target.substr(0, target.find(' '));

    // Stays empty when no Host line is present, which fails the check further down. The first Host
    // line is the one used.
    std::optional<std::string_view> host;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        auto name = lines[i].substr(0, colon);
        // A page's script sends Origin; the browser's own navigation to the callback does not.
        if (equals_ignoring_case(name, "origin")) return std::nullopt;
        if (!host && name.size() == 4 && equals_ignoring_case(name, "host")) host = trim_blank(lines[i].substr(colon + 1));
    }

    // The target is only a path and query, so the expected host is put before it to make a URL the
    // parser accepts. The host the browser sent is checked separately below.
    auto url = http::parse_url("http://" + ctx.expected_host + std::string(target));
    if (!url || url->path != "/oauth/callback") return std::nullopt;
    auto pairs = http::form_decode(url->query.value_or(""));
    // The random state sent in the authorisation URL must come back unchanged, which ties the
    // request to this attempt and not to an older page.
    bool state_ok = std::any_of(pairs.begin(), pairs.end(),
                                [&](const auto& p) { return p.first == "state" && p.second == ctx.pkce.state; });
    if (!state_ok) return std::nullopt;
    // The match is exact, port included, so "localhost" with the right port is refused.
    if (!host || *host != ctx.expected_host) return std::nullopt;
    if (head.find("HTTP/1.1") == std::string::npos) return std::nullopt;
    for (const auto& [name, value] : pairs)
        if (name == "code") return value;
    // The state matched but no code came. The empty string differs from nothing: it fails
    // code_shape_ok and ends the attempt, while nothing makes the thread keep waiting.
    return std::string();
}

// The flow lock is held from the generation check through the write, so a restart cannot slip in
// between and have its account overwritten by an older attempt. The credential lock then excludes
// other threads and the account lock other processes.
Result<void> store_attempt_tokens(const ServiceState& state, std::uint64_t generation, const Tokens& tokens) {
    auto& cell = state.flow();
    std::lock_guard flow(cell.lock);
    if (!cell.flow.active || cell.flow.generation != generation)
        return fail("AUTH_SUPERSEDED", "此授权已被新的登录替代，请使用最新打开的授权页面");
    std::lock_guard credential(state.credential_lock());
    auto account = lock_account(tokens.identity_origin);
    if (!account) return std::unexpected(account.error());
    return store_account_tokens(state, tokens);
}

// Exactly 43 letters, digits, "_" or "-". Checked before any request is made, which also rejects
// the empty string check_callback returns for a missing code.
bool code_shape_ok(std::string_view code) {
    return code.size() == 43 && std::all_of(code.begin(), code.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '_' || c == '-';
           });
}

// The redirect address must equal the one sent in the authorisation URL, and the verifier is the
// text whose hash went there as the challenge. Tokens are stored only after the answer passes
// token_response_usable.
Result<void> exchange_authorization_code(const std::string& code, const CallbackContext& ctx, std::uint64_t generation) {
    if (!code_shape_ok(code)) return fail("INVALID_CODE", "授权码无效");
    auto client = origin_client(ctx.config.identityOrigin);
    if (!client) return std::unexpected(client.error());
    auto answer = post_form(*client, ctx.config.identityOrigin + std::string(kTokenPath),
                            {{"grant_type", "authorization_code"},
                             {"client_id", std::string(kClientId)},
                             {"redirect_uri", ctx.redirect_uri},
                             {"code", code},
                             {"code_verifier", ctx.pkce.verifier}});
    if (!answer) return fail("IDENTITY_UNAVAILABLE", "Tellan 身份服务暂时不可达");
    if (answer->status < 200 || answer->status > 299) return fail("INVALID_GRANT", "Tellan 授权码验证失败");
    auto parsed = json::from_text<TokenResponse>(answer->body);
    if (!parsed) return fail("INVALID_TOKEN_RESPONSE", "身份服务响应无效");
    if (!token_response_usable(*parsed)) return fail("INVALID_TOKEN_RESPONSE", "身份服务返回了无效授权");
    // Turns the lifetime into a point in time: received at 1000 with 3600 seconds to live, the
    // token expires at 4600.
    Tokens tokens{ctx.config.identityOrigin, std::move(parsed->access_token), std::move(parsed->refresh_token),
                  std::move(parsed->user_id), unix_now_secs() + parsed->expires_in};
    return store_attempt_tokens(ctx.state, generation, tokens);
}

// Serves one connection at a time until a valid callback, a timeout or a newer attempt. Each
// return settles the attempt, and leaving closes the listener, which ctx owns.
void wait_for_callback(CallbackContext ctx, std::shared_ptr<SignInAttempt> attempt, std::chrono::milliseconds limit) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return attempt->fail(kTimedOut);
        if (!attempt->current()) return attempt->settle();
        pollfd pfd{ctx.listener.fd(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(kPoll.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return attempt->fail(kTimedOut);
        if (ready == 0) continue;
        // The listener is non-blocking, so a client that left after poll gives EAGAIN instead of a
        // stuck accept. The accepted socket does not inherit that mode on Linux, so its reads
        // block, up to the timeout below.
        Socket conn(::accept4(ctx.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.fd() < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            return attempt->fail(kTimedOut);
        }
        // Without it, a connection that sends nothing would hold this thread and keep the real
        // callback waiting.
        timeval tv{kReadLimitSecs, 0};
        (void)::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto head = read_head(conn.fd());
        auto code = head ? check_callback(*head, ctx) : std::nullopt;
        // A request that fails the checks, such as one for a favicon, gets the failure page and
        // the wait goes on.
        if (!code) {
            write_callback_page(conn.fd(), false);
            continue;
        }
        // The exchange runs before the page is written, so the browser shows the real result. A
        // valid callback ends the loop even when the exchange fails.
        auto exchanged = exchange_authorization_code(*code, ctx, attempt->generation());
        write_callback_page(conn.fd(), exchanged.has_value());
        if (exchanged) return attempt->finish();
        // The newer attempt owns the flow now, so this message must not appear as its error.
        if (exchanged.error().code == "AUTH_SUPERSEDED") return attempt->settle();
        return attempt->fail(exchanged.error().message);
    }
}

Result<Socket> bind_listener(std::uint16_t& port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd(), 16) != 0)
        return fail("CALLBACK_UNAVAILABLE", "无法建立本机授权回调");
    socklen_t len = sizeof addr;
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail("CALLBACK_UNAVAILABLE", "无法取得本机回调地址");
    port = ntohs(addr.sin_port);
    return s;
}

}  // namespace

// The S256 form of PKCE: the digest's bytes, not its hex text, in URL-safe base64 without padding.
// 64 hex digits make 32 bytes, which encode to 44 characters, and 43 remain once the "=" is
// dropped.
std::string code_challenge(std::string_view verifier) {
    const std::string hex = sha256_hex(verifier);
    std::string raw;
    for (std::size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::string out = base64::encode(raw);
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Three 32-digit parts make a 96-character verifier, within the 43 to 128 that PKCE allows. The
// state is drawn separately, because it travels in the URL while the verifier must not.
Pkce make_pkce() {
    Pkce p;
    p.verifier = undashed_uuid() + undashed_uuid() + undashed_uuid();
    p.challenge = code_challenge(p.verifier);
    p.state = undashed_uuid();
    return p;
}

// Tries the stored account first, then probes the service, opens the listener and the browser, and
// leaves the rest to the callback thread. "waiting" therefore means the result is still to come
// through the flow.
Result<AuthStatus> begin_sign_in(const ServiceState& state, bool restart, std::chrono::milliseconds wait) {
    auto attempt = begin_sign_in_flow(state.flow(), restart);
    if (!attempt) return std::unexpected(attempt.error());
    // The caller receives the original error, while the flow records the note when one is given,
    // else the error's own message.
    auto failed = [&](CommandError error, std::optional<std::string_view> note = std::nullopt) {
        (*attempt)->fail(note ? *note : std::string_view(error.message));
        return std::unexpected(std::move(error));
    };

    auto config = resolve_service_config(state);
    if (!config) return failed(config.error(), kPrepareFailed);
    std::optional<Tokens> stored;
    {
        // Both locks end with this block, so neither is held during the network requests below.
        std::lock_guard credential(state.credential_lock());
        auto account = lock_account(config->identityOrigin);
        if (!account) return failed(account.error(), kPrepareFailed);
        auto loaded = load_account_tokens(state, config->identityOrigin);
        if (!loaded) return failed(loaded.error(), kPrepareFailed);
        stored = std::move(*loaded);
    }
    if (stored) {
        auto fresh = fresh_account_tokens(state, config->identityOrigin);
        if (fresh) {
            (*attempt)->finish();
            return AuthStatus{"connected", fresh->user_id, std::nullopt};
        }
        // These two codes mean the stored sign-in no longer serves, so a browser sign-in follows.
        // Other failures end the attempt, as they do not show that the account needs a new
        // sign-in.
        if (fresh.error().code != "AUTH_EXPIRED" && fresh.error().code != "AUTH_REQUIRED")
            return failed(fresh.error());
    }

    auto probe_client = origin_client(config->identityOrigin, kProbeLimit);
    if (!probe_client) return failed(probe_client.error());
    auto probe = probe_client->get(config->identityOrigin + std::string(kAuthorizePath));
    if (!probe || (probe->status >= 500 && probe->status <= 599))
        return failed(CommandError("IDENTITY_UNAVAILABLE", "Tellan 账号授权服务暂时不可达"));
    // The probe carries no parameters, so a working endpoint must refuse it with status 400 and a
    // body such as {"error":{"code":"INVALID_OAUTH_REQUEST"}}. Anything else, even a 200, counts
    // as the endpoint not being there.
    auto probe_body = json::parse(probe->body);
    const json::Value* code = probe_body ? probe_body->find("error") : nullptr;
    code = code ? code->find("code") : nullptr;
    if (probe->status != 400 || !code || !code->is_string() || code->as_string() != "INVALID_OAUTH_REQUEST")
        return failed(CommandError("IDENTITY_UNAVAILABLE", "Tellan 账号授权接口尚未上线"));

    // The listener comes before the URL because the redirect address contains its port. It already
    // listens when the browser opens, so an early callback queues until the thread starts.
    std::uint16_t port = 0;
    auto listener = bind_listener(port);
    if (!listener) return failed(listener.error(), kPrepareFailed);

    CallbackContext ctx{state, *config, make_pkce(), {}, {}, std::move(*listener)};
    ctx.expected_host = "127.0.0.1:" + std::to_string(port);
    ctx.redirect_uri = "http://" + ctx.expected_host + "/oauth/callback";
    const std::string authorize = config->identityOrigin + std::string(kAuthorizePath);
    if (!http::parse_url(authorize))
        return failed(CommandError("INVALID_SERVICE_URL", "身份服务地址无效"), kPrepareFailed);
    const std::string url = authorize + "?" +
                            http::form_encode({{"response_type", "code"},
                                               {"client_id", std::string(kClientId)},
                                               {"redirect_uri", ctx.redirect_uri},
                                               {"scope", "tellan:agent"},
                                               {"code_challenge", ctx.pkce.challenge},
                                               {"code_challenge_method", "S256"},
                                               {"state", ctx.pkce.state}});

    // The requests above take time, and a restart may have happened meanwhile. Leaving here avoids
    // opening a page for an outdated attempt.
    if (!(*attempt)->current()) {
        (*attempt)->settle();
        return fail("AUTH_SUPERSEDED", "此授权已被新的登录替代，请使用最新打开的授权页面");
    }
    // An opener that was never set counts as unavailable; calling an empty std::function would
    // throw.
    if (!state.open_browser() || !state.open_browser()(url))
        return failed(CommandError("BROWSER_UNAVAILABLE", "无法打开系统浏览器"));
    // Shared so that the catch block can still report through it if the thread cannot start. The
    // unique pointer is empty from here on, so the failed helper must not be used below.
    std::shared_ptr<SignInAttempt> handed = std::move(*attempt);
    try {
        std::thread waiter([ctx = std::move(ctx), handed, wait]() mutable {
            pthread_setname_np(pthread_self(), "tellan-oauth-cb");
            wait_for_callback(std::move(ctx), std::move(handed), wait);
        });
        // Nobody joins the thread; it holds its context and attempt by value and ends by itself at
        // the deadline at the latest checked.
        waiter.detach();
    } catch (...) {
        handed->fail("无法等待本机授权回调");
        return fail("CALLBACK_UNAVAILABLE", "无法等待本机授权回调");
    }
    return AuthStatus{"waiting", std::nullopt, std::nullopt};
}

// A missing restart flag means false, so a second call during an active flow gets
// AUTH_IN_PROGRESS.
Result<AuthStatus> auth_begin(app::CommandContext&, app::Managed<ServiceState> state, std::optional<bool> restart) {
    return begin_sign_in(*state, restart.value_or(false), kCallbackWait);
}

}  // namespace tellan::services
