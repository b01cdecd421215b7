// The bundle download loop. Each queued resource is a small state machine (waiting for a
// slot, in flight, pausing before a retry) advanced by one libcurl multi handle on the
// caller's thread; finished bodies are rewritten and written there too, so the reference
// context, the manifest and the counters need no lock. Written files are flushed on other
// threads once the last is written, while the manifest is written and checked.
#include "tellan/tiles3d/bundle_download.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netdb.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/file_sync.hpp"
#include "tellan/base/gzip.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/process/cores.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"
#include "tellan/core/imagery/tile_fetch.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/tiles3d/connection_rule.hpp"
#include "tellan/tiles3d/implicit.hpp"
#include "tellan/tiles3d/rewrite.hpp"

namespace tellan::tiles3d {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{15'000};
constexpr milliseconds kRequestTimeout{120'000};
// Waits are cut into slices this long so a cancel acts promptly.
constexpr milliseconds kSlice{100};
constexpr int kMaxRedirects = 5;
constexpr std::string_view kCancelled = "3D Tiles download cancelled";
constexpr std::uint64_t kProgressEvery = 16;
// The most a body's announced length reserves before any of it came.
constexpr std::uint64_t kReservedBody = 16u << 20;
// libcurl's receive buffer for each transfer (its default is 16 KiB, the curl tool's 100 KiB):
// a tile of a few tens of KiB then comes in one read and one callback.
constexpr long kReceiveBuffer = 100 * 1024;
constexpr std::size_t kWriterThreads = 4;
constexpr std::size_t kPendingBytes = 4u << 20;
// A tileset document being rewritten pauses once this many requests wait, and goes on
// when fewer than `kQueueLow` do; at most `kPausedDocuments` are paused at once (more run
// to their end).
constexpr std::size_t kQueueHigh = 256;
constexpr std::size_t kQueueLow = 64;
constexpr std::size_t kPausedDocuments = 8;

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

bool download_same_origin(const std::string& a, const std::string& b) {
    auto ua = http::parse_url(a), ub = http::parse_url(b);
    return ua && ub && ua->scheme == ub->scheme && ua->host == ub->host && ua->port_or_default() == ub->port_or_default();
}

bool visible_location(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
}

// Whether `line` starts with `lowered` in any letter case.
bool starts_with_any_case(std::string_view line, std::string_view lowered) {
    if (line.size() < lowered.size()) return false;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowered[i]) return false;
    }
    return true;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Fetch {
    ResourceRequest request;
    std::string first_url;  // where every attempt starts
    std::string url;        // current address (after redirects)
    std::uint64_t attempt = 0;
    int redirects = 0;
    CURL* easy = nullptr;
    std::unique_ptr<curl_slist, SlistFree> headers;
    std::unique_ptr<curl_slist, SlistFree> tunnel;  // behind a proxy: the tested address to tunnel to
    std::string body;
    std::string location;
    // The answer said its body is gzip-compressed (Content-Encoding).
    bool gzip_coded = false;
    bool too_large = false;
    bool pausing = false;
    Clock::time_point resume_at;
    const ConnectionRule* rule = nullptr;
    std::uint64_t limit = 0;
};

// Whether a Content-Encoding value is gzip ("x-gzip" is its older name).
bool names_gzip(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    value = value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
    return (value.size() == 4 && starts_with_any_case(value, "gzip")) ||
           (value.size() == 6 && starts_with_any_case(value, "x-gzip"));
}

// Turns an attempt's outcome into the loop's answer: false (not finished) or the failure.
std::expected<bool, std::string> not_finished(std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return false;
}

// A resource file of the staging folder, written once, closed, and flushed later with the
// others; its write-back starts at once so that the flush finds it done. Writers that share
// a folder make their files under `creating`: the kernel spins on the folder's lock while
// another thread creates a file in it, this waits asleep.
std::expected<void, std::string> write_staged(int folder_fd, const std::string& name, std::string_view bytes,
                                              std::mutex* creating = nullptr) {
    std::unique_lock<std::mutex> created;
    if (creating) created = std::unique_lock(*creating);
    const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (created) created.unlock();
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!fs::write_all(fd, bytes)) {
        const int saved = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(saved)));
    }
    fs::start_writeback(fd);
    ::close(fd);
    return {};
}

// A rewritten tileset document written into the staging folder piece by piece as its
// rewriting hands the text over, digested on the way; the file is made at the first piece.
struct StagedStream {
    int folder_fd = AT_FDCWD;
    std::string name;
    int fd = -1;
    Sha256 digest;
    std::uint64_t bytes = 0;

    ~StagedStream() {
        if (fd >= 0) ::close(fd);
    }

    std::expected<void, std::string> write(std::string_view piece) {
        if (fd < 0) {
            fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
        }
        if (!fs::write_all(fd, piece)) return std::unexpected(std::string(std::strerror(errno)));
        digest.update(piece);
        bytes += piece.size();
        return {};
    }

    int release() { return std::exchange(fd, -1); }
};

std::string publish_failure(int error) { return "Cannot publish 3D Tiles bundle: " + std::string(std::strerror(error)); }

// The staged folder, every file of which is already durable, renamed into place; the
// parent folder is flushed so the new name survives a crash too.
std::expected<void, std::string> publish(const stdfs::path& staging, const stdfs::path& output) {
    if (syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(publish_failure(errno));
    if (!fs::sync_path(output.parent_path())) return std::unexpected(publish_failure(errno));
    return {};
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The staged resource files are flushed once the last of them is written, by name, in
// pieces of the folder's listing: flushes running while files are still being made in the
// same folder made each creation several times dearer on ext4. The folder is flushed too.
constexpr std::size_t kFlushPiece = 4096;

std::expected<void, std::string> sync_folder_files(int folder_fd) {
    const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(publish_failure(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int saved = errno;
        ::close(fd);
        return std::unexpected(publish_failure(saved));
    }
    fs::WrittenFiles piece{folder_fd, {}};
    std::expected<void, std::string> done;
    auto flush = [&] {
        if (auto synced = fs::sync_written_files({&piece}); !synced)
            done = std::unexpected(publish_failure(synced.error().error));
        piece.names.clear();
    };
    while (done) {
        // Only readdir's own failure counts: a flush before it may leave errno set.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) done = std::unexpected(publish_failure(errno));
            break;
        }
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        piece.names.emplace_back(entry->d_name);
        if (piece.names.size() == kFlushPiece) flush();
    }
    if (done && !piece.names.empty()) flush();
    ::closedir(dir);
    return done;
}

// Writes and digests the staged resource files on threads of their own, so the loop only
// fetches and rewrites. At most `kPendingBytes` wait to be written (or one larger
// resource); the loop waits when that much is handed over.
class StagedWriter {
public:
    StagedWriter(int folder_fd, const std::atomic<bool>* cancel) : cancel_(cancel), listing_(folder_fd) {
        folder_fd_ = folder_fd;
        try {
            // More writers than cores to run them only take turns.
            const std::size_t writers = std::clamp<std::size_t>(process::usable_cores(), 1, kWriterThreads);
            for (std::size_t t = 0; t < writers; ++t) threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) throw;
        }
    }
    // What is still queued is dropped: the download failed.
    ~StagedWriter() {
        {
            std::lock_guard lock(mutex_);
            jobs_.clear();
        }
        stop();
    }

    std::expected<void, std::string> add(std::string name, std::string path, std::string kind, std::string bytes) {
        std::unique_lock lock(mutex_);
        while (!room_.wait_for(lock, kSlice, [&] {
            return !failure_.empty() || pending_bytes_ == 0 || pending_bytes_ + bytes.size() <= kPendingBytes;
        }))
            if (cancelled(cancel_)) return std::unexpected(std::string(kCancelled));
        if (!failure_.empty()) return std::unexpected(failure_);
        pending_bytes_ += bytes.size();
        jobs_.push_back({std::move(name), std::move(path), std::move(kind), std::move(bytes)});
        work_.notify_one();
        return {};
    }

    // A file written elsewhere and handed over open: closed, flushed with the others, listed.
    std::expected<void, std::string> add_written(int fd, std::string_view path, std::string_view kind,
                                                 std::uint64_t bytes, const Digest& sha256) {
        fs::start_writeback(fd);
        ::close(fd);
        return list(path, kind, bytes, sha256);
    }

    // A file written and flushed elsewhere, listed.
    std::expected<void, std::string> list(std::string_view path, std::string_view kind, std::uint64_t bytes,
                                          const Digest& sha256) {
        std::lock_guard lock(mutex_);
        return listing_.add(path, kind, bytes, sha256);
    }

    // Every file written and their flush started: the files listed.
    std::expected<BundleListing, std::string> finish() {
        {
            std::unique_lock lock(mutex_);
            while (!room_.wait_for(lock, kSlice, [&] { return !failure_.empty() || (jobs_.empty() && writing_ == 0); }))
                if (cancelled(cancel_)) return std::unexpected(std::string(kCancelled));
            if (!failure_.empty()) return std::unexpected(failure_);
        }
        stop();
        flushing_ = std::async(std::launch::async, [fd = folder_fd_] { return sync_folder_files(fd); });
        return std::exchange(listing_, BundleListing{});
    }

    // After `finish`: every file durable.
    std::expected<void, std::string> durable() { return flushing_.get(); }

private:
    struct Job {
        std::string name;
        std::string path;
        std::string kind;
        std::string bytes;
    };

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

    // Takes up to `kBatch` queued files, digests them side by side and writes them one after
    // another.
    void work() {
        std::vector<Job> batch;
        std::vector<std::string_view> texts;
        std::vector<Digest> digests(kBatch);
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            batch.clear();
            // Enough files to digest side by side, or else one.
            const std::size_t take = jobs_.size() >= kSha256EachFewest ? kBatch : 1;
            while (!jobs_.empty() && batch.size() < take) {
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            writing_ += batch.size();
            lock.unlock();
            texts.assign(batch.size(), {});
            for (std::size_t i = 0; i < batch.size(); ++i) texts[i] = batch[i].bytes;
            sha256_each(texts, digests.data());
            for (std::size_t i = 0; i < batch.size(); ++i) {
                Job& job = batch[i];
                auto w = write_staged(folder_fd_, job.name, job.bytes, &creating_);
                lock.lock();
                --writing_;
                pending_bytes_ -= job.bytes.size();
                if (!w && failure_.empty()) failure_ = w.error();
                if (w)
                    if (auto listed = listing_.add(job.path, job.kind, job.bytes.size(), digests[i]);
                        !listed && failure_.empty())
                        failure_ = listed.error();
                room_.notify_all();
                lock.unlock();
                std::string().swap(job.bytes);
            }
            lock.lock();
        }
    }

    static constexpr std::size_t kBatch = 16;

    const std::atomic<bool>* cancel_;
    int folder_fd_ = -1;
    std::mutex mutex_;
    std::mutex creating_;
    std::condition_variable work_, room_;
    std::deque<Job> jobs_;
    std::size_t pending_bytes_ = 0;
    std::size_t writing_ = 0;
    bool stopping_ = false;
    std::string failure_;
    BundleListing listing_;
    std::vector<std::thread> threads_;
    // The flush of every staged file, from `finish` on; waited for before the folder goes.
    std::future<std::expected<void, std::string>> flushing_;
};

// A tileset document rewritten on a thread of its own in step with the loop: only one of
// the two runs at any time (the reference context is never shared), and the document hands
// control back while the queue is full, so the queue never holds every reference of a
// large tileset at once.
class DocumentTask {
public:
    DocumentTask(ReferenceContext& context, ResourceRequest request, std::string body,
                 std::unique_ptr<StagedStream> stream)
        : request(std::move(request)), stream(std::move(stream)), context_(context), body_(std::move(body)) {
        thread_ = std::thread([this] { run(); });
    }
    // A paused rewriting is ended as cancelled.
    ~DocumentTask() {
        {
            std::lock_guard lock(mutex_);
            aborting_ = true;
            task_turn_ = true;
        }
        turn_.notify_all();
        thread_.join();
    }

    // Runs the rewriting until it pauses or ends; true once it ended (`result` is then set).
    bool resume() {
        std::unique_lock lock(mutex_);
        task_turn_ = true;
        turn_.notify_all();
        turn_.wait(lock, [&] { return !task_turn_; });
        return ended_;
    }

    // On the task's thread, after a request was queued: pauses while the queue is full;
    // false when the download ends meanwhile.
    bool pause_when_full() {
        if (context_.queue.size() < kQueueHigh) return true;
        ResourceRequest current = std::move(context_.current);
        auto spill = std::exchange(context_.spill, nullptr);
        {
            std::unique_lock lock(mutex_);
            task_turn_ = false;
            turn_.notify_all();
            turn_.wait(lock, [&] { return task_turn_; });
            if (aborting_) return false;
        }
        context_.current = std::move(current);
        context_.spill = std::move(spill);
        return true;
    }

    ResourceRequest request;
    // Where the rewritten text goes while it is written.
    std::unique_ptr<StagedStream> stream;
    std::expected<RewrittenResource, std::string> result = std::unexpected(std::string(kCancelled));

private:
    void run() {
        {
            std::unique_lock lock(mutex_);
            turn_.wait(lock, [&] { return task_turn_; });
            if (aborting_) return;
        }
        context_.current = request;
        context_.spill = [this](std::string_view piece) { return stream->write(piece); };
        result = rewrite_resource(body_, context_, request.kind);
        context_.spill = nullptr;
        std::string().swap(body_);
        std::lock_guard lock(mutex_);
        ended_ = true;
        task_turn_ = false;
        turn_.notify_all();
    }

    ReferenceContext& context_;
    std::string body_;
    std::mutex mutex_;
    std::condition_variable turn_;
    bool task_turn_ = false;
    bool ended_ = false;
    bool aborting_ = false;
    std::thread thread_;
};

// Whether a body is worth a paused rewriting: a JSON object that may be a tileset.
bool tileset_like(std::string_view body) {
    const auto first = body.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && body[first] == '{' && body.find("\"root\"") != std::string_view::npos;
}

struct Loop {
    const Tiles3dDownloadOptions& options;
    const std::atomic<bool>* cancel;
    const ProgressSink& progress;
    http::Client client;
    ConnectionRule rule;
    stdfs::path staging;
    Descriptor assets;
    ReferenceContext context;
    std::list<Fetch> active;
    CURLM* multi = nullptr;
    std::uint64_t written = 0;
    std::uint64_t done = 0;
    std::unique_ptr<StagedWriter> writer;
    // Paused tileset rewritings, the latest last; the one running, while the loop waits.
    std::vector<std::unique_ptr<DocumentTask>> tasks;
    DocumentTask* running_task = nullptr;

    ~Loop() {
        tasks.clear();
        for (auto& f : active) release(f);
        for (CURL* easy : idle_handles) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }

    // Easy handles of finished transfers, reset and kept for the next ones.
    std::vector<CURL*> idle_handles;

    // The tested tunnel target of each host and port a public-only download reached, or its
    // refusal: a host is looked up once per download.
    std::map<std::string, std::expected<std::string, std::string>> tested;
    std::expected<std::string, std::string> tested_target(const std::string& url) {
        auto parsed = http::parse_url(url);
        if (!parsed) return std::unexpected(std::string(kNotPublicRefusal));
        const std::string key = parsed->host + ":" + std::to_string(parsed->port_or_default().value_or(0));
        if (auto it = tested.find(key); it != tested.end()) return it->second;
        auto target = proxy_tunnel_target(url, options.resolve);
        // A name that did not resolve is looked up again at its next try.
        if (target || target.error() == kNotPublicRefusal) tested.emplace(key, target);
        return target;
    }

    void release(Fetch& f) {
        if (!f.easy) return;
        curl_multi_remove_handle(multi, f.easy);
        if (idle_handles.size() < options.limits.concurrency) {
            curl_easy_reset(f.easy);
            idle_handles.push_back(f.easy);
        } else {
            curl_easy_cleanup(f.easy);
        }
        f.easy = nullptr;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* f = static_cast<Fetch*>(user);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            f->location.clear();
            f->gzip_coded = false;
        }
        if (starts_with_any_case(line, "content-encoding:")) f->gzip_coded = names_gzip(line.substr(17));
        if (line.size() > 9 && starts_with_any_case(line, "location:")) {
            auto value = line.substr(9);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            // The white space around a value is not part of it.
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                      value.back() == '\t'))
                value.remove_suffix(1);
            f->location = std::string(value);
        }
        return size * count;
    }

    static size_t on_write(char* data, size_t size, size_t count, void* user) {
        auto* f = static_cast<Fetch*>(user);
        const std::size_t n = size * count;
        long status = 0;
        curl_easy_getinfo(f->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return n;  // error and redirect bodies are dropped
        if (f->body.size() + n > f->limit) {
            f->too_large = true;
            return 0;
        }
        // Sized once by the length announced (up to a bound, the rest grown as it comes),
        // so that a long body is not copied and held twice while it grows.
        if (f->body.empty()) {
            curl_off_t announced = -1;
            curl_easy_getinfo(f->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced > 0)
                f->body.reserve(std::min<std::uint64_t>({static_cast<std::uint64_t>(announced), f->limit, kReservedBody}));
        }
        f->body.append(data, n);
        return n;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* loop = static_cast<Loop*>(user);
        return cancelled(loop->cancel) ? 1 : 0;
    }

    static int on_prereq(void* user, char* primary_ip, char*, int, int) {
        auto* f = static_cast<Fetch*>(user);
        return f->rule->allows(primary_ip ? primary_ip : "") ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
    }

    std::expected<void, std::string> start(Fetch& f) {
        if (!idle_handles.empty()) {
            f.easy = idle_handles.back();
            idle_handles.pop_back();
        } else {
            f.easy = curl_easy_init();
        }
        if (!f.easy) return std::unexpected("3D Tiles network request failed");
        f.body.clear();
        f.location.clear();
        f.too_large = false;
        f.rule = &rule;
        f.limit = options.limits.max_resource_bytes;
        client.configure_handle(f.easy);
        f.tunnel.reset();
        if (rule.public_only && (options.proxy || options.public_only)) {
            // The host's addresses are tested before any connection is made: an address the
            // agent gave, and any behind a proxy, where the tunnel goes to the first of them
            // so that the proxy never looks the name up.
            auto target = tested_target(f.url);
            if (!target && target.error() == kNotPublicRefusal) {
                report(f, false, 0, core::kPrivateAddressFailure);
                return std::unexpected(target.error());
            }
            if (!target) {
                // A host that resolved to none is tried again, as a connection's own lookup is.
                if (f.attempt >= options.limits.max_retries) report(f, false, 0, "SOURCE_NETWORK", core::NetworkCause::dns);
                return attempt_failed(f, target.error(), false);
            }
            if (options.proxy) {
                curl_slist* list = nullptr;
                for (const auto& entry : options.connect_to) list = curl_slist_append(list, entry.c_str());
                if (!target->empty()) list = curl_slist_append(list, target->c_str());
                f.tunnel.reset(list);
                if (list) curl_easy_setopt(f.easy, CURLOPT_CONNECT_TO, list);
                curl_easy_setopt(f.easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
            }
        }
        std::vector<std::string> lines;
        if (!options.limits.headers.empty() && download_same_origin(f.url, options.tilesetUrl))
            for (const auto& [name, value] : options.limits.headers) lines.push_back(name + ": " + value);
        curl_slist* list = nullptr;
        for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
        f.headers.reset(list);
        curl_easy_setopt(f.easy, CURLOPT_HTTPHEADER, f.headers.get());
        http::set_request_url(f.easy, f.url);
        curl_easy_setopt(f.easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(f.easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(f.easy, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(f.easy, CURLOPT_WRITEDATA, &f);
        curl_easy_setopt(f.easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(f.easy, CURLOPT_HEADERDATA, &f);
        curl_easy_setopt(f.easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.limits.max_resource_bytes));
        curl_easy_setopt(f.easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(f.easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(f.easy, CURLOPT_XFERINFODATA, this);
        // Behind a proxy the peer is the proxy, and for an address the agent gave the test
        // seam's connection moves send the tested names to loopback fixtures: there the test
        // before the connection stands alone.
        if (!options.proxy && (!options.public_only || options.connect_to.empty())) {
            curl_easy_setopt(f.easy, CURLOPT_PREREQFUNCTION, on_prereq);
            curl_easy_setopt(f.easy, CURLOPT_PREREQDATA, &f);
        }
        curl_easy_setopt(f.easy, CURLOPT_PRIVATE, &f);
        if (curl_multi_add_handle(multi, f.easy) != CURLM_OK) return std::unexpected("3D Tiles network request failed");
        return {};
    }

    // A failed attempt: the message when the fetch ends, nothing when it pauses to retry.
    std::expected<void, std::string> attempt_failed(Fetch& f, std::string message, bool permanent) {
        release(f);
        if (permanent || f.attempt >= options.limits.max_retries) return std::unexpected(std::move(message));
        const auto pause = milliseconds(250) * (1 << std::min<std::uint64_t>(f.attempt, 5));
        ++f.attempt;
        f.redirects = 0;
        f.url = f.first_url;
        f.pausing = true;
        f.resume_at = Clock::now() + pause;
        return {};
    }

    // One HTTP outcome for the acquisition diagnostic of the calling thread, when one is bound;
    // a failure with its network cause and the try it ended on.
    void report(const Fetch& f, bool answered, long status, std::optional<std::string_view> code,
                std::optional<core::NetworkCause> cause = std::nullopt) const {
        if (!core::current_diagnostic()) return;
        auto url = http::parse_url(f.url);
        if (!url) return;
        const bool authenticated = !options.limits.headers.empty() && download_same_origin(f.url, options.tilesetUrl);
        const auto answer = static_cast<std::uint16_t>(status);
        if (!code) return core::source_diagnostic_from_url("3d-tiles", *url, authenticated, answered, answer);
        core::source_diagnostic_failed_try("3d-tiles", *url, authenticated, answered, answer, *code,
                                           core::RequestTry{cause, static_cast<std::uint32_t>(f.attempt + 1),
                                                            static_cast<std::uint32_t>(options.limits.max_retries + 1)});
    }

    // One finished transfer: a redirect to follow, a retry, a failure or a body.
    std::expected<bool, std::string> finished(Fetch& f, CURLcode code) {
        long status = 0;
        curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &status);
        if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
        const bool last = f.attempt >= options.limits.max_retries;
        const bool resource = status >= 200 && status <= 299;
        // A redirect or an error answer is judged by its status alone: its body is dropped, so
        // neither its announced length nor a failure to read it counts.
        if (status >= 300 && code != CURLE_ABORTED_BY_CALLBACK) code = CURLE_OK;
        const bool too_large = resource && (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && f.too_large) ||
                                            f.body.size() > options.limits.max_resource_bytes);
        if (status == 0) {
            if (last && code != CURLE_ABORTED_BY_CALLBACK)
                report(f, false, 0, "SOURCE_NETWORK", core::curl_network_cause(code, "", false));
        } else {
            const bool failed = status < 200 || status > 399;
            const bool permanent_status = !((status >= 200 && status <= 399) || (status >= 500 && status <= 599) ||
                                            status == 408 || status == 429);
            if (code != CURLE_OK && !too_large && last)
                report(f, true, status, "SOURCE_NETWORK", core::curl_network_cause(code, "", true));
            else
                report(f, true, status,
                       failed && (permanent_status || last) ? std::optional<std::string_view>("SOURCE_HTTP") : std::nullopt);
        }
        if (too_large) return not_finished(attempt_failed(f, "3D Tiles resource exceeds the configured file size", false));
        if (code == CURLE_ABORTED_BY_CALLBACK && !cancelled(cancel)) {
            report(f, false, 0, core::kPrivateAddressFailure);
            return std::unexpected(std::string(kNotPublicRefusal));
        }
        if (code != CURLE_OK && status == 0)
            return not_finished(attempt_failed(f, "3D Tiles network request failed", false));
        if (code != CURLE_OK)
            return not_finished(attempt_failed(f, "Failed to read 3D Tiles response", false));
        const bool permanent = !((status >= 200 && status <= 399) || (status >= 500 && status <= 599) ||
                                 status == 408 || status == 429);
        if (status >= 300 && status <= 399) {
            const std::string location = f.location;
            release(f);
            if (location.empty() || !visible_location(location))
                return not_finished(attempt_failed(f, "Redirect has no location", false));
            auto target = http::resolve_reference(f.url, location);
            if (!target) return not_finished(attempt_failed(f, "Invalid redirect URL", false));
            if (auto valid = validate_resource_url(*target); !valid)
                return not_finished(attempt_failed(f, valid.error(), false));
            if (f.redirects >= kMaxRedirects)
                return not_finished(attempt_failed(f, "Too many redirects", false));
            ++f.redirects;
            f.url = *target;
            if (auto started = start(f); !started) return std::unexpected(started.error());
            return false;
        }
        if (status < 200 || status > 299)
            return not_finished(attempt_failed(f, "3D Tiles server returned HTTP " + std::to_string(status), permanent));
        if (auto inflated = inflate_body(f); !inflated) return not_finished(attempt_failed(f, inflated.error(), false));
        release(f);
        return true;
    }

    // A body sent gzip-compressed, as static hosts of pre-compressed tilesets send it whether
    // asked or not, is kept inflated, every member of it, under the same size limit. A tileset
    // or tile content never begins as a gzip stream does, so its first bytes tell; any other file
    // may (a buffer's bytes are anything) and is inflated only when its answer says it is
    // compressed. Such a file that does not inflate is not read; a tileset or tile content that
    // does not stays as it came, and the rewriting refuses it as any other it cannot read.
    std::expected<void, std::string> inflate_body(Fetch& f) const {
        const bool auxiliary = f.request.kind == ResourceKind::Auxiliary;
        if (!gzip::starts_stream(f.body) || (auxiliary && !f.gzip_coded)) return {};
        const std::uint64_t limit = options.limits.max_resource_bytes;
        auto inflated = gzip::inflate(f.body, limit < std::numeric_limits<std::size_t>::max() ? limit + 1 : limit);
        if (!inflated && auxiliary) return std::unexpected("Failed to read 3D Tiles response");
        if (!inflated) return {};
        if (inflated->size() > limit) return std::unexpected("3D Tiles resource exceeds the configured file size");
        f.body = std::move(*inflated);
        return {};
    }

    // One resource fetched while nothing else is in flight: the implicit expansion of the
    // entry tileset reads its subtrees one after another.
    std::expected<std::string, std::string> fetch_now(const std::string& url) {
        Fetch f;
        f.url = f.first_url = url;
        // Subtrees, their buffers and schemas: files of their own, not tile contents.
        f.request.kind = ResourceKind::Auxiliary;
        auto fail = [&](std::string message) -> std::expected<std::string, std::string> {
            release(f);
            return std::unexpected(std::move(message));
        };
        if (auto started = start(f); !started) return fail(started.error());
        for (;;) {
            if (cancelled(cancel)) return fail(std::string(kCancelled));
            if (f.pausing && f.resume_at <= Clock::now()) {
                f.pausing = false;
                if (auto started = start(f); !started) return fail(started.error());
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            bool any = false;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE || msg->easy_handle != f.easy) continue;
                any = true;
                auto result = finished(f, msg->data.result);
                if (!result) return fail(result.error());
                if (*result) return std::move(f.body);
                break;
            }
            if (!any) curl_multi_poll(multi, nullptr, 0, static_cast<int>(kSlice.count()), nullptr);
        }
    }

    // The entry tileset with its implicit tiling expanded, rewritten; none when it declares
    // no implicit tiling or is not a tileset document (the ordinary rewriting, from the text,
    // then takes it). The body is released once parsed: the parsed document is the larger.
    std::optional<std::expected<RewrittenResource, std::string>> rewrite_entry(std::string& body) {
        const auto first = body.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos || body[first] != '{') return std::nullopt;
        // A key may be written with escapes: text holding any takes the tree too.
        if (body.find("\"implicitTiling\"") == std::string::npos &&
            body.find("\"3DTILES_implicit_tiling\"") == std::string::npos && body.find("\\u") == std::string::npos)
            return std::nullopt;
        auto document = json::parse(body, kTilesetJsonDepth);
        if (!document || !document->find("root") || !document->find("asset")) return std::nullopt;
        std::string().swap(body);
        ImplicitContext implicit;
        implicit.root_url = context.root_url;
        implicit.base_url = context.current.url;
        implicit.options = options.limits;
        implicit.selection_area = &context.selection_area;
        implicit.cancel = cancel;
        implicit.fetch = [this](const std::string& url) { return fetch_now(url); };
        if (auto expanded = expand_implicit_tileset(*document, implicit, context.current.transform); !expanded)
            return std::unexpected(expanded.error());
        return rewrite_tileset(std::move(*document), context);
    }

    std::expected<void, std::string> store(ResourceRequest request, std::string body) {
        context.current = std::move(request);
        if (context.current.asset_path == "tileset.json")
            if (auto entry = rewrite_entry(body)) return save(std::move(*entry));
        if (tasks.size() < kPausedDocuments && tileset_like(body)) {
            auto stream = std::make_unique<StagedStream>();
            const std::string& path = context.current.asset_path;
            if (path == "tileset.json") {
                stream->name = (staging / path).string();
            } else {
                stream->folder_fd = assets.fd;
                stream->name = path.substr(std::string_view("assets/").size());
            }
            tasks.push_back(std::make_unique<DocumentTask>(context, std::move(context.current), std::move(body),
                                                           std::move(stream)));
            return {};
        }
        auto rewritten = rewrite_resource(body, context, context.current.kind);
        std::string().swap(body);
        return save(std::move(rewritten));
    }

    // Goes on with the latest paused rewriting while the queue runs low; a finished one is saved.
    std::expected<void, std::string> resume_tasks() {
        while (!tasks.empty() && context.queue.size() < kQueueLow) {
            running_task = tasks.back().get();
            const bool ended = running_task->resume();
            running_task = nullptr;
            if (!ended) return {};
            std::unique_ptr<DocumentTask> task = std::move(tasks.back());
            tasks.pop_back();
            context.current = std::move(task->request);
            auto rewritten = std::move(task->result);
            auto stream = std::move(task->stream);
            task.reset();
            if (auto saved = save(std::move(rewritten), stream.get()); !saved) return saved;
        }
        return {};
    }

    // The rewritten resource of `context.current`, written into the staging folder, or, when
    // its rewriting wrote part of it through `stream`, the rest of it there.
    std::expected<void, std::string> save(std::expected<RewrittenResource, std::string> rewritten,
                                          StagedStream* stream = nullptr) {
        if (!rewritten) return std::unexpected(rewritten.error());
        const bool streamed = stream && stream->fd >= 0;
        if (streamed) {
            if (auto w = stream->write(rewritten->bytes); !w) return w;
            std::string().swap(rewritten->bytes);
        }
        written += streamed ? stream->bytes : rewritten->bytes.size();
        if (written > options.limits.max_total_bytes)
            return std::unexpected("3D Tiles bundle exceeds the configured download size");
        const std::string& path = context.current.asset_path;
        if (streamed) {
            const Digest digest = stream->digest.bytes();
            if (auto w = writer->add_written(stream->release(), path, rewritten->kind, stream->bytes, digest); !w) {
                return w;
            }
        } else if (path == "tileset.json") {
            // The entry point, in the staging folder itself: flushed with the manifest.
            if (auto w = write_staged(AT_FDCWD, (staging / path).string(), rewritten->bytes); !w) return w;
            if (auto w = writer->list(path, rewritten->kind, rewritten->bytes.size(), sha256_bytes(rewritten->bytes)); !w)
                return w;
        } else {
            std::string name = path.substr(std::string_view("assets/").size());
            if (auto w = writer->add(std::move(name), path, std::move(rewritten->kind), std::move(rewritten->bytes)); !w)
                return w;
        }
        ++done;
        const std::uint64_t total = done + active.size() + context.queue.size() + tasks.size();
        if (progress && (done % kProgressEvery == 0 || done == total)) progress({"downloading", done, total, written, 0, 0});
        return {};
    }

    std::expected<void, std::string> run() {
        multi = curl_multi_init();
        if (!multi) return std::unexpected("Cannot initialize 3D Tiles download");
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options.limits.concurrency));
        // The root tileset is fetched before anything else starts: its references fill the queue.
        context.queue.push_front(context.current);
        context.on_queued = [this] { return running_task ? running_task->pause_when_full() : true; };
        while (!context.queue.empty() || !active.empty() || !tasks.empty()) {
            if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
            if (auto resumed = resume_tasks(); !resumed) return resumed;
            while (!context.queue.empty() && active.size() < options.limits.concurrency) {
                Fetch& f = active.emplace_back();
                f.request = std::move(context.queue.front());
                context.queue.pop_front();
                f.url = f.first_url = f.request.url;
                if (auto started = start(f); !started) return started;
            }
            const auto now = Clock::now();
            for (auto& f : active)
                if (f.pausing && f.resume_at <= now) {
                    f.pausing = false;
                    if (auto started = start(f); !started) return started;
                }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            bool any = false;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                any = true;
                Fetch* f = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&f));
                auto result = finished(*f, msg->data.result);
                if (!result) return std::unexpected(result.error());
                if (!*result) continue;
                std::string body = std::move(f->body);
                ResourceRequest request = std::move(f->request);
                active.remove_if([f](const Fetch& a) { return &a == f; });
                if (auto stored = store(std::move(request), std::move(body)); !stored) return stored;
            }
            if (!any) curl_multi_poll(multi, nullptr, 0, static_cast<int>(kSlice.count()), nullptr);
        }
        return {};
    }
};

}  // namespace

stdfs::path tiles3d_staging_dir(const stdfs::path& output_dir) {
    return output_dir.parent_path() / ("." + output_dir.filename().string() + ".tiles3d-staging");
}

std::expected<CheckedBundle, std::string> download_tiles3d_bundle(const Tiles3dDownloadOptions& options,
                                                                  const std::atomic<bool>* cancel,
                                                                  const ProgressSink& progress) {
    if (auto checked = check_download_options(options.limits); !checked) return std::unexpected(checked.error());
    std::optional<core::Extent> bounds;
    if (options.bounds) bounds = core::Extent{(*options.bounds)[0], (*options.bounds)[1], (*options.bounds)[2], (*options.bounds)[3]};
    std::optional<core::Polygons> boundary;
    if (options.boundary) boundary = options.boundary->polygons;
    auto area = core::boundary_for_tiles3d(bounds, boundary);
    if (!area) return std::unexpected(area.error());
    if (auto valid = validate_resource_url(options.tilesetUrl); !valid) return std::unexpected(valid.error());
    auto root_url = http::parse_url(options.tilesetUrl);
    if (!root_url) return std::unexpected("Invalid resource URI");
    root_url->fragment.reset();
    const std::string root = http::url_serialize(*root_url);
    if (auto allowed = check_connection_headers(root, options.limits.headers); !allowed)
        return std::unexpected(allowed.error());

    http::ClientOptions client_options;
    client_options.connect_timeout = kConnectTimeout;
    client_options.timeout = kRequestTimeout;
    client_options.proxy = options.proxy;
    client_options.extra_ca_file = options.extra_ca_file;
    client_options.resolve = options.resolve;
    client_options.connect_to = options.connect_to;
    auto client = http::Client::create(client_options);
    if (!client) return std::unexpected("Invalid proxy");

    std::error_code ec;
    stdfs::create_directories(options.output_dir.parent_path(), ec);
    if (ec) return std::unexpected("Cannot create output parent: " + ec.message());
    const stdfs::path staging = tiles3d_staging_dir(options.output_dir);
    stdfs::remove_all(staging, ec);
    stdfs::create_directories(staging / "assets", ec);
    if (ec) return std::unexpected("Cannot create output parent: " + ec.message());

    const ConnectionRule rule = options.public_only ? ConnectionRule{true} : connection_rule_for(root, options.resolve);
    Loop loop{options, cancel, progress, std::move(*client), rule, staging};
    loop.assets.fd = ::open((staging / "assets").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (loop.assets.fd < 0) {
        const std::string message = "Cannot create output parent: " + std::string(std::strerror(errno));
        stdfs::remove_all(staging, ec);
        return std::unexpected(message);
    }
    loop.writer = std::make_unique<StagedWriter>(loop.assets.fd, cancel);
    loop.context.current = root_request(root);
    loop.context.root_url = root;
    loop.context.selection_area = std::move(*area);
    loop.context.carry_query = options.limits.carry_query;
    loop.context.queued_paths.insert("tileset.json");

    auto finish = [&]() -> std::expected<CheckedBundle, std::string> {
        if (progress) progress({"downloading", 0, 1, 0, 0, 0});
        // From here a failure is the source's: its answers, or what they held.
        core::acquisition_set_phase("base_download");
        if (auto ran = loop.run(); !ran) return std::unexpected(ran.error());
        loop.context.queued_paths = {};
        // Every resource file is written before the manifest names it; their flushes go on
        // while the manifest is written and checked, and end before the bundle is published.
        auto listing = loop.writer->finish();
        if (!listing) return std::unexpected(listing.error());
        Bundle head;
        head.schemaVersion = 1;
        head.entrypoint = "tileset.json";
        head.sourceFingerprint = options.sourceFingerprint.value_or(sha256_hex(root));
        head.bounds = options.bounds;
        head.boundary = options.boundary;
        head.totalBytes = loop.written;
        head.selectedTiles = loop.context.selected_tiles;
        if (!listing->has_content()) return std::unexpected("Selected area contains no downloadable 3D content");
        if (progress) progress({"verifying", loop.done, loop.done, loop.written, 0, 0});
        // The manifest is written to its file as it is made. It, the entry tileset beside it
        // and the staging folder naming both are flushed while the bundle is checked.
        Descriptor manifest{::open((staging / "manifest.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
        if (manifest.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
        auto written = listing->write_manifest(head, [&](std::string_view piece) -> std::expected<void, std::string> {
            if (!fs::write_all(manifest.fd, piece)) return std::unexpected(std::string(std::strerror(errno)));
            return {};
        });
        if (!written) return std::unexpected(written.error());
        fs::start_writeback(manifest.fd);
        auto flushed = std::async(std::launch::async, [fd = manifest.fd, &staging]() -> std::expected<void, std::string> {
            if (::fdatasync(fd) != 0 || !fs::sync_path(staging / "tileset.json") || !fs::sync_path(staging))
                return std::unexpected(publish_failure(errno));
            return {};
        });
        // The check reads the manifest back: the listing held here is not needed beside it.
        *listing = {};
        auto checked = check_bundle(staging);
        if (!checked) return std::unexpected(checked.error());
        if (auto durable = loop.writer->durable(); !durable) return std::unexpected(durable.error());
        if (auto durable = flushed.get(); !durable) return std::unexpected(durable.error());
        loop.writer.reset();
        if (auto published = publish(staging, options.output_dir); !published)
            return std::unexpected(published.error());
        if (progress) progress({"completed", loop.done, loop.done, loop.written, 0, 0});
        return checked;
    };
    auto result = finish();
    if (!result) {
        loop.writer.reset();
        stdfs::remove_all(staging, ec);
    }
    return result;
}

}  // namespace tellan::tiles3d
