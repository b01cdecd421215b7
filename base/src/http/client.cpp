// One libcurl easy handle per request; options applied the same way on every handle.
#include "tellan/base/http/client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "tellan/base/http/url.hpp"

namespace tellan::http {
namespace {

// call_once makes threads that arrive together wait until libcurl's global set-up has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append copies the text, so `items` need not outlive the list. No items gives a null
// list, which configure_handle takes as "leave the option alone".
Slist to_slist(const std::vector<std::string>& items) {
    curl_slist* list = nullptr;
    for (const auto& item : items) list = curl_slist_append(list, item.c_str());
    return Slist(list);
}

// libcurl takes a return other than the full byte count as a write error and ends the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl calls this once for each complete header line. Names are stored in lower case, which
// Response::header relies on, and repeated headers stay separate entries in order of arrival.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string_view line(data, size * count);
    // A new status line (after a proxy CONNECT or a 100 Continue) starts a new header block.
    if (line.starts_with("HTTP/")) {
        // Followed redirects also pass through here, so only the last response's headers remain.
        headers->clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
        headers->emplace_back(std::move(name), std::string(value));
    }
    return size * count;
}

// Adds the extra CA certificate to the TLS context's store, next to the system's.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    FILE* f = std::fopen(file->c_str(), "rb");
    if (!f) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    // Each call reads the next certificate and returns null when no more can be read, so a bundle
    // of several works.
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        // The store holds its own reference to a certificate it accepted, so ours is released
        // either way.
        X509_free(cert);
    }
    std::fclose(f);
    // A file that adds no certificate fails the connection, rather than going on as if the extra
    // CA were in place.
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

// Only the asked name is lowered here, as on_header has already lowered the stored ones. Returns
// the first match, or null; the pointer leads into `headers` and lasts only as long as that entry.
const std::string* Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            return &v;
    return nullptr;
}

// libcurl keeps pointers to these lists without copying them, so they must outlive every handle
// they are set on.
struct Client::Lists {
    Slist headers;
    Slist resolve;
    Slist connect_to;
};

std::expected<Client, std::string> Client::create(ClientOptions options) {
    global_init();
    if (options.proxy) {
        auto url = parse_url(*options.proxy);
        if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
            return std::unexpected(std::string(curl_easy_strerror(CURLE_COULDNT_RESOLVE_PROXY)));
    }
    auto lists = std::make_shared<Lists>(Lists{to_slist(options.headers), to_slist(options.resolve), to_slist(options.connect_to)});
    return Client(std::move(options), std::move(lists));
}

namespace {

// libcurl calls this once the connection is up but before the request is sent, so a refusal means
// the server does not see the request. The transfer then ends with an abort error.
int admit_connection(void* data, char* peer_address, char* local_address, int peer_port, int local_port) {
    const auto& admit = *static_cast<const std::function<bool(const ConnectionEnds&)>*>(data);
    ConnectionEnds ends{peer_address ? peer_address : "", static_cast<std::uint16_t>(peer_port),
                        local_address ? local_address : "", static_cast<std::uint16_t>(local_port)};
    return admit(ends) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

// The handle borrows from this client: the lists, the CA file name and the admit function are set
// as pointers. The client must therefore stay alive and in place until the handle's transfer is
// over.
void Client::configure_handle(void* curl_easy) const {
    CURL* h = static_cast<CURL*>(curl_easy);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are off unless the caller turns them on after this call, as request() and stream()
    // do when the options ask for it.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Zero leaves libcurl's defaults: no limit on the whole transfer, and its own limit on
    // connecting.
    if (options_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    if (options_.connect_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (options_.stall_limit.count() > 0) {
        // Less than 1 byte a second for the whole period ends the transfer. With a limit of 30, a
        // silent server is dropped after about 30 seconds, while a slow but steady download may
        // run on.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_limit.count()));
    }
    if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());

    // An empty proxy turns libcurl's own proxy detection off; NOPROXY "" keeps no_proxy out too.
    curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy ? options_.proxy->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (options_.proxy && options_.proxy_tunnel) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);

    if (lists_->headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, lists_->headers.get());
    if (lists_->resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, lists_->resolve.get());
    if (lists_->connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, lists_->connect_to.get());
    if (!options_.extra_ca_file.empty()) {
        // Done in a callback because the CA file option would replace the default bundle instead
        // of adding to it.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&options_.extra_ca_file));
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, options_.extra_ca_file.c_str());
    }
    if (options_.admit_connection) {
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, admit_connection);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, const_cast<std::function<bool(const ConnectionEnds&)>*>(&options_.admit_connection));
    }
}

// When request_url gives nothing, the URL is set to null and curl_easy_perform fails with a
// malformed-URL error, so a bad address reaches the caller as an ordinary transfer error.
void set_request_url(void* curl_easy, std::string_view text) {
    const auto url = request_url(text);
    curl_easy_setopt(static_cast<CURL*>(curl_easy), CURLOPT_URL, url ? url->c_str() : nullptr);
}

std::expected<Response, std::string> Client::get(const std::string& url) const { return request("GET", url); }

// An error means that no complete response came. A 404 or 500 is a normal Response, to be told
// apart by its status.
std::expected<Response, std::string> Client::request(const std::string& method, const std::string& url,
                                                     const std::string* body) const {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
    CURL* h = handle.get();
    char error[CURL_ERROR_SIZE] = {};
    Response response;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    set_request_url(h, url);
    configure_handle(h);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    // Must come after configure_handle, which turns redirects off.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    // Limits redirect targets only; the first URL may still be plain http.
    if (options_.https_redirects_only) curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");

    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // NOBODY sends HEAD and also tells libcurl not to wait for a body, which a changed method
        // name alone would not do.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // Changes only the method word sent; whether a body goes along is decided by the
        // POSTFIELDS options below.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
        // libcurl does not copy this data, so `body` must stay unchanged until the transfer ends.
        // The explicit size lets it hold zero bytes, where libcurl would otherwise measure it with
        // strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }

    CURLcode rc = curl_easy_perform(h);
    // libcurl's detailed message is preferred; the buffer stays empty when it wrote none, and the
    // general text for the code is used.
    if (rc != CURLE_OK) return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(rc)));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

namespace {

// Shared by the callbacks of one stream() call. `stopped` records that the receiver ended the
// transfer, which libcurl would otherwise report like any other failure.
struct StreamState {
    const StreamReceiver* receiver;
    CURL* handle;
    StreamReceiver::Headers headers;
    bool head_sent = false;
    bool stopped = false;

    // Hands over status and headers once, and as late as the first body piece: earlier, a redirect
    // or a 100 Continue could still replace the header block. After a refusal a second call
    // returns true, so `stopped` is the field to check for the outcome.
    bool send_head() {
        if (head_sent) return true;
        head_sent = true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (receiver->head && !receiver->head(status, headers)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<StreamState*>(user);
    // Returning 0 for a piece that holds data makes libcurl end the transfer with a write error,
    // which stream() recognises by `stopped`.
    if (!state->send_head()) return 0;
    if (state->receiver->body && !state->receiver->body(std::string_view(data, size * count))) {
        state->stopped = true;
        return 0;
    }
    return size * count;
}

// libcurl calls this regularly, also while no data arrives, so a cancel takes effect on a silent
// connection too. A nonzero return aborts the transfer.
int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* state = static_cast<StreamState*>(user);
    if (state->receiver->passed) state->receiver->passed();
    if (state->receiver->cancelled && state->receiver->cancelled()) {
        state->stopped = true;
        return 1;
    }
    return 0;
}

}  // namespace

// Ends in one of three ways: complete, whatever the HTTP status; `stopped`, when the receiver
// refused or cancelled; or failed, with `error` and `curl_code` set. Body pieces may have been
// delivered before either of the last two.
StreamEnd Client::stream(const std::string& method, const std::string& url, const std::string* body,
                         const StreamReceiver& receiver) const {
    StreamEnd end;
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        end.error = curl_easy_strerror(CURLE_FAILED_INIT);
        end.curl_code = CURLE_FAILED_INIT;
        return end;
    }
    CURL* h = handle.get();
    char error[CURL_ERROR_SIZE] = {};
    StreamState state{&receiver, h, {}};

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    set_request_url(h, url);
    configure_handle(h);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    if (receiver.passed || receiver.cancelled) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
        // The progress callback runs only with this switched off; libcurl's default is no progress
        // calls.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state.headers);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    if (options_.https_redirects_only) curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }

    CURLcode rc = curl_easy_perform(h);
    // Read before the result is judged, so a transfer that broke midway still reports the status
    // it had received; it is 0 if none came.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &end.status);
    if (rc == CURLE_OK) {
        // A response without a body, such as a 204, does not reach on_stream_body, so its head is
        // delivered here. The receiver can still refuse it, which is why `stopped` is read
        // afterwards.
        state.send_head();
        end.stopped = state.stopped;
        return end;
    }
    // Checked before the error is filled in, so a stop the receiver asked for is not reported as a
    // transport failure.
    if (state.stopped) {
        end.stopped = true;
        return end;
    }
    end.error = error[0] ? error : curl_easy_strerror(rc);
    end.curl_code = rc;
    return end;
}

// A code outside the table, such as 299, gives nullopt and leaves the wording to the caller. The
// views point at string literals, so they stay valid for the life of the program.
std::optional<std::string_view> reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

}  // namespace tellan::http
