/*
 * Prepares one run as a fixed chain of steps that fill the members of one object: images and
 * settings, model route, capabilities, extensions, home, receipt and runtime files. Each step
 * works on what earlier ones stored, and the first error ends the chain and becomes the result.
 * The receipt is begun late, after the account was confirmed again and the home is ready, so a run
 * refused before that leaves none.
 */
#include "codex_runtime/turn_preparation.hpp"

#include "agent_memory/memory_commands.hpp"
#include "ai_channels/channel_store.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "codex_runtime/codex_state.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/plugin_hook_calls.hpp"
#include "codex_runtime/receipt_writers.hpp"
#include "codex_runtime/turn_images.hpp"
#include "codex_runtime/turn_parts.hpp"
#include "context_settings/context_settings.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/records/account_records.hpp"

namespace tellan::codex_runtime {

Result<void> TurnPreparation::run() {
    using Step = Result<void> (TurnPreparation::*)();
    // The order carries dependencies: build_capabilities needs the settings, images and route,
    // write_files needs the capabilities and hooks, and prepare_home must follow confirm_account
    // so that no thread is copied for an account that has been left.
    for (Step step : {&TurnPreparation::read_attachments_and_settings, &TurnPreparation::fix_route,
                      &TurnPreparation::build_capabilities, &TurnPreparation::read_extensions,
                      &TurnPreparation::confirm_account, &TurnPreparation::prepare_home,
                      &TurnPreparation::begin_receipt, &TurnPreparation::write_files})
        if (auto done = (this->*step)(); !done) return done;
    return {};
}

Result<void> TurnPreparation::read_attachments_and_settings() {
    // Only the images attached to this request; those of the history wait until prepare_home knows
    // whether the thread is new.
    auto resolved = turn_images_resolve(state, owner, request.conversation_id, request.images);
    if (!resolved) return std::unexpected(resolved.error());
    images = std::move(*resolved);
    auto loaded = app::load_workspace_settings(*app_state, state, request.conversation_id);
    if (!loaded) return std::unexpected(loaded.error());
    settings = std::move(*loaded);
    return {};
}

Result<void> TurnPreparation::fix_route() {
    route = request.route;
    // A route that came with the request wins, and the resolver is asked only without one. When
    // neither gives a route it stays empty, which is no error here.
    if (!route)
        if (const auto* routes = state.try_get<ModelRoutes>(); routes && routes->resolve) {
            auto resolved = routes->resolve(owner, request.conversation_id);
            if (!resolved) return std::unexpected(resolved.error());
            route = std::move(*resolved);
        }
    // Placed after both ways of getting a route, so one carried by the request must belong to the
    // owner just as a resolved one must.
    if (route && route->owner != owner) return fail("AI_CHANNEL_OWNER", "任务渠道不属于当前账号");
    channels = state.shared<ai_channels::AiChannels>();
    // Only a route with a snapshot is registered, under this run's id. The registration is kept in
    // a member because it has to outlive this step.
    if (route && route->snapshot && channels) {
        auto registered = ai_channels::active_route_register(*channels, request.run_id, request.conversation_id,
                                                             *route->snapshot);
        if (!registered) return std::unexpected(registered.error());
        active_route.emplace(std::move(*registered));
    }
    return {};
}

Result<void> TurnPreparation::build_capabilities() {
    auto answered = route_capabilities(state, route);
    if (!answered) return std::unexpected(answered.error());
    capabilities = std::move(*answered);
    // Needs the images of the first step and stops the run before the early host is told to
    // prepare.
    if (auto supported = image_support_check(capabilities, !images.empty()); !supported)
        return std::unexpected(supported.error());
    // Without channels the default preferences go through the same resolving below, so the window
    // is settled in one place either way.
    context_settings::StoredPreferences preferences;
    if (channels) {
        auto loaded = context_settings::load_context_preferences(*channels, owner);
        if (!loaded) return std::unexpected(loaded.error());
        preferences = *loaded;
    }
    // The capabilities are moved into the call and count as spent until the result is stored back;
    // after an error they must not be read.
    auto limited = context_settings::context_window_resolve(std::move(capabilities), preferences);
    if (!limited) return std::unexpected(limited.error());
    capabilities = std::move(*limited);
    // Set after the assignment above, which replaces the whole value. Both the "prepare" line
    // below and write_files later carry these flags.
    capabilities["isolatedWorker"] = codex.isolated;
    capabilities["runtimePolicyNative"] = true;
    // The bridge asks this loop for the peer of each connection ("socketInode").
    capabilities["socketLookup"] = true;
    // Any setting other than fullAccess becomes confirmEach. It must be set before the "prepare"
    // line, which sends it; a failed write of that line is ignored, since it only gives Codex a
    // head start.
    permission = settings->permission == WorkspacePermission::fullAccess ? "fullAccess" : "confirmEach";
    // The early host's preload starts Codex once it knows the run's model: Codex's own start-up
    // then runs while the host's modules load and the run is prepared.
    if (early.host)
        (void)host_write_line(*early.host->writer,
                              program_line<"prepare">({{"options", json::object({{"codex", runtime.codex.string()},
                                                                                 {"home", home.string()},
                                                                                 {"sqliteHome", db.string()},
                                                                                 {"workspace", settings->directory},
                                                                                 {"permission", permission},
                                                                                 {"capabilities", capabilities}})}}));
    return {};
}

Result<void> TurnPreparation::read_extensions() {
    // The extensions go into the account's home, which is made from the owner alone, not into the
    // home of this run's thread.
    auto configured = turn_extension_configuration(state, codex.isolated, account_home(root, owner), owner);
    if (!configured) return std::unexpected(configured.error());
    extensions = std::move(*configured);
    // The hooks are part of the extensions: read with them, before anything is receipted or copied.
    auto installed_hooks = turn_plugin_hooks(state, owner, codex.isolated);
    if (!installed_hooks) return std::unexpected(installed_hooks.error());
    plugin_hooks = std::move(*installed_hooks);
    // An isolated worker gets no memory block: the member keeps its initial value, and the memory
    // store is not asked.
    if (!codex.isolated) {
        auto block = agent_memory::agent_memory_for_turn(state, request.conversation_id);
        if (!block) return std::unexpected(block.error());
        memory = json::to_value(*block);
    }
    return {};
}

// The steps before ran the resolver and the preparer and read several stores, and the user may
// have switched accounts meanwhile. This is the last look at the account before the thread data
// and the receipt are written under owner.
Result<void> TurnPreparation::confirm_account() {
    auto again = signed_in(state);
    if (!again) return std::unexpected(again.error());
    if (*again != owner) return fail("ACCOUNT_CHANGED", "账号已切换，请在当前账号重新发送请求");
    return {};
}

Result<void> TurnPreparation::prepare_home() {
    // Looked up before anything is created or copied, so the answer tells whether the conversation
    // had a thread before this run.
    own_thread = thread_lookup(account, thread_key);
    if (fork) source_thread = thread_lookup(account, source_conversation);
    // A thread Codex knows already holds the history's images.
    if (!own_thread && !thread_indexed(home, thread_key)) {
        // Takes at most 8 ids, so with 20 images in the history 12 are left out. That is also the
        // most turn_images_resolve accepts, so a long history does not fail on the count.
        auto resolved = turn_images_resolve(state, owner, request.conversation_id,
                                            records::recent_history_image_ids(request.history, kHistoryImageLimit));
        if (!resolved) return std::unexpected(resolved.error());
        // The check in build_capabilities saw only this request's attachments. A text request can
        // still fail here, when a new thread would be given history images the model cannot read.
        if (auto supported = image_support_check(capabilities, !resolved->empty()); !supported)
            return std::unexpected(supported.error());
        history_images = std::move(*resolved);
    }
    if (!fs::create_private_directories(home)) return fail("CODEX_STORAGE_ERROR", "无法创建 Codex 会话目录");
    if (fork) {
        // Either record of the target thread is enough to refuse, and this comes before the copy
        // so that a fork is not laid over an existing conversation.
        if (own_thread || thread_indexed(home, thread_key)) return fail("CODEX_FORK_CONFLICT", "目标会话已经存在");
        // The source's database folder is found by owner and conversation joined with a colon:
        // owner "u1" and conversation "c7" give "u1:c7".
        auto copied = fork_thread_copy(source_thread, sqlite_home(root, owner + ":" + source_conversation), home, db);
        if (!copied) return std::unexpected(copied.error());
        // From here on source_thread is what the copy returned, no longer the thread found by the
        // lookup.
        source_thread = std::move(*copied);
    }
    return {};
}

Result<void> TurnPreparation::begin_receipt() {
    // A fork is not receipted: receipts and receipt are left as they were, and the chain goes on
    // to write_files.
    if (fork) return {};
    receipts = codex.receipts_path;
    if (auto begun = receipt_run_begin_written(receipts, owner, request.run_id, request.conversation_id,
                                               settings->directory);
        !begun)
        return std::unexpected(begun.error());
    // Made only after the begin succeeded, as its destructor would otherwise end a run that was
    // never begun. From here a run that leaves without finish is recorded as "failed", an error in
    // write_files included.
    receipt.emplace(receipts, owner, request.run_id);
    return {};
}

// Comes last because it writes out the final capabilities and the hooks; the resulting files are
// kept in a member for the rest of the turn.
Result<void> TurnPreparation::write_files() {
    auto written = write_runtime_files(home, codex.isolated, capabilities, plugin_hooks);
    if (!written) return std::unexpected(written.error());
    files = std::move(*written);
    return {};
}

}  // namespace tellan::codex_runtime
