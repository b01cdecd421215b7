/*
 * Sends requests through a stack of transports and reads the answers as JSON or as event-stream
 * lines. New builds the stack: the header layer is outermost, then the retry layer, then the base
 * transport. Client::Do puts the request timeout on the context, and each layer passes that
 * context inwards. Response bodies are wrapped so that closing one also ends the contexts made for
 * it, which means a caller has to close or drop every body it gets. The rest checks base URLs
 * before a key is sent to them and reads the Retry-After header.
 */
#include "llm/internal/httpclient/httpclient.hpp"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"

namespace llm::httpclient {

// Upper case at the start and after each hyphen, lower case elsewhere: "x-api-KEY" becomes
// "X-Api-Key". Only ASCII letters change.
std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

namespace {
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// Returns the first match, or null when the header is absent, which Value cannot tell from an
// empty one. The pointer is good until items changes.
const std::string* Headers::Get(std::string_view name) const {
    for (const auto& [k, v] : items)
        if (same_name(k, name)) return &v;
    return nullptr;
}

std::string Headers::Value(std::string_view name) const {
    const std::string* v = Get(name);
    return v ? *v : std::string();
}

void Headers::Set(std::string_view name, std::string value) {
    // All entries of that name go, whatever their case, and the new one is appended. The name must
    // not point into items, since it is read again after the erase.
    std::erase_if(items, [&](const auto& kv) { return same_name(kv.first, name); });
    items.emplace_back(std::string(name), std::move(value));
}

// ---------------------------------------------------------------------------
// Header and retry transports

Result<Response> HeaderTransport::RoundTrip(const Context& ctx, const Request& req) {
    if (headers_.empty()) return inner_->RoundTrip(ctx, req);
    // The caller's request stays unchanged. The copy is cheap for large bodies because the body is
    // shared.
    Request copy = req;
    for (const auto& [k, v] : headers_) {
        const std::string* have = copy.Header.Get(k);
        // A header that is present but empty counts as missing and is replaced.
        if (have && !have->empty()) continue;  // the provider's own headers win
        copy.Header.Set(CanonicalHeaderKey(k), v);
    }
    return inner_->RoundTrip(ctx, copy);
}

namespace {

// A body whose closing also ends the context of its attempt or call.
class CancelBody : public Body {
public:
    CancelBody(std::unique_ptr<Body> inner, CancelFunc cancel) : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
    ~CancelBody() override { Close(); }
    Result<std::size_t> Read(char* buf, std::size_t n) override { return inner_->Read(buf, n); }
    void Close() override {
        // A null inner_ marks the body as closed, so a second Close, or the destructor after one,
        // does nothing. Read therefore needs a body that is still open.
        if (!inner_) return;
        // The inner body closes before the cancel, so it has already let go of the context when
        // the context ends.
        inner_->Close();
        inner_.reset();
        if (cancel_) cancel_();
        cancel_ = nullptr;
    }

private:
    std::unique_ptr<Body> inner_;
    CancelFunc cancel_;
};

Duration capDuration(Duration d, Duration cap) { return d > cap ? cap : d; }

// Statuses retried with the plain backoff. 429 is handled apart because it may carry a Retry-After
// hint.
bool retryable(int status) {
    return status == 500 || status == 502 || status == 503 || status == 504 || status == 529;
}

}  // namespace

Result<Response> roundTripWithTimeout(Transport& inner, const Context& ctx, const Request& req, Duration limit) {
    // The limit covers the time until the headers arrive. Once the transport returns, the timer is
    // stopped, and reading the body is bound by the caller's context alone.
    if (limit <= Duration::zero()) return inner.RoundTrip(ctx, req);
    auto [actx, cancel] = WithCancel(ctx);
    Timer timer = AfterFunc(limit, cancel);
    auto r = inner.RoundTrip(actx, req);
    // Whether the timer fired decides how a failure is reported, because the transport itself
    // would just say that the attempt was cancelled.
    bool notFired = timer.Stop();
    auto timeoutError = [&] {
        // DeadlineExceeded is kept as the cause, so Is finds it even though the attempt ended
        // through a cancel.
        return Wrap(fmt::format("per-attempt timeout after {}: {}", FormatDuration(limit), DeadlineExceeded.Text()),
                    DeadlineExceeded);
    };
    if (!r) {
        cancel();
        // If the timer did not fire, or the caller's own context has ended, the original error
        // says more than a timeout would.
        if (notFired || ctx.Err()) return r;
        return Fail(timeoutError());
    }
    if (notFired) {
        r->Body = std::make_unique<CancelBody>(std::move(r->Body), cancel);
        return r;
    }
    // The timer fired just as the answer came in. The attempt's context is already cancelled, so
    // the body could not be read and is given up.
    r->Body->Close();
    cancel();
    if (Error e = ctx.Err()) return Fail(e);
    return Fail(timeoutError());
}

Result<Response> RetryTransport::RoundTrip(const Context& ctx, const Request& req) {
    const RetryConfig& c = Config;
    // Without retries the per-attempt limit still applies.
    if (c.Disabled || c.MaxRetries <= 0) return roundTripWithTimeout(*Inner, ctx, req, c.PerAttemptTimeout);
    // The body is held in memory, so every attempt sends the same bytes.
    Duration wait = c.InitialBackoff > Duration::zero() ? c.InitialBackoff : std::chrono::seconds(2);
    Duration cap = c.MaxBackoff > Duration::zero() ? c.MaxBackoff : std::chrono::seconds(60);
    // MaxRetries counts the repeats, so 3 allows four attempts. The last attempt's result goes
    // back as it is, with an error status and an open body if that is what came.
    for (int i = 0; i <= c.MaxRetries; ++i) {
        if (Error e = ctx.Err()) return Fail(e);
        bool last = i == c.MaxRetries;
        auto r = roundTripWithTimeout(*Inner, ctx, req, c.PerAttemptTimeout);
        Duration pause = wait;
        if (!r) {
            if (last) return r;
            if (c.OnRetry) c.OnRetry({i + 1, 0, r.error(), pause});
        } else if (r->StatusCode == 429) {
            if (last) return r;
            // Closing before the pause lets go of the connection instead of holding it through the
            // wait.
            r->Body->Close();
            Duration hint = parseRetryAfter(r->Header.Value("Retry-After"), std::chrono::system_clock::now());
            // A positive hint replaces this pause, while the backoff goes on as usual: with a wait
            // of 2 s and a hint of 10 s, this pause is 10 s and the next plain one 4 s.
            if (hint > Duration::zero()) pause = hint;
            if (c.OnRetry) c.OnRetry({i + 1, 429, Error(), pause});
        } else if (retryable(r->StatusCode)) {
            if (last) return r;
            r->Body->Close();
            if (c.OnRetry) c.OnRetry({i + 1, r->StatusCode, Error(), pause});
        } else {
            return r;
        }
        // A context that ends during the pause ends the loop, and its error is returned in place
        // of the last attempt's.
        if (!Sleep(ctx, pause)) return Fail(ctx.Err() ? ctx.Err() : Canceled);
        // With the defaults the pauses are 2, 4, 8, 16, 32 and then 60 s, since 64 is over the
        // cap.
        wait = capDuration(wait * 2, cap);
    }
    return Fail(NewError("retries exhausted"));  // not reached: the last attempt returns
}

// ---------------------------------------------------------------------------
// Client


Result<Response> Client::Do(const Context& ctx, const Request& req) const {
    Context call = ctx;
    CancelFunc cancel = [] {};
    // This timeout covers all attempts, the pauses between them and the reading of the body,
    // because the body keeps using the call's context.
    if (Timeout > Duration::zero()) std::tie(call, cancel) = WithTimeout(ctx, Timeout);
    auto r = Transport->RoundTrip(call, req);
    if (!r) {
        cancel();
        // The cause is kept, so Is and HTTPStatusOf still work on the wrapped error.
        return Fail(Wrap(fmt::format("{} \"{}\": {}", req.Method, req.URL, r.error().Text()), r.error()));
    }
    r->Body = std::make_unique<CancelBody>(std::move(r->Body), cancel);
    return r;
}

std::shared_ptr<Client> New(const std::shared_ptr<Client>& base, const std::map<std::string, std::string>& headers,
                            const RetryConfig& config, Duration requestTimeout) {
    std::shared_ptr<Transport> t = base && base->Transport ? base->Transport : DefaultTransport();
    // The retry layer is also needed when only a per-attempt limit is set, because that layer
    // applies it.
    if ((!config.Disabled && config.MaxRetries > 0) || config.PerAttemptTimeout > Duration::zero())
        t = std::make_shared<RetryTransport>(t, config);
    // Being outside the retry layer, the headers are added once and every attempt sends the same
    // request.
    if (!headers.empty()) t = std::make_shared<HeaderTransport>(t, headers);
    auto c = std::make_shared<Client>();
    // The base is copied first so that the lines below can replace its transport and timeout
    // without touching the caller's client.
    if (base) *c = *base;
    c->Transport = t;
    // A positive argument wins, then a positive timeout of the base, then the default.
    if (requestTimeout > Duration::zero()) c->Timeout = requestTimeout;
    else if (!base || base->Timeout <= Duration::zero()) c->Timeout = DefaultRequestTimeout;
    return c;
}

JSONResult DoJSON(const Context& ctx, const Client& client, const std::string& method, const std::string& url,
                  const Headers& headers, const std::optional<std::string>& body, tellan::json::Value* target) {
    Request req;
    req.Method = method;
    req.URL = url;
    if (body) {
        req.Body = std::make_shared<const std::string>(*body);
        // Set before the caller's headers, so that they can replace it.
        req.Header.Set("Content-Type", "application/json");
    }
    for (const auto& [k, v] : headers.items) req.Header.Set(k, v);
    auto r = client.Do(ctx, req);
    // Status 0 means that no answer came. An answer outside 2xx leaves Err empty, so the caller
    // has to check Status as well.
    if (!r) return {0, {}, Wrapf("send request", r.error())};
    JSONResult out;
    out.Status = r->StatusCode;
    char chunk[65536];
    while (true) {
        auto n = r->Body->Read(chunk, sizeof chunk);
        if (!n) {
            out.Err = Wrapf("read response", n.error());
            r->Body->Close();
            return out;
        }
        if (*n == 0) break;
        // Checked before appending, so Body does not grow past the limit. After this error or a
        // failed read it holds what had arrived so far.
        if (out.Body.size() + *n > MaxAnswerBytes) {
            out.Err = Wrapf("read response", NewError("answer longer than 64 MiB"));
            r->Body->Close();
            return out;
        }
        out.Body.append(chunk, *n);
    }
    r->Body->Close();
    // Only a 2xx body is decoded. If that fails, target is left alone, and Status and Body are
    // still filled in.
    if (out.Status >= 200 && out.Status <= 299 && target) {
        auto v = tellan::json::parse(out.Body);
        if (!v) out.Err = Wrapf("decode response", NewError(v.error()));
        else *target = std::move(*v);
    }
    return out;
}

Result<Response> DoSSERequest(const Context& ctx, const Client& client, const std::string& method,
                              const std::string& url, const Headers& headers, const std::optional<std::string>& body) {
    Request req;
    req.Method = method;
    req.URL = url;
    // Unlike DoJSON, this sets no content type. It returns the response for any status with its
    // body open, for the caller to read and close.
    if (body) req.Body = std::make_shared<const std::string>(*body);
    for (const auto& [k, v] : headers.items) req.Header.Set(k, v);
    return client.Do(ctx, req);
}

std::string ReadSome(Body& body, std::size_t n) {
    std::string out(n, '\0');
    // A single read, so the result can be shorter than n even when more would follow. A failed
    // read gives an empty string, just like the end of the body.
    auto k = body.Read(out.data(), n);
    out.resize(k ? *k : 0);
    return out;
}

// ---------------------------------------------------------------------------
// Event-stream lines

std::optional<std::string> LineScanner::Next() {
    // The unread bytes start at pos_. Each round returns a complete line if there is one, and
    // otherwise reads another block and searches again.
    while (true) {
        auto nl = buf_.find('\n', pos_);
        if (nl != std::string::npos) {
            if (nl - pos_ + 1 > MaxLine) break;
            std::string line = buf_.substr(pos_, nl - pos_);
            pos_ = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Gives up before the newline is found, so an endless line cannot fill the memory.
        if (buf_.size() - pos_ > MaxLine) break;
        if (eof_) {
            // At the end of the stream, a last line without a newline is still returned.
            if (pos_ == buf_.size()) return std::nullopt;
            std::string line = buf_.substr(pos_);
            pos_ = buf_.size();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Used bytes are dropped once they make up half the buffer, so a move never copies more
        // than it frees: with 60 of 100 used, 40 are moved.
        if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        std::size_t old = buf_.size();
        // The buffer grows by a full block for the read and is then cut back to what arrived.
        buf_.resize(old + 65536);
        auto n = body_.Read(buf_.data() + old, 65536);
        buf_.resize(old + (n ? *n : 0));
        if (!n) {
            // A partial line left in the buffer is not returned; the error tells the caller that
            // the stream broke off.
            err_ = n.error();
            return std::nullopt;
        }
        if (*n == 0) eof_ = true;
    }
    err_ = NewError("stream line longer than 8 MiB");
    return std::nullopt;
}

bool SSEScanner::Scan() {
    if (lines_.Err()) return false;
    while (auto line = lines_.Next()) {
        // Lines that do not start with "data: ", space included, are skipped, among them blank
        // lines and event names. Each matching line is handed out by itself, without its
        // 6-character prefix. A false result can mean the end or an error, and the line scanner's
        // error tells which.
        if (line->starts_with("data: ")) {
            data_ = line->substr(6);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Base URLs

namespace {

std::string_view trim_space(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// The scheme written before the first colon, in lower case; empty when there is none.
std::string scheme_of(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string out;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = s[i];
        bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                  (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

Result<std::string> ValidateBaseURL(const std::string& raw, const std::string& provider) {
    std::string_view s = trim_space(raw);
    if (s.ends_with('/')) s.remove_suffix(1);
    std::string cleaned(s);
    auto invalid = [&](std::string_view why) {
        return Fail(Wrapf(fmt::format("invalid {} base URL", provider),
                          NewError(fmt::format("parse \"{}\": {}", cleaned, why))));
    };
    for (unsigned char c : cleaned)
        if (c < 0x20 || c == 0x7F) return invalid("invalid control character in URL");
    // The URL reader decides what the address is; the text as written only refuses more and
    // names what is wrong with an address the reader does not read.
    const auto url = tellan::http::parse_url(cleaned);
    const std::string scheme = url ? url->scheme : scheme_of(cleaned);
    if (scheme != "http" && scheme != "https") {
        std::string quoted = "\"";
        for (char c : scheme) quoted += c;
        quoted += '"';
        return Fail(NewError(fmt::format("{} base URL must use http or https scheme, got: {}", provider, quoted)));
    }
    std::string_view rest = std::string_view(cleaned).substr(scheme.size() + 1);
    std::string_view authority = rest.starts_with("//") ? rest.substr(2) : std::string_view();
    // find_first_of gives npos when nothing follows the authority, and min turns that into its
    // full length.
    authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
    std::string_view host = authority;
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.empty() || host.front() == ':')
        return Fail(NewError(fmt::format("{} base URL must include a host", provider)));
    // The reader ends the host at a backslash, RFC 3986 readers do not: such an address names
    // two hosts and is refused. In every other the host written is the host the reader reads.
    if (!url || authority.find('\\') != std::string_view::npos) return invalid("invalid URL");
    return cleaned;
}

bool IsLocalBaseURL(const std::string& raw) {
    auto u = tellan::http::parse_url(trim_space(raw));
    if (!u) return false;
    std::string host = u->host;
    // inet_pton does not take the brackets that a URL puts around an IPv6 address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host.ends_with(".local")) return true;
    unsigned char a4[4];
    if (inet_pton(AF_INET, host.c_str(), a4) == 1) return a4[0] == 127;
    unsigned char a6[16];
    if (inet_pton(AF_INET6, host.c_str(), a6) == 1) {
        static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(a6, a6 + 16, loop)) return true;
        // An IPv4-mapped address carries its IPv4 bytes from index 12, so the same test for 127
        // applies there.
        return std::equal(a6, a6 + 12, mapped) && a6[12] == 127;
    }
    return false;
}

Error CheckKeyTransport(const std::string& baseURL, const std::string& provider, const std::string& apiKey) {
    // Scheme and host as the reader reads them, which is where the request goes.
    const auto url = tellan::http::parse_url(trim_space(baseURL));
    // An address that cannot be read also passes, because refusing it is the work of
    // ValidateBaseURL. No error here does not mean that the URL is valid.
    if (apiKey.empty() || !url || url->scheme != "http" || IsLocalBaseURL(baseURL)) return Error();
    return NewError(fmt::format("{} base URL must use https to send an API key to a host that is not local", provider));
}

// ---------------------------------------------------------------------------
// Retry-After

Duration parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
    // Takes a number of seconds or an HTTP date. Zero stands for no usable hint, and a date in the
    // past gives a negative duration, so callers should act on positive results only.
    if (value.empty()) return Duration::zero();
    std::string_view digits = value;
    bool neg = false;
    // The sign is taken off by hand because from_chars does not accept a plus.
    if (digits.front() == '+' || digits.front() == '-') {
        neg = digits.front() == '-';
        digits.remove_prefix(1);
    }
    long long secs = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    // The number must fill the whole text; otherwise it is tried as a date.
    if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) {
        // Nanoseconds in 64 bits hold about 9.2 billion seconds, and a larger count would overflow
        // in the conversion.
        if (secs > std::numeric_limits<long long>::max() / 1000000000LL) return Duration::max();
        return std::chrono::seconds(neg ? -secs : secs);
    }
    std::string text(value);
    static const char* const formats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // preferred form
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a %b %e %H:%M:%S %Y",       // asctime
    };
    for (const char* f : formats) {
        std::tm tm{};
        const char* end = strptime(text.c_str(), f, &tm);
        // A format counts only if it uses up the whole text.
        if (!end || *end != '\0') continue;
        // timegm reads the fields as UTC, whatever the local time zone. A date 30 s after `now`
        // gives 30 s.
        std::time_t t = timegm(&tm);
        return std::chrono::duration_cast<Duration>(std::chrono::system_clock::from_time_t(t) - now);
    }
    return Duration::zero();
}

}  // namespace llm::httpclient
