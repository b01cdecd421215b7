// The turn body, its host line loop and the threads that serve model requests.
#include "codex_runtime/turn.hpp"

#include <sys/statvfs.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "agent_memory/memory_commands.hpp"
#include "ai_channels/channel_store.hpp"
#include "ai_channels/routes.hpp"
#include "app/workspace_settings.hpp"
#include "background_wait/wait.hpp"
#include "codex_runtime/codex_locate.hpp"
#include "codex_runtime/control.hpp"
#include "codex_runtime/embedded_data.hpp"
#include "codex_runtime/execution_review.hpp"
#include "codex_runtime/plugin_hook_calls.hpp"
#include "codex_runtime/receipt_writers.hpp"
#include "context_settings/context_settings.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "execution_safety/review.hpp"
#include "execution_safety/spending.hpp"
#include "mcp_interaction/interactions.hpp"
#include "planning_requirements/planning_requirements.hpp"
#include "rtk_runtime/rtk_commands.hpp"
#include "codex_runtime/runtime_files.hpp"
#include "codex_runtime/socket_lookup.hpp"
#include "codex_runtime/threads.hpp"
#include "codex_runtime/turn_extensions.hpp"
#include "codex_runtime/turn_images.hpp"
#include "services/account.hpp"
#include "services/gateway.hpp"
#include "services/hosted_generation.hpp"
#include "task_state_context/task_state.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/text.hpp"
#include "tellan/records/account_records.hpp"

namespace tellan::codex_runtime {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCodexStreamPath = "/api/agent/codex/generations/stream";
constexpr std::size_t kInputLimit = 60'000;
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kTurnStopGrace = std::chrono::seconds(3);
constexpr std::size_t kNotificationBatch = 256;
// How long a turn's end waits for the keeper to end what the turn left behind.
constexpr auto kLeftoversWait = std::chrono::seconds(2);

// The turn's inbox: the host's output reader sends, the loop alone receives. The lines of one
// read arrive together, and the loop takes all that wait at once.
struct Inbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<HostLine> values;
    std::deque<HostLine> taken;
    bool closed = false;

    void push(std::vector<HostLine> lines) {
        {
            std::lock_guard lock(mutex);
            for (auto& line : lines) values.push_back(std::move(line));
        }
        ready.notify_one();
    }
    // Nothing within the wait: empty; the sender gone and nothing left: closed.
    std::optional<HostLine> pop(std::chrono::milliseconds wait, bool& is_closed) {
        is_closed = false;
        if (taken.empty()) {
            std::unique_lock lock(mutex);
            ready.wait_for(lock, wait, [this] { return !values.empty() || closed; });
            is_closed = values.empty() && closed;
            std::swap(taken, values);
        }
        if (taken.empty()) return std::nullopt;
        HostLine line = std::move(taken.front());
        taken.pop_front();
        return line;
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_one();
    }
};

const std::string* text_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member && member->is_string() ? &member->as_string() : nullptr;
}

json::Value member_or_null(const json::Value& value, std::string_view key) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member ? *member : json::Value();
}

Result<std::string> signed_in(const services::ServiceState* services) {
    if (!services) return fail("AUTH_REQUIRED", "请先登录 Tellan");
    return services::current_user_id(*services);
}

Result<std::string> signed_in(const app::ManagedState& state) { return signed_in(state.try_get<services::ServiceState>()); }

// The gateway's streamed generation over the account's services.
Result<json::Value> gateway_stream(const services::ServiceState& services, const std::string& generation_id,
                                   const std::string& conversation_id, json::Value request, const RelayContext& relay,
                                   const json::Value& sponsor);

// Shared by the loop and the model threads of one turn.
struct TurnShared {
    std::shared_ptr<HostWriter> writer;
    std::shared_ptr<std::atomic<bool>> stop;
    // The cancel flags of the host's waits, by request id.
    std::mutex cancel_mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancels;
    std::mutex last_error_mutex;
    std::optional<CommandError> last_model_error;
    std::shared_ptr<ExecutionReview> review = std::make_shared<ExecutionReview>();
    // The run's event sink for the request threads, closed when the turn ends: a thread that
    // outlives the turn sends nothing.
    std::mutex sink_mutex;
    codex_stream::EventSink sink;
    Result<void> send(json::Value event) {
        std::lock_guard lock(sink_mutex);
        return sink ? sink(std::move(event)) : Result<void>();
    }
    void close_sink() {
        std::lock_guard lock(sink_mutex);
        sink = nullptr;
    }
};

namespace safety = execution_safety;

// What a model request of the run books and reports besides its answer.
struct Bookkeeping {
    // Shared: a request thread may outlive the turn. None: no spending ledger.
    std::shared_ptr<const ai_channels::AiChannels> channels;
    // The stored records of personal channel generations; none: not read.
    std::shared_ptr<const services::GenerationRecords> records;
    std::filesystem::path receipts;  // empty: not receipted (a fork)
    std::string run_id;
    bool charged = true;
};

void send_spending(TurnShared& shared, const Bookkeeping& books, const std::string& owner,
                   const std::string& conversation_id) {
    if (!books.channels) return;
    auto status = safety::execution_budget_status(*books.channels, owner, conversation_id);
    if (!status) return;
    (void)shared.send(json::object({{"type", "spending"},
                                     {"accountId", owner},
                                     {"conversationId", conversation_id},
                                     {"spending", json::to_value(safety::budget_credits_json(*status))}}));
}

void answer(HostWriter& writer, const json::Value& request_id, Result<json::Value> outcome, bool with_code) {
    json::Value line = json::object({{"type", "response"}, {"requestId", request_id}});
    if (outcome) line["value"] = std::move(*outcome);
    else {
        line["error"] = outcome.error().message;
        if (with_code) line["errorCode"] = outcome.error().code;
    }
    (void)host_write_line(writer, line);
}

// What a model request's thread uses is held, not borrowed: the thread may outlive its turn,
// and a quit or a sign-out the state the turn came from.
struct ModelJob {
    std::shared_ptr<const services::ServiceState> services;
    std::filesystem::path ledger;  // the task ledger the live task state is read from
    std::shared_ptr<TurnShared> shared;
    std::string owner;
    std::string conversation_id;
    bool isolated = false;
    std::optional<ModelRoute> route;
    Bookkeeping books;
    json::Value line;
};

void serve_model_request(ModelJob job) {
    const json::Value request_id = member_or_null(job.line, "requestId");
    const std::string* generation = text_member(job.line, "generationId");
    const std::string generation_id = generation ? *generation : std::string();
    auto outcome = [&]() -> Result<json::Value> {
        auto user = signed_in(job.services.get());
        if (!user) return std::unexpected(user.error());
        if (*user != job.owner) return fail("AUTH_REQUIRED", "账号已切换，请重新发起此会话请求");
        // Taken from the line, not copied: it holds the whole model input.
        json::Value request;
        if (json::Value* given = job.line.is_object() ? job.line.find("request") : nullptr) request = std::move(*given);
        if (!job.isolated) {
            namespace tasks = task_state_context;
            const json::Value live =
                tasks::task_state_context_build(job.ledger, job.owner, job.conversation_id, tasks::kModelInputLimit);
            request = tasks::task_state_insert_into_request(std::move(request), live);
        }
        const RelayContext relay{job.shared->stop, job.shared->writer, request_id};
        if (job.route && route_is_personal(*job.route))
            return job.route->generate(generation_id, job.conversation_id, std::move(request), relay);
        return gateway_stream(*job.services, generation_id, job.conversation_id, std::move(request), relay,
                              job.route ? sponsor_request_part(*job.route) : json::Value());
    }();
    {
        std::lock_guard lock(job.shared->last_error_mutex);
        if (outcome) job.shared->last_model_error.reset();
        else job.shared->last_model_error = outcome.error();
    }
    if (!outcome) {
        send_spending(*job.shared, job.books, job.owner, job.conversation_id);
        // A personal channel keeps the record of a failed generation: it is receipted and shown.
        if (job.route && route_is_personal(*job.route) && job.books.records &&
            job.books.records->read)
            if (auto stored = job.books.records->read(job.owner, generation_id); stored && *stored) {
                if (!job.books.receipts.empty())
                    (void)execution_receipts::receipt_request_record(job.books.receipts, job.owner, job.books.run_id,
                                                                     **stored);
                (void)job.shared->send(json::object({{"type", "generationResult"}, {"generation", **stored}}));
            }
        answer(*job.shared->writer, request_id, std::move(outcome), true);
        return;
    }
    // A cost that cannot be settled stays unknown: the next request asks for a review and
    // reconciliation prices it; the paid answer still reaches the model.
    if (job.books.channels)
        if (auto settled = execution_cost_settle(*job.books.channels, job.owner, job.conversation_id, generation_id,
                                                 *outcome, job.books.charged);
            !settled)
            std::fprintf(stderr, "Tellan agent turn: the cost of generation %s stays unknown (%s)\n",
                         generation_id.c_str(), settled.error().message.c_str());
    send_spending(*job.shared, job.books, job.owner, job.conversation_id);
    if (!job.books.receipts.empty())
        if (auto recorded = execution_receipts::receipt_request_record(job.books.receipts, job.owner, job.books.run_id,
                                                                       *outcome);
            !recorded) {
            // The turn that fails on it ends with this error, not with an empty answer.
            {
                std::lock_guard lock(job.shared->last_error_mutex);
                job.shared->last_model_error = recorded.error();
            }
            answer(*job.shared->writer, request_id, std::unexpected(recorded.error()), false);
            return;
        }
    (void)job.shared->send(json::object({{"type", "generationResult"}, {"generation", *outcome}}));
    answer(*job.shared->writer, request_id, std::move(outcome), true);
}

// The loop's answer to "socketInode": the inode of the TCP socket the line's addresses name (a
// decimal text) or null, or an error when the kernel cannot be asked.
json::Value socket_inode_answer(const json::Value& line) {
    auto port = [&](const char* name) -> std::optional<std::uint16_t> {
        const json::Value* value = line.find(name);
        if (!value || !value->is_integer()) return std::nullopt;
        const std::int64_t number = value->kind() == json::Kind::unsigned_integer
                                        ? static_cast<std::int64_t>(std::min<std::uint64_t>(value->as_u64(), 1U << 20))
                                        : value->as_i64();
        if (number < 0 || number > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(number);
    };
    const std::string* local = text_member(line, "localAddress");
    const std::string* remote = text_member(line, "remoteAddress");
    const auto local_port = port("localPort");
    const auto remote_port = port("remotePort");
    if (!local || !remote || !local_port || !remote_port) return json::object({{"inode", json::Value()}});
    auto inode = tcp_socket_inode(*local, *local_port, *remote, *remote_port);
    if (!inode) return json::object({{"error", inode.error().code}, {"message", inode.error().message}});
    return json::object({{"inode", *inode ? json::Value(std::to_string(**inode)) : json::Value()}});
}

// The loop's answer to "policyState": what the program knows now.
json::Value policy_facts(app::ManagedState& state, const std::string& owner, const std::string& conversation_id,
                         bool background, const std::atomic<bool>& stop) {
    if (stop.load()) return json::object({{"error", "EXECUTION_CANCELLED"}, {"message", "执行已取消"}});
    auto user = signed_in(state);
    if (!user || *user != owner) return json::object({{"error", "ACCOUNT_CHANGED"}, {"message", "账号已切换，执行已停止"}});
    const auto* app = state.try_get<app::AppState>();
    if (!app) return json::object({{"error", "WORKSPACE_UNAVAILABLE"}, {"message", "工作区设置不可用"}});
    const auto* sources = state.try_get<PolicyFactSources>();
    // The background runtime answers in its own process while the rest is read here.
    std::function<json::Value()> runtime_answer =
        !background && sources && sources->background_runtime ? sources->background_runtime() : nullptr;
    auto settings = app::load_workspace_settings(*app, state, conversation_id);
    if (!settings) return json::object({{"error", settings.error().code}, {"message", settings.error().message}});
    namespace tasks = task_state_context;
    json::Value imagery = tasks::task_state_context_build(app->ledger_path, owner, conversation_id, tasks::kModelInputLimit);
    json::Value readiness = sources && sources->source_readiness
                                ? sources->source_readiness(imagery)
                                : json::object({{"available", false}, {"plans", json::Object{}}, {"sources", json::Object{}}});
    std::optional<std::string> revision;
    if (sources && sources->connections_revision) revision = sources->connections_revision(owner);
    json::Value available_bytes;
    struct statvfs volume{};
    if (::statvfs(settings->directory.c_str(), &volume) == 0)
        available_bytes = json::Value(static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize));
    auto planning = planning_requirements::planning_requirements_for_turn(app->ledger_path, owner, conversation_id);
    json::Value runtime = background       ? json::object({{"running", true}})
                          : runtime_answer ? runtime_answer()
                                           : json::object({{"running", false}, {"error", "BACKGROUND_OFFLINE"}});
    return json::object({
        {"permission", settings->permission == WorkspacePermission::fullAccess ? "fullAccess" : "confirmEach"},
        {"outputCrs", settings->outputCrs ? json::Value(*settings->outputCrs) : json::Value()},
        {"planningOutput", std::move(planning)},
        {"connectionsRevision", revision ? json::Value(*revision) : json::Value()},
        {"imagery", std::move(imagery)},
        {"sourceReadiness", std::move(readiness)},
        {"backgroundRuntime", std::move(runtime)},
        {"storageCapacity", json::object({{"identity", sha256_hex(settings->directory)}, {"availableBytes", std::move(available_bytes)}})},
    });
}

// The wait's thread: answers, then leaves the cancel registry.
void background_wait_thread(app::ManagedState* state, std::shared_ptr<TurnShared> shared, std::string owner,
                            std::string conversation_id, json::Value line, std::string request_id,
                            std::shared_ptr<std::atomic<bool>> cancel, codex_stream::EventSink events) {
    serve_background_wait(*state, *shared->writer, *shared->stop, owner, conversation_id, line, request_id, *cancel,
                          events);
    std::lock_guard lock(shared->cancel_mutex);
    if (auto it = shared->cancels.find(request_id); it != shared->cancels.end() && it->second == cancel)
        shared->cancels.erase(it);
}

// One acceptance check of the host's workflow: a "native" check waits on its resource; the
// others go to the agent tasks' check when it is installed.
void serve_workflow_verify(app::ManagedState* state, std::shared_ptr<TurnShared> shared, std::string owner,
                           std::string conversation_id, json::Value line) {
    const json::Value request_id = member_or_null(line, "requestId");
    const json::Value check = member_or_null(line, "check");
    const std::string* kind = text_member(check, "kind");
    const auto* checks = state->try_get<WorkflowChecks>();
    if (kind && *kind == "native") {
        json::Value result = background_wait::native_acceptance_wait(*state, owner, conversation_id, check, *shared->stop);
        (void)host_write_line(*shared->writer,
                              json::object({{"type", "response"}, {"requestId", request_id}, {"value", std::move(result)}}));
    } else if (checks && checks->verify) {
        json::Value result = checks->verify(check, owner, conversation_id, *shared->stop);
        (void)host_write_line(*shared->writer,
                              json::object({{"type", "response"}, {"requestId", request_id}, {"value", std::move(result)}}));
    } else {
        answer(*shared->writer, request_id, fail("CODEX_REQUEST_UNSUPPORTED", "此版本的本机运行时暂不支持该请求"), true);
    }
}

// One plug-in hook call's thread: serves it, then leaves the cancel registry.
void plugin_hook_thread(app::ManagedState* state, std::shared_ptr<TurnShared> shared, json::Value line,
                        std::string request_id, PluginHookCall call) {
    const auto* sources = state->try_get<PluginHookSources>();
    const auto cancel = call.cancel;
    serve_plugin_hook_call(sources ? *sources : PluginHookSources{}, *shared->writer,
                           [shared](json::Value event) { return shared->send(std::move(event)); }, line,
                           std::move(call));
    std::lock_guard lock(shared->cancel_mutex);
    if (auto it = shared->cancels.find(request_id); it != shared->cancels.end() && it->second == cancel)
        shared->cancels.erase(it);
}

struct Honoured {};  // the stop outcome

}  // namespace

void serve_background_wait(app::ManagedState& state, HostWriter& writer, const std::atomic<bool>& stop,
                           const std::string& owner, const std::string& conversation_id, const json::Value& line,
                           const std::string& request_id, const std::atomic<bool>& cancel,
                           const codex_stream::EventSink& events) {
    const std::string* kind = text_member(line, "kind");
    const std::string* resource = text_member(line, "resourceId");
    const background_wait::ProgressSink sink = [&events](const json::Value& progress) {
        if (events) (void)events(progress);
    };
    json::Value outcome = background_wait::wait_for_background_resource(
        state, owner, conversation_id, kind ? *kind : std::string(), resource ? *resource : std::string(), stop, cancel,
        sink);
    (void)host_write_line(writer,
                          json::object({{"type", "response"}, {"requestId", request_id}, {"value", std::move(outcome)}}));
}

void HeldLines::close() {
    if (part.empty()) return;
    text += "]}\n";
    part.clear();
}

void relay_stream_event(const RelayContext& relay, std::string_view name, const json::Value& data) {
    if (relay.stop && relay.stop->load()) return;
    const bool delta = name == "content_delta" || name == "reasoning_delta";
    if (delta && relay.held) {
        HeldLines& held = *relay.held;
        const std::string_view part = name == "content_delta" ? "content" : "reasoning";
        const bool opens = held.part != part;
        const std::size_t before = held.text.size();
        if (opens) {
            held.close();
            held.line_start = held.text.size();
            held.text += R"({"type":"deltas","requestId":)";
            held.text += json::to_text(relay.request_id);
            held.text += R"(,"part":")";
            held.text += part;
            held.text += R"(","texts":[)";
            held.part = part;
        } else {
            held.text += ',';
        }
        const json::Value* text = data.find("text");
        if (text && text->is_string()) json::append_string(held.text, text->as_string());
        else held.text += json::to_text(text ? *text : json::Value());
        // A line past the limit: the delta starts a line of its own, dropped when that is too long.
        if (held.text.size() - held.line_start + 2 > kHostLineLimit) {
            held.text.resize(opens ? held.line_start : before);
            if (opens) {
                held.part.clear();
            } else {
                held.close();
                relay_stream_event(relay, name, data);
            }
        }
        return;
    }
    json::Value line;
    if (delta) {
        line = json::object({{"type", "delta"},
                             {"requestId", relay.request_id},
                             {"part", name == "content_delta" ? "content" : "reasoning"},
                             {"text", member_or_null(data, "text")}});
    } else if (name == "wire") {
        line = json::object({{"type", "wire"},
                             {"requestId", relay.request_id},
                             {"event", member_or_null(data, "event")},
                             {"value", member_or_null(data, "data")}});
    } else {
        return;
    }
    if (relay.held) {
        std::string text = json::to_text(line);
        if (text.size() > kHostLineLimit) return;
        relay.held->close();
        relay.held->text += text;
        relay.held->text += '\n';
    } else if (relay.writer) {
        (void)host_write_line(*relay.writer, line);
    }
}

Result<json::Value> gateway_generation_stream(const app::ManagedState& state, const std::string& generation_id,
                                              const std::string& conversation_id, json::Value request,
                                              const RelayContext& relay, const json::Value& sponsor) {
    const auto* services_state = state.try_get<services::ServiceState>();
    if (!services_state) return fail("AUTH_REQUIRED", "请先登录 Tellan");
    return gateway_stream(*services_state, generation_id, conversation_id, std::move(request), relay, sponsor);
}

namespace {

Result<json::Value> gateway_stream(const services::ServiceState& services_state, const std::string& generation_id,
                                   const std::string& conversation_id, json::Value request, const RelayContext& relay,
                                   const json::Value& sponsor) {
    json::Value body = json::object(
        {{"generationId", generation_id}, {"conversationId", conversation_id}, {"request", std::move(request)}});
    if (!sponsor.is_null()) body["sponsor"] = sponsor;
    // The lines of the events that one pass over the connection brings go to the host in one write.
    HeldLines held;
    RelayContext gathering = relay;
    gathering.held = &held;
    auto write_held = [&] {
        held.close();
        if (!held.text.empty() && relay.writer && !(relay.stop && relay.stop->load())) (void)relay.writer->write_text(held.text);
        held.text.clear();
    };
    // The origin was normalised to HTTPS or loopback HTTP when read, so the token goes nowhere else.
    auto answer = services::gateway_stream_post(
        services_state, kCodexStreamPath, body,
        [&gathering](json::Value event) { relay_stream_event(gathering, event["type"].as_string(), event["data"]); },
        nullptr, write_held);
    write_held();
    return answer;
}

}  // namespace

bool run_id_valid(std::string_view id) {
    // The URN form holds the hyphenated form only.
    if (id.starts_with("urn:uuid:") && id.size() != 45) return false;
    return uuid_text_valid(id);
}

bool turn_input_valid(std::string_view input) {
    return input.size() <= kInputLimit && !text::trim(input).empty();
}

Result<void> deliver_interrupt(CodexState& codex, const std::string& owner, const std::string& run_id) {
    return codex_command_deliver(codex, owner, run_id, json::object({{"type", "interrupt"}}));
}

bool interrupted_outcome(const Result<json::Value>& result) {
    const std::string* status = result ? text_member(*result, "status") : nullptr;
    return status && *status == "interrupted";
}

// The end of a turn on its host. What the turn started goes with it: a turn that failed or
// was interrupted takes its host with it (the keeper then ends all the host's tree); after a
// normal end the host stays pooled and its keeper ends what the host no longer holds, such as
// a daemon a command left behind.
void end_host_turn(CodexState& codex, const std::string& key, const std::shared_ptr<HostWriter>& writer, bool drop) {
    if (drop) (void)host_write_line(*writer, json::object({{"type", "interrupt"}}));
    pid_t keeper = 0;
    std::unique_ptr<HostProcess> stopped;
    {
        std::lock_guard lock(codex.hosts->mutex);
        if (auto it = codex.hosts->hosts.find(key); it != codex.hosts->hosts.end() && it->second->writer == writer) {
            if (drop) {
                stopped = std::move(it->second);
                codex.hosts->hosts.erase(it);
            } else {
                keeper = host_turn_leftovers_end(*it->second);
            }
        }
    }
    host_turn_leftovers_wait(keeper, kLeftoversWait);
}

// A host started before the run is prepared. Left unused (the preparation failed) it is
// stopped, and a home made for it goes too: a run that fails before its runtime files are due
// leaves none.
struct EarlyHost {
    std::unique_ptr<HostProcess> host;
    stdfs::path made_home;

    EarlyHost() = default;
    EarlyHost(const EarlyHost&) = delete;
    EarlyHost& operator=(const EarlyHost&) = delete;
    ~EarlyHost() {
        host.reset();
        std::error_code ec;
        if (!made_home.empty()) stdfs::remove_all(made_home, ec);
    }
};

// A run's receipt once begun: whatever way the turn leaves, it is ended. The turn's own
// ending writes the final status (tried again after each wait); any other way out ends it as
// "failed".
class ReceiptRun {
public:
    ReceiptRun(stdfs::path store, std::string owner, std::string run)
        : store_(std::move(store)), owner_(std::move(owner)), run_(std::move(run)) {}
    ReceiptRun(const ReceiptRun&) = delete;
    ReceiptRun& operator=(const ReceiptRun&) = delete;
    ~ReceiptRun() {
        if (armed_) (void)execution_receipts::receipt_run_finish(store_, owner_, run_, "failed");
    }
    // Another live run owns the id: its receipt is not this turn's to end.
    void leave() { armed_ = false; }
    Result<void> finish(const std::string& status, const std::vector<std::chrono::milliseconds>& waits) {
        armed_ = false;
        return write_retried([&] { return execution_receipts::receipt_run_finish(store_, owner_, run_, status); }, waits);
    }

private:
    stdfs::path store_;
    std::string owner_, run_;
    bool armed_ = true;
};

// The turn's hold on its pooled host: while it runs the pool does not end the host, and once
// the turn is over the host counts as used now.
class HostUse {
public:
    HostUse(CodexState& codex, std::string key, std::shared_ptr<HostWriter> writer)
        : codex_(codex), key_(std::move(key)), writer_(std::move(writer)) {}
    HostUse(const HostUse&) = delete;
    HostUse& operator=(const HostUse&) = delete;
    ~HostUse() {
        std::lock_guard lock(codex_.hosts->mutex);
        if (auto it = codex_.hosts->hosts.find(key_); it != codex_.hosts->hosts.end() && it->second->writer == writer_) {
            it->second->in_use = false;
            it->second->last_used = std::chrono::steady_clock::now();
        }
    }

private:
    CodexState& codex_;
    std::string key_;
    std::shared_ptr<HostWriter> writer_;
};

namespace {

// The end of the host line loop: a value, an error, or the stop outcome.
using TurnOutcome = std::variant<Result<json::Value>, Honoured>;
// What serving one line decides: nothing (the loop goes on) or the loop's end.
using LoopEnd = std::optional<Result<json::Value>>;

// One run of a turn, its steps in the order they run. What a step registers (the busy
// conversations, the early host, the active route, the receipt, the hold on the host) is a
// member, and the members go in reverse order when the run is over.
class TurnRun {
public:
    TurnRun(app::ManagedState& state, CodexState& codex, const TurnRuntime& runtime, const stdfs::path& root,
            TurnRequest request)
        : state(state), codex(codex), runtime(runtime), root(root), request(std::move(request)) {}
    TurnRun(const TurnRun&) = delete;
    TurnRun& operator=(const TurnRun&) = delete;

    Result<json::Value> run() {
        (void)emit(json::object({{"type", "stage"}, {"stage", "preparing"}, {"message", "正在检查本机连接…"}}));
        if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
        start_early_host();
        using Step = Result<void> (TurnRun::*)();
        for (Step step : {&TurnRun::read_attachments_and_settings, &TurnRun::fix_route, &TurnRun::build_capabilities,
                          &TurnRun::read_extensions, &TurnRun::confirm_account, &TurnRun::prepare_home,
                          &TurnRun::begin_receipt, &TurnRun::write_files, &TurnRun::attach_host,
                          &TurnRun::register_run, &TurnRun::write_run_document})
            if (auto done = (this->*step)(); !done) return std::unexpected(done.error());
        TurnOutcome outcome = wait_for_end();
        if (auto* interactions = state.try_get<mcp_interaction::McpInteractions>())
            mcp_interaction::mcp_requests_discard_run(*interactions, request.run_id);
        return finish(std::move(outcome));
    }

private:
    Result<void> emit(json::Value event) {
        return request.events ? request.events(std::move(event)) : Result<void>();
    }

    // The account, the conversation (and a fork's source) taken for this run, and the homes.
    Result<void> admit() {
        app_state = state.try_get<app::AppState>();
        if (!app_state || !state.try_get<services::ServiceState>())
            throw std::logic_error("agent turn without AppState or ServiceState");
        auto user = signed_in(state);
        if (!user) return std::unexpected(user.error());
        owner = std::move(*user);
        thread_key = request.thread_key.value_or(request.conversation_id);
        key = owner + ":" + thread_key;
        auto admitted = admit_conversation(codex.busy, key, true, "此会话正在处理上一轮请求");
        if (!admitted) return std::unexpected(admitted.error());
        busy_guard = std::move(*admitted);
        fork = request.mode == "fork";
        if (fork) {
            const std::string* source = text_member(request.arguments, "sourceConversationId");
            if (!source) return fail("CODEX_INPUT_INVALID", "会话分支标识无效");
            source_conversation = *source;
            auto guard = admit_conversation(codex.busy, owner + ":" + source_conversation, false,
                                            "原会话正在执行，请等回复结束后再创建分支");
            if (!guard) return std::unexpected(guard.error());
            source_guard = std::move(*guard);
        }
        if (codex.bound_owner && *codex.bound_owner != owner) return fail("ACCOUNT_CHANGED", "子任务所属账号已变化，执行已停止");
        account = codex.isolated ? root / "home" : account_home(root, owner);
        home = codex.isolated ? account : conversation_home(account, thread_key);
        db = codex.isolated ? home : sqlite_home(root, key);
        return {};
    }

    // Without a live host of the conversation, its host starts now and Node.js loads the host's
    // modules while the run is prepared. A fork starts its host once the source is checked.
    void start_early_host() {
        if (fork) return;
        bool live = false;
        {
            std::lock_guard lock(codex.hosts->mutex);
            auto it = codex.hosts->hosts.find(key);
            live = it != codex.hosts->hosts.end() && it->second->owner == owner && it->second->alive->load();
        }
        std::error_code ec;
        const bool existed = stdfs::exists(home, ec);
        if (!live && fs::create_private_directories(home)) {
            if (!existed) early.made_home = home;
            if (auto files = write_runtime_files(home, codex.isolated, json::Value(), json::Value()))
                if (auto started = host_process_start(
                        HostStart{home, files->host_script, {}, runtime.node, codex.isolated, owner, runtime.reaper}))
                    early.host = std::move(*started);
        }
    }

    Result<void> read_attachments_and_settings() {
        auto resolved = turn_images_resolve(state, owner, request.conversation_id, request.images);
        if (!resolved) return std::unexpected(resolved.error());
        images = std::move(*resolved);
        auto loaded = app::load_workspace_settings(*app_state, state, request.conversation_id);
        if (!loaded) return std::unexpected(loaded.error());
        settings = std::move(*loaded);
        return {};
    }

    // The run's model route; work the run creates meanwhile inherits it.
    Result<void> fix_route() {
        route = request.route;
        if (!route)
            if (const auto* routes = state.try_get<ModelRoutes>(); routes && routes->resolve) {
                auto resolved = routes->resolve(owner, request.conversation_id);
                if (!resolved) return std::unexpected(resolved.error());
                route = std::move(*resolved);
            }
        if (route && route->owner != owner) return fail("AI_CHANNEL_OWNER", "任务渠道不属于当前账号");
        channels = state.shared<ai_channels::AiChannels>();
        if (route && route->snapshot && channels) {
            auto registered = ai_channels::active_route_register(*channels, request.run_id, request.conversation_id,
                                                                 *route->snapshot);
            if (!registered) return std::unexpected(registered.error());
            active_route.emplace(std::move(*registered));
        }
        return {};
    }

    Result<void> build_capabilities() {
        auto answered = route_capabilities(state, route);
        if (!answered) return std::unexpected(answered.error());
        capabilities = std::move(*answered);
        if (auto supported = image_support_check(capabilities, !images.empty()); !supported)
            return std::unexpected(supported.error());
        context_settings::StoredPreferences preferences;
        if (channels) {
            auto loaded = context_settings::load_context_preferences(*channels, owner);
            if (!loaded) return std::unexpected(loaded.error());
            preferences = *loaded;
        }
        auto limited = context_settings::context_window_resolve(std::move(capabilities), preferences);
        if (!limited) return std::unexpected(limited.error());
        capabilities = std::move(*limited);
        capabilities["isolatedWorker"] = codex.isolated;
        capabilities["runtimePolicyNative"] = true;
        // The bridge asks this loop for the peer of each connection ("socketInode").
        capabilities["socketLookup"] = true;
        permission = settings->permission == WorkspacePermission::fullAccess ? "fullAccess" : "confirmEach";
        // The early host's preload starts Codex once it knows the run's model: Codex's own start-up
        // then runs while the host's modules load and the run is prepared.
        if (early.host)
            (void)host_write_line(*early.host->writer,
                                  json::object({{"type", "prepare"},
                                                {"options", json::object({{"codex", runtime.codex.string()},
                                                                          {"home", home.string()},
                                                                          {"sqliteHome", db.string()},
                                                                          {"workspace", settings->directory},
                                                                          {"permission", permission},
                                                                          {"capabilities", capabilities}})}}));
        return {};
    }

    Result<void> read_extensions() {
        auto configured = turn_extension_configuration(state, codex.isolated, account_home(root, owner), owner);
        if (!configured) return std::unexpected(configured.error());
        extensions = std::move(*configured);
        // The hooks are part of the extensions: read with them, before anything is receipted or copied.
        auto installed_hooks = turn_plugin_hooks(state, owner, codex.isolated);
        if (!installed_hooks) return std::unexpected(installed_hooks.error());
        plugin_hooks = std::move(*installed_hooks);
        if (!codex.isolated) {
            auto block = agent_memory::agent_memory_for_turn(state, request.conversation_id);
            if (!block) return std::unexpected(block.error());
            memory = json::to_value(*block);
        }
        return {};
    }

    Result<void> confirm_account() {
        auto again = signed_in(state);
        if (!again) return std::unexpected(again.error());
        if (*again != owner) return fail("ACCOUNT_CHANGED", "账号已切换，请在当前账号重新发送请求");
        return {};
    }

    // The thread records, the history's images, the runtime home and a fork's copied state.
    Result<void> prepare_home() {
        own_thread = thread_lookup(account, thread_key);
        if (fork) source_thread = thread_lookup(account, source_conversation);
        // A thread Codex knows already holds the history's images.
        if (!own_thread && !thread_indexed(home, thread_key)) {
            auto resolved = turn_images_resolve(state, owner, request.conversation_id,
                                                records::recent_history_image_ids(request.history, kHistoryImageLimit));
            if (!resolved) return std::unexpected(resolved.error());
            if (auto supported = image_support_check(capabilities, !resolved->empty()); !supported)
                return std::unexpected(supported.error());
            history_images = std::move(*resolved);
        }
        if (!fs::create_private_directories(home)) return fail("CODEX_STORAGE_ERROR", "无法创建 Codex 会话目录");
        if (fork) {
            if (own_thread || thread_indexed(home, thread_key)) return fail("CODEX_FORK_CONFLICT", "目标会话已经存在");
            auto copied = fork_thread_copy(source_thread, sqlite_home(root, owner + ":" + source_conversation), home, db);
            if (!copied) return std::unexpected(copied.error());
            source_thread = std::move(*copied);
        }
        return {};
    }

    Result<void> begin_receipt() {
        if (fork) return {};
        receipts = codex.receipts_path;
        if (auto begun = receipt_run_begin_written(receipts, owner, request.run_id, request.conversation_id,
                                                   settings->directory);
            !begun)
            return std::unexpected(begun.error());
        receipt.emplace(receipts, owner, request.run_id);
        return {};
    }

    Result<void> write_files() {
        auto written = write_runtime_files(home, codex.isolated, capabilities, plugin_hooks);
        if (!written) return std::unexpected(written.error());
        files = std::move(*written);
        return {};
    }

    // The host: reused while alive, of this account and with this fingerprint. A host joining
    // a full pool makes room first.
    Result<void> attach_host() {
        {
            bool pooled = false;
            {
                std::lock_guard lock(codex.hosts->mutex);
                pooled = codex.hosts->hosts.contains(key);
            }
            if (!pooled) host_pool_trim(codex, 1);
        }
        {
            std::vector<std::unique_ptr<HostProcess>> stopped;
            std::lock_guard lock(codex.hosts->mutex);
            auto& hosts = codex.hosts->hosts;
            for (auto it = hosts.begin(); it != hosts.end();) {
                if (it->second->owner != owner) {
                    stopped.push_back(std::move(it->second));
                    it = hosts.erase(it);
                } else {
                    ++it;
                }
            }
            if (auto it = hosts.find(key); it != hosts.end() && (!it->second->alive->load() || it->second->fingerprint != files->fingerprint)) {
                stopped.push_back(std::move(it->second));
                hosts.erase(it);
            }
            stopped.clear();
            if (!hosts.contains(key) && early.host && early.host->alive->load()) {
                early.host->fingerprint = files->fingerprint;
                hosts[key] = std::move(early.host);
            }
            early.made_home.clear();
            if (!hosts.contains(key)) {
                auto started = host_process_start(
                    HostStart{home, files->host_script, files->fingerprint, runtime.node, codex.isolated, owner, runtime.reaper});
                if (!started) return std::unexpected(started.error());
                hosts[key] = std::move(*started);
            }
            writer = hosts[key]->writer;
            slot = hosts[key]->slot;
            hosts[key]->in_use = true;
            hosts[key]->last_used = std::chrono::steady_clock::now();
        }
        host_use.emplace(codex, key, writer);
        return {};
    }

    // The run among the live runs, and its inbox in the host's message slot.
    Result<void> register_run() {
        shared = std::make_shared<TurnShared>();
        shared->writer = writer;
        shared->sink = request.events;
        shared->stop = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(codex.live_runs->mutex);
            if (codex.live_runs->runs.contains(request.run_id)) {
                if (receipt) receipt->leave();
                return fail("CODEX_BUSY", "请求编号已经在执行");
            }
            codex.live_runs->runs[request.run_id] =
                LiveRun{owner, request.conversation_id, key, writer, shared->stop, shared->review};
        }
        inbox = std::make_shared<Inbox>();
        std::lock_guard lock(slot->mutex);
        slot->send = [inbox = inbox](std::vector<HostLine> lines) { inbox->push(std::move(lines)); };
        return {};
    }

    void unregister() {
        {
            std::lock_guard lock(codex.live_runs->mutex);
            codex.live_runs->runs.erase(request.run_id);
        }
        std::lock_guard lock(slot->mutex);
        slot->send = nullptr;
    }

    Result<void> write_run_document() {
        const json::Value document = json::object({
            {"type", request.mode},
            {"runId", request.run_id},
            {"options", json::object({{"codex", runtime.codex.string()},
                                      {"home", home.string()},
                                      {"sqliteHome", db.string()},
                                      {"toolsFile", files->tools_file.string()},
                                      {"capabilities", capabilities}})},
            {"params", json::object({
                           {"conversationId", request.conversation_id},
                           {"threadKey", thread_key},
                           {"workspace", settings->directory},
                           {"permission", permission},
                           {"outputCrs", settings->outputCrs ? json::Value(*settings->outputCrs) : json::Value()},
                           {"rtkOutput", codex.isolated ? json::Value() : rtk_runtime::rtk_output_for_turn(state, owner)},
                           {"input", request.input},
                           {"history", request.history},
                           {"images", json::to_value(images)},
                           {"historyImages", json::to_value(history_images)},
                           {"skillDirectories", extensions->skill_directories},
                           {"selectedSkills", extensions->selected_skills},
                           {"mcpServers", extensions->mcp_servers},
                           {"skillResourceFolders", extensions->skill_resource_folders},
                           {"pluginHooks", plugin_hooks},
                           {"memory", memory},
                           {"background", request.background},
                           {"sourceConversationId", fork ? json::Value(source_conversation) : json::Value()},
                           {"resumeThread", own_thread ? own_thread->to_value() : json::Value()},
                           {"sourceThread", source_thread ? source_thread->to_value() : json::Value()},
                       })},
        });
        if (!host_write_line(*writer, document)) {
            unregister();
            return fail("CODEX_PROCESS_ERROR", "无法启动 Codex 对话");
        }
        return {};
    }

    // The host line loop. It ends on the host's end line, on an error, on a stop not honoured
    // in time, or, with the provisional outcome, when the inbox closes.
    TurnOutcome wait_for_end() {
        books = Bookkeeping{channels, state.shared<services::GenerationRecords>(), receipts, request.run_id,
                            !(route && (route_is_personal(*route) || route_is_sponsored(*route)))};
        for (;;) {
            if (shared->stop->load()) {
                if (!stop_seen) stop_seen = Clock::now();
                if (Clock::now() - *stop_seen >= kTurnStopGrace) return Honoured{};
            }
            if (held_line)
                if (auto ended = review_step()) return std::move(*ended);
            std::optional<json::Value> line;
            if (replay) {
                line = std::move(replay);
                replay.reset();
            } else {
                bool closed = false;
                std::optional<HostLine> host_line = inbox->pop(notifications.empty() ? kPoll : std::chrono::milliseconds(0), closed);
                if (closed) break;
                // A notification kept as text is stored as it came; only a finished item is read.
                if (host_line && host_line->notification()) {
                    if (auto ended = hold_notification(std::move(*host_line))) return std::move(*ended);
                    continue;
                }
                if (host_line) line = std::move(host_line->value);
            }
            if (!line) {
                if (auto stored = store_notifications(); !stored) return Result<json::Value>(std::unexpected(stored.error()));
                continue;
            }
            if (auto ended = serve_line(std::move(*line))) return std::move(*ended);
        }
        return Result<json::Value>(fail("CODEX_PROCESS_ERROR", "Codex 对话进程提前结束，请重新发送消息"));
    }

    // Codex's notifications that arrive together are stored in one transaction, before the
    // next line of another kind and whenever the inbox runs dry. A facts request or a socket
    // lookup, which read and send no event, is answered first: a tool call's facts and a model
    // request's connection then wait on no store.
    Result<void> store_notifications() {
        std::vector<codex_stream::StreamEntry> held = std::exchange(notifications, {});
        if (held.empty() || !request.events) return {};
        return request.events.all(std::move(held));
    }

    LoopEnd hold_notification(HostLine host_line) {
        if (host_line.run_id && *host_line.run_id != request.run_id) return std::nullopt;
        if (notifications.size() >= kNotificationBatch)
            if (auto stored = store_notifications(); !stored) return Result<json::Value>(std::unexpected(stored.error()));
        if (host_line.method == "item/completed") {
            std::lock_guard lock(shared->review->monitor.lock);
            safety::observe_runtime_message(shared->review->monitor, host_line_value(host_line));
        }
        notifications.push_back(codex_stream::StreamEntry::of_members(std::move(host_line.members)));
        return std::nullopt;
    }

    // How the loop serves a host line of one type; `unstored`: a line that reads and sends no
    // event, answered before the notifications held are stored.
    struct LineRoute {
        LoopEnd (TurnRun::*serve)(json::Value line);
        bool unstored = false;
    };

    // The host's line types (host/host-lines.json), each to its handler; a type not listed is
    // sent on as an event.
    static const std::unordered_map<std::string_view, LineRoute>& line_routes() {
        static const std::unordered_map<std::string_view, LineRoute> routes = {
            {"done", {&TurnRun::end_done}},
            {"failed", {&TurnRun::end_failed}},
            {"model", {&TurnRun::gate}},
            {"policyState", {&TurnRun::answer_policy_state, true}},
            {"socketInode", {&TurnRun::answer_socket_inode, true}},
            {"backgroundWait", {&TurnRun::start_background_wait}},
            {"backgroundWaitCancel", {&TurnRun::cancel_wait}},
            {"workflowVerify", {&TurnRun::start_workflow_verify}},
            {"pluginHookMcp", {&TurnRun::start_plugin_hook}},
            {"pluginHookMcpCancel", {&TurnRun::cancel_wait}},
            {"embeddedData", {&TurnRun::save_embedded_data}},
            {"policySignal", {&TurnRun::note_policy_signal}},
            {"tool", {&TurnRun::serve_tool}},
            {"event", {&TurnRun::hold_event, true}},
            {"request", {&TurnRun::observe_and_forward}},
            {"stage", {&TurnRun::observe_and_forward}},
            {"generation", {&TurnRun::observe_and_forward}},
            {"heartbeat", {&TurnRun::observe_and_forward}},
            {"capabilities", {&TurnRun::observe_and_forward}},
            {"thread", {&TurnRun::observe_and_forward}},
            {"inventory", {&TurnRun::observe_and_forward}},
            {"steered", {&TurnRun::observe_and_forward}},
            {"commandError", {&TurnRun::observe_and_forward}},
        };
        return routes;
    }

public:
    static std::vector<std::string> served_types() {
        std::vector<std::string> types;
        for (const auto& [type, route] : line_routes()) types.emplace_back(type);
        return types;
    }

private:
    // One host line of the run: answered here, handed to a request thread, or sent on as an event.
    LoopEnd serve_line(json::Value line) {
        if (const json::Value* run = line.is_object() ? line.find("runId") : nullptr;
            run && !(run->is_string() && run->as_string() == request.run_id))
            return std::nullopt;
        const std::string* type_text = text_member(line, "type");
        const auto& routes = line_routes();
        const auto found = type_text ? routes.find(*type_text) : routes.end();
        const LineRoute route = found != routes.end() ? found->second : LineRoute{&TurnRun::observe_and_forward};
        if (!route.unstored || notifications.size() >= kNotificationBatch)
            if (auto stored = store_notifications(); !stored) return Result<json::Value>(std::unexpected(stored.error()));
        return (this->*route.serve)(std::move(line));
    }

    LoopEnd end_done(json::Value line) { return Result<json::Value>(member_or_null(line, "result")); }

    LoopEnd end_failed(json::Value line) {
        const std::string* error = text_member(line, "error");
        return Result<json::Value>(fail("CODEX_TURN_FAILED", error ? *error : "Codex 对话失败"));
    }

    LoopEnd answer_policy_state(json::Value line) {
        return respond(line, policy_facts(state, owner, request.conversation_id, request.background, *shared->stop));
    }

    LoopEnd answer_socket_inode(json::Value line) { return respond(line, socket_inode_answer(line)); }

    LoopEnd start_workflow_verify(json::Value line) {
        std::thread(serve_workflow_verify, &state, shared, owner, request.conversation_id, std::move(line)).detach();
        return std::nullopt;
    }

    LoopEnd save_embedded_data(json::Value line) {
        if (!host_write_line(*writer, embedded_data_answer(state, owner, request.conversation_id, line)))
            return Result<json::Value>(fail("CODEX_PROCESS_ERROR", "无法保存本机地图结果"));
        return std::nullopt;
    }

    LoopEnd note_policy_signal(json::Value line) {
        const std::string* tool = text_member(line, "tool");
        std::lock_guard lock(shared->review->monitor.lock);
        shared->review->monitor.lastTool = tool ? *tool : "执行策略";
        shared->review->monitor.policySignalled = true;
        return std::nullopt;
    }

    LoopEnd serve_tool(json::Value line) {
        if (refuse_tool(line)) return std::nullopt;
        return observe_and_forward(std::move(line));
    }

    void observe(const json::Value& line) {
        std::lock_guard lock(shared->review->monitor.lock);
        safety::observe_runtime_message(shared->review->monitor, line);
    }

    LoopEnd hold_event(json::Value line) {
        observe(line);
        notifications.emplace_back(std::move(line));
        return std::nullopt;
    }

    LoopEnd observe_and_forward(json::Value line) {
        observe(line);
        return forward(std::move(line));
    }

    // A request the page or the user answers: receipted, then sent on through the event sink.
    LoopEnd forward(json::Value line) {
        if (!receipts.empty())
            if (auto recorded = execution_receipts::record_receipt_tool_requests(receipts, owner, request.run_id, line);
                !recorded)
                return Result<json::Value>(std::unexpected(recorded.error()));
        // A page to open in the browser is opened through the program, which holds the request
        // until it is answered.
        if (const std::string* type = text_member(line, "type"); type && *type == "request")
            if (auto* interactions = state.try_get<mcp_interaction::McpInteractions>())
                mcp_interaction::agent_elicitation_track(*interactions, owner, request.conversation_id, request.run_id, line);
        if (auto sent = emit(std::move(line)); !sent) return Result<json::Value>(std::unexpected(sent.error()));
        return std::nullopt;
    }

    LoopEnd respond(const json::Value& line, json::Value value) {
        if (auto written = host_write_line(*writer, json::object({{"type", "response"},
                                                                  {"requestId", member_or_null(line, "requestId")},
                                                                  {"value", std::move(value)}}));
            !written)
            return Result<json::Value>(std::unexpected(written.error()));
        return std::nullopt;
    }

    // A tool call after a stop or an account change is answered as cancelled and not dispatched.
    bool refuse_tool(const json::Value& line) {
        auto user = signed_in(state);
        if (!shared->stop->load() && user && *user == owner) return false;
        (void)host_write_line(*writer,
                              json::object({{"type", "response"},
                                            {"requestId", member_or_null(line, "requestId")},
                                            {"value", json::object({{"result", json::object({{"error", "EXECUTION_CANCELLED"},
                                                                                              {"message", "执行已取消或账号已切换；未派发工具"}})}})}}));
        return true;
    }

    std::shared_ptr<std::atomic<bool>> register_cancel(const std::string& request_id) {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(shared->cancel_mutex);
        shared->cancels[request_id] = cancel;
        return cancel;
    }

    LoopEnd start_background_wait(json::Value line) {
        const std::string* wait_id = text_member(line, "requestId");
        const std::string* wait_conversation = text_member(line, "conversationId");
        if (!wait_id || wait_id->empty() || !wait_conversation || *wait_conversation != request.conversation_id)
            return Result<json::Value>(fail("BACKGROUND_WAIT_INVALID", "本机等待请求与会话不匹配"));
        std::string id = *wait_id;
        auto cancel = register_cancel(id);
        std::thread(background_wait_thread, &state, shared, owner, request.conversation_id, std::move(line),
                    std::move(id), cancel, [shared = shared](json::Value event) { return shared->send(std::move(event)); })
            .detach();
        return std::nullopt;
    }

    LoopEnd cancel_wait(json::Value line) {
        if (const std::string* wait_id = text_member(line, "requestId")) {
            std::lock_guard lock(shared->cancel_mutex);
            if (auto it = shared->cancels.find(*wait_id); it != shared->cancels.end()) it->second->store(true);
        }
        return std::nullopt;
    }

    LoopEnd start_plugin_hook(json::Value line) {
        auto execution = plugin_hook_execution_id(line, request.run_id);
        if (!execution) return Result<json::Value>(std::unexpected(execution.error()));
        const std::string hook_request = *text_member(line, "requestId");
        auto cancel = register_cancel(hook_request);
        PluginHookCall call{owner, request.conversation_id, std::move(*execution), {}, {}, request.background,
                            shared->stop, cancel};
        std::thread(plugin_hook_thread, &state, shared, std::move(line), hook_request, std::move(call)).detach();
        return std::nullopt;
    }

    // The review gate of a "model" line: carried out, held, dropped, or the loop's end.
    LoopEnd gate(json::Value line) {
        if (shared->stop->load()) return std::nullopt;
        if (held_line) return Result<json::Value>(fail("EXECUTION_SAFETY", "执行确认期间收到重复模型请求。"));
        const json::Value request_id = member_or_null(line, "requestId");
        if (++model_requests > codex.model_request_limit) {
            answer(*writer, request_id, fail("EXECUTION_SAFETY", "本轮模型请求次数已达上限，已停止执行"), true);
            return Result<json::Value>(fail("EXECUTION_SAFETY", "本轮模型请求次数已达上限，已停止执行"));
        }
        const std::string* generation_text = text_member(line, "generationId");
        const std::string generation = generation_text ? *generation_text : std::string();
        if (channels) {
            auto status = safety::execution_budget_status(*channels, owner, request.conversation_id);
            if (!status) return Result<json::Value>(std::unexpected(status.error()));
            auto review_request = review_request_due(*status);
            if (!review_request) return Result<json::Value>(std::unexpected(review_request.error()));
            if (*review_request) return hold_for_review(request_id, std::move(line), std::move(**review_request));
            if (auto opened = safety::record_generation_cost(*channels, owner, request.conversation_id, generation,
                                                             books.charged);
                !opened)
                return Result<json::Value>(std::unexpected(opened.error()));
        }
        if (!receipts.empty())
            if (auto begun = execution_receipts::receipt_request_begin(receipts, owner, request.run_id, generation);
                !begun)
                return Result<json::Value>(std::unexpected(begun.error()));
        (void)emit(json::object({{"type", "model"}, {"generationId", member_or_null(line, "generationId")}}));
        std::thread(serve_model_request,
                    ModelJob{state.shared<services::ServiceState>(), app_state->ledger_path, shared, owner,
                             request.conversation_id, codex.isolated, route, books, std::move(line)})
            .detach();
        return std::nullopt;
    }

    // The review request when the spending or a repeat asks for one; a run nobody watches cannot
    // be reviewed and stops.
    Result<std::optional<json::Value>> review_request_due(const safety::SpendingStatus& status) {
        auto& review = *shared->review;
        std::lock_guard lock(review.monitor.lock);
        auto reason = safety::review_due(status, review.acknowledged, review.monitor);
        if (!reason) return std::optional<json::Value>();
        if (request.background || codex.isolated)
            return fail("USER_INPUT_REQUIRED", "会话预算或重复操作需要人工确认，请回到会话检查后继续。");
        const std::string id = std::string(kReviewPrefix) + random_uuid_v4();
        review.held = HeldReview{status, id, *reason, std::nullopt};
        return std::optional<json::Value>(json::object(
            {{"type", "request"},
             {"requestId", id},
             {"method", kReviewMethod},
             {"params", json::object({{"reason", safety::review_reason_name(*reason)},
                                      {"spending", json::to_value(safety::budget_credits_json(status))},
                                      {"lastTool", review.monitor.lastTool},
                                      {"conversationId", request.conversation_id}})}}));
    }

    // The model line waits, and the host with it, until the review is answered.
    LoopEnd hold_for_review(const json::Value& request_id, json::Value line, json::Value review_request) {
        --model_requests;
        if (auto paused = host_write_line(
                *writer, json::object({{"type", "userInputState"}, {"requestId", request_id}, {"waiting", true}}));
            !paused)
            return Result<json::Value>(std::unexpected(paused.error()));
        held_line = std::move(line);
        if (auto shown = emit(std::move(review_request)); !shown) return Result<json::Value>(std::unexpected(shown.error()));
        return std::nullopt;
    }

    // The open review, on each pass: nothing yet, the held line replayed, or the loop's end.
    LoopEnd review_step() {
        auto& review = *shared->review;
        auto user = signed_in(state);
        if (!user || *user != owner) return Result<json::Value>(fail("ACCOUNT_CHANGED", "账号已切换，执行确认已取消。"));
        std::optional<HeldReview> taken;
        {
            std::lock_guard lock(review.monitor.lock);
            if (review.held && review.held->decision) {
                taken = std::move(review.held);
                review.held.reset();
            }
        }
        if (!taken) return std::nullopt;
        if (auto applied = safety::apply_review_decision(*channels, owner, request.conversation_id, request.run_id,
                                                         taken->id, taken->reason, *taken->decision, UtcTime::now());
            !applied)
            return Result<json::Value>(std::unexpected(applied.error()));
        json::Value line = std::move(*held_line);
        held_line.reset();
        if (taken->decision->kind == safety::ReviewDecision::Kind::stop) {
            shared->stop->store(true);
            (void)host_write_line(*writer, json::object({{"type", "interrupt"}}));
            return std::nullopt;
        }
        {
            std::lock_guard lock(review.monitor.lock);
            review.monitor.repeatStreak = 0;
            review.monitor.policySignalled = false;
            review.acknowledged.insert(taken->snapshot.unchargedGenerations.begin(),
                                       taken->snapshot.unchargedGenerations.end());
        }
        (void)host_write_line(*writer, json::object({{"type", "policyResume"}}));
        if (taken->reason == safety::ReviewReason::repeat && line.is_object())
            if (json::Value* body = line.find("request"); body && body->is_object())
                if (json::Value* input = body->find("input"); input && input->is_array())
                    input->as_array().push_back(json::object(
                        {{"role", "developer"},
                         {"content", json::Value(json::Array{json::object(
                                         {{"type", "input_text"}, {"text", kRepeatContinuation}})})}}));
        (void)host_write_line(*writer, json::object({{"type", "userInputState"},
                                                     {"requestId", member_or_null(line, "requestId")},
                                                     {"waiting", false}}));
        replay = std::move(line);
        return std::nullopt;
    }

    // The ending: the notifications still held are stored first (failing that, a turn that
    // succeeded fails on it), then the host, the live run and the receipt are settled.
    Result<json::Value> finish(TurnOutcome outcome) {
        if (auto stored = store_notifications(); !stored)
            if (auto* ended = std::get_if<Result<json::Value>>(&outcome); ended && *ended) *ended = std::unexpected(stored.error());
        const bool honoured = std::holds_alternative<Honoured>(outcome);
        Result<json::Value> result = honoured ? Result<json::Value>(json::object({{"status", "interrupted"}, {"text", ""}}))
                                              : std::get<Result<json::Value>>(std::move(outcome));
        {
            std::lock_guard lock(shared->last_error_mutex);
            const bool failed = !result || (text_member(*result, "status") && *text_member(*result, "status") == "failed");
            if (failed && shared->last_model_error) result = std::unexpected(*shared->last_model_error);
        }
        shared->stop->store(true);
        shared->close_sink();
        end_host_turn(codex, key, writer, !result || honoured || interrupted_outcome(result));
        unregister();
        if (receipt) {
            const std::string* status = result ? text_member(*result, "status") : nullptr;
            const std::string final_status = status && (*status == "completed" || *status == "interrupted") ? *status : "failed";
            if (auto finished = receipt->finish(final_status, codex.receipt_retry_waits); !finished)
                result = std::unexpected(finished.error());
        }
        return result;
    }

    app::ManagedState& state;
    CodexState& codex;
    const TurnRuntime& runtime;
    const stdfs::path& root;
    TurnRequest request;
    // Checking: the account, the conversation and the homes.
    const app::AppState* app_state = nullptr;
    std::string owner;
    std::string thread_key;
    std::string key;
    std::unique_ptr<BusyConversationGuard> busy_guard;
    std::unique_ptr<BusyConversationGuard> source_guard;
    bool fork = false;
    std::string source_conversation;
    stdfs::path account;
    stdfs::path home;
    stdfs::path db;
    EarlyHost early;
    std::vector<std::string> images;
    std::optional<WorkspaceSettings> settings;
    std::optional<ModelRoute> route;
    std::shared_ptr<const ai_channels::AiChannels> channels;
    std::optional<ai_channels::ActiveRouteGuard> active_route;
    json::Value capabilities;
    const char* permission = "confirmEach";
    std::optional<ExtensionConfiguration> extensions;
    json::Value plugin_hooks;
    json::Value memory = json::object({{"entries", json::Value(json::Array{})}, {"omitted", 0}});
    // Preparing: the thread records, the receipt and the runtime files.
    std::optional<ThreadRecord> own_thread;
    std::optional<ThreadRecord> source_thread;
    std::vector<std::string> history_images;
    stdfs::path receipts;  // empty: not receipted (a fork)
    std::optional<ReceiptRun> receipt;
    std::optional<RuntimeFiles> files;
    // Attaching: the pooled host and the run's shared objects.
    std::shared_ptr<HostWriter> writer;
    std::shared_ptr<MessageSlot> slot;
    std::optional<HostUse> host_use;
    std::shared_ptr<TurnShared> shared;
    std::shared_ptr<Inbox> inbox;
    // Waiting: the host line loop.
    std::optional<Clock::time_point> stop_seen;
    std::uint32_t model_requests = 0;
    Bookkeeping books;
    std::optional<json::Value> held_line;
    std::optional<json::Value> replay;
    std::vector<codex_stream::StreamEntry> notifications;
};

}  // namespace

std::vector<std::string> turn_served_host_lines() { return TurnRun::served_types(); }

Result<json::Value> run_turn(app::ManagedState& state, CodexState& codex, const TurnRuntime& runtime,
                             const stdfs::path& root, TurnRequest request) {
    return TurnRun(state, codex, runtime, root, std::move(request)).run();
}

Result<json::Value> codex_turn_launch(app::ManagedState& state, CodexState& codex, TurnRequest request) {
    if (!run_id_valid(request.run_id) || !turn_input_valid(request.input))
        return fail("CODEX_INPUT_INVALID", "对话输入无效或过长");
    const auto resources = app::process_paths().resource_dir.get().value_or(stdfs::path());
    auto located = codex_node_locate(resources);
    if (!located) return fail("CODEX_UNAVAILABLE", "未找到 Codex 引擎，请运行 prepare-codex-runtime.py 准备开发运行环境");
    const stdfs::path root = request.background && !codex.isolated ? codex.folder / "background" : codex.folder;
    try {
        const TurnRuntime runtime{located->codex, located->node, codex_reaper_locate(resources).value_or(stdfs::path())};
        return run_turn(state, codex, runtime, root, std::move(request));
    } catch (...) {
        return fail("CODEX_PROCESS_ERROR", "Codex 执行线程中断");
    }
}

Result<json::Value> codex_run_turn(app::ManagedState& state, CodexState& codex, TurnRequest request) {
    request.mode = "start";
    return codex_turn_launch(state, codex, std::move(request));
}

json::Value turn_policy_facts(app::ManagedState& state, const std::string& owner, const std::string& conversation_id,
                              bool background, const std::atomic<bool>& stop) {
    return policy_facts(state, owner, conversation_id, background, stop);
}

}  // namespace tellan::codex_runtime
