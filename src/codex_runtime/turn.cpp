// The turn body: its checks, its preparation, the host it runs on, the host line loop and the
// turn's end. The loop hands each line to the dispatcher (host_line_dispatch), which serves it
// or hands it to the model gate (model_gate) or the waits (turn_waits).
#include "codex_runtime/turn.hpp"

#include <chrono>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "codex_runtime/codex_locate.hpp"
#include "codex_runtime/control.hpp"
#include "codex_runtime/host_line_dispatch.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/model_gate.hpp"
#include "mcp_interaction/interactions.hpp"
#include "rtk_runtime/rtk_commands.hpp"
#include "codex_runtime/runtime_files.hpp"
#include "codex_runtime/threads.hpp"
#include "codex_runtime/turn_host.hpp"
#include "codex_runtime/turn_parts.hpp"
#include "codex_runtime/turn_preparation.hpp"
#include "codex_runtime/turn_waits.hpp"
#include "services/hosted_generation.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::codex_runtime {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counted in bytes, not characters: Chinese text at three UTF-8 bytes a character reaches it after
// 20,000 characters.
constexpr std::size_t kInputLimit = 60'000;
// The longest an idle pass of the loop waits for a line, and so about how late it notices a stop.
constexpr auto kPoll = std::chrono::milliseconds(100);
// Runs from the pass that first sees the stop flag, not from the moment the flag was set.
constexpr auto kTurnStopGrace = std::chrono::seconds(3);

struct Honoured {};  // the stop outcome

}  // namespace

// 45 is the 9 characters of "urn:uuid:" plus the 36 of a hyphenated UUID, so a URN with 32 bare
// digits (41) is refused here; ids without the prefix go straight to uuid_text_valid.
bool run_id_valid(std::string_view id) {
    // The URN form holds the hyphenated form only.
    if (id.starts_with("urn:uuid:") && id.size() != 45) return false;
    return uuid_text_valid(id);
}

// The size is taken before trimming, so blanks around the text count: 60,000 bytes pass, 60,001 do
// not. Input of blanks alone trims to nothing and is refused.
bool turn_input_valid(std::string_view input) {
    return input.size() <= kInputLimit && !text::trim(input).empty();
}

Result<void> deliver_interrupt(CodexState& codex, const std::string& owner, const std::string& run_id) {
    return codex_command_deliver(codex, owner, run_id, program_line<"interrupt">({}));
}

namespace {

// The end of the host line loop: a value, an error, or the stop outcome.
using TurnOutcome = std::variant<Result<json::Value>, Honoured>;

// One run of a turn, its steps in the order they run. What a step registers (the busy
// conversations, the early host, the active route, the receipt, the hold on the host) is a
// member, and the members go in reverse order when the run is over.
class TurnRun {
public:
    // Only the request is owned. The other four are kept by reference and must outlive the run,
    // which holds in codex_turn_launch because it blocks until the turn is over.
    TurnRun(app::ManagedState& state, CodexState& codex, const TurnRuntime& runtime, const stdfs::path& root,
            TurnRequest request)
        : state(state), codex(codex), runtime(runtime), root(root), request(std::move(request)) {}
    // The gate's event callback captures `this` and the guards belong to one run, so the object
    // must stay where it was made.
    TurnRun(const TurnRun&) = delete;
    TurnRun& operator=(const TurnRun&) = delete;

    // A step that fails returns at once and leaves the release of what was taken to the members.
    // The live-run entry and the message slot have no such member: once register_run has
    // succeeded, unregister() has to be called.
    Result<json::Value> run() {
        (void)emit(json::object({{"type", "stage"}, {"stage", "preparing"}, {"message", "正在检查本机连接…"}}));
        if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
        start_early_host();
        prep.emplace(state, codex, runtime, root, request,
                     TurnPlace{app_state, owner, thread_key, fork, source_conversation, account, home, db}, early);
        if (auto prepared = prep->run(); !prepared) return std::unexpected(prepared.error());
        using Step = Result<void> (TurnRun::*)();
        // The order matters: attach_host yields the writer and slot that register_run shares out,
        // and the inbox must be in the slot before the document is written, or the host's first
        // lines would find no receiver.
        for (Step step : {&TurnRun::attach_host, &TurnRun::register_run, &TurnRun::write_run_document})
            if (auto done = (this->*step)(); !done) return std::unexpected(done.error());
        TurnOutcome outcome = wait_for_end();
        if (auto* interactions = state.try_get<mcp_interaction::McpInteractions>())
            mcp_interaction::mcp_requests_discard_run(*interactions, request.run_id);
        return finish(std::move(outcome));
    }

private:
    // A request without an event sink counts as delivered, so callers need no test of their own.
    Result<void> emit(json::Value event) {
        return request.events ? request.events(std::move(event)) : Result<void>();
    }

    // The account, the conversation (and a fork's source) taken for this run, and the homes.
    Result<void> admit() {
        // Missing state is a programming error, so it throws. codex_turn_launch turns the
        // exception into CODEX_PROCESS_ERROR; a direct caller of run_turn gets the exception
        // itself.
        app_state = state.try_get<app::AppState>();
        if (!app_state || !state.try_get<services::ServiceState>())
            throw std::logic_error("agent turn without AppState or ServiceState");
        auto user = signed_in(state);
        if (!user) return std::unexpected(user.error());
        owner = std::move(*user);
        thread_key = request.thread_key.value_or(request.conversation_id);
        // The owner is part of the key, so one conversation id under two accounts stays apart:
        // owner u1 with thread c9 gives "u1:c9". The busy set, the host pool and the database
        // folder all go by this key.
        key = owner + ":" + thread_key;
        auto admitted = admit_conversation(codex.busy, key, true, "此会话正在处理上一轮请求");
        if (!admitted) return std::unexpected(admitted.error());
        busy_guard = std::move(*admitted);
        auto slot = admit_turn(codex, owner);
        if (!slot) return std::unexpected(slot.error());
        turn_slot = std::move(*slot);
        fork = request.mode == "fork";
        // A fork holds two conversations for its whole run, its own and the source. A source that
        // is executing is refused, as its history is what the fork starts from.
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
        // Isolated runs put account, home and database all in root/"home". Otherwise the home is
        // hashed from the thread key alone, because the account folder above it already separates
        // owners, while the database folder sits directly under root/"db" and needs the key that
        // includes the owner.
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
            // The lock covers only the lookup, so `live` can be out of date by the time a host is
            // attached; attach_host looks at the pool again.
            std::lock_guard lock(codex.hosts->mutex);
            auto it = codex.hosts->hosts.find(key);
            live = it != codex.hosts->hosts.end() && it->second->owner == owner && it->second->alive->load();
        }
        std::error_code ec;
        // With the error_code overload a failed check reads as "did not exist" instead of
        // throwing.
        const bool existed = stdfs::exists(home, ec);
        // The early start is only a head start. When the folder, the files or the process fail
        // here nothing is reported: attach_host starts the host itself and returns the error if
        // that fails too. made_home is set only for a folder that was not found beforehand.
        if (!live && fs::create_private_directories(home)) {
            if (!existed) early.made_home = home;
            // The turn's own values are not prepared yet, so the files are written with nulls and
            // the host starts with an empty fingerprint, which attach_host fills in.
            if (auto files = write_runtime_files(home, codex.isolated, json::Value(), json::Value()))
                if (auto started = host_process_start(
                        HostStart{home, files->host_script, {}, runtime.node, codex.isolated, owner, runtime.reaper}))
                    early.host = std::move(*started);
        }
    }

    // The host: reused while alive, of this account and with this fingerprint. A host joining
    // a full pool makes room first.
    Result<void> attach_host() {
        {
            // Only a new key makes the pool grow. A dead or outdated host under this key still
            // counts as pooled, since its replacement takes over the same entry. The lock is
            // released before host_pool_trim is called.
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
            // Hosts of every other owner leave the pool, so after an account change only the
            // current account's hosts remain. erase() gives the next valid iterator, which is why
            // only the other branch advances.
            for (auto it = hosts.begin(); it != hosts.end();) {
                if (it->second->owner != owner) {
                    stopped.push_back(std::move(it->second));
                    it = hosts.erase(it);
                } else {
                    ++it;
                }
            }
            // A different fingerprint means the host was started with other runtime files than
            // this turn prepared, so it is replaced even though it still runs.
            if (auto it = hosts.find(key); it != hosts.end() && (!it->second->alive->load() || it->second->fingerprint != prep->files->fingerprint)) {
                stopped.push_back(std::move(it->second));
                hosts.erase(it);
            }
            // The removed hosts are destroyed here, before a replacement is started below.
            stopped.clear();
            // The early host is taken only if the key is still free and the process still runs. It
            // needs the real fingerprint now: left empty, it would not match on the next turn and
            // the host would be replaced for nothing.
            if (!hosts.contains(key) && early.host && early.host->alive->load()) {
                early.host->fingerprint = prep->files->fingerprint;
                hosts[key] = std::move(early.host);
            }
            early.made_home.clear();
            if (!hosts.contains(key)) {
                auto started = host_process_start(
                    HostStart{home, prep->files->host_script, prep->files->fingerprint, runtime.node, codex.isolated, owner, runtime.reaper});
                if (!started) return std::unexpected(started.error());
                hosts[key] = std::move(*started);
            }
            // Shared pointers are copied out under the lock, so this run keeps a usable writer and
            // slot even if the pool entry is later removed.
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
        // The stop flag is one atomic shared by TurnShared and the LiveRun entry: a stop set
        // through the live-run table is the one wait_for_end polls.
        shared = std::make_shared<TurnShared>();
        shared->writer = writer;
        shared->sink = request.events;
        shared->stop = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(codex.live_runs->mutex);
            // Test and insertion happen under one lock, so two launches with the same run id
            // cannot both enter. The second returns without touching the first one's entry, and
            // its receipt is left, not finished with a status.
            if (codex.live_runs->runs.contains(request.run_id)) {
                if (prep->receipt) prep->receipt->leave();
                return fail("CODEX_BUSY", "请求编号已经在执行");
            }
            codex.live_runs->runs[request.run_id] =
                LiveRun{owner, request.conversation_id, key, writer, shared->stop, shared->review, shared->waits};
        }
        inbox = std::make_shared<Inbox>();
        std::lock_guard lock(slot->mutex);
        // The callback holds its own share of the inbox, so the inbox lives at least as long as
        // the slot can push into it.
        slot->send = [inbox = inbox](std::vector<HostLine> lines) { inbox->push(std::move(lines)); };
        return {};
    }

    // Undoes register_run. Both ways out after a registration call it: a run document that could
    // not be written, and finish().
    void unregister() {
        {
            std::lock_guard lock(codex.live_runs->mutex);
            codex.live_runs->runs.erase(request.run_id);
        }
        std::lock_guard lock(slot->mutex);
        slot->send = nullptr;
    }

    // Builds the one line that starts the work: `options` says how the host runs Codex, `params`
    // what the turn is. Values that do not apply are sent as null, such as sourceConversationId
    // outside a fork. "fork" and "start" carry the same members and differ only in the line's
    // type.
    Result<void> write_run_document() {
        json::Value options = json::object({{"codex", runtime.codex.string()},
                                           {"home", home.string()},
                                           {"sqliteHome", db.string()},
                                           {"toolsFile", prep->files->tools_file.string()},
                                           {"capabilities", prep->capabilities},
                                           {"toolDeadlineMs", codex.tool_deadline ? json::Value(codex.tool_deadline->count())
                                                                                  : host_tool_deadline_option()}});
        json::Value params = json::object({
            {"conversationId", request.conversation_id},
            {"threadKey", thread_key},
            {"workspace", prep->settings->directory},
            {"permission", prep->permission},
            {"outputCrs", prep->settings->outputCrs ? json::Value(*prep->settings->outputCrs) : json::Value()},
            {"rtkOutput", codex.isolated ? json::Value() : rtk_runtime::rtk_output_for_turn(state, owner)},
            {"input", request.input},
            {"history", request.history},
            {"images", json::to_value(prep->images)},
            {"historyImages", json::to_value(prep->history_images)},
            {"skillDirectories", prep->extensions->skill_directories},
            {"selectedSkills", prep->extensions->selected_skills},
            {"mcpServers", prep->extensions->mcp_servers},
            {"skillResourceFolders", prep->extensions->skill_resource_folders},
            {"pluginHooks", prep->plugin_hooks},
            {"memory", prep->memory},
            {"background", request.background},
            {"sourceConversationId", fork ? json::Value(source_conversation) : json::Value()},
            {"resumeThread", prep->own_thread ? prep->own_thread->to_value() : json::Value()},
            {"sourceThread", prep->source_thread ? prep->source_thread->to_value() : json::Value()},
        });
        // Only one branch of the conditional is evaluated, so options and params are moved from
        // once.
        const json::Value document =
            fork ? program_line<"fork">(
                       {{"runId", request.run_id}, {"options", std::move(options)}, {"params", std::move(params)}})
                 : program_line<"start">(
                       {{"runId", request.run_id}, {"options", std::move(options)}, {"params", std::move(params)}});
        // run() returns this error without reaching finish(), so the registration is taken back
        // here.
        if (!host_write_line(*writer, document)) {
            unregister();
            return fail("CODEX_PROCESS_ERROR", "无法启动 Codex 对话");
        }
        return {};
    }

    // The host line loop. It ends on the host's end line, on an error, on a stop not honoured
    // in time, or, with the provisional outcome, when the inbox closes.
    TurnOutcome wait_for_end() {
        // The last value is true for a hosted turn: no route at all, or one that is neither
        // personal nor sponsored.
        const Bookkeeping books{prep->channels, state.shared<services::GenerationRecords>(), prep->receipts, request.run_id,
                                !(prep->route && (route_is_personal(*prep->route) || route_is_sponsored(*prep->route)))};
        const TurnScope turn{state, shared, owner, request.conversation_id, request.run_id, request.background};
        gate.emplace(ModelGateRun{turn, codex.isolated, codex.model_request_limit, app_state->ledger_path, prep->route, books,
                                  [this](json::Value event) { return emit(std::move(event)); }});
        waits.emplace(turn);
        // Made last because it is given the gate and the waits. It is also declared after them, so
        // it is destroyed before they are.
        lines.emplace(HostLineRun{turn, prep->receipts, request.events, *gate, *waits});
        for (;;) {
            // A stop does not end the loop at once: lines are still served, so the host can end
            // the turn itself with its own result. If the flag is first seen at second 10, the
            // turn is given up on the first pass at or after second 13.
            if (shared->stop->load()) {
                if (!stop_seen) stop_seen = Clock::now();
                if (Clock::now() - *stop_seen >= kTurnStopGrace) return Honoured{};
            }
            if (gate->holding())
                if (auto ended = gate->review_step()) return std::move(*ended);
            waits->release_unviewed(
                [this] { return codex_stream::run_stream_viewed(*codex.run_streams, owner, request.run_id); });
            // A line the gate hands back goes ahead of the inbox, so it is served before lines
            // that arrived later.
            std::optional<json::Value> line = gate->take_replay();
            if (!line) {
                bool closed = false;
                // While notifications are held the pop does not wait. Three queued notifications
                // are thus taken in by three passes, and the next pass, finding the inbox empty,
                // goes on to store them. With none held it waits up to 100 ms.
                std::optional<HostLine> host_line =
                    inbox->pop(lines->holds_notifications() ? std::chrono::milliseconds(0) : kPoll, closed);
                if (closed) break;
                // A notification kept as text is stored as it came; only a finished item is read.
                if (host_line && host_line->notification()) {
                    if (auto ended = lines->hold_notification(std::move(*host_line))) return std::move(*ended);
                    continue;
                }
                if (host_line) line = std::move(host_line->value);
            }
            if (!line) {
                // Reached when there is nothing to serve, which makes it the moment to write out
                // what was held. A failure to store ends the turn with that error.
                if (auto stored = lines->store_notifications(); !stored)
                    return Result<json::Value>(std::unexpected(stored.error()));
                continue;
            }
            // An empty answer means the line was dealt with and the loop goes on; a value is the
            // turn's outcome.
            if (auto ended = lines->serve(std::move(*line))) return std::move(*ended);
        }
        // Only a closed inbox leads here. finish() replaces this general message with the last
        // model error if one was recorded.
        return Result<json::Value>(fail("CODEX_PROCESS_ERROR", "Codex 对话进程提前结束，请重新发送消息"));
    }

    // The ending: the notifications still held are stored first (failing that, a turn that
    // succeeded fails on it), then the host, the live run and the receipt are settled.
    Result<json::Value> finish(TurnOutcome outcome) {
        // Only a successful result gives way to the storage error; an earlier error or a stop
        // outcome is kept as it is.
        if (auto stored = lines->store_notifications(); !stored)
            if (auto* ended = std::get_if<Result<json::Value>>(&outcome); ended && *ended) *ended = std::unexpected(stored.error());
        const bool honoured = std::holds_alternative<Honoured>(outcome);
        Result<json::Value> result = honoured ? Result<json::Value>(json::object({{"status", "interrupted"}, {"text", ""}}))
                                              : std::get<Result<json::Value>>(std::move(outcome));
        {
            std::lock_guard lock(shared->last_error_mutex);
            // A result can hold a value and still be a failure, through status "failed". In both
            // cases a recorded model error replaces it, as it names the cause. A stop outcome has
            // status "interrupted" and is not affected.
            const bool failed = !result || (text_member(*result, "status") && *text_member(*result, "status") == "failed");
            if (failed && shared->last_model_error) result = std::unexpected(*shared->last_model_error);
        }
        // Set for every ending, success included, because whatever shares the flag, such as a
        // model relay or a wait, must quit once the turn is over. It comes after the outcome is
        // settled, so it cannot turn a finished turn into a stopped one.
        shared->stop->store(true);
        shared->close_sink();
        // The last argument marks an ending the host did not complete normally: an error, a stop
        // that ran out of time, or an interrupted result.
        end_host_turn(codex, key, writer, !result || honoured || interrupted_outcome(result));
        unregister();
        if (prep->receipt) {
            // The receipt gets one of three statuses. "completed" and "interrupted" pass through;
            // an error, a missing status or any other word becomes "failed". `status` points into
            // `result`, so its text is copied before `result` can be replaced below.
            const std::string* status = result ? text_member(*result, "status") : nullptr;
            const std::string final_status = status && (*status == "completed" || *status == "interrupted") ? *status : "failed";
            // A receipt that could not be finished overrides even a successful result, so the
            // caller does not take the turn as recorded.
            if (auto finished = prep->receipt->finish(final_status, codex.receipt_retry_waits); !finished)
                result = std::unexpected(finished.error());
        }
        return result;
    }

    app::ManagedState& state;
    CodexState& codex;
    const TurnRuntime& runtime;
    const stdfs::path& root;
    // Owned by the run and read up to its end: the run id is needed again in unregister().
    TurnRequest request;
    // Checking: the account, the conversation and the homes.
    const app::AppState* app_state = nullptr;
    std::string owner;
    std::string thread_key;
    std::string key;
    // The guards are held only for their lifetime; an early return from admit() releases those
    // already taken.
    std::unique_ptr<BusyConversationGuard> busy_guard;
    std::unique_ptr<TurnSlot> turn_slot;
    std::unique_ptr<BusyConversationGuard> source_guard;
    bool fork = false;
    std::string source_conversation;
    stdfs::path account;
    stdfs::path home;
    stdfs::path db;
    // Declared before `prep`, which is given it, so it is still there when the preparation is
    // destroyed.
    EarlyHost early;
    // Preparing: the run's settings, route, extensions, thread records, receipt and runtime files.
    std::optional<TurnPreparation> prep;
    // Attaching: the pooled host and the run's shared objects.
    std::shared_ptr<HostWriter> writer;
    std::shared_ptr<MessageSlot> slot;
    // Set only once a host is attached, and destroyed before the writer and slot declared above
    // it.
    std::optional<HostUse> host_use;
    std::shared_ptr<TurnShared> shared;
    std::shared_ptr<Inbox> inbox;
    // Waiting: the host line loop and the parts it hands lines to.
    std::optional<Clock::time_point> stop_seen;
    std::optional<ModelGate> gate;
    std::optional<TurnWaits> waits;
    std::optional<HostLineDispatch> lines;
};

}  // namespace

// The TurnRun is a temporary of this statement, so its guards and its hold on the host are gone
// before the caller gets the result.
Result<json::Value> run_turn(app::ManagedState& state, CodexState& codex, const TurnRuntime& runtime,
                             const stdfs::path& root, TurnRequest request) {
    return TurnRun(state, codex, runtime, root, std::move(request)).run();
}

// The cheap checks come first, so invalid input is refused before the runtime is looked for. A
// missing engine ends the launch, whereas a missing reaper only leaves an empty path.
Result<json::Value> codex_turn_launch(app::ManagedState& state, CodexState& codex, TurnRequest request) {
    if (!run_id_valid(request.run_id) || !turn_input_valid(request.input))
        return fail("CODEX_INPUT_INVALID", "对话输入无效或过长");
    const auto resources = app::process_paths().resource_dir.get().value_or(stdfs::path());
    auto located = codex_node_locate(resources);
    if (!located) return fail("CODEX_UNAVAILABLE", "未找到 Codex 引擎，请运行 prepare-codex-runtime.py 准备开发运行环境");
    // Background turns get a root of their own, so their homes and databases are apart from those
    // of window turns in the same conversation. Isolated runs use the folder as given.
    const stdfs::path root = request.background && !codex.isolated ? codex.folder / "background" : codex.folder;
    try {
        const TurnRuntime runtime{located->codex, located->node, codex_reaper_locate(resources).value_or(stdfs::path())};
        return run_turn(state, codex, runtime, root, std::move(request));
    } catch (...) {
        return fail("CODEX_PROCESS_ERROR", "Codex 执行线程中断");
    }
}

// The mode is overwritten whatever the caller set, so a fork cannot be launched this way.
Result<json::Value> codex_run_turn(app::ManagedState& state, CodexState& codex, TurnRequest request) {
    request.mode = "start";
    return codex_turn_launch(state, codex, std::move(request));
}

}  // namespace tellan::codex_runtime
