// The command server on the HTTP server of base and the dispatcher of its requests.
#include "background_runtime/server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>


#include "app/app_state.hpp"
#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "background_runtime/routed_commands.hpp"
#include "cache_management/cache_operations.hpp"
#include "tellan/base/command_error_json.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/http/server.hpp"

namespace tellan::background_runtime {
namespace {

// Answers JSON commands over loopback HTTP: check judges the head, handle parses the body and
// dispatch runs the command. Commands hold the request gate shared while they run; a stop takes it
// alone, raises g_stopping, locks the schedule gates and only then counts the work in progress,
// lowering the flag again when busy. After a granted stop the process exits once the reply is out.
// start goes in a fixed order, lock, prepare, listen, token, endpoint file, so that whoever reads
// the file finds a listener and a stored token behind it.
std::atomic<bool> g_stopping{false};

// Prefers writers: once a stop waits, later commands queue behind it.
class RequestGate {
public:
    RequestGate() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        // glibc lets waiting writers go first only with this non-recursive kind. In return a
        // thread that holds the gate shared must not take it shared again: with a stop waiting in
        // between, both would hang, so a routed command must not call dispatch.
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

RequestGate& request_gate() {
    static RequestGate gate;
    return gate;
}

constexpr std::string_view kBusy = "还有下载、命令、AI 执行或缓存维护在运行，请先停止或等待完成";

// An empty std::function would throw when called, so an unset counter gives the zero of its return
// type: 0 for a count, false for a flag.
template <class F>
auto count_of(const F& f) -> decltype(f()) {
    return f ? f() : decltype(f()){};
}

// A cache operation of this process, or maintenance another module reports.
bool maintenance_active(const RuntimeActivity& activity) {
    return !cache_management::ensure_idle() || count_of(activity.maintenance_active);
}

std::uint64_t running_imagery_jobs(app::ManagedState& state) {
    auto* app = state.try_get<app::AppState>();
    if (!app) return 0;
    std::lock_guard hold(app->running_jobs->mutex);
    return app->running_jobs->jobs.size();
}

json::Value status_reply(app::ManagedState& state, const Endpoint& endpoint) {
    RuntimeActivity none;
    const RuntimeActivity* activity = state.try_get<RuntimeActivity>();
    if (!activity) activity = &none;
    std::uint64_t downloads = running_imagery_jobs(state);
    // With 3 imagery jobs and UINT64_MAX data downloads, a plain sum would wrap round to 2 and
    // hide the unreadable registry.
    std::uint64_t data = count_of(activity->data_downloads);
    // A registry that cannot be read reports the largest count; the sum stays there.
    downloads = data > UINT64_MAX - downloads ? UINT64_MAX : downloads + data;
    std::uint64_t ai = count_of(activity->agent_tasks) + (count_of(activity->ai_turn_active) ? 1 : 0);
    return json::object({
        {"activeAiTurns", ai},
        {"activeCommands", count_of(activity->commands)},
        {"activeDownloads", downloads},
        {"fingerprint", endpoint.fingerprint},
        {"maintenanceActive", maintenance_active(*activity)},
        {"pid", endpoint.pid},
        {"protocol", kProtocol},
        {"running", true},
        // A Linux runtime never shares the lifetime of a job object.
        {"windowRequired", false},
    });
}

Outcome runtime_stop(app::ManagedState& state) {
    // Raised before the gates are taken and the work is counted: a scheduler that tests stopping()
    // under its gate has then either started work that the counts below see, or finds the flag up
    // and starts none.
    g_stopping.store(true, std::memory_order_release);
    RuntimeActivity none;
    const RuntimeActivity* activity = state.try_get<RuntimeActivity>();
    if (!activity) activity = &none;
    auto* app = state.try_get<app::AppState>();
    std::unique_lock<std::mutex> schedule;
    // Without an AppState the lock stays empty. The stop_gates follow in their listed order, and
    // code that takes more than one of these gates must keep that order or it can deadlock with a
    // stop.
    if (app) schedule = std::unique_lock(app->schedule_gate);
    std::vector<std::unique_lock<std::mutex>> gates;
    for (std::mutex* gate : activity->stop_gates) gates.emplace_back(*gate);
    bool busy = running_imagery_jobs(state) != 0 || count_of(activity->data_downloads) != 0 ||
                maintenance_active(*activity) || count_of(activity->ai_turn_active) ||
                count_of(activity->commands) != 0 || count_of(activity->agent_tasks) != 0;
    if (busy) {
        // Lowered while the gates are still held, so that a scheduler waiting at one isn't turned
        // away by a refused stop.
        g_stopping.store(false, std::memory_order_release);
        return std::unexpected(failure("BACKGROUND_BUSY", kBusy));
    }
    return json::object({{"stopped", true}});
}

Outcome run_routed(app::ManagedState& state, std::string_view command, const json::Value& args) {
    const RoutedCommand* row = routed_command(command);
    if (!row) return std::unexpected(failure("BACKGROUND_COMMAND", "后台操作未开放"));
    if (auto user = app::signed_in_user_id(state); !user) return std::unexpected(json::to_value(user.error()));
    auto decoded = decode_args(*row, args);
    if (!decoded) return std::unexpected(decoded.error());
    if (!row->body) return std::unexpected(failure("BACKGROUND_COMMAND", "后台操作未开放"));
    auto outcome = row->body(state, *decoded);
    if (row->raw && outcome) return *outcome;
    return encode(outcome);
}

}  // namespace

bool stopping() { return g_stopping.load(std::memory_order_acquire); }

Outcome dispatch(app::ManagedState& state, const Endpoint& endpoint, std::string_view command,
                 const json::Value& args) {
    if (command == "runtime_stop") {
        // The exclusive hold waits for the commands in progress to return, so the counts in
        // runtime_stop can't miss one that has passed the stopping() check but not yet registered
        // its work.
        std::unique_lock hold(request_gate());
        return runtime_stop(state);
    }
    std::shared_lock hold(request_gate());
    if (command == "runtime_status") return status_reply(state, endpoint);
    if (stopping()) return std::unexpected(failure("BACKGROUND_STOPPING", "后台正在退出，请稍后重试"));
    return run_routed(state, command, args);
}

// ---- server ----

namespace {

constexpr std::string_view kLockOpenFailed = "无法创建后台运行锁";

// The only client is local: a head that takes longer than this is not a client's.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
constexpr auto kBodyDeadline = std::chrono::seconds(10);
constexpr auto kWriteDeadline = std::chrono::seconds(30);
constexpr std::size_t kMaxHead = 64 * 1024;

// The reply to every request of the server, refusals included.
http::ServerResponse respond(int status, const Outcome& outcome) {
    http::ServerResponse res;
    res.status = status;
    res.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    res.body = envelope(outcome);
    return res;
}

http::ServerResponse refuse(int status, std::string_view code, std::string_view message) {
    return respond(status, std::unexpected(failure(code, message)));
}

// The server's own refusals, in the protocol's envelope.
http::ServerResponse refusal(http::Refusal kind) {
    switch (kind) {
    case http::Refusal::head_too_large: return refuse(431, "BACKGROUND_INPUT", "后台请求过大");
    case http::Refusal::declared_too_large: return refuse(413, "BACKGROUND_INPUT", "后台请求过大");
    case http::Refusal::malformed:
    case http::Refusal::body_too_large: break;
    }
    return refuse(400, "BACKGROUND_INPUT", "后台参数读取失败");
}

bool write_private_file(const std::filesystem::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    // write may take only part of the text: of 100 bytes it may accept 60, and the next round
    // sends the other 40.
    while (ok && !text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) ok = false;
        else text.remove_prefix(static_cast<std::size_t>(n));
    }
    // fsync and close stand on the left of && so that both run after a failed write too. Syncing
    // before the caller's rename keeps a crash from leaving the published name on unwritten
    // contents.
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

}  // namespace

std::optional<std::size_t> max_unauthenticated_setting(const char* value) {
    if (!value) return kDefaultMaxUnauthenticated;
    std::string_view text(value);
    std::size_t cap = 0;
    // from_chars skips no blanks and takes no sign. "12x" stops before the end, "0" is below 1 and
    // a number too large for size_t sets ec; these give nullopt, as does an empty value, and only
    // an unset variable gives the default.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cap);
    if (ec != std::errc() || end != text.data() + text.size() || cap < 1) return std::nullopt;
    return cap;
}

// State shared by start and the server's threads. The callbacks keep a raw pointer to it, so it
// has to stay at one address, which moving the unique_ptr doesn't change, and outlive the server.
struct CommandServer::Impl {
    app::ManagedState& state;
    ServerOptions options;
    int lock_fd = -1;
    Endpoint endpoint;
    std::string bearer;
    std::string host;
    // Set once the token and the host are in place; the check reads them only then.
    std::atomic<bool> ready{false};
    std::unique_ptr<http::Server> server;

    Impl(app::ManagedState& s, ServerOptions o) : state(s), options(std::move(o)) {}

    ~Impl() {
        // The server goes first because its callbacks use this object. Closing the descriptor then
        // frees the runtime lock, also for a start that fails half-way.
        server.reset();
        if (lock_fd >= 0) ::close(lock_fd);
    }

    // Decides from the head alone; no body byte is read before the token is checked.
    http::HeadVerdict check(const http::ServerRequest& req) const {
        // A browser page that reaches the port (any Origin, an empty one too), or a name that
        // resolves to it, is refused whatever token it carries.
        const std::string* host_value = req.header("Host");
        const std::string* token = req.header("Authorization");
        // ready is tested first: until start has set it, host and bearer may still be being
        // written. A missing token is compared as an empty one.
        if (!ready.load(std::memory_order_acquire) || req.header("Origin") || !host_value || *host_value != host ||
            !authorized(token ? std::string_view(*token) : std::string_view(), bearer))
            return {refuse(403, "BACKGROUND_AUTH", "后台请求未通过认证"), false};
        // Routes are judged only after the token, so a caller without it gets the same 403 for a
        // real and an unknown route. A GET of /rpc with the right token ends here.
        if (req.method != "POST" || req.target != "/rpc")
            return {refuse(404, "BACKGROUND_ROUTE", "后台接口不存在"), true};
        return {std::nullopt, true};
    }

    void handle(http::ServerRequest& req, http::Reply& reply) {
        auto request = read_request(req.body);
        if (!request) {
            reply.response = refuse(200, "BACKGROUND_INPUT", "后台参数无效");
            return;
        }
        Outcome outcome = dispatch(state, endpoint, request->command, request->args);
        reply.response = respond(200, outcome);
        if (!outcome) return;
        // The test goes by the answer and not by the command's name, so no routed command may
        // answer with a top-level "stopped" that is true unless the process is to end.
        const json::Value* stopped = outcome->find("stopped");
        // The granted stop ends the process only once its answer is out.
        if (stopped && stopped->is_bool() && stopped->as_bool() && options.exit)
            reply.response.after = [exit = options.exit] { exit(0); };
    }

    void release() {
        // The endpoint file goes only while it still names this process.
        auto path = options.dir / kEndpointFile;
        if (auto read = fs::read_file(path); read) {
            auto published = read_endpoint_text(*read);
            // The file is removed before the lock is freed: afterwards a new runtime could have
            // published its own endpoint in its place.
            if (published && published->pid == endpoint.pid) ::unlink(path.c_str());
        }
        if (lock_fd >= 0) ::close(lock_fd);
        lock_fd = -1;
    }
};

CommandServer::CommandServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CommandServer::~CommandServer() { stop(); }

const Endpoint& CommandServer::endpoint() const { return impl_->endpoint; }

void CommandServer::stop() {
    if (!impl_ || !impl_->server) return;
    impl_->server->stop();
    impl_->server.reset();
    impl_->release();
}

Result<std::unique_ptr<CommandServer>> CommandServer::start(app::ManagedState& state, ServerOptions options) {
    auto impl = std::make_unique<Impl>(state, std::move(options));
    const auto& dir = impl->options.dir;

    auto lock_path = dir / kLockFile;
    // The lock belongs to the open descriptor, not to the file's existence, so a killed runtime
    // frees it though the file stays. O_CLOEXEC keeps launched programs from inheriting the
    // descriptor and the lock with it.
    impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (impl->lock_fd < 0) return fail("BACKGROUND_LOCK", std::string(kLockOpenFailed));
    if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) return fail("BACKGROUND_RUNNING", "已有后台进程运行");
    // Only the holder of the lock prepares the stores, and before any request is served.
    if (impl->options.prepare) {
        if (auto prepared = impl->options.prepare(); !prepared) return std::unexpected(prepared.error());
    }

    Impl* self = impl.get();
    http::ServerOptions http;
    http.address = "127.0.0.1";
    http.max_head = kMaxHead;
    http.max_body = kMaxBody;
    http.head_deadline = kHeadDeadline;
    http.body_deadline = kBodyDeadline;
    http.idle_deadline = kHeadDeadline;
    http.write_deadline = kWriteDeadline;
    http.workers = kWorkers;
    http.max_unauthenticated = impl->options.max_unauthenticated;
    // A client sends one request per connection.
    http.max_requests_per_connection = 1;
    http.check_head = [self](const http::ServerRequest& head) { return self->check(head); };
    http.refusal = refusal;
    http.handler = [self](http::ServerRequest& req, http::Reply& reply) { self->handle(req, reply); };
    auto server = http::Server::start(std::move(http));
    if (!server) return fail("BACKGROUND_START", "无法监听本机后台端口");
    impl->server = std::move(*server);
    auto port = impl->server->port();

    // The port is known only once the server listens, so requests can come in before these fields
    // are filled; check answers them with 403 until ready is set, which must therefore come last.
    impl->endpoint = Endpoint{port, static_cast<std::uint32_t>(::getpid()), kProtocol, fingerprint()};
    impl->host = "127.0.0.1:" + std::to_string(port);
    impl->bearer = make_bearer();
    impl->ready.store(true, std::memory_order_release);
    if (auto saved = impl->options.vault.save(std::string_view(impl->bearer).substr(kBearerPrefix.size())); !saved)
        return std::unexpected(saved.error());

    // Written beside its target, since rename replaces a file in one step only within a file
    // system; a reader sees the old endpoint or the whole new one.
    auto tmp = dir / ("background-endpoint-" + std::to_string(::getpid()) + ".tmp");
    if (!write_private_file(tmp, endpoint_text(impl->endpoint)) ||
        ::rename(tmp.c_str(), (dir / kEndpointFile).c_str()) != 0)
        return fail("BACKGROUND_START", "无法保存后台连接状态");
    return std::unique_ptr<CommandServer>(new CommandServer(std::move(impl)));
}

}  // namespace tellan::background_runtime
