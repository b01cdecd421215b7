// Runs the provider worker: spawn, start line, the run loop on a 100 ms tick, the request
// check, the exchange thread with its acknowledgements, and the teardown of every run.
#include "ai_channels/provider_worker.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "ai_channels/provider_error.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "ai_channels/provider_transport.hpp"
#include "ai_channels/routes.hpp"
#include "codex_runtime/codex_locate.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::ai_channels {
namespace {

// 48 MiB, or 50,331,648 bytes. It bounds a line gathered over many reads, so a worker that never
// sends a newline cannot fill memory.
constexpr std::size_t kMaxLine = 48u << 20;
constexpr std::size_t kReadBuffer = 8192;

std::unexpected<CommandError> invalid(std::string message) {
    return fail("PROVIDER_STREAM_INVALID", std::move(message));
}

// A missing field, or a number written as a string such as "4096", does not match.
bool whole_u64(const json::Value* v, std::uint32_t expected) {
    return v && v->kind() == json::Kind::unsigned_integer && v->as_u64() == expected;
}

// The body must ask for the route's model and output limit, streamed.
bool body_matches(const json::Value& body, const records::RouteSnapshot& route) {
    // The route must hold a channel and a model, as both are dereferenced unchecked. For gemini
    // the model and the streaming are set by the request URL, so the body must not name a model
    // and no stream flag is looked for.
    if (!body.is_object()) return false;
    const auto& model = *route.model;
    if (route.channel->protocol == "gemini") {
        const auto* contents = body.find("contents");
        const auto* config = body.find("generationConfig");
        const auto* named = body.find("model");
        return contents && contents->is_array() && config && config->is_object() &&
               whole_u64(config->find("maxOutputTokens"), model.maxOutputTokens) && (!named || named->is_null());
    }
    const auto* id = body.find("model");
    const auto* stream = body.find("stream");
    const char* limit = route.channel->protocol == "responses" ? "max_output_tokens" : "max_tokens";
    return id && id->is_string() && id->as_string() == model.id && stream && stream->is_bool() && stream->as_bool() &&
           whole_u64(body.find(limit), model.maxOutputTokens);
}

bool write_if_changed(const std::filesystem::path& path, std::string_view text) {
    {
        // The inner scope closes the reader before the file is replaced.
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (held == text) return true;
        }
    }
    // A file cut short by a crash differs, so it is written again; the rename keeps a
    // reader from ever seeing half a script.
    return static_cast<bool>(fs::atomic_write(path, text));
}

}  // namespace

Result<std::filesystem::path> provider_worker_scripts_write(const AiChannels& channels) {
    const auto& scripts = provider_worker_scripts();
    // The folder name depends on the script texts, so a program built with other scripts writes to
    // another folder and leaves these files alone.
    Sha256 digest;
    for (const auto& [name, text] : scripts) digest.update(text);
    const auto folder = channels.folder / "protocol" / digest.hex();
    if (!fs::create_private_directories(folder)) return fail("AI_CHANNEL_STORAGE", "接口适配层准备失败");
    for (const auto& [name, text] : scripts)
        if (!write_if_changed(folder / std::string(name), text)) return fail("AI_CHANNEL_STORAGE", "接口适配层准备失败");
    return folder / "provider-worker.mjs";
}

Result<json::Value> provider_worker_run(const AiChannels& channels, WorkerRun run, json::Value& pending) {
    process::Launch launch;
    launch.argv = {run.node.string(), run.script.string()};
    launch.keep_env = {"TMPDIR"};
    launch.in = process::Stream::Pipe;
    launch.out = process::Stream::Pipe;
    launch.err = process::Stream::Null;
    launch.die_with_owner = true;
    auto child = process::Child::start(launch);
    if (!child) return fail("PROVIDER_UNAVAILABLE", "接口适配进程无法启动");
    // A child that cannot be tied to the job is killed at once, since nothing would then end it
    // together with this process.
    auto job = codex_runtime::assign_kill_on_close_job(child->pid());
    if (!job) {
        child->kill();
        return fail("PROVIDER_UNAVAILABLE", "接口适配进程无法管理");
    }
    if (run.started) run.started(child->pid());

    // The exchange thread holds references to these objects, so it must be joined before this
    // function returns.
    WorkerInput input(child->in());
    AckPermits permits;
    std::atomic<bool> abort{false};
    std::thread exchange;
    json::Value diagnostic;

    // Called on the spot, so that each return inside it, success or error, still passes through
    // the teardown below.
    auto outcome = [&]() -> Result<json::Value> {
        if (!input.send(json::Object{{"type", "start"},
                                     {"snapshot", route_provider_snapshot(run.route)},
                                     {"request", run.request},
                                     {"generationId", run.generation_id}}))
            return fail("PROVIDER_UNAVAILABLE", "接口适配进程已退出");
        const auto started = std::chrono::steady_clock::now();
        bool key_taken = false;
        std::string line;
        char buffer[kReadBuffer];
        auto stopped = [&] { return run.stop && run.stop->load(); };
        auto send_event = [&](std::string_view name, const json::Value& payload) {
            if (!stopped() && run.events) run.events(name, payload);
        };
        while (true) {
            pollfd fd{child->out(), POLLIN, 0};
            // The short wait lets the stop flag and the time limit be checked about every 100 ms,
            // even when the worker says nothing.
            const int ready = ::poll(&fd, 1, 100);
            if (ready < 0 && errno != EINTR) return std::unexpected(provider_error("PROVIDER_STREAM_INCOMPLETE"));
            if (stopped()) return std::unexpected(provider_error("PROVIDER_CANCELLED"));
            if (std::chrono::steady_clock::now() - started > run.limit)
                return std::unexpected(provider_error("PROVIDER_TIMEOUT"));
            if (ready <= 0) continue;
            const ssize_t got = ::read(child->out(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // End of file here means that the worker closed its output without a "result" or
            // "failed" line, since either of those would have returned already.
            if (got <= 0) return std::unexpected(provider_error("PROVIDER_STREAM_INCOMPLETE"));
            std::string_view bytes(buffer, static_cast<std::size_t>(got));
            while (!bytes.empty()) {
                // A read may hold part of a line or several lines. After `{"type":` and then
                // `"ack"}` with its newline, `line` holds the whole object and is parsed. A tail
                // without a newline waits in `line` for the next read.
                const auto end = bytes.find('\n');
                line.append(bytes.substr(0, end));
                if (line.size() > kMaxLine) return invalid("接口适配响应过大");
                if (end == std::string_view::npos) break;
                bytes.remove_prefix(end + 1);
                auto parsed = json::parse(line);
                line.clear();
                if (!parsed) return std::unexpected(provider_error("PROVIDER_STREAM_INCOMPLETE"));
                const auto* type = parsed->is_object() ? parsed->find("type") : nullptr;
                const std::string kind = type && type->is_string() ? type->as_string() : std::string();
                if (kind == "ack") {
                    // Frees the exchange thread, which waits in AckPermits::acquire after each
                    // streamed chunk.
                    permits.release();
                } else if (kind == "wire") {
                    send_event("wire", *parsed);
                } else if (kind == "delta") {
                    const auto* part = parsed->find("part");
                    const auto* text = parsed->find("text");
                    const bool reasoning = part && part->is_string() && part->as_string() == "reasoning";
                    send_event(reasoning ? "reasoning_delta" : "content_delta",
                               json::Object{{"text", text ? *text : json::Value("")}});
                } else if (kind == "http") {
                    // One request is allowed per run. The key is moved into the exchange below, so
                    // a second request would have none.
                    if (key_taken) return invalid("接口适配请求重复");
                    const auto* body = parsed->find("body");
                    if (!body || !body_matches(*body, run.route)) return invalid("接口适配请求与所选模型不一致");
                    key_taken = true;
                    // The address, protocol and model come from the route and not from the
                    // worker's line. Only the body is the worker's, and it has just been matched
                    // against the route.
                    ExchangeInputs inputs{run.route.channel->baseUrl, run.route.channel->protocol, run.route.model->id,
                                          std::move(run.key), *body};
                    exchange = std::thread([&channels, &input, &permits, &abort, inputs = std::move(inputs)]() mutable {
                        provider_exchange(channels, std::move(inputs), input, permits, abort);
                    });
                } else if (kind == "result") {
                    // A result without its generation object is no answer: it must not be
                    // stored, nor handed on, as a success.
                    const auto* generation = parsed->find("generation");
                    if (!generation || !generation->is_object()) return invalid("接口适配返回无效事件");
                    return *generation;
                } else if (kind == "failed") {
                    if (const auto* d = parsed->find("diagnostic")) diagnostic = *d;
                    const auto* code = parsed->find("code");
                    const auto* status = parsed->find("status");
                    std::optional<unsigned> http_status;
                    // A status that does not fit in 32 bits is left out rather than cut down to
                    // some other number.
                    if (status && status->kind() == json::Kind::unsigned_integer && status->as_u64() <= 0xFFFFFFFFu)
                        http_status = static_cast<unsigned>(status->as_u64());
                    return std::unexpected(provider_error(
                        code && code->is_string() ? code->as_string() : std::string("PROVIDER_UNAVAILABLE"), http_status));
                } else {
                    return invalid("接口适配返回无效事件");
                }
            }
        }
    }();

    // The flag is set before the permits close. The other way round, an exchange woken by the
    // close could still see no abort and send the worker an "error" line.
    abort = true;
    permits.close();
    // The worker goes first: an exchange blocked writing to a worker that stopped reading
    // then fails at once instead of holding the join.
    child->kill();
    if (exchange.joinable()) exchange.join();
    // Added only after the join and only when `pending` is already an object; any other value is
    // left untouched.
    if (!diagnostic.is_null() && pending.is_object()) pending["upstreamDiagnostic"] = diagnostic;
    run.key.clear();
    job->close();
    return outcome;
}

}  // namespace tellan::ai_channels
