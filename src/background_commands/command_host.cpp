// Launching the host script under Node.js and pumping its JSON lines into the store.
#include "background_commands/command_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "codex_runtime/codex_locate.hpp"
#include "codex_runtime/runtime_files.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::background_commands {
namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxLine = 524288;
constexpr int kExitPolls = 20;
constexpr std::chrono::milliseconds kExitPoll{50};

// What the host sees of our environment: the Linux counterparts of the runtime's needs.
const std::vector<std::string> kHostEnvironment = {"HOME", "USER", "LOGNAME", "TMPDIR", "PATH", "LANG", "LC_ALL",
                                                   "LC_CTYPE"};

CommandError engine_interrupted() { return {"COMMAND_ENGINE_EXITED", "后台命令连接已中断，请核对文件和执行记录"}; }

void close_stdin(CommandControl& control) {
    std::lock_guard hold(control.stdin_lock);
    if (control.stdin_fd >= 0) ::close(control.stdin_fd);
    control.stdin_fd = -1;
}

bool write_script(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto script = managed_command_host_script();
    out.write(script.data(), static_cast<std::streamsize>(script.size()));
    out.close();
    return static_cast<bool>(out);
}

// One message of the host; false ends reading.
bool handle_line(std::string_view line, const BackgroundCommandStore& store, const CommandKey& key,
                 CommandControl& control, Result<json::Value>& outcome) {
    auto message = json::parse(line);
    if (!message || !message->is_object()) return true;
    const json::Value* type = message->find("type");
    if (!type || !type->is_string()) return true;
    const std::string& kind = type->as_string();
    if (kind == "done") {
        outcome = std::move(*message);
        return false;
    }
    if (kind == "output") {
        const json::Value* delta = message->find("deltaBase64");
        if (!delta || !delta->is_string()) return true;
        auto bytes = base64::decode(delta->as_string());
        if (!bytes) return true;
        const json::Value* stream = message->find("stream");
        const json::Value* cap = message->find("capReached");
        auto stored = append_command_output(store.db_path, key, stream && stream->is_string() ? stream->as_string() : "",
                                            *bytes, cap && cap->is_bool() && cap->as_bool());
        if (!stored) {
            outcome = std::unexpected(command_storage_error());
            return false;
        }
        return true;
    }
    if (kind == "started") {
        (void)mark_command_running(store.db_path, key);
        return true;
    }
    if (kind == "writeResult") {
        const json::Value* id = message->find("requestId");
        const json::Value* ok = message->find("ok");
        if (id && id->is_string()) control.settle(id->as_string(), ok && ok->is_bool() && ok->as_bool());
    }
    return true;
}

void pump(int fd, const BackgroundCommandStore& store, const CommandKey& key, CommandControl& control,
          Result<json::Value>& outcome) {
    std::string pending;
    char buffer[kReadBuffer];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (nl - start > kMaxLine) return;
            if (!handle_line(std::string_view(pending).substr(start, nl - start), store, key, control, outcome)) return;
        }
        pending.erase(0, start);
        if (pending.size() > kMaxLine) return;
    }
}

}  // namespace

CommandControl::~CommandControl() {
    if (stdin_fd >= 0) ::close(stdin_fd);
}

void CommandControl::drain_pending() {
    std::map<std::string, std::promise<bool>> taken;
    {
        std::lock_guard hold(pending_lock);
        taken.swap(pending);
    }
    for (auto& [_, reply] : taken) reply.set_value(false);
}

bool CommandControl::settle(const std::string& request_id, bool ok) {
    std::promise<bool> reply;
    {
        std::lock_guard hold(pending_lock);
        auto it = pending.find(request_id);
        if (it == pending.end()) return false;
        reply = std::move(it->second);
        pending.erase(it);
    }
    reply.set_value(ok);
    return true;
}

Result<void> send_host_message(CommandControl& control, const json::Value& message) {
    std::lock_guard hold(control.stdin_lock);
    if (control.stdin_fd < 0) return fail("COMMAND_STARTING", "命令正在启动，请稍后重试");
    if (!process::write_all(control.stdin_fd, json::to_text(message) + "\n"))
        return fail("COMMAND_ENGINE_EXITED", "命令进程已退出，请刷新状态");
    return {};
}

Result<json::Value> run_managed_command(const BackgroundCommandStore& store, const CommandKey& key,
                                        const BackgroundCommandRecord& record, CommandControl& control,
                                        const HostSetup& setup) {
    if (control.stop_requested.load()) return json::object({{"cancelled", true}});
    auto paths = codex_runtime::codex_node_locate(setup.resource_dir);
    if (!paths) return std::unexpected(paths.error());
    const auto home = store.dir / record.id;
    if (!fs::create_private_directories(home)) return std::unexpected(command_storage_error());
    const auto script = home / "managed-command-host.mjs";
    // The script imports the agent runtime's home preparation from beside itself.
    if (!write_script(script) || !codex_runtime::write_home_module(home))
        return std::unexpected(command_storage_error());

    process::Launch launch;
    launch.argv = {paths->node.string(), script.string()};
    launch.keep_env = kHostEnvironment;
    launch.directory = record.cwd;
    launch.in = process::Stream::Pipe;
    launch.out = process::Stream::Pipe;
    launch.die_with_owner = true;
    auto child = process::Child::start(launch);
    if (!child) return fail("COMMAND_RUNTIME_MISSING", "后台命令需要配套的 Node 和 Codex 运行环境");
    auto job = codex_runtime::assign_kill_on_close_job(child->pid());
    if (!job) {
        child->kill();
        return std::unexpected(job.error());
    }
    {
        std::lock_guard hold(control.stdin_lock);
        control.stdin_fd = ::fcntl(child->in(), F_DUPFD_CLOEXEC, 0);
    }
    child->close_in();

    json::Array command;
    for (const auto& element : record.command) command.emplace_back(element);
    auto sent = send_host_message(
        control, json::object({{"codex", paths->codex.string()},
                               {"command", json::Value(std::move(command))},
                               {"cwd", record.cwd},
                               {"home", home.string()},
                               {"id", record.id},
                               {"timeoutMs", record.timeoutMs ? json::Value(*record.timeoutMs) : json::Value()},
                               {"type", "start"},
                               {"workspace", record.workspace}}));
    if (!sent) {
        close_stdin(control);
        child->kill();
        job->close();
        return std::unexpected(sent.error());
    }
    if (control.stop_requested.load()) (void)send_host_message(control, json::object({{"type", "stop"}}));

    Result<json::Value> outcome = std::unexpected(engine_interrupted());
    pump(child->out(), store, key, control, outcome);

    close_stdin(control);
    for (int i = 0; i < kExitPolls && !child->wait_for(kExitPoll); ++i) {
    }
    child->kill();
    job->close();
    return outcome;
}

}  // namespace tellan::background_commands
