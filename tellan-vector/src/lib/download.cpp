// The vector fetch loop: one libcurl multi handle on the run's thread; each fetch is a small
// state machine (in flight, waiting out its back-off) advanced by the loop, which wakes at
// least every 50 ms to read the cancel flag.
#include "tellan/vector/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>

#include "tellan/base/digest.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"
#include "tellan/core/imagery/tile_fetch.hpp"
#include "tellan/vector/mvt.hpp"
#include "tellan/vector/plan.hpp"
#include "tellan/base/http/client.hpp"

namespace tellan::vector {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kCancelSlice{50};
// Measured on the whole GET address with the encoded query in it; a longer Overpass query goes out
// as a POST body instead, see make_job.
constexpr std::size_t kMaxGetUrl = 6000;
// Caps the wait after a 429 or 5xx answer, including one the server asks for. The back-off after a
// failed connection doesn't pass through this cap.
constexpr std::chrono::seconds kMaxRetryWait{30};
// The tile cache lies in the program's data folder: its files are the user's alone.
constexpr unsigned kCacheFileMode = 0600;

// A header value without the white space and line end around it.
std::string_view text_trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    return v;
}

// The characters HTTP allows in a header name. An empty name has no character to fail on, so the
// caller tests for that separately.
bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged. Header names
// are compared in this form.
std::string lower(std::string_view v) {
    std::string out(v);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The query pairs appended to `url` after any query it has; a "?" is always added.
std::string with_query(std::string url, const std::map<std::string, std::string>& params) {
    const auto q = url.find('?');
    if (q == std::string::npos) url += '?';
    if (params.empty()) return url;
    http::FormPairs pairs(params.begin(), params.end());
    // A separator is needed only after an existing pair: "/t?a=1" gets "&" before the new pairs,
    // while "/t?" takes them directly.
    if (url.back() != '?' && url.back() != '&') url += '&';
    return url + http::form_encode(pairs);
}

// Percent-encodes each byte outside the unreserved set, so a space becomes "%20" rather than "+",
// and a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9".
std::string percent_all(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The worst case is three characters for each byte, so the string doesn't grow while it is
    // filled.
    out.reserve(text.size() * 3);
    // Read as unsigned char: with a signed char, a byte above 0x7F would give a negative index
    // into kHex.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// Keeps one client per host and port, each fixed to the addresses that passed the public-address
// test when the host was first asked for. Later requests to that host reuse the client, so the
// name isn't looked up again between the test and the connection. Entries are not removed, and map
// nodes don't move, so the pointers handed out stay valid as long as this object lives.
class PinnedClients {
public:
    PinnedClients(http::ClientOptions options, http::GuardedFetchOptions guard)
        : options_(std::move(options)), guard_(std::move(guard)) {}

    VResult<const http::Client*> client_for(const http::Url& url) {
        const std::string key = url.host + ":" + std::to_string(url.port_or_default().value_or(443));
        // Held through the lookup and the client's creation, so two threads asking for the same
        // new host get one lookup and one client. Callers for other hosts wait meanwhile.
        std::lock_guard lock(mutex_);
        if (auto it = clients_.find(key); it != clients_.end()) return &it->second;
        // A failed pin leaves nothing in the map, so the next request for the host tries the
        // lookup again.
        auto pin = http::public_address_pin(url, guard_);
        if (!pin) {
            if (pin.error().code == "SOURCE_PRIVATE_ADDRESS") {
                core::source_diagnostic_from_url("vector-source", url, false, false, 0, core::kPrivateAddressFailure);
                return request_failed(std::string(kNotPublicSource));
            }
            return request_failed("Connection failed or timed out");
        }
        // A copy, since the shared options serve every later host and must not carry this host's
        // addresses.
        http::ClientOptions options = options_;
        http::pin_client_addresses(options, *pin);
        auto client = http::Client::create(std::move(options));
        if (!client) return request_failed("Could not create network client");
        return &clients_.emplace(key, std::move(*client)).first->second;
    }

private:
    http::ClientOptions options_;
    http::GuardedFetchOptions guard_;
    std::mutex mutex_;
    std::map<std::string, http::Client> clients_;
};

// Without a pin the one shared client serves every host. With one, the first call for a host does
// a lookup and may block.
VResult<const http::Client*> VectorHttpClient::client_for(const http::Url& url) const {
    if (!pinned) return &client;
    return pinned->client_for(url);
}

namespace {

// One fetch with its retries. It is either sent, with `easy` set, or waiting, with `easy` null and
// `not_before` set. libcurl holds pointers to the job and into its buffers while it is sent, so
// the job must not move in memory during that time.
struct Job {
    // What to send.
    std::string url;
    std::optional<std::string> post_body;
    std::string label;
    // The largest body accepted, in bytes; a body of exactly this size still passes.
    std::size_t limit = 0;
    http::Url parsed;
    const http::Client* client = nullptr;  // the download's, or the pinned one of the host
    // Called once with the final result, on the loop's thread. A job dropped by abandon() ends
    // without this call.
    std::function<void(VResult<std::string>)> done;
    // State.
    int attempt = 0;
    bool waiting = false;
    // Meaningful only while `waiting` is true.
    Clock::time_point not_before{};
    CURL* easy = nullptr;
    std::string body;
    // Set by the callbacks when they stop a transfer on purpose. libcurl reports that stop as a
    // write error, and this flag lets settle() tell it from a network failure.
    bool too_large = false;
    // True once the blank line after the headers has come; settle() uses it to tell a body cut
    // short from a connection that gave no answer.
    bool head_done = false;
    long status = 0;
    std::optional<std::string> retry_after;
    char error[CURL_ERROR_SIZE] = {};
};

// Runs jobs on one curl multi handle. add() sends at once, turn() moves everything forward, and a
// job leaves through finish(), which calls its `done`. Apart from wakeup(), the methods belong to
// one thread. The VectorHttpClient is held by reference and must outlive the loop.
class FetchLoop {
public:
    explicit FetchLoop(const VectorHttpClient& client) : client_(client) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxInFlight));
    }
    // The order matters: abandon() takes the easy handles off the multi handle, they are cleaned
    // up next, then the multi handle. The header lists go last, because libcurl keeps only
    // pointers to them.
    ~FetchLoop() {
        abandon();
        for (CURL* e : idle_) curl_easy_cleanup(e);
        curl_multi_cleanup(multi_);
        if (headers_) curl_slist_free_all(headers_);
        if (form_headers_) curl_slist_free_all(form_headers_);
    }
    FetchLoop(const FetchLoop&) = delete;
    FetchLoop& operator=(const FetchLoop&) = delete;

    std::size_t active() const { return jobs_.size(); }
    // Ends the current wait of turn() early, from any thread.
    void wakeup() { curl_multi_wakeup(multi_); }
    // A client without a flag can't be cancelled.
    bool cancelled() const { return client_.cancel && client_.cancel->load(); }

    // The first send happens here, and if it fails at once `done` runs before add() returns. The
    // caller must have everything that `done` touches ready by then.
    void add(Job job) {
        // A std::list keeps each element at its address while others come and go, which the
        // pointers given to libcurl depend on.
        auto& j = jobs_.emplace_back(std::move(job));
        core::acquisition_set_phase("base_download");
        send(j);
    }

    // Drops all jobs without calling `done`, so their captured references may already be dead when
    // the destructor gets here.
    void abandon() {
        for (auto& j : jobs_) release(j);
        jobs_.clear();
    }

    // One turn: transfers progress, finished attempts settle, due retries are sent. Waits at
    // most 50 ms so the caller reads the cancel flag that often.
    void turn() {
        auto now = Clock::now();
        auto next = now + kCancelSlice;
        // Collected before sending, because a send that fails removes its job from jobs_ and would
        // break the iteration above.
        std::vector<Job*> due;
        for (auto& j : jobs_) {
            if (!j.waiting) continue;
            if (j.not_before <= now) due.push_back(&j);
            else next = std::min(next, j.not_before);
        }
        for (auto* j : due) send(*j);  // a send that fails at once settles the job
        int running = 0;
        // Starts the handles just added, so that the poll below has their sockets to watch.
        curl_multi_perform(multi_, &running);
        // The wait ends at the nearest retry: with one due in 20 ms the poll lasts at most 20 ms,
        // not 50. The sends above may have used up that time already, hence the floor of zero.
        const auto wait = std::clamp(std::chrono::duration_cast<milliseconds>(next - Clock::now()), milliseconds(0),
                                     kCancelSlice);
        // A wakeup() that comes just before this call isn't lost: libcurl remembers it and the
        // poll returns at once.
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        curl_multi_perform(multi_, &running);
        int left = 0;
        // The messages are read out first, since settle() removes handles from the multi handle
        // and a message doesn't outlive the removal of its handle.
        std::vector<std::pair<Job*, CURLcode>> finished;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Job* j = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &j);
            if (j) finished.emplace_back(j, msg->data.result);
        }
        for (auto [j, code] : finished) settle(*j, code);
    }

private:
    // Handles go back to a pool: a reused handle keeps its connection and resolver state.
    void release(Job& j) {
        if (j.easy) {
            curl_multi_remove_handle(multi_, j.easy);
            idle_.push_back(j.easy);
            j.easy = nullptr;
        }
    }

    // Ends a job for good. The reference `j` is dead once this returns, so callers return straight
    // after it.
    void finish(Job& j, VResult<std::string> result) {
        release(j);
        // Moved out before the job is erased, and called last: by then the job no longer counts as
        // active, and the callback doesn't run from inside an object being destroyed.
        auto done = std::move(j.done);
        jobs_.remove_if([&](const Job& other) { return &other == &j; });
        done(std::move(result));
    }

    // A failure is recorded with its cause and the try it ended on.
    void observe(Job& j, bool received, long status, std::optional<std::string_view> code,
                 std::optional<core::NetworkCause> cause = std::nullopt) {
        const bool auth = !client_.headers.empty() || !client_.queryParameters.empty();
        const auto answer = static_cast<std::uint16_t>(status);
        if (!code) return core::source_diagnostic_from_url(j.label, j.parsed, auth, received, answer);
        core::source_diagnostic_failed_try(j.label, j.parsed, auth, received, answer, *code,
                                           core::RequestTry{cause, static_cast<std::uint32_t>(j.attempt + 1),
                                                            static_cast<std::uint32_t>(client_.retries + 1)});
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* j = static_cast<Job*>(user);
        const size_t n = size * count;
        std::string_view line(data, n);
        // A status line opens a new header block. One transfer can bring several, such as an
        // interim 100 or a proxy's answer before the real one, and what an earlier block said must
        // not count for the last.
        if (line.starts_with("HTTP/")) {
            j->retry_after.reset();
            j->head_done = false;
            return n;
        }
        if (line == "\r\n" || line == "\n") {
            j->head_done = true;
            long status = 0;
            curl_easy_getinfo(j->easy, CURLINFO_RESPONSE_CODE, &status);
            curl_off_t length = -1;
            curl_easy_getinfo(j->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            // An announced size above the limit ends the transfer before any body is read. A
            // missing or zero length passes here, and on_body counts the bytes as they come.
            if (status >= 200 && status <= 299 && length > 0 && static_cast<std::uint64_t>(length) > j->limit) {
                j->too_large = true;
                // Returning fewer bytes than were given makes libcurl abort the transfer.
                return 0;
            }
            return n;
        }
        const auto colon = line.find(':');
        // The first Retry-After of a block wins. The value is stored raw, line end included, and
        // trimmed when it is used.
        if (colon != std::string_view::npos && !j->retry_after && lower(line.substr(0, colon)) == "retry-after")
            j->retry_after = std::string(line.substr(colon + 1));
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* j = static_cast<Job*>(user);
        const size_t n = size * count;
        long status = 0;
        curl_easy_getinfo(j->easy, CURLINFO_RESPONSE_CODE, &status);
        // The body of an error answer is discarded but reported as taken, so the transfer
        // completes normally and settle() gets to judge the status.
        if (status < 200 || status > 299) return n;
        // Tested before appending, so the buffer never exceeds the limit: with a limit of 100 and
        // 60 bytes held, 40 more are kept and 41 stop the transfer.
        if (j->body.size() + n > j->limit) {
            j->too_large = true;
            return 0;
        }
        j->body.append(data, n);
        return n;
    }

    // Starts one try, first or repeated. All traces of the previous try are cleared, so a retry
    // can't add to a partial body or reuse an old Retry-After. On failure the job is finished here
    // and `j` is gone.
    void send(Job& j) {
        release(j);
        j.waiting = false;
        j.body.clear();
        j.too_large = false;
        j.head_done = false;
        j.status = 0;
        j.retry_after.reset();
        j.error[0] = 0;
        if (!idle_.empty()) {
            j.easy = idle_.back();
            idle_.pop_back();
            // Wipes the options of the handle's previous job, including its callback pointers;
            // everything needed is set again below.
            curl_easy_reset(j.easy);
        } else {
            j.easy = curl_easy_init();
        }
        if (!j.easy) return finish(j, invalid_plan("Invalid HTTP request configuration"));
        // Comes before the settings below, so that the loop's own choices are the ones that stand.
        j.client->configure_handle(j.easy);
        // Built once and shared by all jobs. Pinned clients are made from a copy of the same
        // options, so the headers of the general client hold for them too.
        if (!lists_built_) {
            for (const auto& h : client_.client.options().headers) {
                headers_ = curl_slist_append(headers_, h.c_str());
                form_headers_ = curl_slist_append(form_headers_, h.c_str());
            }
            form_headers_ = curl_slist_append(form_headers_, "Content-Type: application/x-www-form-urlencoded");
            lists_built_ = true;
        }
        curl_slist* list = j.post_body ? form_headers_ : headers_;
        if (list) curl_easy_setopt(j.easy, CURLOPT_HTTPHEADER, list);
        http::set_request_url(j.easy, j.url);
        if (j.post_body) {
            curl_easy_setopt(j.easy, CURLOPT_POST, 1L);
            // libcurl doesn't copy this text; it stays valid because it belongs to the job, which
            // outlives the transfer.
            curl_easy_setopt(j.easy, CURLOPT_POSTFIELDS, j.post_body->c_str());
            curl_easy_setopt(j.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(j.post_body->size()));
        } else {
            curl_easy_setopt(j.easy, CURLOPT_HTTPGET, 1L);
        }
        // Bodies are kept as received: no Accept-Encoding, no decoding.
        curl_easy_setopt(j.easy, CURLOPT_ACCEPT_ENCODING, nullptr);
        curl_easy_setopt(j.easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(j.easy, CURLOPT_ERRORBUFFER, j.error);
        curl_easy_setopt(j.easy, CURLOPT_HEADERFUNCTION, &FetchLoop::on_header);
        curl_easy_setopt(j.easy, CURLOPT_HEADERDATA, &j);
        curl_easy_setopt(j.easy, CURLOPT_WRITEFUNCTION, &FetchLoop::on_body);
        curl_easy_setopt(j.easy, CURLOPT_WRITEDATA, &j);
        // Lets turn() get from a finished handle back to its job.
        curl_easy_setopt(j.easy, CURLOPT_PRIVATE, &j);
        if (curl_multi_add_handle(multi_, j.easy) != CURLM_OK)
            return finish(j, invalid_plan("Invalid HTTP request configuration"));
    }

    // Only marks the job. The handle returns to the pool for the length of the wait, and turn()
    // sends the job again once its time has come.
    void wait_then_retry(Job& j, std::chrono::nanoseconds delay) {
        release(j);
        ++j.attempt;
        j.waiting = true;
        j.not_before = Clock::now() + delay;
    }

    // Decides what a finished try means: deliver, fail or wait and retry. An oversized body or a
    // bad request configuration would fail the same way again, so neither is retried.
    void settle(Job& j, CURLcode code) {
        long status = 0;
        curl_easy_getinfo(j.easy, CURLINFO_RESPONSE_CODE, &status);
        // `attempt` counts from zero, so with two retries attempts 0 and 1 may be repeated and
        // attempt 2 is the last, three sends in all.
        const bool last = j.attempt >= client_.retries;
        // Comes before the test of `code`, because the deliberate stop also arrives as a curl
        // error and would otherwise be retried.
        if (j.too_large) return finish(j, invalid_data("Vector response exceeds size limit"));
        if (code != CURLE_OK) {
            if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_BAD_FUNCTION_ARGUMENT ||
                code == CURLE_FAILED_INIT)
                return finish(j, invalid_plan("Invalid HTTP request configuration"));
            // A success status had come in full and the body then broke off. The answer is
            // recorded as received, and the failure itself only if this was the last try.
            const bool interrupted = j.head_done && status >= 200 && status <= 299;
            if (interrupted) observe(j, true, status, std::nullopt);
            if (last) {
                observe(j, false, 0, "SOURCE_NETWORK", core::curl_network_cause(code, j.error, interrupted));
                return finish(j, request_failed(interrupted ? "Vector response body interrupted"
                                                            : "Connection failed or timed out"));
            }
            // Doubles with each try: 500 ms, 1 s, 2 s and so on.
            return wait_then_retry(j, milliseconds(500) * (1LL << j.attempt));
        }
        const bool retryable = status == 429 || (status >= 500 && status <= 599);
        if (status >= 200 && status <= 299) observe(j, true, status, std::nullopt);
        else if (retryable && !last) observe(j, true, status, std::nullopt);
        else observe(j, true, status, "SOURCE_HTTP");
        if (retryable && !last) {
            // The server's wait, in seconds or as an HTTP date, else the back-off; at most 30 s.
            std::chrono::nanoseconds wait = std::chrono::seconds(1LL << j.attempt);
            if (j.retry_after)
                if (auto asked = core::retry_after_delay(text_trimmed(*j.retry_after))) wait = *asked;
            return wait_then_retry(j, std::min<std::chrono::nanoseconds>(wait, kMaxRetryWait));
        }
        if (status < 200 || status > 299) return finish(j, request_failed("HTTP " + std::to_string(status)));
        return finish(j, std::move(j.body));
    }

    const VectorHttpClient& client_;
    CURLM* multi_ = nullptr;
    std::list<Job> jobs_;
    std::vector<CURL*> idle_;
    curl_slist* headers_ = nullptr;
    curl_slist* form_headers_ = nullptr;
    bool lists_built_ = false;
};

// A job for `url` with the runtime parameters, or the refusal of the address.
VResult<Job> make_job(const VectorHttpClient& client, std::string_view label, std::string_view url,
                      const std::optional<std::string>& overpass_query, std::size_t limit) {
    auto checked = check_source_url(url, client.allowLoopbackHttp);
    if (!checked) return std::unexpected(checked.error());
    // With a pinned client this may look the host up, so making a job can block and can fail
    // before anything is sent.
    auto http_client = client.client_for(*checked);
    if (!http_client) return std::unexpected(http_client.error());
    Job job;
    job.label = std::string(label);
    job.limit = limit;
    job.parsed = *checked;
    job.client = *http_client;
    // The address goes out as the rule above read it: the host the pin tested is the host
    // the request reaches.
    job.url = with_query(http::url_serialize(*checked), client.queryParameters);
    if (overpass_query) {
        std::string get = job.url;
        if (get.back() != '?' && get.back() != '&') get += '&';
        get += http::form_encode({{"data", *overpass_query}});
        // The limit applies to the encoded length, which can be up to three times that of the
        // query text. A POST keeps the runtime parameters in its address and carries only the
        // query in its body.
        if (get.size() <= kMaxGetUrl) job.url = std::move(get);
        else job.post_body = "data=" + percent_all(*overpass_query);
    }
    return job;
}

// Gives "3-4-2" for z 3, x 4, y 2. The name says nothing of the source, so tiles of different
// sources need different cache folders.
std::string cache_stem(const TileAddress& t) {
    return std::to_string(t.z) + "-" + std::to_string(t.x) + "-" + std::to_string(t.y);
}

// An empty file gives an empty string; nullopt means that it couldn't be opened or read.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return out;
}

// The cached bytes of a tile when they are younger than the cache age and match their digest.
std::optional<std::string> cached_tile(const fs::path& dir, const TileAddress& t) {
    const auto pbf = dir / (cache_stem(t) + ".pbf");
    std::error_code ec;
    const auto mtime = fs::last_write_time(pbf, ec);
    if (ec) return std::nullopt;
    const auto age = fs::file_time_type::clock::now() - mtime;
    // A negative age means the file's time lies in the future, for instance after the clock was
    // set back. Its real age is unknown then, so it counts as a miss.
    if (age < fs::file_time_type::duration::zero() || age >= kTileCacheAge) return std::nullopt;
    auto bytes = read_file(pbf);
    auto digest = read_file(dir / (cache_stem(t) + ".sha256"));
    // The tile and its digest are two separate writes. If a run ends between them the digest is
    // absent or belongs to older bytes, and the tile is fetched again rather than believed.
    if (!bytes || !digest || *digest != sha256_hex(*bytes)) return std::nullopt;
    return bytes;
}

// The tile files present in the cache folder, listed once: a tile not listed is a miss without
// a lookup of its own, which would wait on the folder's lock while the workers write to it.
std::unordered_set<std::string> cached_names(const fs::path& dir) {
    std::unordered_set<std::string> out;
    std::error_code ec;
    // A folder that is missing or can't be read gives an empty set, and an error midway keeps the
    // names found so far. Either way the unlisted tiles are simply downloaded.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".pbf") out.insert(it->path().filename().string());
    return out;
}

// Decodes first and writes second, so bytes that don't decode never enter the cache. A failed
// cache write fails the tile, even though it was decoded.
TileDownload delivered(const TileAddress& t, std::string bytes, bool from_cache, const fs::path& cache_dir) {
    TileDownload out{t.z, t.x, t.y, DeliveredTile{}};
    auto features = decode_mvt_tile(bytes, t.z, t.x, t.y);
    if (!features) {
        out.outcome = std::unexpected(features.error());
        return out;
    }
    // A tile from the cache isn't written back, so its file time still tells when it was
    // downloaded and a hit doesn't lengthen its life.
    if (!from_cache) {
        if (auto r = write_file_atomically(cache_dir / (cache_stem(t) + ".pbf"), bytes, kCacheFileMode); !r) {
            out.outcome = std::unexpected(r.error());
            return out;
        }
        if (auto r = write_file_atomically(cache_dir / (cache_stem(t) + ".sha256"), sha256_hex(bytes), kCacheFileMode);
            !r) {
            out.outcome = std::unexpected(r.error());
            return out;
        }
    }
    out.outcome = DeliveredTile{std::move(bytes), std::move(*features), from_cache};
    return out;
}

// Decoding and cache writing of arrived tiles, on a few threads beside the fetch loop, so
// that transfers keep going meanwhile. Results go back to the loop's thread, which alone
// hands them on.
class TileWorkers {
public:
    struct Work {
        TileAddress tile;
        std::string bytes;
        bool from_cache = false;
    };

    TileWorkers(std::size_t threads, FetchLoop& loop, fs::path cache_dir) : loop_(loop), cache_dir_(std::move(cache_dir)) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    // Queued work is thrown away, but a tile already being decoded or written is finished before
    // its thread is joined. Results not yet taken are lost.
    ~TileWorkers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void add(Work w) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(w));
            // Counted here and taken off only in take(), so a tile counts as pending while queued,
            // while worked on and while its result lies ready. Otherwise the stream could think
            // itself done with tiles still in a thread's hands.
            ++pending_;
        }
        wake_.notify_one();
    }
    // Tiles handed in whose result has not been taken yet.
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return pending_;
    }
    std::vector<TileDownload> take() {
        std::lock_guard lock(mutex_);
        std::vector<TileDownload> out;
        out.swap(results_);
        pending_ -= out.size();
        return out;
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Work w = std::move(queue_.front());
            queue_.pop_front();
            // Decoding and file writing run without the lock, so the threads work side by side and
            // add() isn't held up.
            lock.unlock();
            TileDownload d = delivered(w.tile, std::move(w.bytes), w.from_cache, cache_dir_);
            lock.lock();
            results_.push_back(std::move(d));
            // Only the first result since the loop last took them needs to wake it.
            if (results_.size() == 1) {
                // Released first, so that the woken loop can call take() without running into this
                // lock.
                lock.unlock();
                loop_.wakeup();
                lock.lock();
            }
        }
    }

    FetchLoop& loop_;
    fs::path cache_dir_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> queue_;
    std::vector<TileDownload> results_;
    std::size_t pending_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// One lane needs one thread. Otherwise half the hardware threads, between 1 and 4: 6 give 3, 16
// give 4, and an unknown count, reported as 0, gives 1.
std::size_t worker_count(std::size_t lanes) {
    if (lanes < 2) return 1;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

}  // namespace

VectorRunOptions new_vector_run_options(fs::path destination, fs::path cache_root) {
    VectorRunOptions o;
    o.destination = std::move(destination);
    o.cache_root = std::move(cache_root);
    // A fresh flag for each run, shared so that whoever holds it can set it from another thread
    // while the run reads it.
    o.cancel = std::make_shared<std::atomic<bool>>(false);
    return o;
}

std::string random_suffix() {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once per thread from the system; the names need to be unlikely to collide, not secret.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // Both bounds are inclusive, hence the minus one. Six characters out of 36 give about 2.2
    // billion names.
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string out;
    for (int i = 0; i < 6; ++i) out.push_back(kChars[pick(engine)]);
    return out;
}

// Writes a temporary file and renames it over the target, so a reader sees the old content or the
// whole new one, never a part. The target's folder must exist.
VResult<void> write_file_atomically(const fs::path& target, std::string_view bytes, unsigned mode) {
    // In the target's own folder, because a rename works only within one file system. The ".tmp"
    // prefix is what sweep_tile_cache looks for when it clears up leftovers.
    const fs::path temp = target.parent_path() / (".tmp" + random_suffix());
    // O_EXCL makes a name that is already taken an error instead of writing into another writer's
    // file.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return io_error(temp.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    // A write may take only part of the bytes or be interrupted by a signal, so it goes on from
    // where the last one ended.
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Kept before close(), which may set errno itself and hide why the write stopped.
    const int saved = errno;
    if (::close(fd) != 0 || done != bytes.size()) {
        ::unlink(temp.c_str());
        return io_error(temp.string() + ": " + std::strerror(done != bytes.size() ? saved : errno));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return io_error(target.string() + ": " + std::strerror(e));
    }
    return {};
}

// Removes expired tiles, digests and stale temporary files, then the folders left empty. The root
// itself stays. Errors are passed over, and whatever couldn't be removed waits for the next sweep.
void sweep_tile_cache(const fs::path& root, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    // `now` is on the system clock while file times use their own, so only its distance from the
    // present is carried over: a `now` one hour ahead makes every file count as one hour older.
    const auto file_now = fs::file_time_type::clock::now() +
                          std::chrono::duration_cast<fs::file_time_type::duration>(now - std::chrono::system_clock::now());
    std::vector<fs::path> dirs;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        std::error_code e2;
        // Links are neither followed nor removed, so the sweep doesn't reach outside the root
        // through them.
        if (entry.is_symlink(e2)) continue;
        if (entry.is_directory(e2)) {
            dirs.push_back(entry.path());
            continue;
        }
        // A temporary file of a write that was cut short belongs to no writer after an hour.
        const bool temporary = entry.path().filename().string().starts_with(".tmp");
        const auto ext = entry.path().extension();
        // Files of other kinds are left alone, and the folder that holds them stays too.
        if (!temporary && ext != ".pbf" && ext != ".sha256") continue;
        const auto mtime = entry.last_write_time(e2);
        // The same age limit as in cached_tile, so a tile removed here would already have been a
        // miss.
        if (!e2 && file_now - mtime >= (temporary ? kCacheTempAge : kTileCacheAge)) fs::remove(entry.path(), e2);
    }
    // Deepest first, so emptied parents go too. A folder a running download holds stays, even
    // while it is empty still; one that is removed goes under the lock, so a run that opened it
    // meanwhile finds it gone once it holds it and makes it anew.
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    for (const auto& d : dirs) {
        const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        std::error_code e2;
        // LOCK_NB passes over a folder someone else holds instead of waiting for it. The lock
        // lasts until the close below, after the removal, and rmdir itself refuses a folder that
        // has gained a file since the test.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && fs::is_empty(d, e2) && !e2) ::rmdir(d.c_str());
        ::close(fd);
    }
}

// Checks the run's network settings and builds the client from them. Bad settings are reported as
// an invalid plan before any request is made.
VResult<VectorHttpClient> build_vector_http_client(const VectorRunOptions& options) {
    const auto& net = options.network;
    std::map<std::string, std::pair<std::string, std::string>> by_lower;  // later key order wins
    for (const auto& [name, value] : net.headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), token_char))
            return invalid_plan("Invalid request header name");
        // Control bytes other than tab are refused. A line break in a value would otherwise end
        // the header and start another one.
        if (std::any_of(value.begin(), value.end(), [](char c) {
                auto b = static_cast<unsigned char>(c);
                return (b < 0x20 && b != '\t') || b == 0x7F;
            }))
            return invalid_plan("Invalid request header value");
        // Names differing only in case share one entry, so a header isn't sent twice; the one read
        // later replaces the earlier, spelling included.
        by_lower[lower(name)] = {name, value};
    }
    http::ClientOptions o;
    o.user_agent = std::string(kVectorUserAgent);
    o.connect_timeout = std::chrono::seconds(15);
    o.timeout = std::chrono::seconds(110);
    // A redirect could lead to a host that neither the address rule nor the pin has tested.
    o.follow_redirects = false;
    for (const auto& [key, nv] : by_lower) o.headers.push_back(nv.first + ": " + nv.second);
    if (net.proxy) {
        auto parsed = http::parse_url(*net.proxy);
        if (!parsed || parsed->host.empty()) return invalid_plan("Invalid network proxy");
        o.proxy = net.proxy;
    }
    o.extra_ca_file = net.transport.extra_ca_file;
    o.connect_to = net.transport.connect_to;
    std::shared_ptr<PinnedClients> pinned;
    if (net.publicOnly) {
        // Names are looked up and tested by the pin, never by the seam's resolve entries
        // handed to libcurl as they are.
        http::GuardedFetchOptions guard;
        guard.lookup = http::lookup_with_entries(net.transport.resolve);
        guard.connect_to = net.transport.connect_to;
        guard.extra_ca_file = net.transport.extra_ca_file;
        // Takes a copy of the options as they stand, headers and proxy included, so this must come
        // after those are set and before `o` is moved away below.
        pinned = std::make_shared<PinnedClients>(o, std::move(guard));
    } else {
        o.resolve = net.transport.resolve;
    }
    // Made even when hosts are pinned, because the fetch loop reads the common headers from it.
    auto client = http::Client::create(std::move(o));
    if (!client) {
        if (net.proxy) return invalid_plan("Invalid network proxy");
        return request_failed("Could not create network client");
    }
    // Retries are capped at 8, which also keeps the doubling back-off within bounds. Options
    // without a cancel flag get one that stays false.
    return VectorHttpClient{std::move(*client), net.proxy, net.headers, net.queryParameters, net.allowLoopbackHttp,
                            options.cancel ? options.cancel : std::make_shared<std::atomic<bool>>(false),
                            static_cast<std::uint8_t>(std::min<unsigned>(options.retries, 8)), std::move(pinned)};
}

// Fetches one resource and blocks until it has arrived, failed for good or been cancelled. A
// refused address returns before a loop is set up.
VResult<std::string> fetch_vector_resource(const VectorHttpClient& client, std::string_view label, std::string_view url,
                                           const std::optional<std::string>& overpass_query, std::size_t limit) {
    auto job = make_job(client, label, url, overpass_query, limit);
    if (!job) return std::unexpected(job.error());
    FetchLoop loop(client);
    std::optional<VResult<std::string>> result;
    if (loop.cancelled()) return cancelled();
    // Must be set before add(), which may already call it; the loop below is then skipped.
    job->done = [&](VResult<std::string> r) { result = std::move(r); };
    loop.add(std::move(*job));
    while (!result) {
        // Returning here destroys the loop, which drops the transfer without calling `done`.
        if (loop.cancelled()) return cancelled();
        loop.turn();
    }
    return std::move(*result);
}

std::string tile_url(const records::MvtSource& source, const TileAddress& t) {
    // TMS counts rows from the south and the tile address from the north, so the row is mirrored:
    // at z 3 there are 8 rows, and y 2 becomes 7 - 2 = 5.
    const std::uint32_t row = source.scheme == records::VectorTileScheme::tms ? ((1u << t.z) - 1 - t.y) : t.y;
    std::string url = source.urlTemplate;
    auto replace = [&](std::string_view what, const std::string& with) {
        // Replaces each occurrence and resumes the search behind the inserted text.
        for (auto at = url.find(what); at != std::string::npos; at = url.find(what, at + with.size()))
            url.replace(at, what.size(), with);
    };
    replace("{z}", std::to_string(t.z));
    replace("{x}", std::to_string(t.x));
    replace("{y}", std::to_string(row));
    return url;
}

// A stream of one tile on one lane, so it shares the cache, retry and cancel rules of
// vector_tile_stream. The last result handed over is the answer.
TileDownload fetch_vector_tile(const VectorHttpClient& client, const records::MvtSource& source,
                               const fs::path& cache_dir, const TileAddress& tile) {
    std::optional<TileDownload> out;
    auto stream = vector_tile_stream(client, source, cache_dir, {tile}, 1, [&](TileDownload d) -> VResult<void> {
        out = std::move(d);
        return {};
    });
    if (!out) return TileDownload{tile.z, tile.x, tile.y, std::unexpected(stream ? VectorError{} : stream.error())};
    return std::move(*out);
}

// Keeps up to `concurrency` tiles going and hands each result to `consume` on the calling thread,
// in the order they finish, not that of `tiles`. A failed tile is delivered as a result and the
// stream goes on; an error returned by `consume` ends it.
VResult<void> vector_tile_stream(const VectorHttpClient& client, const records::MvtSource& source,
                                 const fs::path& cache_dir, const std::vector<TileAddress>& tiles,
                                 std::uint64_t concurrency, const std::function<VResult<void>(TileDownload)>& consume) {
    const std::size_t lanes = static_cast<std::size_t>(std::clamp<std::uint64_t>(concurrency, 1, kMaxInFlight));
    FetchLoop loop(client);
    // Declared after the loop so that it is destroyed first: its threads are joined while the loop
    // they wake still exists.
    TileWorkers workers(worker_count(lanes), loop, cache_dir);
    const auto listed = cached_names(cache_dir);
    std::size_t next = 0;
    std::optional<VectorError> stop;
    auto deliver = [&](TileDownload d) {
        // Once the consumer has refused a result it is not called again, even if more results are
        // at hand.
        if (stop) return;
        if (auto r = consume(std::move(d)); !r) stop = r.error();
    };
    // A tile is in flight from its start until its result is handed on.
    auto in_flight = [&] { return loop.active() + workers.pending(); };
    while (!stop && (next < tiles.size() || in_flight() > 0)) {
        // The consumer is told through a cancelled result, which carries the address of the next
        // unstarted tile when there is one. What it returns becomes the stream's result. Tiles
        // still with the workers aren't delivered.
        if (loop.cancelled()) {
            loop.abandon();
            TileDownload d{0, 0, 0, cancelled()};
            if (next < tiles.size()) d.z = tiles[next].z, d.x = tiles[next].x, d.y = tiles[next].y;
            return consume(std::move(d));
        }
        // Tiles being decoded or written take up lanes as well, so a slow disk holds back new
        // downloads instead of letting finished bodies pile up in memory.
        while (!stop && next < tiles.size() && in_flight() < lanes) {
            const TileAddress t = tiles[next++];
            // A hit still goes through the workers, because it has to be decoded like a downloaded
            // tile.
            if (auto bytes = listed.contains(cache_stem(t) + ".pbf") ? cached_tile(cache_dir, t) : std::nullopt) {
                workers.add({t, std::move(*bytes), true});
                continue;
            }
            auto job = make_job(client, "vector-tiles", tile_url(source, t), std::nullopt, kTileByteLimit);
            if (!job) {
                // A refused address is delivered on the spot and takes no lane, so this loop moves
                // straight on to the next tile.
                deliver(TileDownload{t.z, t.x, t.y, std::unexpected(job.error())});
                continue;
            }
            // The tile is captured by value, since `t` ends with this pass of the loop while the
            // job lives on. The rest is captured by reference and outlasts the jobs' callbacks.
            job->done = [&, t](VResult<std::string> body) {
                if (!body) return deliver(TileDownload{t.z, t.x, t.y, std::unexpected(body.error())});
                workers.add({t, std::move(*body), false});
            };
            loop.add(std::move(*job));
        }
        for (auto& d : workers.take()) deliver(std::move(d));
        // With nothing in flight a turn would only sit out its wait; the loop condition decides
        // whether tiles remain.
        if (stop || in_flight() == 0) continue;
        // Also called when only the workers are busy. Then no transfer is there to end the poll,
        // and their wakeup() does it.
        loop.turn();
        for (auto& d : workers.take()) deliver(std::move(d));
    }
    if (stop) return std::unexpected(*stop);
    return {};
}

}  // namespace tellan::vector
