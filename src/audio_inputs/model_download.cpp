/*
 * Streams one catalogue model into a pending file with libcurl, hashes it on the way, and renames
 * it into place once size and digest match. The download slot is claimed first, which yields the
 * cancel flag and keeps a second download out; a guard object then deletes the pending file and
 * gives the slot back on the way out. The write callback runs inside the transfer loop on the
 * calling thread. Both share one Transfer, in which the callback leaves the precise error to
 * report after the loop.
 */
#include "audio_inputs/model_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "app/network_commands.hpp"
#include "audio_inputs/speech_settings.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/http/client.hpp"

namespace tellan::audio_inputs {
namespace {

namespace stdfs = std::filesystem;

// Upper bound for one wait in the transfer loop, and so roughly the longest time a cancel goes
// unnoticed while the network is silent.
constexpr auto kChunkWait = std::chrono::milliseconds(200);
// Progress events are sent only when more than this has passed since the last one. A transfer that
// finishes sooner goes straight to the "verifying" event.
constexpr auto kEventGap = std::chrono::milliseconds(100);

// Removes the temporary file and empties the slot on every way out.
class PendingModelFile {
public:
    PendingModelFile(std::string model_id, stdfs::path path) : model_id_(std::move(model_id)), path_(std::move(path)) {}
    PendingModelFile(const PendingModelFile&) = delete;
    PendingModelFile& operator=(const PendingModelFile&) = delete;
    // The file is removed before the slot is released. The pending name is fixed per model, so the
    // other order would let a new download of the same model create the file that is then deleted
    // here. After a successful rename the path is gone and the removal does nothing.
    ~PendingModelFile() {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        stdfs::remove(path_, ec);
        release_model_download(model_id_);
    }
    // Stays -1 until a file is opened and returns to -1 after a close by hand, so the destructor
    // does not close a descriptor number that may already belong to something else.
    int fd = -1;
    const stdfs::path& path() const { return path_; }

private:
    std::string model_id_;
    stdfs::path path_;
};

std::string event(std::string_view phase, std::uint64_t downloaded, std::uint64_t total) {
    return json::to_text(json::object({{"downloaded", downloaded}, {"phase", json::Value(std::string(phase))}, {"total", total}}));
}

// The pointers refer to locals and arguments of download_speech_model, so a Transfer is valid only
// during that call. The callback sets failure when it knows the exact error, and status_failed
// when the server answered with an HTTP error.
struct Transfer {
    PendingModelFile* pending = nullptr;
    const records::SpeechModelFile* model = nullptr;
    const ProgressSink* progress = nullptr;
    CURL* easy = nullptr;
    Sha256 hash;
    std::uint64_t received = 0;
    std::chrono::steady_clock::time_point last_event;
    std::optional<CommandError> failure;
    bool status_failed = false;
};

bool open_pending(Transfer& t) {
    // O_TRUNC clears what an interrupted run may have left under the same name, and O_NOFOLLOW
    // makes the open fail if the name is a symbolic link.
    t.pending->fd = ::open(t.pending->path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t.pending->fd < 0) t.failure = CommandError("AUDIO_STORAGE", "无法保存转写模型");
    // Restarts the event gap here, so time spent connecting does not count towards the first
    // progress event.
    t.last_event = std::chrono::steady_clock::now();
    return t.pending->fd >= 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Stops before the file is opened, so the text of an error page is neither stored nor hashed.
    if (status >= 400 && status <= 599) {
        t->status_failed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (t->pending->fd < 0 && !open_pending(*t)) return CURL_WRITEFUNC_ERROR;
    t->received += n;
    // Checked before writing, so the file cannot grow past the catalogue size. With 1000 bytes
    // expected and 900 received, a piece of 200 makes 1100 and ends the transfer with nothing of
    // that piece written.
    if (t->received > t->model->bytes) {
        t->failure = CommandError("AUDIO_MODEL_INVALID", "下载的转写模型大小异常");
        return CURL_WRITEFUNC_ERROR;
    }
    if (!fs::write_all(t->pending->fd, std::string_view(data, n))) {
        t->failure = CommandError("AUDIO_STORAGE", "无法写入转写模型，请检查磁盘空间");
        return CURL_WRITEFUNC_ERROR;
    }
    t->hash.update(std::string_view(data, n));
    // Updates the figure that model_download_snapshot hands out. Unlike the events below, this
    // happens for each piece.
    report_download_progress(t->received);
    if (std::chrono::steady_clock::now() - t->last_event > kEventGap) {
        (*t->progress)(event("downloading", t->received, t->model->bytes));
        t->last_event = std::chrono::steady_clock::now();
    }
    return n;
}

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

}  // namespace

Result<json::Value> download_speech_model(const SpeechSetup& setup, std::string_view model_id, const ProgressSink& progress) {
    auto model = find_speech_model(setup, model_id);
    if (!model) return std::unexpected(model.error());
    auto dir = audio_models_dir(setup);
    if (!dir) return std::unexpected(dir.error());
    // The guard below is built only after the claim succeeds; otherwise a refused second request
    // for the same model would release the slot of the download in progress.
    auto cancel = claim_model_download(model->id, model->bytes);
    if (!cancel) return std::unexpected(cancel.error());
    // Lies in the same folder as the final name, so the rename at the end stays within one
    // directory and replaces an older file in one step.
    const auto temporary = *dir / (model->filename + ".pending");
    PendingModelFile pending(model->id, temporary);
    // Parsed again because find_speech_model returns just the model entry, while the URL also
    // needs the catalogue's revision.
    auto catalogue = speech_model_catalogue(setup);
    if (!catalogue) return std::unexpected(catalogue.error());
    const std::string url = setup.model_host + catalogue->modelRevision + "/" + model->filename;

    std::optional<std::string> proxy;
    if (setup.proxy_for_url) {
        auto decided = setup.proxy_for_url(url);
        if (!decided) return fail("AUDIO_DOWNLOAD_FAILED", "无法读取模型下载网络设置");
        proxy = *decided;
    }
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(20);
    options.timeout = std::chrono::seconds(900);
    options.extra_ca_file = setup.extra_ca_file;
    auto with_proxy = app::http_client_with_proxy(std::move(options), proxy);
    if (!with_proxy) return fail("AUDIO_DOWNLOAD_FAILED", "模型下载网络设置无效");
    auto client = http::Client::create(std::move(*with_proxy));
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!client || !multi || !easy) return fail("AUDIO_DOWNLOAD_FAILED", "无法准备转写模型下载");

    Transfer transfer{&pending, &*model, &progress, easy.get(), {}, 0, std::chrono::steady_clock::now(), {}, false};
    client->configure_handle(easy.get());
    http::set_request_url(easy.get(), url);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    // These options come after configure_handle, so they hold whatever the client set. Redirects
    // may lead to http or https only, at most ten in a row; the digest check decides in the end
    // whether the content is accepted.
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);
    curl_multi_add_handle(multi.get(), easy.get());

    CURLcode done = CURLE_OK;
    bool finished = false;
    while (!finished) {
        // Cancellation is observed while the head is awaited too, not only between chunks.
        if (cancel.value()->load()) {
            curl_multi_remove_handle(multi.get(), easy.get());
            return fail("AUDIO_CANCELLED", "转写模型下载已取消");
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
            if (msg->msg == CURLMSG_DONE) {
                done = msg->data.result;
                finished = true;
            }
        // Ends the loop when no transfer is active although no completion message came; without
        // this it would keep polling for nothing.
        if (!finished && running == 0) finished = true;
        if (!finished) curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kChunkWait.count()), nullptr);
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi.get(), easy.get());
    // Comes before the curl result, because a refusal by the callback appears there only as a
    // write error and would hide the real reason, such as a full disk.
    if (transfer.failure) return std::unexpected(*transfer.failure);
    if (transfer.status_failed || (status >= 400 && status <= 599)) return fail("AUDIO_DOWNLOAD_FAILED", "转写模型下载服务暂不可用");
    if (done != CURLE_OK) {
        // Status 0 means that no response head arrived, so the message points to the network
        // instead of an interrupted download.
        if (status == 0) return fail("AUDIO_DOWNLOAD_FAILED", "转写模型下载失败，请检查网络后重试");
        return fail("AUDIO_DOWNLOAD_FAILED", "转写模型下载中断，请重试");
    }

    // An empty body still leaves its (empty) file to verify.
    if (pending.fd < 0 && !open_pending(transfer)) return std::unexpected(*transfer.failure);
    progress(event("verifying", transfer.received, model->bytes));
    // The digest was built up piece by piece in on_body, so the file is not read again. The size
    // comparison catches a body that ended early.
    if (transfer.received != model->bytes || transfer.hash.hex() != model->sha256)
        return fail("AUDIO_MODEL_INVALID", "下载的转写模型校验失败，请重试");
    // The contents are flushed before the rename, so that the final name does not appear for data
    // still waiting to reach the disk.
    const bool synced = ::fsync(pending.fd) == 0;
    ::close(pending.fd);
    pending.fd = -1;
    if (!synced) return fail("AUDIO_STORAGE", "无法保存转写模型");
    // Last point at which a cancel counts. Once the rename is done the model is installed and the
    // flag is not read again.
    if (cancel.value()->load()) return fail("AUDIO_CANCELLED", "转写模型下载已取消");
    std::error_code ec;
    stdfs::rename(temporary, *dir / model->filename, ec);
    if (ec) return fail("AUDIO_STORAGE", "无法完成转写模型保存");
    fs::sync_path(*dir);
    progress(event("complete", transfer.received, model->bytes));
    return speech_settings_view(setup);
}

}  // namespace tellan::audio_inputs
