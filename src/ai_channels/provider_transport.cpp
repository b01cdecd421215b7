// Provider HTTP: one libcurl transfer per exchange or catalogue, driven by a multi handle so
// that an abort ends it at once, HTTP/1.1, never verbose, the proxy always set explicitly.
#include "ai_channels/provider_transport.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "app/network_settings.hpp"
#include "ai_channels/provider_error.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/base/text.hpp"
#include "tellan/base/http/client.hpp"

namespace tellan::ai_channels {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// A piece grows no larger while libcurl is still handing over one read.
constexpr std::size_t kMaxPiece = 1u << 20;

// Tab and 0x20 to 0x7e pass. The bytes of a non-ASCII UTF-8 character fail, and an empty text
// passes.
bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7e);
    });
}

// A header list whose texts (one of them holds the key) are zeroed before they are freed.
struct SecretList {
    curl_slist* list = nullptr;
    ~SecretList() {
        // The wipe has to come before curl_slist_free_all, since afterwards the nodes can no
        // longer be read.
        for (auto* node = list; node; node = node->next)
            if (node->data) OPENSSL_cleanse(node->data, std::strlen(node->data));
        curl_slist_free_all(list);
    }
};

// State that perform shares with on_header and on_body through libcurl's user pointer. A callback
// that returns false ends the transfer. For `head` and `body` that refusal is kept in `stopped`,
// which tells it apart from a network failure.
struct Transfer {
    std::function<bool(long status, const Headers& headers)> head;
    std::function<bool(std::string_view bytes)> body;
    // After each read of the socket, once what it brought has been handed to `body`.
    std::function<bool()> after_read;
    Headers headers;
    CURL* handle = nullptr;
    bool head_sent = false;
    bool stopped = false;

    bool send_head() {
        // on_body calls this for each piece and perform once more at the end, but `head` runs only
        // the first time. Later calls return true even if `head` refused, so perform tests
        // `stopped` first.
        if (head_sent) return true;
        head_sent = true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (head && !head(status, headers)) stopped = true;
        return !stopped;
    }
};

// libcurl calls this once per header line. "Content-Type: text/plain\r\n" is stored as
// ("content-type", "text/plain"). The blank line that closes the head has no colon and is ignored.
// Returning anything but the full size would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // A new status line starts another head, for example after an interim 100 or a proxy's CONNECT
    // reply, so the fields of the earlier one are dropped.
    if (line.starts_with("HTTP/")) t->headers.clear();
    else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(text::trim(line.substr(0, colon)));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        t->headers.emplace_back(std::move(name), std::string(value));
    }
    return size * count;
}

// The head goes out before the first body bytes. Returning 0 for a non-empty piece makes libcurl
// end the transfer with a write error, which perform reports as stopped because the flag is set.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->send_head()) return 0;
    if (t->body && !t->body(std::string_view(data, size * count))) {
        t->stopped = true;
        return 0;
    }
    return size * count;
}

// `done` means the answer arrived whole, whatever its HTTP status. `failed` is a setup or transfer
// error. `stopped` is the abort flag or a callback that refused to go on.
enum class End { done, failed, stopped };

// One request; the head reaches `t` also when the answer has no body.
End perform(const http::ClientOptions& options, const std::string& method, const std::string& url,
            const std::string* body, const std::vector<std::string>& headers, Transfer& t,
            const std::atomic<bool>& abort) {
    auto client = http::Client::create(options);
    if (!client) return End::failed;
    CURL* h = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!h || !multi) {
        if (h) curl_easy_cleanup(h);
        if (multi) curl_multi_cleanup(multi);
        return End::failed;
    }
    t.handle = h;
    // libcurl keeps only a pointer to this list, so it must live until the easy handle is cleaned
    // up. Its destructor runs on return, after that cleanup.
    SecretList list;
    for (const auto& header : headers) list.list = curl_slist_append(list.list, header.c_str());
    http::set_request_url(h, url);
    client->configure_handle(h);
    // These options are set after configure_handle, so they win over any value it gave the same
    // option.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
        // libcurl does not copy POSTFIELDS, so the caller's body must stay unchanged until perform
        // returns. The explicit size keeps a zero byte from cutting the body short.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_multi_add_handle(multi, h);
    End end = End::failed;
    int running = 1;
    while (true) {
        // The flag is read once per turn and the poll below waits at most 100 ms, so an abort is
        // noticed within about that time even on a silent connection.
        if (abort.load()) {
            end = End::stopped;
            break;
        }
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        // This comes before the test for the end of the transfer, so bytes brought by the last
        // read are still handed on before the result is decided.
        if (t.after_read && !t.stopped && !t.after_read()) {
            end = End::stopped;
            break;
        }
        if (running == 0) {
            int left = 0;
            CURLMsg* msg = curl_multi_info_read(multi, &left);
            CURLcode rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
            // `stopped` is tested before the result code, because a refused callback also shows up
            // as a libcurl error. The send_head call below covers an answer without a body, where
            // on_body never ran.
            if (t.stopped) end = End::stopped;
            else if (rc == CURLE_OK) end = t.send_head() ? End::done : End::stopped;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
    curl_multi_cleanup(multi);
    return end;
}

// Percent-encodes byte by byte, so "a b/é" becomes "a%20b%2F%C3%A9". Escaping the slash keeps the
// text a single path segment. A percent sign is escaped too, so text that is already encoded gets
// encoded again.
std::string encode_segment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        const bool escape = c < 0x20 || c >= 0x7f || c == ' ' || c == '"' || c == '#' || c == '%' || c == '/' ||
                            c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
        if (!escape) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// Limits what a provider header can carry on to the worker. A retry-after of "30" passes, while
// one given as an HTTP date is dropped for its spaces and comma. An empty value passes.
bool safe_token(std::string_view v) {
    return v.size() <= 100 && printable(v) && std::all_of(v.begin(), v.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':';
           }) && !v.starts_with("sk-");
}

}  // namespace

Result<http::ClientOptions> provider_http_client(const AiChannels& channels, const std::string& base_url) {
    auto proxy = app::network_proxy_for_url(base_url);
    if (!proxy) return fail("NETWORK_SETTINGS_ERROR", "请检查网络与代理设置");
    http::ClientOptions options;
    // A 3xx answer comes back as it is and counts as a non-2xx status, so the key headers are not
    // sent on to the address it names.
    options.follow_redirects = false;
    options.connect_timeout = channels.limits->connect;
    options.timeout = channels.limits->total;
    options.proxy = *proxy;
    options.resolve = channels.limits->resolve;
    options.extra_ca_file = channels.limits->extra_ca_file;
    // This client is only a trial, so that options that cannot work are reported here as a
    // settings error. perform creates its own from the same options.
    if (!http::Client::create(options)) return fail("NETWORK_SETTINGS_ERROR", "代理设置无效");
    return options;
}

Result<std::vector<std::string>> provider_key_headers(std::string_view protocol, std::string_view key) {
    // Refuses every control byte except tab. A CR or LF in the key would otherwise end the header
    // line and start another one.
    auto bad = [](std::string_view s) {
        return std::any_of(s.begin(), s.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return (u <= 0x08) || (u >= 0x0a && u <= 0x1f) || u == 0x7f;
        });
    };
    if (bad(key)) return fail("AI_KEY_INVALID", "密钥格式无效");
    // Built in place, so that no temporary copy of the key is left unwiped.
    auto header = [&](std::string_view name) {
        std::string line;
        // Room for the name and the key is taken at once, so the appends do not reallocate and
        // leave part of the key behind in a freed buffer.
        line.reserve(name.size() + key.size());
        line.append(name).append(key);
        return line;
    };
    std::vector<std::string> headers;
    if (protocol == "anthropic") {
        headers.push_back(header("x-api-key: "));
        headers.emplace_back("anthropic-version: 2023-06-01");
    } else if (protocol == "gemini") {
        headers.push_back(header("x-goog-api-key: "));
    } else {
        headers.push_back(header("Authorization: Bearer "));
    }
    return headers;
}

// For gemini, a base path of "/v1" and the model "models/abc" give
// "/v1/models/abc:streamGenerateContent?alt=sse". The other protocols append a fixed path and name
// the model in the body. None is returned only for a gemini base URL that cannot be used.
std::optional<std::string> provider_request_url(const std::string& base_url, std::string_view protocol,
                                                std::string_view model_id) {
    if (protocol == "responses") return base_url + "/responses";
    if (protocol == "anthropic") return base_url + "/messages";
    if (protocol != "gemini") return base_url + "/chat/completions";
    auto url = http::parse_url(base_url + "/models/");
    // If the base URL had a query or fragment, the appended "/models/" landed inside it instead of
    // in the path, so such a base is refused.
    if (!url || !url->special() || url->query || url->fragment) return std::nullopt;
    std::string path = url->path;
    if (path.ends_with('/')) path.pop_back();
    // The prefix is already part of the path built here. Left in the id, it would be repeated,
    // with its slash escaped as %2F.
    if (model_id.size() >= 7 && model_id.starts_with("models/")) model_id.remove_prefix(7);
    url->path = path + "/" + encode_segment(model_id) + ":streamGenerateContent";
    url->query = "alt=sse";
    return http::url_serialize(*url);
}

// The lookup is case-sensitive and relies on on_header having lower-cased the names. Only the
// first header of each name is tried, so a later duplicate does not stand in for a rejected one.
json::Value safe_response_headers(const Headers& headers) {
    json::Object out;
    for (const char* name : {"x-request-id", "request-id", "x-oneapi-request-id", "retry-after"}) {
        auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
        if (it != headers.end() && safe_token(it->second)) out.emplace(name, it->second);
    }
    return out;
}

bool WorkerInput::send(const json::Value& line) {
    std::string text = json::to_text(line);
    text.push_back('\n');
    // The lock spans the whole write, so lines sent from different threads cannot mix.
    std::lock_guard guard(lock_);
    return process::write_all(fd_, text);
}

void AckPermits::release() {
    {
        // Permits add up, so an acknowledgement that arrives before the exchange starts waiting is
        // not lost.
        std::lock_guard guard(lock_);
        ++count_;
    }
    cv_.notify_all();
}

void AckPermits::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    cv_.notify_all();
}

// Closing wins over permits that are still there: with count_ at 2 and closed_ set, the result is
// false. The predicate is checked again after each wake-up, so a spurious one takes nothing.
bool AckPermits::acquire(Clock::time_point deadline) {
    std::unique_lock guard(lock_);
    if (!cv_.wait_until(guard, deadline, [&] { return closed_ || count_ > 0; })) return false;
    if (closed_) return false;
    --count_;
    return true;
}

// The worker gets a "headers" line, then "chunk" lines, then "end". A failure at any point gives
// an "error" line instead of "end", unless the exchange was aborted.
void provider_exchange(const AiChannels& channels, ExchangeInputs inputs, WorkerInput& input, AckPermits& permits,
                       const std::atomic<bool>& abort) {
    // One deadline covers the waits for acknowledgements over the whole exchange; it does not
    // start afresh with each chunk.
    const auto deadline = Clock::now() + channels.limits->total;
    auto run = [&]() -> bool {
        auto url = provider_request_url(inputs.base_url, inputs.protocol, inputs.model_id);
        if (!url) return false;
        auto options = provider_http_client(channels, inputs.base_url);
        if (!options) return false;
        auto headers = provider_key_headers(inputs.protocol, inputs.key.text());
        if (!headers) return false;
        headers->push_back("Content-Type: application/json");
        const std::string body = json::to_text(inputs.body);
        long status = 0;
        std::size_t total = 0;
        std::string error_body;
        bool overflow = false;
        bool line_failed = false;
        Transfer t;
        t.head = [&](long s, const Headers& hs) {
            status = s;
            const std::string* type = nullptr;
            for (const auto& h : hs)
                if (h.first == "content-type") {
                    type = &h.second;
                    break;
                }
            json::Value line = json::Object{{"type", "headers"},
                                            {"status", json::Value::integer(s)},
                                            {"contentType", type && printable(*type) ? *type : std::string()},
                                            {"safeHeaders", safe_response_headers(hs)}};
            if (!input.send(line)) line_failed = true;
            return !line_failed;
        };
        // A piece is what one read of the socket brought: libcurl hands a chunked body over
        // chunk by chunk, which would cost one acknowledgement per provider event.
        std::string piece;
        // Each streamed chunk takes one permit before the transfer goes on, so a slow worker slows
        // the reading from the provider instead of filling memory. Base64 lets arbitrary bytes
        // travel in a JSON string.
        auto forward = [&]() -> bool {
            if (piece.empty()) return true;
            const bool sent = input.send(json::Object{{"type", "chunk"}, {"data", base64::encode(piece)}});
            piece.clear();
            if (!sent) {
                line_failed = true;
                return false;
            }
            // The abort flag is read after the wait, because it may have been set while this
            // thread was blocked.
            return permits.acquire(deadline) && !abort.load();
        };
        t.after_read = forward;
        t.body = [&](std::string_view bytes) {
            // A 2xx body is streamed on as it arrives. Any other body is collected, so that the
            // key can be removed from the whole text before the worker sees it.
            if (status >= 200 && status <= 299) {
                total += bytes.size();
                if (total > channels.limits->stream_body) return false;
                piece.append(bytes);
                return piece.size() < kMaxPiece || forward();
            }
            // An error body over the limit is dropped entirely, not cut, and the rest of it is
            // read and ignored. The worker then gets an empty chunk, still followed by "end".
            if (!overflow) {
                error_body.append(bytes);
                if (error_body.size() > channels.limits->error_body) {
                    error_body.clear();
                    overflow = true;
                }
            }
            return true;
        };
        auto end = perform(*options, "POST", *url, &body, *headers, t, abort);
        // The headers are wiped before the result is looked at, so that the early return below
        // does not skip it.
        for (auto& h : *headers) wipe(h);
        if (end != End::done || line_failed || abort.load()) return false;
        if (status < 200 || status > 299) {
            std::string text = text::replace_invalid_utf8(error_body);
            const std::string& key = inputs.key.text();
            // An empty key would match at every position and the loop would never finish.
            // "[redacted]" has 10 characters, so searching from at + 10 resumes just behind the
            // marker.
            if (!key.empty())
                for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 10))
                    text.replace(at, key.size(), "[redacted]");
            wipe(error_body);
            const bool sent = input.send(json::Object{{"type", "chunk"}, {"data", base64::encode(text)}});
            wipe(text);
            if (!sent) return false;
        }
        return input.send(json::Object{{"type", "end"}});
    };
    // After an abort the worker is being torn down and no longer needs an error line. A failed
    // send is ignored, as nobody is left to tell.
    if (!run() && !abort.load()) (void)input.send(json::Object{{"type", "error"}});
}

Result<json::Value> provider_models_list(const AiChannels& channels, const std::string& base_url,
                                         std::string_view protocol, std::string_view key) {
    auto options = provider_http_client(channels, base_url);
    if (!options) return std::unexpected(options.error());
    options->timeout = channels.limits->catalogue_total;
    auto headers = provider_key_headers(protocol, key);
    if (!headers) return std::unexpected(headers.error());
    long status = 0;
    std::string body;
    bool too_large = false;
    Transfer t;
    // Refusing a non-2xx head ends the transfer before its body is read, but the status is kept
    // for the error message below.
    t.head = [&](long s, const Headers&) {
        status = s;
        return s >= 200 && s <= 299;
    };
    t.body = [&](std::string_view bytes) {
        body.append(bytes);
        if (body.size() > channels.limits->catalogue_body) too_large = true;
        return !too_large;
    };
    const std::atomic<bool> never{false};
    auto end = perform(*options, "GET", base_url + "/models", nullptr, *headers, t, never);
    for (auto& h : *headers) wipe(h);
    // An oversized body and a refused status both end as `stopped`, so they are told apart here
    // before `end` is tested. A status of 0 means that no head arrived.
    if (too_large) return fail("PROVIDER_MODELS_INVALID", "模型目录过大");
    if (status != 0 && (status < 200 || status > 299))
        return std::unexpected(provider_error("PROVIDER_MODELS_HTTP_ERROR", static_cast<unsigned>(status)));
    if (end != End::done) return std::unexpected(provider_error("PROVIDER_UNAVAILABLE"));
    auto parsed = json::parse(body);
    if (!parsed) return fail("PROVIDER_MODELS_INVALID", "服务未返回兼容的模型目录；可以手动填写模型 ID");
    const bool gemini = protocol == "gemini";
    const json::Value* list = parsed->is_object() ? parsed->find(gemini ? "models" : "data") : nullptr;
    if (!list || !list->is_array()) return fail("PROVIDER_MODELS_INVALID", "服务未提供模型目录；可以手动填写模型 ID");
    json::Array models;
    for (const auto& entry : list->as_array()) {
        if (models.size() == 1000) break;
        if (!entry.is_object()) continue;
        // An entry whose method list names neither generate call is skipped, such as one with only
        // "embedContent". An entry without such a list is kept.
        if (gemini)
            if (const auto* methods = entry.find("supportedGenerationMethods"); methods && methods->is_array()) {
                const auto& m = methods->as_array();
                if (std::none_of(m.begin(), m.end(), [](const json::Value& v) {
                        return v.is_string() && (v.as_string() == "generateContent" || v.as_string() == "streamGenerateContent");
                    }))
                    continue;
            }
        const auto* id = entry.find(gemini ? "name" : "id");
        if (!id || !id->is_string()) continue;
        std::string_view text = id->as_string();
        if (gemini && text.size() >= 7 && text.starts_with("models/")) text.remove_prefix(7);
        // The limit counts bytes after the prefix is removed, so an id of 60 three-byte characters
        // (180 bytes) is dropped. A catalogue with no usable id still succeeds, with an empty
        // list.
        if (text.size() > 160 || text::trim(text).empty() || text::has_control_char(text)) continue;
        models.push_back(json::Object{{"id", std::string(text)}});
    }
    return json::Object{{"models", std::move(models)}, {"catalogueReadable", true}};
}

}  // namespace tellan::ai_channels
