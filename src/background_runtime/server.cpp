// The command server on cpp-httplib and the dispatcher of its requests.
#include "background_runtime/server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

#include <httplib.h>

#include "app/app_state.hpp"
#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "background_runtime/routed_commands.hpp"
#include "cache_management/cache_operations.hpp"
#include "tellan/base/command_error_json.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::background_runtime {
namespace {

std::atomic<bool> g_stopping{false};

// Prefers writers: once a stop waits, later commands queue behind it.
class RequestGate {
public:
    RequestGate() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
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
    g_stopping.store(true, std::memory_order_release);
    RuntimeActivity none;
    const RuntimeActivity* activity = state.try_get<RuntimeActivity>();
    if (!activity) activity = &none;
    auto* app = state.try_get<app::AppState>();
    std::unique_lock<std::mutex> schedule;
    if (app) schedule = std::unique_lock(app->schedule_gate);
    std::vector<std::unique_lock<std::mutex>> gates;
    for (std::mutex* gate : activity->stop_gates) gates.emplace_back(*gate);
    bool busy = running_imagery_jobs(state) != 0 || count_of(activity->data_downloads) != 0 ||
                maintenance_active(*activity) || count_of(activity->ai_turn_active) ||
                count_of(activity->commands) != 0 || count_of(activity->agent_tasks) != 0;
    if (busy) {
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

// The reply to every request of the server, refusals included.
void respond(httplib::Response& res, int status, const Outcome& outcome) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(envelope(outcome), "application/json");
}

void refuse(httplib::Response& res, int status, std::string_view code, std::string_view message) {
    respond(res, status, std::unexpected(failure(code, message)));
}

// A request thread that answered a granted stop asks for the exit once the reply is out.
thread_local bool t_exit_after_reply = false;

bool declared_over_limit(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return false;
    std::string text = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // An unreadable length fails at reading the body instead.
    if (ec == std::errc::result_out_of_range) return true;
    return ec == std::errc() && end == text.data() + text.size() && length > kMaxBody;
}

bool write_private_file(const std::filesystem::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && !text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) ok = false;
        else text.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// Every worker accepts its own connections and answers each on its own thread: no hand-over
// from a listening thread to a pool, and a connection beyond the eighth waits in the
// listener's queue until a worker takes it.
class OnAcceptingThread : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

struct CommandServer::Impl {
    app::ManagedState& state;
    ServerOptions options;
    int lock_fd = -1;
    Endpoint endpoint;
    std::string bearer;
    std::string host;
    httplib::Server server;
    std::vector<std::thread> workers;

    Impl(app::ManagedState& s, ServerOptions o) : state(s), options(std::move(o)) {}

    ~Impl() {
        if (lock_fd >= 0) ::close(lock_fd);
    }

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        std::string body;
        bool over = false;
        bool ok = true;
        if (reader) {
            ok = (*reader)([&](const char* data, std::size_t length) {
                if (body.size() + length > kMaxBody) {
                    over = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
        } else {
            body = req.body;
        }
        if (!ok || over) {
            res.set_header("Connection", "close");
            return refuse(res, 400, "BACKGROUND_INPUT", "后台参数读取失败");
        }
        auto request = read_request(body);
        if (!request) return refuse(res, 200, "BACKGROUND_INPUT", "后台参数无效");
        Outcome outcome = dispatch(state, endpoint, request->command, request->args);
        if (outcome) {
            const json::Value* stopped = outcome->find("stopped");
            if (stopped && stopped->is_bool() && stopped->as_bool()) t_exit_after_reply = true;
        }
        respond(res, 200, outcome);
    }

    httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        // A browser page that reaches the port, or a name that resolves to it, is refused
        // whatever token it carries.
        if (req.has_header("Origin") || req.get_header_value("Host") != host ||
            !authorized(req.get_header_value("Authorization"), bearer)) {
            refuse(res, 403, "BACKGROUND_AUTH", "后台请求未通过认证");
            return R::Handled;
        }
        if (req.method != "POST" || req.target != "/rpc") {
            refuse(res, 404, "BACKGROUND_ROUTE", "后台接口不存在");
            return R::Handled;
        }
        if (declared_over_limit(req)) {
            refuse(res, 413, "BACKGROUND_INPUT", "后台请求过大");
            return R::Handled;
        }
        return R::Unhandled;
    }

    void release() {
        // The endpoint file goes only while it still names this process.
        auto path = options.dir / kEndpointFile;
        if (auto read = fs::read_file(path); read) {
            auto published = read_endpoint_text(*read);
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
    if (!impl_ || impl_->workers.empty()) return;
    // The library stops only a server that a worker runs already, and only once: the closed
    // listener then ends every worker's loop.
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server.stop();
    for (auto& worker : impl_->workers) worker.join();
    impl_->workers.clear();
    impl_->release();
}

Result<std::unique_ptr<CommandServer>> CommandServer::start(app::ManagedState& state, ServerOptions options) {
    auto impl = std::make_unique<Impl>(state, std::move(options));
    const auto& dir = impl->options.dir;

    auto lock_path = dir / kLockFile;
    impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (impl->lock_fd < 0) return fail("BACKGROUND_LOCK", std::string(kLockOpenFailed));
    if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) return fail("BACKGROUND_RUNNING", "已有后台进程运行");

    auto& server = impl->server;
    server.new_task_queue = [] { return new OnAcceptingThread; };
    server.set_keep_alive_max_count(1);
    // The head and the body go out in separate writes; without this the body waits for the
    // client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kMaxBody + 1);
    server.set_socket_options([](socket_t sock) {
        set_cloexec(sock);
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("BACKGROUND_START", "无法监听本机后台端口");

    impl->endpoint = Endpoint{static_cast<std::uint16_t>(port), static_cast<std::uint32_t>(::getpid()), kProtocol,
                              fingerprint()};
    impl->host = "127.0.0.1:" + std::to_string(port);
    impl->bearer = make_bearer();
    if (auto saved = impl->options.vault.save(std::string_view(impl->bearer).substr(kBearerPrefix.size())); !saved)
        return std::unexpected(saved.error());

    auto tmp = dir / ("background-endpoint-" + std::to_string(::getpid()) + ".tmp");
    if (!write_private_file(tmp, endpoint_text(impl->endpoint)) ||
        ::rename(tmp.c_str(), (dir / kEndpointFile).c_str()) != 0)
        return fail("BACKGROUND_START", "无法保存后台连接状态");

    Impl* self = impl.get();
    server.set_pre_routing_handler(
        [self](const httplib::Request& req, httplib::Response& res) { return self->check(req, res); });
    server.Post("/rpc", [self](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { self->handle(req, res, &reader); });
    server.Post("/rpc", [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res, nullptr); });
    // Runs once the reply is written: the granted stop ends the process only after its answer.
    server.set_logger([self](const httplib::Request&, const httplib::Response&) {
        if (!t_exit_after_reply) return;
        t_exit_after_reply = false;
        if (self->options.exit) self->options.exit(0);
    });
    for (int i = 0; i < kWorkers; ++i) impl->workers.emplace_back([self] { self->server.listen_after_bind(); });
    return std::unique_ptr<CommandServer>(new CommandServer(std::move(impl)));
}

}  // namespace tellan::background_runtime
