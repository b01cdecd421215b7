// The tile fetch loop: one libcurl multi handle on the job's thread; each fetch is a small
// state machine (waiting for its slot, in flight, backing off) advanced by that loop.
#include "tellan/base/process/cores.hpp"
#include "tellan/core/imagery/tile_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tellan/base/utc_time.hpp"
#include "tellan/core/acquisition_observer.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/core/tile_image.hpp"
#include "tellan/base/http/client.hpp"

namespace tellan::core {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every wait is cut into slices this long, so cancel and pause act within about 100 ms.
constexpr milliseconds kSlice{100};
// While paced, requests of one job go at most this often.
constexpr milliseconds kPaceInterval{100};
// After a server asked the job to slow down, requests stay paced this much longer.
constexpr std::chrono::seconds kPaceWindow{10};
// Counted within one attempt: the sixth redirect fails, and a retry starts again at zero.
constexpr int kMaxRedirects = 5;

// Accepts tab and printable ASCII; an empty text passes. Header values go through this before they
// are parsed.
bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 32 && b <= 126);
    });
}

std::string_view trim_ascii(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

std::string lower_text(std::string_view v) {
    std::string out(v);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A missing header counts as unsupported. Parameters are cut off and case is ignored, so
// "Image/PNG; q=1" is compared as "image/png".
bool supported_media_type(const std::string* header) {
    if (!header || !visible_ascii(*header)) return false;
    std::string_view v = *header;
    v = trim_ascii(v.substr(0, v.find(';')));
    auto type = lower_text(v);
    return type == "image/png" || type == "image/jpeg" || type == "image/jpg" || type == "image/webp";
}

// The code chosen here also decides about retries: retryable accepts the codes for 429 and 5xx,
// and the other statuses end the fetch at once.
CoreError status_error(long status, const HttpSource& source, const std::string& host) {
    const auto s = std::to_string(status);
    if (status == 401 || status == 403) {
        CoreError e(source.authentication ? "SOURCE_CREDENTIAL_REJECTED" : "SOURCE_UNAUTHORIZED",
                    "图源拒绝了下载请求（HTTP " + s +
                        "）。请检查图源地址、该接口的访问授权及网络出口；预览与下载的请求条件可能不同。已有任务与缓存已保留。");
        // Carries the status as a number, which report_attempt prefers over one read from the
        // message text.
        e.diagnostic = SourceAccessFailure{static_cast<std::uint16_t>(status), host, source.id,
                                           source.authentication.has_value()};
        return e;
    }
    if (status == 404 || status == 410) return {"SOURCE_TILE_MISSING", "Tile service returned HTTP " + s};
    if (status == 429) return {"SOURCE_RATE_LIMITED", "Tile service returned HTTP 429"};
    if (status >= 500 && status <= 599) return {"SOURCE_TEMPORARY", "Tile service returned HTTP " + s};
    return {"SOURCE_UNAVAILABLE", "Tile service returned HTTP " + s};
}

// Works on the code strings, so renaming a code in status_error or classify_network_error also
// changes what is retried.
bool retryable(const CoreError& e) {
    return e.code == "SOURCE_NETWORK" || e.code == "SOURCE_TEMPORARY" || e.code == "SOURCE_RATE_LIMITED";
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The size check and decoding of a received body (step 9 and 10 of a request). Without
// `pixels`, a PNG of the right size that is proven to decode is not decoded.
CoreResult<RgbaImage> decode_tile_body(std::string_view body, std::uint16_t tile_size, bool pixels) {
    if (!pixels)
        if (auto proven = proven_png(body); proven && proven->width == tile_size && proven->height == tile_size)
            return std::move(*proven);
    // The declared size is compared before decoding, so an image with the wrong dimensions is
    // refused before memory and time go into its pixels.
    auto header = read_image_header(body);
    if (!header) return std::unexpected(io_error(header.error()));
    if (header->width != tile_size || header->height != tile_size)
        return core_fail("INVALID_TILE", "Tile dimensions do not match the source descriptor");
    auto image = decode_image(body);
    if (!image) return core_fail("INVALID_TILE", image.error());
    return std::move(*image);
}

// A few threads that decode received tiles, so that decoding never holds up the loop's
// transfers. Bodies go in by fetch id; results come back the same way and wake the loop.
class DecodeWorkers {
public:
    struct Result {
        std::uint64_t id;
        CoreResult<RgbaImage> image;
    };

    // If the system cannot start another thread, the pool goes on with those it has. It may end up
    // with none, which running() reports so that the loop decodes on its own thread instead.
    DecodeWorkers(std::size_t threads, CURLM* multi) : multi_(multi) {
        for (std::size_t i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    // The flag is set under the mutex so that a worker about to sleep cannot miss it. A worker
    // finishes the body it is decoding, and waiting jobs are left undone. The multi handle must
    // still exist here, because a finishing worker wakes it.
    ~DecodeWorkers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    bool running() const { return !threads_.empty(); }

    // `body` stays untouched and alive until the result for `id` is taken or dropped.
    void add(std::uint64_t id, const std::string* body, std::uint16_t tile_size, bool pixels) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back({id, body, tile_size, pixels});
        }
        wake_.notify_one();
    }
    // Hands over everything finished so far in one swap, so the workers are blocked only briefly
    // and each result is delivered once.
    std::vector<Result> take() {
        std::lock_guard lock(mutex_);
        std::vector<Result> out;
        out.swap(results_);
        return out;
    }
    // Drops the waiting work and waits until no body is being read.
    void cancel_all() {
        // The order matters: clearing the jobs first stops new work, the wait releases the mutex
        // so that running decodes can finish, and the results are cleared last because those
        // decodes still add theirs.
        std::unique_lock lock(mutex_);
        jobs_.clear();
        idle_.wait(lock, [&] { return busy_ == 0; });
        results_.clear();
    }

private:
    struct Job {
        std::uint64_t id;
        // Points into the Fetch that owns the body and is not a copy, so that fetch must not be
        // erased while a worker reads it.
        const std::string* body;
        std::uint16_t tile_size;
        bool pixels;
    };
    // The mutex is held throughout except while decoding, so workers decode in parallel but touch
    // the shared queues one at a time. A stop request takes precedence over waiting jobs.
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            Job job = jobs_.front();
            jobs_.pop_front();
            // Raised before the mutex is released; otherwise cancel_all could see zero while this
            // worker is about to read the body.
            ++busy_;
            lock.unlock();
            auto image = decode_tile_body(*job.body, job.tile_size, job.pixels);
            lock.lock();
            results_.push_back({job.id, std::move(image)});
            --busy_;
            idle_.notify_all();
            // One of the few multi calls that libcurl allows from another thread. It ends the
            // loop's poll early; without it a result could lie unused until the current slice runs
            // out.
            curl_multi_wakeup(multi_);
        }
    }

    CURLM* multi_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Job> jobs_;
    std::vector<Result> results_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Decoding threads of a loop with more than one lane: half the usable cores, at most four.
std::size_t decode_thread_count(std::size_t lanes) {
    // With a single lane there are no other transfers that decoding could hold up, so no threads
    // are needed.
    if (lanes < 2) return 0;
    // Six cores give 3 threads, sixteen give 4, and a single core, where the division yields 0,
    // still gives 1.
    return std::clamp<std::size_t>(process::usable_cores() / 2, 1, 4);
}

}  // namespace

// Reads either form of Retry-After, a number of seconds or a date. No value means that the text is
// unreadable; zero means that it was readable but the time has passed, and finish_attempt treats
// the two differently.
std::optional<std::chrono::nanoseconds> retry_after_delay(std::string_view value,
                                                          std::chrono::system_clock::time_point now) {
    if (!visible_ascii(value)) return std::nullopt;
    auto v = trim_ascii(value);
    auto digits = v.starts_with('+') ? v.substr(1) : v;
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t seconds = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        // A number too large for 64 bits ends here as unreadable, not as a very long wait.
        if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
        // Longer than any job may run; kept within the duration's range.
        constexpr std::uint64_t kMaxSeconds = 9'000'000'000ULL;
        // The cap of 9e9 seconds is 9e18 nanoseconds, just below the signed 64-bit limit of about
        // 9.22e18, so the conversion to nanoseconds cannot overflow.
        return std::chrono::seconds(std::min(seconds, kMaxSeconds));
    }
    // The three date forms of HTTP all begin with the day's name.
    if (v.empty() || !((v.front() >= 'A' && v.front() <= 'Z') || (v.front() >= 'a' && v.front() <= 'z')))
        return std::nullopt;
    // curl_getdate needs a terminated string, which a view does not guarantee.
    const std::string text(v);
    const time_t at = curl_getdate(text.c_str(), nullptr);
    if (at == -1) return std::nullopt;
    const auto when = std::chrono::system_clock::from_time_t(at);
    if (when <= now) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when - now);
}

// The order of the tests decides the cause. "Could not resolve proxy" contains "resolve" and is
// reported as DNS, before the proxy test is reached. `answered` says that a status had arrived,
// which turns an otherwise unexplained failure into an interrupted body.
CoreError classify_network_error(int curl_code, std::string_view text, bool answered) {
    const auto code = static_cast<CURLcode>(curl_code);
    // These errors lie in the request or its setup, so repeating it would not help. Their code is
    // not one that retryable accepts, and they carry no network cause.
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_FAILED_INIT ||
        code == CURLE_BAD_FUNCTION_ARGUMENT || code == CURLE_OUT_OF_MEMORY)
        return {"SOURCE_REQUEST_INVALID", "图源请求配置无效，请检查地址、请求头和代理设置后重试；已有任务与缓存已保留"};
    // libcurl's general text for the code is added so that the word tests still have something to
    // match when the error buffer is empty.
    const std::string all = lower_text(std::string(text) + " " + curl_easy_strerror(code));
    auto has = [&](std::string_view part) { return all.find(part) != std::string::npos; };
    NetworkCause cause;
    const char* message;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        cause = NetworkCause::timeout, message = "TIMEOUT: 图源请求超时";
    } else if (has("certificate") || has("tls") || has("ssl")) {
        cause = NetworkCause::tls, message = "TLS: 图源安全连接失败";
    } else if (has("dns") || has("resolve") || has("name or service") || has("nodename")) {
        cause = NetworkCause::dns, message = "DNS: 图源域名解析失败";
    } else if (has("tunnel") || has("proxy")) {
        cause = NetworkCause::proxy, message = "PROXY: 代理连接失败";
    } else if (code == CURLE_COULDNT_CONNECT) {
        cause = NetworkCause::connect, message = "CONNECT: 无法连接图源或代理";
    } else if (answered || code == CURLE_PARTIAL_FILE || code == CURLE_BAD_CONTENT_ENCODING) {
        cause = NetworkCause::response_body, message = "BODY: 影像响应读取中断";
    } else {
        cause = NetworkCause::request, message = "REQUEST: 图源请求失败";
    }
    CoreError e("SOURCE_NETWORK", message);
    e.diagnostic = NetworkFailure{cause};
    return e;
}

std::optional<NetworkCause> curl_network_cause(int curl_code, std::string_view text, bool answered) {
    const CoreError error = classify_network_error(curl_code, text, answered);
    if (error.diagnostic)
        if (const auto* network = std::get_if<NetworkFailure>(&*error.diagnostic)) return network->cause;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------

struct TileFetchLoop::State {
    // A fetch goes from waiting to in_flight, then to decoding if there are worker threads, and
    // then leaves the list. A failed attempt goes to backing_off and from there back to waiting,
    // so that a retry obeys the job's cooldown like a first try.
    enum class Phase { waiting, in_flight, decoding, backing_off };
    // Why on_body cut the transfer off. libcurl itself reports just a failed write, so the reason
    // has to be kept here.
    enum class Stop { none, not_image, too_large };

    struct Fetch {
        // Decoded results are matched by this number and not by address, since a fetch may be gone
        // by the time its result arrives.
        std::uint64_t id = 0;
        TileFetchRequest request;
        Done done;
        Phase phase = Phase::waiting;
        // The tries budget counts attempts, not requests sent: one that fails before it is sent
        // (a host that does not resolve, a refused connection) is a try too.
        int attempt = 0;
        // Requests libcurl started for the current send: its own resend on a fresh connection
        // after a reused one died unanswered is refused, so that try waits its back-off too.
        int sent_this_send = 0;
        bool resend_refused = false;
        // Earliest start while waiting, and the end of the pause while backing off.
        SteadyTime not_before{};
        // Set means that the server gave a readable Retry-After. Even a value of zero makes
        // finish_attempt slow the whole job.
        std::optional<std::chrono::nanoseconds> retry_after;
        // Within one attempt.
        http::Url current;
        std::string origin;
        int redirects = 0;
        // The transfer in flight.
        CURL* easy = nullptr;
        // libcurl does not copy the header list, so it must live as long as the transfer; release
        // therefore removes the handle before freeing the list.
        std::unique_ptr<curl_slist, SlistDeleter> headers;
        std::string body;
        Stop stop = Stop::none;
        char error[CURL_ERROR_SIZE] = {};
    };

    const http::Client& client;
    JobControl control;
    // At least 1. With zero lanes, advance would start nothing and run would not end while the
    // queue held a fetch.
    std::size_t lanes;
    CURLM* multi = nullptr;
    DownloadCooldown cooldown;
    std::deque<std::pair<TileFetchRequest, Done>> queue;
    // A list, because its elements keep their addresses: libcurl holds a pointer to the Fetch for
    // its callbacks, and a decoding thread holds one to its body.
    std::list<Fetch> active;
    // Counts transfers handed to libcurl, so retries and followed redirects are each counted too.
    std::uint64_t sent = 0;
    std::optional<CoreError> failure;
    // Ordered by time, so the first entry is the next one due. A multimap lets several timers
    // share one instant.
    std::multimap<SteadyTime, std::function<void()>> timers;
    std::function<void()> idle;
    std::function<void()> attempt_failed;
    std::uint64_t next_id = 0;
    std::unique_ptr<DecodeWorkers> decoders;

    State(const http::Client& c, JobControl ctl, std::size_t l)
        : client(c), control(ctl), lanes(std::max<std::size_t>(l, 1)), cooldown(DownloadCooldown::starting_at(SteadyClock::now())) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(lanes));
        if (const auto n = decode_thread_count(lanes)) {
            decoders = std::make_unique<DecodeWorkers>(n, multi);
            if (!decoders->running()) decoders.reset();
        }
    }
    // Transfers and decoding stop first, then the worker threads are joined, and the multi handle
    // goes last because the workers call curl_multi_wakeup on it.
    ~State() {
        abandon_all();
        decoders.reset();
        curl_multi_cleanup(multi);
    }

    // The handle must leave the multi before it is cleaned up. Calling this twice does no harm,
    // which is why send, finish_attempt and complete can each begin with it. The body is kept, as
    // decoding still needs it.
    void release(Fetch& f) {
        if (f.easy) {
            curl_multi_remove_handle(multi, f.easy);
            curl_easy_cleanup(f.easy);
            f.easy = nullptr;
        }
        f.headers.reset();
    }
    // Drops fetches and timers without calling any Done; their owner learns of the end from the
    // error that run returns.
    void abandon_all() {
        // No decoding thread may still read a body that is about to go.
        if (decoders) decoders->cancel_all();
        for (auto& f : active) release(f);
        active.clear();
        queue.clear();
        timers.clear();
    }

    // Returning less than n makes libcurl abort the transfer, and f->stop then tells
    // on_transfer_done why.
    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* f = static_cast<Fetch*>(user);
        const size_t n = size * count;
        long status = 0;
        curl_easy_getinfo(f->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return n;  // redirect and error bodies are not kept
        // True until something has been stored, so the type is checked before any of the body is
        // kept.
        if (f->body.empty()) {
            char* type = nullptr;
            curl_easy_getinfo(f->easy, CURLINFO_CONTENT_TYPE, &type);
            const std::string text = type ? type : "";
            if (!type || !supported_media_type(&text)) {
                f->stop = Stop::not_image;
                return 0;
            }
        }
        // Tested before appending, so the body does not grow past the limit. libcurl has already
        // undone any transfer compression, so the limit applies to the expanded size.
        if (f->body.size() + n > kMaxTileBodyBytes) {
            f->stop = Stop::too_large;
            return 0;
        }
        f->body.append(data, n);
        return n;
    }

    // libcurl calls this once a connection is ready and just before it sends the request. A second
    // call within one send is the silent resend, which is aborted here and turned into an ordinary
    // retry by on_transfer_done.
    static int on_request(void* user, char*, char*, int, int) {
        auto* f = static_cast<Fetch*>(user);
        if (f->sent_this_send > 0) {
            f->resend_refused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        ++f->sent_this_send;
        return CURL_PREREQFUNC_OK;
    }

    // Sends the current address of `f` (a new attempt or a redirect).
    std::optional<CoreError> send(Fetch& f) {
        release(f);
        const auto& source = *f.request.source;
        static const std::optional<std::string> kNoToken;
        // The token is added afresh for each send and is not stored in f.current. The address
        // given to the observer and used for resolving redirects therefore has no token in its
        // query.
        auto built = authenticate_tile_request(f.current, source, f.request.token ? *f.request.token : kNoToken);
        if (!built) return built.error();
        f.easy = curl_easy_init();
        if (!f.easy) return classify_network_error(CURLE_FAILED_INIT, "", false);
        const http::Client& with = f.request.client ? *f.request.client : client;
        with.configure_handle(f.easy);
        curl_slist* list = nullptr;
        // CURLOPT_HTTPHEADER replaces the whole list, so the client's own headers and the
        // authentication header have to go into one list.
        for (const auto& h : with.options().headers) list = curl_slist_append(list, h.c_str());
        for (const auto& h : built->headers) list = curl_slist_append(list, h.c_str());
        f.headers.reset(list);
        if (list) curl_easy_setopt(f.easy, CURLOPT_HTTPHEADER, list);
        http::set_request_url(f.easy, built->url);
        curl_easy_setopt(f.easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(f.easy, CURLOPT_ERRORBUFFER, f.error);
        curl_easy_setopt(f.easy, CURLOPT_WRITEFUNCTION, &State::on_body);
        curl_easy_setopt(f.easy, CURLOPT_WRITEDATA, &f);
        curl_easy_setopt(f.easy, CURLOPT_PRIVATE, &f);
        curl_easy_setopt(f.easy, CURLOPT_PREREQFUNCTION, &State::on_request);
        curl_easy_setopt(f.easy, CURLOPT_PREREQDATA, &f);
        // Compressed transfer encodings are decoded by libcurl; the body stays the image.
        curl_easy_setopt(f.easy, CURLOPT_ACCEPT_ENCODING, "");
        // Clears what the previous send left; otherwise a retry would append to a half-received
        // body or inherit an old stop reason.
        f.body.clear();
        f.stop = Stop::none;
        f.error[0] = 0;
        f.sent_this_send = 0;
        f.resend_refused = false;
        if (curl_multi_add_handle(multi, f.easy) != CURLM_OK) return classify_network_error(CURLE_FAILED_INIT, "", false);
        f.phase = Phase::in_flight;
        ++sent;
        return std::nullopt;
    }

    // Begins again at the request's own address, so a retry follows any redirects anew. If send
    // fails, finish_attempt may erase `f`, and nothing may use it afterwards.
    void start_attempt(Fetch& f) {
        f.retry_after.reset();
        f.current = f.request.address;
        f.origin = http::url_origin(f.current);
        f.redirects = 0;
        if (auto error = send(f)) finish_attempt(f, std::move(*error));
    }

    // A failed attempt: retried after its back-off, or the fetch's result.
    void finish_attempt(Fetch& f, CoreError error) {
        release(f);
        const auto now = SteadyClock::now();
        if (f.attempt + 1 < kTileFetchAttempts && retryable(error)) {
            // The pause doubles with each attempt: 1 s, 2 s, 4 s. A longer Retry-After replaces it
            // and a shorter one is ignored.
            std::chrono::nanoseconds delay = std::chrono::seconds(1LL << f.attempt);
            if (f.retry_after && *f.retry_after > delay) delay = *f.retry_after;
            const auto remaining = control.limit - (now - control.start);
            // A retry that could not start before the job's time limit is not scheduled, and the
            // fetch fails at once.
            if (remaining > std::chrono::nanoseconds(0) && delay < remaining) {
                // Being asked to slow down holds back the whole job; other failures delay this
                // tile alone. For a 429 on the first attempt without Retry-After, nothing starts
                // for 1 s, and requests stay paced until 11 s from now. The max keeps a later,
                // shorter answer from cutting a longer pause.
                if (error.code == "SOURCE_RATE_LIMITED" || f.retry_after) {
                    cooldown.until = std::max(cooldown.until, now + delay);
                    cooldown.pace_until = std::max(cooldown.pace_until, cooldown.until + kPaceWindow);
                }
                f.phase = Phase::backing_off;
                f.not_before = now + delay;
                // Must come before the attempt is counted up, since the report gives the number as
                // f.attempt + 1.
                report_attempt(f, error, delay);
                ++f.attempt;
                return;
            }
        }
        report_attempt(f, error, std::nullopt);
        complete(f, std::unexpected(std::move(error)));
    }

    // Tells the job's observer of a failed try as it happens: its cause, host and number,
    // and when the next one goes out (none when the tile gives up).
    void report_attempt(const Fetch& f, const CoreError& error, std::optional<std::chrono::nanoseconds> retry_in) {
        AttemptDiagnostic attempt;
        attempt.error_code = error.code;
        if (error.diagnostic)
            if (const auto* network = std::get_if<NetworkFailure>(&*error.diagnostic)) attempt.cause = network->cause;
        // A status is looked for only if there is no network cause, because a transfer that failed
        // on the way has none to report.
        if (!attempt.cause) attempt.http_status = error.http_status ? error.http_status : diagnostic_http_status(error.message);
        if (error.diagnostic)
            if (const auto* access = std::get_if<SourceAccessFailure>(&*error.diagnostic)) attempt.http_status = access->httpStatus;
        attempt.attempt = static_cast<std::uint32_t>(f.attempt + 1);
        attempt.attempts = kTileFetchAttempts;
        if (retry_in) attempt.retry_at = format_rfc3339(UtcTime::from_unix(UtcTime::now().plus_nanos(retry_in->count()).seconds));
        {
            SourceIndexBinding binding(f.request.source_index);
            observer_record_attempt(f.current, std::move(attempt));
        }
        if (attempt_failed) attempt_failed();
    }

    // The callback runs last, after the fetch has left the list, so it finds the lane free and may
    // add new requests. `f` is destroyed here, and callers must not touch it after this returns.
    void complete(Fetch& f, CoreResult<FetchedTile> result) {
        release(f);
        Done done = std::move(f.done);
        for (auto it = active.begin(); it != active.end(); ++it)
            if (&*it == &f) {
                active.erase(it);
                break;
            }
        done(std::move(result));
    }

    // The order of the checks matters: a refused resend and a broken transfer come first, then the
    // status, then the content. Each path ends in a call that may erase `f`.
    void on_transfer_done(Fetch& f, CURLcode code) {
        long status = 0;
        curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &status);
        const auto& source = *f.request.source;
        if (f.resend_refused) {
            // libcurl wanted to resend on a fresh connection after the reused one died unanswered.
            f.resend_refused = false;
            return finish_attempt(f, classify_network_error(CURLE_RECV_ERROR, "", false));
        }
        // If on_body stopped the transfer itself, the write error is expected, and the checks
        // below name the real reason.
        if (code != CURLE_OK && f.stop == Stop::none) {
            auto text = std::string(f.error);
            return finish_attempt(f, classify_network_error(code, text, status > 0));
        }
        {
            SourceIndexBinding binding(f.request.source_index);
            observer_record_response(f.current, static_cast<std::uint16_t>(status));
        }
        if (status >= 300 && status <= 399) return redirect(f);
        if (status == 429 || (status >= 500 && status <= 599)) {
            char* value = nullptr;
            curl_header* header = nullptr;
            if (curl_easy_header(f.easy, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header)
                value = header->value;
            // The value lives in the handle's memory, so it must be read before finish_attempt
            // releases the handle.
            if (value) f.retry_after = retry_after_delay(value);
        }
        if (status < 200 || status > 299) return finish_attempt(f, status_error(status, source, f.current.host));
        // The type is checked again because on_body is not called for an empty body, and such a
        // response would otherwise go on to decoding.
        if (f.stop == Stop::not_image || !content_type_ok(f)) return finish_attempt(f, not_image(source));
        if (f.stop == Stop::too_large) return finish_attempt(f, CoreError("INVALID_TILE", "Tile response exceeds 16 MiB"));
        // The handle is freed before decoding starts. The fetch still occupies its lane, which
        // limits how many received bodies wait in memory.
        release(f);
        if (decoders) {
            f.phase = Phase::decoding;
            decoders->add(f.id, &f.body, source.tileSize, f.request.pixels);
            return;
        }
        decoded(f, decode_tile_body(f.body, source.tileSize, f.request.pixels));
    }

    void decoded(Fetch& f, CoreResult<RgbaImage> image) {
        if (!image) return finish_attempt(f, std::move(image.error()));
        complete(f, FetchedTile{std::move(*image), std::move(f.body)});
    }

    void take_decoded() {
        if (!decoders) return;
        for (auto& result : decoders->take()) {
            // A Done called for an earlier result may have failed the loop; the remaining results
            // are then dropped.
            if (failure) return;
            auto it = std::find_if(active.begin(), active.end(), [&](const Fetch& f) { return f.id == result.id; });
            if (it != active.end() && it->phase == Phase::decoding) decoded(*it, std::move(result.image));
        }
    }

    bool content_type_ok(Fetch& f) {
        char* type = nullptr;
        curl_easy_getinfo(f.easy, CURLINFO_CONTENT_TYPE, &type);
        if (!type) return false;
        const std::string text(type);
        return supported_media_type(&text);
    }

    static CoreError not_image(const HttpSource& source) {
        return source.authentication ? CoreError("INVALID_TILE", "图源未返回影像，请检查 Key/Token 和服务参数。")
                                     : CoreError("INVALID_TILE", "Tile response is not a supported image");
    }

    void redirect(Fetch& f) {
        // The count is tested before it is raised, so five redirects are followed and the sixth
        // ends the fetch with a code that is not retried.
        if (f.redirects >= kMaxRedirects)
            return finish_attempt(f, CoreError("SOURCE_REDIRECT_LIMIT", "Tile service redirected more than five times"));
        curl_header* header = nullptr;
        if (curl_easy_header(f.easy, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header ||
            !visible_ascii(header->value))
            return finish_attempt(f, CoreError("SOURCE_REDIRECT_INVALID", "Tile redirect has no valid location"));
        // Location may be relative, such as "/b.png", and is resolved against the address that
        // sent it.
        auto resolved = http::resolve_reference(http::url_serialize(f.current), header->value);
        auto next = resolved ? http::parse_url(*resolved) : std::nullopt;
        if (!next) return finish_attempt(f, CoreError("SOURCE_REDIRECT_INVALID", "Tile redirect location is invalid"));
        // Scheme, host and port must stay the same, since send attaches the token again at the new
        // address. Credentials inside the target are refused as well.
        if (http::url_origin(*next) != f.origin || !next->username.empty() || next->password)
            return finish_attempt(f, CoreError("SOURCE_REDIRECT_DENIED",
                                               "Tile redirects must remain on the configured source origin"));
        f.current = std::move(*next);
        ++f.redirects;
        // A redirect is sent at once, without waiting for the cooldown and without using up an
        // attempt.
        if (auto error = send(f)) finish_attempt(f, std::move(*error));
    }

    // Starts queued fetches into free lanes and sends those whose slot has come; the next
    // instant at which a waiting or backing-off fetch needs the loop.
    SteadyTime advance(SteadyTime now) {
        while (active.size() < lanes && !queue.empty()) {
            auto& f = active.emplace_back();
            f.id = ++next_id;
            f.request = std::move(queue.front().first);
            f.done = std::move(queue.front().second);
            queue.pop_front();
            f.not_before = std::max(now, f.request.not_before);
        }
        SteadyTime next = now + kSlice;
        // Checks for a failure before each fetch, because start_attempt can run a Done or a hook
        // that calls fail.
        for (auto it = active.begin(); it != active.end() && !failure;) {
            Fetch& f = *it++;
            if (f.phase == Phase::backing_off) {
                if (f.not_before > now) {
                    next = std::min(next, f.not_before);
                    continue;
                }
                // Falls through to the checks below, so a retry whose pause is over still waits
                // for the job's cooldown.
                f.phase = Phase::waiting;
                f.not_before = now;
            }
            if (f.phase != Phase::waiting) continue;
            const auto target = std::max(f.not_before, cooldown.until);
            if (target > now) {
                next = std::min(next, target);
                continue;
            }
            // Moves the next slot 100 ms ahead, so the other waiting fetches in this same pass
            // find their target in the future. Outside the paced time the slot stays in the past,
            // and all lanes may start together.
            if (now < cooldown.pace_until) cooldown.until = now + kPaceInterval;
            start_attempt(f);  // may complete `f` and erase it; `it` already moved on
        }
        return next;
    }

    // One pass checks for a stop, fires timers, runs the idle hook, starts fetches, moves
    // transfers and collects results. The hooks and Done callbacks run on this thread and signal
    // trouble through fail, so `failure` is tested after them.
    CoreResult<void> run() {
        for (;;) {
            if (failure) break;
            auto now = SteadyClock::now();
            if (auto stop = job_checkpoint(control, now); !stop) {
                abandon_all();
                return std::unexpected(stop.error());
            }
            while (!timers.empty() && timers.begin()->first <= now && !failure) {
                auto fire = std::move(timers.begin()->second);
                // Erased before it fires, since the callback may add timers. One that adds itself
                // again must choose a later time, or this loop keeps firing it.
                timers.erase(timers.begin());
                fire();
            }
            if (idle && !failure) {
                auto hook = idle;  // the hook may replace itself
                hook();
            }
            if (failure) break;
            // An idle hook keeps the loop running even when nothing is left to fetch, until the
            // hook is taken away or the job stops.
            if (active.empty() && queue.empty() && timers.empty() && !idle) break;
            auto next = advance(now);
            if (!timers.empty()) next = std::min(next, timers.begin()->first);
            // The clock is read again because advance took time. If the next instant has already
            // passed, the clamp makes the wait zero.
            now = SteadyClock::now();
            const auto wait = std::clamp(std::chrono::duration_cast<milliseconds>(next - now), milliseconds(0), kSlice);
            int running = 0;
            // Run before the poll so that newly added transfers open their connections and the
            // poll has something to wait for.
            curl_multi_perform(multi, &running);
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Fetch* f = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &f);
                // Handling the message removes its handle, after which `msg` is no longer valid,
                // so its result is passed by value and nothing is read from it later.
                if (f) on_transfer_done(*f, msg->data.result);
                if (failure) break;
            }
            take_decoded();
        }
        if (failure) {
            abandon_all();
            auto error = std::move(*failure);
            // Cleared so that a later run does not end at once with the old error.
            failure.reset();
            return std::unexpected(std::move(error));
        }
        return {};
    }
};

TileFetchLoop::TileFetchLoop(const http::Client& client, JobControl control, std::size_t lanes)
    : state_(std::make_unique<State>(client, control, lanes)) {}
TileFetchLoop::~TileFetchLoop() = default;

// Only queues; nothing is sent until run. No lock guards the state, so these methods belong on the
// thread that runs the loop, which includes its callbacks.
void TileFetchLoop::add(TileFetchRequest request, Done done) { state_->queue.emplace_back(std::move(request), std::move(done)); }
CoreResult<void> TileFetchLoop::run() { return state_->run(); }
void TileFetchLoop::add_timer(SteadyTime at, std::function<void()> fire) { state_->timers.emplace(at, std::move(fire)); }
void TileFetchLoop::set_idle(std::function<void()> idle) { state_->idle = std::move(idle); }
void TileFetchLoop::on_attempt_failed(std::function<void()> hook) { state_->attempt_failed = std::move(hook); }
// The first error wins, and later ones are ignored. This only marks the loop as failed; run
// notices it at its next check and drops the remaining work.
void TileFetchLoop::fail(CoreError error) {
    if (!state_->failure) state_->failure = std::move(error);
}
std::size_t TileFetchLoop::queued() const { return state_->queue.size(); }
std::size_t TileFetchLoop::active() const { return state_->active.size(); }
std::uint64_t TileFetchLoop::requests_sent() const { return state_->sent; }
DownloadCooldown& TileFetchLoop::cooldown() { return state_->cooldown; }

// A loop with one lane, which therefore has no decoding threads and decodes in place. Blocks until
// the tile is there, its attempts are used up or the job stops.
CoreResult<FetchedTile> fetch_tile(const http::Client& client, const TileFetchRequest& request,
                                   const JobControl& control) {
    TileFetchLoop loop(client, control, 1);
    std::optional<CoreResult<FetchedTile>> result;
    loop.add(request, [&](CoreResult<FetchedTile> r) { result = std::move(r); });
    if (auto ran = loop.run(); !ran) return std::unexpected(ran.error());
    // Holds a value here: run succeeds only when no fetch is left, and a fetch leaves the list by
    // calling its Done unless the whole loop is abandoned with an error.
    return std::move(*result);
}

}  // namespace tellan::core
