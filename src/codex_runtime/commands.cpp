/*
 * Implements the page's commands for agent conversations: running a turn, forking, stopping,
 * asking for status or availability, and reconnecting to a run's events. Commands that touch a
 * conversation first look up the signed-in user, and that owner scopes the runs, streams and
 * attachments they reach. A turn prepares its attachments, opens a run stream, launches, and then
 * records the outcome in the stream, while a fork launches without a stream and copies the
 * selection and attachments afterwards. The setup step at the end creates the shared CodexState
 * that these commands receive and registers the command table.
 */
#include "codex_runtime/commands.hpp"

#include <chrono>
#include <thread>

#include "app/managed_state.hpp"
#include "codex_runtime/codex_locate.hpp"
#include "codex_runtime/control.hpp"
#include "codex_runtime/receipt_writers.hpp"
#include "codex_runtime/turn.hpp"
#include "codex_runtime/turn_attachments.hpp"
#include "codex_runtime/turn_images.hpp"
#include "services/account.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/records/account_records.hpp"

namespace tellan::codex_runtime {
namespace {

// One wait before each further try: five tries in all, spread over 7.5 seconds of waiting.
constexpr std::chrono::milliseconds kFinishRetries[] = {std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                        std::chrono::seconds(2), std::chrono::seconds(4)};
constexpr auto kStopWait = std::chrono::seconds(6);
constexpr auto kStopPoll = std::chrono::milliseconds(100);

constexpr std::string_view kTurnViewClosed = "消息连接已断开";
constexpr std::string_view kReconnectViewClosed = "消息连接尚未恢复";

// Sends each event's stored text on the page's channel; CODEX_VIEW_CLOSED once that page is gone.
codex_stream::Forwarder channel_forwarder(Channel channel, std::string_view closed) {
    // `closed` is captured as a view, so it must outlive the forwarder; the two constants above
    // are literals and do.
    return codex_stream::Forwarder::of_text([channel = std::move(channel), closed](std::string_view text) -> Result<void> {
        if (!channel.send(std::string(text))) return fail("CODEX_VIEW_CLOSED", std::string(closed));
        return {};
    });
}

}  // namespace

// Stores a run's outcome in its stream, trying again after each wait in kFinishRetries. A `sleep`
// passed in takes the place of the real wait.
Result<void> finish_run_stream(codex_stream::RunStreamStore& store, const std::string& owner, const std::string& run,
                               const Result<json::Value>& outcome,
                               const std::function<void(std::chrono::milliseconds)>& sleep) {
    auto finished = codex_stream::run_stream_finish(store, owner, run, outcome);
    for (auto wait : kFinishRetries) {
        // Tests the try made before this round, so a success returns without another wait. The
        // result of the fifth try is left for the check after the loop.
        if (finished) return finished;
        if (sleep) sleep(wait);
        else std::this_thread::sleep_for(wait);
        finished = codex_stream::run_stream_finish(store, owner, run, outcome);
    }
    // When the fifth try has failed too, the run is taken out of the store, so no stream stays
    // behind without an end. The caller still gets the last error.
    if (!finished) store.remove(owner, run);
    return finished;
}

// Runs one turn and returns its outcome. The steps before run_stream_begin can fail and return at
// once, as no stream is open yet; once it has succeeded, the outcome, good or bad, has to go
// through finish_run_stream.
Result<json::Value> codex_turn(CommandContext& ctx, Managed<CodexState> runtime, Managed<services::ServiceState> services,
                               Managed<app::AppState>, std::string runId, std::string conversationId,
                               std::string input, json::Value history, Channel events,
                               std::optional<std::vector<std::string>> images,
                               std::optional<std::vector<std::string>> documentIds) {
    TELLAN_TRY(auto owner, services::current_user_id(*services));
    // The history's images and the turn's own are the conversation's sent images from now on.
    if (auto marked = turn_images_mark_sent(ctx.state, owner, conversationId,
                                            records::history_image_ids(history, true, kHistoryMarkLimit));
        !marked)
        return std::unexpected(marked.error());
    // Images and documents are optional; a page that sends none is treated as sending an empty
    // list.
    if (auto marked = turn_images_mark_sent(ctx.state, owner, conversationId, images.value_or(std::vector<std::string>{}));
        !marked)
        return std::unexpected(marked.error());
    // The turn's documents are published before the agent can read them.
    if (const auto* attachments = ctx.state.try_get<TurnAttachments>(); attachments && attachments->publish_documents)
        if (auto published = attachments->publish_documents(owner, conversationId, documentIds.value_or(std::vector<std::string>{}));
            !published)
            return std::unexpected(published.error());
    // The page's channel is wrapped here, and the sink that comes back becomes the request's
    // `events`. The events thus pass through the run's stream, which is what codex_run_reconnect
    // later replays from.
    TELLAN_TRY(auto sink, codex_stream::run_stream_begin(*runtime->run_streams, owner, runId, conversationId,
                                                         channel_forwarder(std::move(events), kTurnViewClosed)));
    TurnRequest request;
    request.run_id = runId;
    request.conversation_id = conversationId;
    request.input = std::move(input);
    request.history = std::move(history);
    request.images = images.value_or(std::vector<std::string>{});
    request.events = std::move(sink);
    // An error is kept in `outcome` instead of being returned at once, because the stream must be
    // finished for a failed turn as well.
    auto outcome = codex_turn_launch(ctx.state, *runtime, std::move(request));
    // A finish that cannot be stored does not turn the turn's own outcome into an error.
    (void)finish_run_stream(*runtime->run_streams, owner, runId, outcome);
    return outcome;
}

// Creates a branch of a conversation by launching a turn in "fork" mode, then copies the model
// selection and the attachments to the new conversation. The launch comes first, so a fork that
// fails leaves neither a selection nor copied files behind.
Result<json::Value> codex_fork(CommandContext& ctx, Managed<CodexState> runtime, Managed<services::ServiceState> services,
                               Managed<app::AppState>, std::string sourceConversationId, std::string conversationId,
                               std::optional<std::vector<std::string>> imageIds,
                               std::optional<std::vector<std::string>> documentIds) {
    // Checked before anything else: both ids must be well formed, and a conversation cannot be its
    // own branch.
    if (sourceConversationId == conversationId || !run_id_valid(sourceConversationId) || !run_id_valid(conversationId))
        return fail("CODEX_INPUT_INVALID", "会话分支标识无效");
    TELLAN_TRY(auto owner, services::current_user_id(*services));
    std::optional<ModelRoute> route;
    const auto* routes = ctx.state.try_get<ModelRoutes>();
    // Without installed routes the request goes out with an empty `route`, and no selection is
    // copied later.
    if (routes && routes->resolve) {
        // Resolved for the source conversation, since the new one has no selection of its own yet.
        TELLAN_TRY(auto resolved, routes->resolve(owner, sourceConversationId));
        route = std::move(resolved);
    }
    TurnRequest request;
    request.mode = "fork";
    // The page passes no run id for a fork, so a new one is made here. No run stream is opened for
    // it either.
    request.run_id = random_uuid_v4();
    request.conversation_id = conversationId;
    request.input = "创建会话分支";
    request.arguments = json::object({{"sourceConversationId", sourceConversationId}});
    // Copied, not moved, because the route's snapshot is needed again once the launch has
    // succeeded.
    request.route = route;
    TELLAN_TRY(auto outcome, codex_turn_launch(ctx.state, *runtime, std::move(request)));
    // The new conversation takes the selection of the route resolved above, written only once
    // the fork succeeded.
    if (routes && routes->copy_selection && route && route->snapshot)
        if (auto copied = routes->copy_selection(*route->snapshot, conversationId); !copied)
            return std::unexpected(copied.error());
    // The answer starts with two empty lists, so a fork without attachments still returns both
    // members.
    json::Value copies = json::object({{"images", json::Value(json::Array{})}, {"documents", json::Value(json::Array{})}});
    // Without the attachments' copy, or when it throws, the fork fails as a copy that did not complete.
    constexpr std::string_view kCopyFailed = "分支图片处理失败";
    if (const auto* attachments = ctx.state.try_get<TurnAttachments>(); attachments && attachments->fork) {
        Result<json::Value> copied;
        try {
            copied = attachments->fork(owner, sourceConversationId, conversationId,
                                       imageIds.value_or(std::vector<std::string>{}),
                                       documentIds.value_or(std::vector<std::string>{}));
        } catch (...) {
            return fail("CODEX_STORAGE_ERROR", std::string(kCopyFailed));
        }
        // An error the copy reports itself is passed on with its own code; only an exception
        // becomes CODEX_STORAGE_ERROR with the general message.
        if (!copied) return std::unexpected(copied.error());
        copies = std::move(*copied);
    } else if ((imageIds && !imageIds->empty()) || (documentIds && !documentIds->empty())) {
        // Reached when no copy function is installed although the page named attachments. With
        // nothing named, its absence does no harm and the empty lists are returned.
        return fail("CODEX_STORAGE_ERROR", std::string(kCopyFailed));
    }
    // A member the outcome lacks, or an outcome that is not an object, gives a default value
    // instead of an error.
    auto member = [&](std::string_view name) {
        const json::Value* value = outcome.is_object() ? outcome.find(name) : nullptr;
        return value ? *value : json::Value();
    };
    return json::object({{"threadId", member("threadId")},
                         {"sourceThreadId", member("sourceThreadId")},
                         {"forkedFromId", member("forkedFromId")},
                         {"images", copies["images"]},
                         {"documents", copies["documents"]}});
}

// Asks the conversation's run to stop, then waits until the conversation is no longer busy, so
// that a page that gets an answer can send its next message without meeting CODEX_BUSY from the
// old turn.
Result<json::Value> codex_conversation_stop(CommandContext&, Managed<CodexState> runtime,
                                            Managed<services::ServiceState> services, std::string conversationId) {
    TELLAN_TRY(auto owner, services::current_user_id(*services));
    json::Value status = conversation_run_status(*runtime, owner, conversationId);
    // The run may end between the status read and the interrupt. CODEX_RUN_NOT_FOUND then means
    // the goal is already reached, so it is not treated as a failure.
    if (status["runId"].is_string())
        if (auto sent = deliver_interrupt(*runtime, owner, status["runId"].as_string());
            !sent && sent.error().code != "CODEX_RUN_NOT_FOUND")
            return std::unexpected(sent.error());
    // The steady clock keeps the wait at six seconds even when the system time is changed
    // meanwhile. With a poll every 100 ms that is about 60 rounds.
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (;;) {
        // The account is read again in each round: the user may sign out or switch while this
        // waits, and the answer would then concern somebody else's conversation.
        TELLAN_TRY(auto again, services::current_user_id(*services));
        if (again != owner) return fail("ACCOUNT_CHANGED", "账号已切换，请在当前账号重新操作");
        status = conversation_run_status(*runtime, owner, conversationId);
        // Tested before the deadline, so a conversation that becomes free in the last round still
        // counts as stopped, and one that was idle from the start returns without sleeping.
        if (!(status["busy"].is_bool() && status["busy"].as_bool())) return status;
        if (std::chrono::steady_clock::now() >= deadline) return fail("CODEX_BUSY", "上一轮仍在停止，请稍后再发送消息。");
        std::this_thread::sleep_for(kStopPoll);
    }
}

// A single reading without waiting; the values can be out of date as soon as they are returned.
Result<json::Value> codex_conversation_status(CommandContext&, Managed<CodexState> runtime,
                                              Managed<services::ServiceState> services, std::string conversationId) {
    TELLAN_TRY(auto owner, services::current_user_id(*services));
    return conversation_run_status(*runtime, owner, conversationId);
}

Result<json::Value> codex_available(CommandContext&) {
    // An unknown resource folder becomes an empty path, for which resource_codex_runtime_dir finds
    // nothing, leaving the environment and the install folder to search.
    const auto resources = app::process_paths().resource_dir.get().value_or(std::filesystem::path());
    // `available` can be true while `bundled` is false, when codex was found through
    // TELLAN_CODEX_EXE or in the install folder. A `node` that is only the bare name also counts,
    // as codex_node_locate does not look it up.
    return json::object({{"available", codex_node_locate(resources).has_value()},
                         {"runtime", "codex"},
                         {"requiredVersion", std::string(kRequiredCodexVersion)},
                         {"bundled", resource_codex_runtime_dir(resources).has_value()},
                         {"development", false}});
}

Result<json::Value> codex_run_reconnect(CommandContext&, Managed<CodexState> runtime,
                                        Managed<services::ServiceState> services, std::string runId,
                                        std::string conversationId, std::uint64_t afterSequence, Channel events) {
    TELLAN_TRY(auto owner, services::current_user_id(*services));
    // The owner, run and conversation are all handed over together with `afterSequence`, the
    // page's place in the stream, so that the replay goes on from there.
    return codex_stream::run_stream_replay(*runtime->run_streams, owner, runId, conversationId, afterSequence,
                                           channel_forwarder(std::move(events), kReconnectViewClosed));
}

// The names in each list stand in the order of the function's parameters after the context; a
// parameter added or moved there must be added or moved here too. The three async commands are the
// ones that launch a turn or sleep while polling.
void add_codex_commands(app::CommandTable& table) {
    add_control_commands(table);
    table.add("codex_turn", app::async_command(&codex_turn, {"runtime", "services", "app", "runId", "conversationId", "input",
                                                             "history", "events", "images", "documentIds"}));
    table.add("codex_fork", app::async_command(&codex_fork, {"runtime", "services", "app", "sourceConversationId",
                                                             "conversationId", "imageIds", "documentIds"}));
    table.add("codex_conversation_stop",
              app::async_command(&codex_conversation_stop, {"runtime", "services", "conversationId"}));
    table.add("codex_conversation_status",
              app::sync_command(&codex_conversation_status, {"runtime", "services", "conversationId"}));
    table.add("codex_available", app::sync_command(&codex_available, {}));
    table.add("codex_run_reconnect",
              app::sync_command(&codex_run_reconnect,
                                {"runtime", "services", "runId", "conversationId", "afterSequence", "events"}));
}

// Adds the step that builds the agent runtime's state and the one that registers its commands. A
// failed sweep of old receipts is only logged and set-up goes on, whereas a keeper thread that
// cannot start fails the step.
void add_setup_steps(app::SetupSteps& steps) {
    steps.managed_state.push_back(
        {"CodexState", [](app::ManagedState& state, const app::AppState& app) -> std::expected<void, std::string> {
             auto codex = std::make_shared<CodexState>(app.data_dir / "codex-runtime");
             // The size is settled before the state is handed to `manage`, so admit_turn and
             // host_pool_trim work with one value from the start.
             codex->host_pool_size = host_pool_size_for_program(codex->host_pool_size);
             state.manage<CodexState>(codex);
             // Receipts a program that died left running end now: their turns are gone.
             std::error_code ec;
             // On a first start there is no receipts file and nothing to sweep. The error_code
             // overload keeps a failed check from throwing; it counts as no file.
             if (std::filesystem::exists(codex->receipts_path, ec))
                 if (auto swept = receipt_runs_end_orphaned(codex->receipts_path); !swept)
                     std::fprintf(stderr, "Tellan agent runtime: receipts left running stay so (%s)\n",
                                  swept.error().message.c_str());
             // Pooled hosts left unused end after the idle limit.
             if (!host_pool_keeper_start(codex)) return std::unexpected(std::string("failed to spawn thread"));
             // Signing out stops every agent host of the account.
             state.manage<services::AgentRuntimeStop>(std::make_shared<services::AgentRuntimeStop>(
                 services::AgentRuntimeStop{[codex] { codex_state_reset(*codex); }}));
             // The sign-out callback above holds a shared pointer to the state, so the state lives
             // at least as long as that callback; the keeper thread has only a weak one and does
             // not prolong it.
             return {};
         }});
    steps.commands.push_back(add_codex_commands);
}

}  // namespace tellan::codex_runtime
