// The client's exchange, its readiness and restart rules, and the maintenance guard.
#include "background_runtime/client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "background_runtime/launch.hpp"
#include "background_runtime/routed_commands.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::background_runtime {
namespace {

using namespace std::chrono_literals;

// Serialises starts, stops, readiness probes and maintenance of every client of the process.
std::mutex& start_gate() {
    // The mutex is a function-local static: the language builds it once, on first use, even when
    // several threads arrive together.
    static std::mutex gate;
    return gate;
}

// Counts the holds of the gate: a probe made outside it stands for one made inside while
// the count has not moved.
std::atomic<std::uint64_t> gate_holds{0};

// Holds the gate for a scope and counts the hold. The mutex is not recursive, so code under a
// GateHold calls ensure_locked() and request(), never ensure(), start_requested(),
// stop_requested() or begin_maintenance(), which take the gate themselves.
struct GateHold {
    std::lock_guard<std::mutex> hold{start_gate()};
    // The member lock is taken before this body runs, so the count moves only while the gate is
    // held.
    GateHold() { gate_holds.fetch_add(1, std::memory_order_acq_rel); }
};

std::unexpected<json::Value> error(std::string_view code, std::string_view message) {
    return std::unexpected(failure(code, message));
}

// True when no process holds the runtime's lock: the runtime an endpoint file names is gone.
bool runtime_lock_free(const std::filesystem::path& dir) {
    const int fd = ::open((dir / kLockFile).c_str(), O_RDONLY | O_CLOEXEC);
    // A missing lock file means nobody holds it. Any other failure to open counts as held, so a
    // doubtful case is not taken for a dead runtime.
    if (fd < 0) return errno == ENOENT;
    // LOCK_NB makes this a test and not a wait. A lock obtained here is given back by the close
    // below, since no other descriptor shares it.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A failed status probe that means no runtime is there to hold down: none ever published an
// endpoint, or the one that did died and left it behind.
bool no_runtime_there(const json::Value& failed, const std::filesystem::path& dir) {
    const json::Value* code = failed.find("code");
    if (!code || !code->is_string()) return false;
    // begin() gives this code both for an endpoint file it cannot read and for a record it cannot
    // parse.
    if (code->as_string() == "BACKGROUND_OFFLINE") return true;
    // An interrupted exchange alone proves nothing, because a live runtime may just be slow; the
    // free lock settles it.
    return code->as_string() == "BACKGROUND_UNCERTAIN" && runtime_lock_free(dir);
}

// Builds the failure of a launch that was tried. Its code, BACKGROUND_START, is the one
// remember_start() keeps, so later ensure() calls return this same value instead of launching
// again.
json::Value start_failure(std::string_view message, json::Object diagnostic) {
    diagnostic.emplace("recovery", "explicit-background-start");
    return json::object({{"code", "BACKGROUND_START"},
                         {"diagnostic", json::Value(std::move(diagnostic))},
                         {"message", json::Value(message)}});
}

}  // namespace

BackgroundClient::BackgroundClient(std::filesystem::path dir, ClientOptions options) {
    std::shared_ptr<platform::CredentialStore> store = options.store;
    // A store given in the options wins. With none given and use_session_store false, the vault
    // gets a null store.
    if (!store && options.use_session_store) store = TokenVault::session_store();
    // The folder is copied into both arguments, not moved: their order of evaluation is
    // unspecified, and the vault could otherwise be built from an emptied path.
    shared_ = std::make_shared<Shared>(dir, std::move(options.executable), std::move(options.fingerprint),
                                       std::move(options.runtime_arguments), TokenVault(dir, std::move(store)));
    if (shared_->fingerprint.empty()) shared_->fingerprint = fingerprint();
}

// Reads the file afresh on each call and, unlike begin(), does not compare the record's protocol
// with kProtocol.
std::expected<Endpoint, json::Value> BackgroundClient::endpoint() const {
    auto text = fs::read_file(shared_->dir / kEndpointFile);
    if (!text) return error("BACKGROUND_OFFLINE", "本机后台尚未运行");
    auto endpoint = read_endpoint_text(*text);
    if (!endpoint) return error("BACKGROUND_OFFLINE", "本机后台连接记录无效");
    return *endpoint;
}

// Gives the cached token while the endpoint file's bytes are unchanged, else loads it from the
// vault. A restarted runtime with another pid or port changes the bytes, which retires the old
// token without any signal between the processes.
Result<std::string> BackgroundClient::token_for(const std::string& endpoint_bytes) const {
    {
        std::lock_guard hold(shared_->token_lock);
        if (!shared_->token.empty() && shared_->token_endpoint == endpoint_bytes) return shared_->token;
    }
    // The vault is read without the lock, so a slow store does not hold up callers that have a
    // cached token. Two threads may both load; the later one's pair stays. A failed load leaves
    // the cache as it was.
    auto secret = shared_->vault.load();
    if (!secret) return secret;
    std::lock_guard hold(shared_->token_lock);
    shared_->token_endpoint = endpoint_bytes;
    shared_->token = *secret;
    return secret;
}

void BackgroundClient::forget_token() const {
    std::lock_guard hold(shared_->token_lock);
    // An empty token never counts as cached, so the next token_for() goes to the vault even if the
    // endpoint file has not changed.
    shared_->token.clear();
    shared_->token_endpoint.clear();
}

// Reads the answer of an exchange that was sent, or hands over the outcome begin() settled without
// connecting. The object keeps a plain pointer to its client, which must therefore outlive this
// call.
Outcome BackgroundClient::Pending::finish() {
    if (exchange_) {
        http::LoopbackAnswer answer = exchange_->finish();
        exchange_.reset();
        settled_ = client_->answer_of(std::move(answer));
    }
    return settled_ ? std::move(*settled_) : error("BACKGROUND_UNCERTAIN", "后台连接已中断，请重新打开应用核对任务状态后继续");
}

// Turns a raw answer into an outcome. The order matters: the token is dropped first, even when the
// body is cut short or too large, and the body is parsed only once it is known to be whole.
Outcome BackgroundClient::answer_of(http::LoopbackAnswer answer) const {
    // A refused token is read again next time.
    if (answer.head_done && answer.status == 403) forget_token();
    if (answer.over) return error("BACKGROUND_RESPONSE", "后台返回超过读取上限");
    if (!answer.complete) {
        // Both cases are uncertain, since the command may have run; the message tells whether a
        // reply had begun.
        if (answer.head_done) return error("BACKGROUND_UNCERTAIN", "后台结果未完整收到，请核对任务状态");
        return error("BACKGROUND_UNCERTAIN", "后台连接已中断，请重新打开应用核对任务状态后继续");
    }
    auto reply = json::from_text<json::Value>(answer.body);
    if (!reply) return error("BACKGROUND_RESPONSE", "本机后台返回无效结果");
    const json::Value* ok = reply->find("ok");
    // Success needs both a 2xx status and "ok": true. A 200 reply with "ok": false goes on to the
    // error below.
    if (answer.status >= 200 && answer.status <= 299 && ok && ok->is_bool() && ok->as_bool()) {
        const json::Value* result = reply->find("result");
        return result ? *result : json::Value();
    }
    // The runtime's own error value passes through unchanged, so its codes reach callers such as
    // ensure_locked(), which decides by them.
    if (const json::Value* e = reply->find("error")) return std::unexpected(*e);
    return error("BACKGROUND_RESPONSE", "本机后台拒绝请求");
}

BackgroundClient::Pending BackgroundClient::begin(std::string_view command, const json::Value& args,
                                                  std::chrono::milliseconds limit) const {
    // Port and token are both taken from this one reading of the file. Reading it twice could pair
    // the port of one runtime with the token of the next.
    auto text = fs::read_file(shared_->dir / kEndpointFile);
    if (!text) return Pending(error("BACKGROUND_OFFLINE", "本机后台尚未运行"));
    auto where = read_endpoint_text(*text);
    if (!where) return Pending(error("BACKGROUND_OFFLINE", "本机后台连接记录无效"));
    // Checked before the token is loaded and anything is sent, so a runtime of another protocol
    // never receives a command.
    if (where->protocol != kProtocol) return Pending(error("BACKGROUND_VERSION", "后台版本需要更新"));
    auto secret = token_for(*text);
    if (!secret) return Pending(std::unexpected(failure(secret.error().code, secret.error().message)));
    http::LoopbackRequest request;
    request.port = where->port;
    request.target = "/rpc";
    request.headers = {"Authorization: " + std::string(kBearerPrefix) + *secret, "Content-Type: application/json"};
    request.body = request_body(command, args);
    request.max_body = kMaxBody;
    request.limit = limit;
    return Pending(this, http::LoopbackExchange(std::move(request)));
}

Outcome BackgroundClient::request(std::string_view command, const json::Value& args,
                                  std::chrono::milliseconds limit) const {
    return begin(command, args, limit).finish();
}

Outcome BackgroundClient::observe() const { return observe_begin().finish(); }

BackgroundClient::Pending BackgroundClient::observe_begin() const {
    return begin("runtime_status", json::Value(json::Object{}), kProbeLimit);
}

Outcome BackgroundClient::call(std::string_view command, const json::Value& args) const {
    // Checked before ensure(), so a command that is not routed cannot cause a launch.
    if (!routes(command)) return error("BACKGROUND_COMMAND", "此操作不属于后台任务");
    if (auto ready = ensure(); !ready) return ready;
    return request(command, args, kCallLimit);
}

// A failed outcome, a missing fingerprint and one that is not text all count as no match.
bool BackgroundClient::matches(const Outcome& status) const {
    if (!status) return false;
    const json::Value* fp = status->find("fingerprint");
    return fp && fp->is_string() && fp->as_string() == shared_->fingerprint;
}

// Success clears the remembered failure and BACKGROUND_START replaces it; any other error leaves
// it alone. It has its own lock because ensure() also comes here without the gate.
Outcome BackgroundClient::remember_start(Outcome outcome) const {
    std::lock_guard hold(shared_->start_failure_lock);
    if (outcome) {
        shared_->start_failure.reset();
    } else if (const json::Value* code = outcome.error().find("code");
               code && code->is_string() && code->as_string() == "BACKGROUND_START") {
        shared_->start_failure = outcome.error();
    }
    return outcome;
}

Outcome BackgroundClient::ensure() const {
    // A runtime of this build that answers needs nothing started: callers do not queue
    // behind each other's probes. Any other answer is decided under the gate.
    if (!shared_->maintenance.load(std::memory_order_acquire) && !stopped()) {
        // Read before the probe. With 7 here, this thread's own hold makes 8 and the probe is
        // reused; a hold taken by another thread in between makes 9, and ensure_locked() probes
        // again, as that holder may have started or stopped a runtime.
        const std::uint64_t holds = gate_holds.load(std::memory_order_acquire);
        Outcome probe = request("runtime_status", json::Value(json::Object{}), kProbeLimit);
        if (matches(probe)) return remember_start(std::move(probe));
        GateHold gate;
        // Nobody held the gate meanwhile: the probe is as good as one made now.
        std::optional<Outcome> probed;
        if (gate_holds.load(std::memory_order_acquire) == holds + 1) probed = std::move(probe);
        return remember_start(ensure_locked(std::move(probed)));
    }
    GateHold gate;
    return remember_start(ensure_locked());
}

// Decides under the gate whether to accept, replace or launch a runtime. The caller must hold the
// gate, or two threads could both find none and launch two.
Outcome BackgroundClient::ensure_locked(std::optional<Outcome> probed) const {
    // Tested again here because either flag may have been set while the caller waited for the
    // gate.
    if (shared_->maintenance.load(std::memory_order_acquire))
        return error("BACKGROUND_MAINTENANCE", "正在备份或更新应用，后台稍后恢复");
    if (stopped()) return error("BACKGROUND_STOPPED", "后台已退出，请在后台运行设置中启动");
    const json::Value empty{json::Object{}};
    Outcome probe = probed ? std::move(*probed) : request("runtime_status", empty, kProbeLimit);
    if (probe) {
        if (matches(probe)) return probe;
        // A runtime of another build: stopped when idle, then replaced.
        if (auto stop = request("runtime_stop", empty, kStopLimit); !stop) return stop;
        // Gives the stopped runtime a moment to go before its successor is launched.
        std::this_thread::sleep_for(250ms);
    } else {
        const json::Value* code = probe.error().find("code");
        std::string c = code && code->is_string() ? code->as_string() : "";
        // A runtime that answers but refuses this client must not be launched twice.
        if (c == "BACKGROUND_VERSION" || c == "BACKGROUND_AUTH" || c == "BACKGROUND_CREDENTIAL" ||
            c == "BACKGROUND_RESPONSE")
            return probe;
    }
    {
        // Looked at after the probe, so a runtime that came up in spite of an earlier failure is
        // still accepted. Otherwise the failure stands until start_requested() clears it, and
        // calls do not launch a failing program over and over.
        std::lock_guard hold(shared_->start_failure_lock);
        if (shared_->start_failure) return std::unexpected(*shared_->start_failure);
    }
    return launch_and_wait();
}

// Launches the runtime and polls until one with the expected fingerprint answers, the child ends
// or the limit passes. The child handle detaches on return, so a runtime that is slow to get ready
// is left running.
Outcome BackgroundClient::launch_and_wait() const {
    std::filesystem::path exe = shared_->executable;
    if (exe.empty()) {
        std::error_code ec;
        exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return error("BACKGROUND_START", "无法定位后台程序");
    }
    auto child = RuntimeLaunch::start(exe, shared_->dir, shared_->runtime_arguments);
    if (!child) {
        const LaunchFailure& f = child.error();
        // A failure with its own message came before the spawn and is returned without a
        // diagnostic.
        if (f.message) return error("BACKGROUND_START", *f.message);
        print_line("Tellan companion launch failed: kind=" + f.kind +
                   ", os_code=" + (f.os_code ? std::to_string(*f.os_code) : std::string("none")));
        json::Object diagnostic;
        diagnostic.emplace("stage", "spawn");
        diagnostic.emplace("osCode", f.os_code ? json::Value(*f.os_code) : json::Value());
        return std::unexpected(start_failure("无法启动下载后台，请点击“恢复后台”后继续原任务", std::move(diagnostic)));
    }
    const json::Value empty{json::Object{}};
    auto deadline = std::chrono::steady_clock::now() + kReadinessLimit;
    // The deadline is tested between rounds, so a round begun just before it still completes.
    while (std::chrono::steady_clock::now() < deadline) {
        if (Outcome status = request("runtime_status", empty, 1000ms); matches(status)) return status;
        if (auto code = child->exited()) {
            print_line("Tellan companion exited before readiness: " + std::to_string(*code));
            // Another runtime of this build may hold the lock: the child ended for that reason.
            if (Outcome status = request("runtime_status", empty, 1000ms); matches(status)) return status;
            json::Object diagnostic;
            diagnostic.emplace("stage", "early-exit");
            diagnostic.emplace("exitCode", json::Value::integer(*code));
            return std::unexpected(
                start_failure("下载后台启动后退出，请打开后台运行设置恢复；原任务已保留", std::move(diagnostic)));
        }
        std::this_thread::sleep_for(100ms);
    }
    json::Object diagnostic;
    diagnostic.emplace("stage", "readiness");
    return std::unexpected(
        start_failure("下载后台未能就绪，请在后台设置查看诊断并点击恢复；原任务已保留", std::move(diagnostic)));
}

Outcome BackgroundClient::start_requested() const {
    GateHold gate;
    if (shared_->maintenance.load(std::memory_order_acquire))
        return error("BACKGROUND_MAINTENANCE", "正在备份或更新应用，后台稍后恢复");
    // The stop flag and the remembered failure are both cleared first; either one would make
    // ensure_locked() return without launching.
    shared_->stopped.store(false, std::memory_order_release);
    {
        std::lock_guard hold(shared_->start_failure_lock);
        shared_->start_failure.reset();
    }
    return remember_start(ensure_locked());
}

Outcome BackgroundClient::stop_requested() const {
    GateHold gate;
    if (shared_->maintenance.load(std::memory_order_acquire))
        return error("BACKGROUND_MAINTENANCE", "正在备份或更新应用，后台稍后恢复");
    Outcome reply = request("runtime_stop", json::Value(json::Object{}), kStopLimit);
    // Set only once the runtime has accepted the stop. From then on ensure() refuses to start one
    // until start_requested() is called.
    if (reply) shared_->stopped.store(true, std::memory_order_release);
    return reply;
}

std::expected<BackgroundMaintenance, json::Value> BackgroundClient::begin_maintenance() const {
    GateHold gate;
    // The exchange sets the flag and tells whether it was set already. A second maintenance is
    // refused and the flag stays with the first.
    if (shared_->maintenance.exchange(true, std::memory_order_acq_rel))
        return error("BACKGROUND_MAINTENANCE", "正在备份或更新应用，后台稍后恢复");
    bool running = false;
    const json::Value empty{json::Object{}};
    // After an explicit stop nothing is probed and running stays false, so releasing the guard
    // does not bring back what the user stopped.
    if (!stopped()) {
        Outcome status = request("runtime_status", empty, kStopLimit);
        if (!status && !no_runtime_there(status.error(), shared_->dir)) {
            // No guard exists yet whose destructor would clear the flag, so each failing path puts
            // it back itself.
            shared_->maintenance.store(false, std::memory_order_release);
            return std::unexpected(status.error());
        }
        const json::Value* r = status ? status->find("running") : nullptr;
        running = r && r->is_bool() && r->as_bool();
    }
    if (running) {
        if (Outcome stop = request("runtime_stop", empty, kStopLimit); !stop) {
            shared_->maintenance.store(false, std::memory_order_release);
            return std::unexpected(stop.error());
        }
        // Keeps the runtime down after the maintenance too if keep_stopped() was called; otherwise
        // the guard's start_requested() clears it.
        shared_->stopped.store(true, std::memory_order_release);
    }
    return BackgroundMaintenance(*this, running);
}

BackgroundMaintenance::BackgroundMaintenance(BackgroundMaintenance&& other) noexcept
    : client_(std::move(other.client_)), restart_(other.restart_) {
    // A moved-from optional still holds a value, here a client without its shared state. Resetting
    // it makes the other destructor do nothing, so the flag is released once.
    other.client_.reset();
}

BackgroundMaintenance::~BackgroundMaintenance() {
    if (!client_) return;
    // Cleared before the restart, because start_requested() refuses while the flag is set.
    client_->shared_->maintenance.store(false, std::memory_order_release);
    if (!restart_) return;
    // start_requested() and not ensure(), which would refuse because begin_maintenance() set the
    // stop flag. A destructor has no caller to tell, so a failure is printed.
    if (Outcome started = client_->start_requested(); !started)
        print_line("Tellan background restore failed: " + error_code_text(started.error()));
}

}  // namespace tellan::background_runtime
