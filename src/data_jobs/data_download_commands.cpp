// Data-download commands: the shared bodies and their table entries.
#include "data_jobs/data_download_commands.hpp"

#include <thread>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "data_jobs/vector_kind.hpp"
#include "app/network_settings.hpp"
#include "app/startup.hpp"
#include "app/workspace_files.hpp"
#include "app/workspace_settings.hpp"
#include "data_jobs/data_download_plan.hpp"
#include "data_jobs/data_task_commands.hpp"
#include "data_jobs/data_task_outputs.hpp"
#include "data_jobs/data_task_start.hpp"
#include "data_jobs/imagery_start_auto.hpp"

namespace tellan::data_jobs {
namespace {

using app::CommandContext;

// The view points into the caller's string, so that string must outlive the call receiving it. An
// absent status stays nullopt instead of turning into an empty string, which keeps "no status
// given" apart from a status that is given but empty.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Shared body of download_start and download_start_auto, which differ here only in the `automatic`
// flag. The requester is loaded first, so a workspace or account failure returns before the
// services are built and before data_task_start is reached.
Result<DataDownloadTask> start(app::ManagedState& state, const std::string& conversationId, const std::string& taskId,
                               const std::string& planHash, bool automatic,
                               const std::optional<std::string>& expectedStatus) {
    auto requester = data_requester(state, conversationId);
    if (!requester) return std::unexpected(requester.error());
    // These are the same kinds and running set that the other bodies get from data_downloads. A
    // cancel or discard therefore looks at the very set a start was given.
    auto& downloads = data_downloads(state);
    DataStartServices services{
        downloads.kinds, downloads.running, state.get<app::AppState>().data_dir,
        [](std::string_view url) { return app::download_network_proxy(url, "data download"); },
        // A run outlives the call that started it, and keeps the registry it ends in.
        [keep = state.shared<DataDownloads>()](std::function<void()> run) {
            // The thread is detached and nothing joins it, so it may still work after `services`
            // is gone. That is why `run` is moved into the thread's lambda and `keep` is copied
            // there: the shared pointer holds DataDownloads alive until the run has returned. An
            // exception leaving `run` would end the process through std::terminate, so a run must
            // handle its own.
            std::thread([keep, run = std::move(run)] { run(); }).detach();
        }};
    return data_task_start(*requester, services, taskId, planHash, automatic, view_of(expectedStatus));
}

// As in the wrappers below, the unnamed Managed parameter only fills the "state" place in the name
// list at registration, and the body reaches state through ctx.state. The strings are taken by
// value, so the references handed to the shared body stay valid for the whole call.
Result<DataDownloadTask> data_download_plan(CommandContext& ctx, app::Managed<app::AppState>,
                                            std::string conversationId, std::string title, std::string idempotencyKey,
                                            records::DataRequest request) {
    return download_plan(ctx.state, conversationId, title, idempotencyKey, request);
}
Result<std::vector<DataDownloadTask>> data_download_list(CommandContext& ctx, app::Managed<app::AppState>,
                                                         std::string conversationId) {
    return download_list(ctx.state, conversationId);
}
Result<DataDownloadTask> data_download_get(CommandContext& ctx, app::Managed<app::AppState>, std::string conversationId,
                                           std::string taskId) {
    return download_get(ctx.state, conversationId, taskId);
}
// `confirmed` is passed on untested, because download_start makes the refusal. Callers that skip
// this wrapper and call the body directly meet the same check.
Result<DataDownloadTask> data_download_start(CommandContext& ctx, app::Managed<app::AppState>,
                                             std::string conversationId, std::string taskId, std::string planHash,
                                             bool confirmed, std::optional<std::string> expectedStatus) {
    return download_start(ctx.state, conversationId, taskId, planHash, confirmed, expectedStatus);
}
Result<DataDownloadTask> data_download_start_auto(CommandContext& ctx, app::Managed<app::AppState>,
                                                  std::string conversationId, std::string taskId,
                                                  std::string planHash, std::optional<std::string> expectedStatus) {
    return download_start_auto(ctx.state, conversationId, taskId, planHash, expectedStatus);
}
Result<DataDownloadTask> data_download_cancel(CommandContext& ctx, app::Managed<app::AppState>,
                                              std::string conversationId, std::string taskId,
                                              std::optional<std::string> expectedStatus) {
    return download_cancel(ctx.state, conversationId, taskId, expectedStatus);
}
Result<DataDownloadTask> data_download_discard(CommandContext& ctx, app::Managed<app::AppState>,
                                               std::string conversationId, std::string taskId) {
    return download_discard(ctx.state, conversationId, taskId);
}
Result<DataDownloadTask> data_download_inspect(CommandContext& ctx, app::Managed<app::AppState>,
                                               std::string conversationId, std::string taskId) {
    return download_inspect(ctx.state, conversationId, taskId);
}
// `action` goes through as plain text. Neither this wrapper nor download_cleanup looks at its
// value, so data_task_cleanup is where it gets its meaning.
Result<DataDownloadTask> data_download_cleanup(CommandContext& ctx, app::Managed<app::AppState>,
                                               std::string conversationId, std::string taskId, std::string action) {
    return download_cleanup(ctx.state, conversationId, taskId, action);
}

// Preview does its work here instead of in a download_ body, since it also needs the managed
// DataAssets that arrives as a command argument. It takes the kinds but not the running set.
Result<DataPreview> data_download_preview(CommandContext& ctx, app::Managed<app::AppState>,
                                          app::Managed<data_asset_protocol::DataAssets> assets,
                                          std::string conversationId, std::string taskId) {
    auto requester = data_requester(ctx.state, conversationId);
    if (!requester) return std::unexpected(requester.error());
    return data_task_preview(*requester, data_downloads(ctx.state).kinds, *assets, taskId);
}

// Three steps that can each end the command: load the requester, find the task's folder, then
// resolve that folder against the workspace. A failure in one keeps the later ones from running.
Result<void> data_download_open_directory(CommandContext& ctx, app::Managed<app::AppState>, std::string conversationId,
                                          std::string taskId) {
    auto requester = data_requester(ctx.state, conversationId);
    if (!requester) return std::unexpected(requester.error());
    auto folder = data_task_folder(*requester, data_downloads(ctx.state).kinds, taskId);
    if (!folder) return std::unexpected(folder.error());
    // The workspace directory comes from the requester loaded above, so the folder is judged
    // against the workspace of the conversation named in the call. The command's result is
    // whatever this call returns.
    return app::resolve_workspace_output_path(ctx.state, requester->workspace.directory, *folder);
}

// `planId` comes before `conversationId` here, the reverse of the download commands, and the name
// list at registration follows the same order. Both are strings, so swapping them in one place
// alone would still compile. No requester is loaded here.
Result<task_engine::Job> jobs_start_auto_command(CommandContext& ctx, app::Managed<app::AppState>, std::string planId,
                                                 std::string conversationId, std::string idempotencyKey) {
    return jobs_start_auto(ctx.state, planId, conversationId, idempotencyKey);
}

}  // namespace

// Callers go through this function every time and rely on getting the same object back. A run
// entered in `running` by a start has to be there when download_cancel later passes `running` on.
DataDownloads& data_downloads(app::ManagedState& state) { return state.emplace<DataDownloads>(); }

// Settings and account are asked for again on each call and nothing is kept between calls here.
// The first failure is returned unchanged, so callers only forward the error.
Result<DataRequester> data_requester(app::ManagedState& state, const std::string& conversation_id) {
    const auto& app_state = state.get<app::AppState>();
    auto workspace = app::load_workspace_settings(app_state, state, conversation_id);
    if (!workspace) return std::unexpected(workspace.error());
    auto account = app::signed_in_user_id(state);
    if (!account) return std::unexpected(account.error());
    // The account and workspace are moved in, so neither local may be used after this line. The
    // task bodies work from this bundle of ledger path, account, conversation and workspace, and
    // need no ManagedState of their own.
    return DataRequester{app_state.ledger_path, std::move(*account), conversation_id, std::move(*workspace)};
}

// The empty second service is confirm_crs, which limits what can be planned: a raster must come
// out in EPSG:3857, and vector and online requests in EPSG:4326. A vector request for EPSG:3857
// thus ends in CRS_RUNTIME_FAILED. The `data_jobs::` prefix picks the planner rather than the
// command wrapper of the same name in the unnamed namespace.
Result<DataDownloadTask> download_plan(app::ManagedState& state, const std::string& conversationId,
                                       const std::string& title, const std::string& idempotencyKey,
                                       const records::DataRequest& request) {
    auto requester = data_requester(state, conversationId);
    if (!requester) return std::unexpected(requester.error());
    // No GIS runtime confirms other output coordinate systems in this build.
    return data_jobs::data_download_plan(*requester, DataPlanServices{data_downloads(state).kinds, {}}, title,
                                         idempotencyKey, request);
}

Result<std::vector<DataDownloadTask>> download_list(app::ManagedState& state, const std::string& conversationId) {
    auto requester = data_requester(state, conversationId);
    if (!requester) return std::unexpected(requester.error());
    return data_task_read_list(*requester);
}

// Like download_list, a read passes on the requester alone. It needs neither the kind engines nor
// the running set.
Result<DataDownloadTask> download_get(app::ManagedState& state, const std::string& conversationId,
                                      const std::string& taskId) {
    auto requester = data_requester(state, conversationId);
    if (!requester) return std::unexpected(requester.error());
    return data_task_read(*requester, taskId);
}

Result<DataDownloadTask> download_start(app::ManagedState& state, const std::string& conversationId,
                                        const std::string& taskId, const std::string& planHash, bool confirmed,
                                        const std::optional<std::string>& expectedStatus) {
    if (!confirmed) return fail("APPROVAL_REQUIRED", "请在任务卡片确认下载计划");
    // The `false` says this is not an automatic start, as the confirmation was tested just above.
    // Swapping it with the flag in download_start_auto would compile and mix up the two kinds of
    // start.
    return start(state, conversationId, taskId, planHash, false, expectedStatus);
}

// There is no `confirmed` parameter because no confirmation is tested on this path. The `true`
// passed on tells data_task_start so.
Result<DataDownloadTask> download_start_auto(app::ManagedState& state, const std::string& conversationId,
                                             const std::string& taskId, const std::string& planHash,
                                             const std::optional<std::string>& expectedStatus) {
    return start(state, conversationId, taskId, planHash, true, expectedStatus);
}

Result<DataDownloadTask> download_cancel(app::ManagedState& state, const std::string& conversationId,
                                         const std::string& taskId, const std::optional<std::string>& expectedStatus) {
    auto requester = data_requester(state, conversationId);
    if (!requester) return std::unexpected(requester.error());
    // UtcTime::now is passed as a function, not called here, so data_task_cancel reads the time
    // when it needs it. The view of `expectedStatus` stays valid because the caller's string
    // outlives this call.
    return data_task_cancel(*requester, data_downloads(state).running, taskId, UtcTime::now, view_of(expectedStatus));
}

// Discard gets the running set but, unlike cancel, neither a clock nor an expected status. The
// caller cannot make it depend on the status the user last saw.
Result<DataDownloadTask> download_discard(app::ManagedState& state, const std::string& conversationId,
                                          const std::string& taskId) {
    auto requester = data_requester(state, conversationId);
    if (!requester) return std::unexpected(requester.error());
    return data_task_discard(*requester, data_downloads(state).running, taskId);
}

// Inspection needs the kind engines, because a kind may bring its own output check (see
// inspect_task_output).
Result<DataDownloadTask> download_inspect(app::ManagedState& state, const std::string& conversationId,
                                          const std::string& taskId) {
    auto requester = data_requester(state, conversationId);
    if (!requester) return std::unexpected(requester.error());
    return data_task_inspect(*requester, data_downloads(state).kinds, taskId);
}

Result<DataDownloadTask> download_cleanup(app::ManagedState& state, const std::string& conversationId,
                                          const std::string& taskId, const std::string& action) {
    auto requester = data_requester(state, conversationId);
    if (!requester) return std::unexpected(requester.error());
    // One reference supplies both the running set and the schedule gate, so the two belong to the
    // same process state. The gate is whatever the program has put there by the time of this call.
    auto& downloads = data_downloads(state);
    return data_task_cleanup(*requester, downloads.running, taskId, action, UtcTime::now, downloads.schedule_gate);
}

// Each name list follows the function's parameters after CommandContext, one name for each and in
// the same order. For example, data_download_start has six such parameters and six names, from
// "state" to "expectedStatus". A parameter added to a wrapper needs its name at the same position
// here.
void add_data_download_commands(app::CommandTable& table) {
    using app::sync_command;
    table.add("data_download_plan",
              sync_command(&data_download_plan, {"state", "conversationId", "title", "idempotencyKey", "request"}));
    table.add("data_download_list", sync_command(&data_download_list, {"state", "conversationId"}));
    table.add("data_download_get", sync_command(&data_download_get, {"state", "conversationId", "taskId"}));
    table.add("data_download_start",
              sync_command(&data_download_start,
                           {"state", "conversationId", "taskId", "planHash", "confirmed", "expectedStatus"}));
    table.add("data_download_start_auto",
              sync_command(&data_download_start_auto, {"state", "conversationId", "taskId", "planHash", "expectedStatus"}));
    table.add("data_download_cancel",
              sync_command(&data_download_cancel, {"state", "conversationId", "taskId", "expectedStatus"}));
    table.add("data_download_discard", sync_command(&data_download_discard, {"state", "conversationId", "taskId"}));
    table.add("data_download_inspect", sync_command(&data_download_inspect, {"state", "conversationId", "taskId"}));
    table.add("data_download_cleanup",
              sync_command(&data_download_cleanup, {"state", "conversationId", "taskId", "action"}));
    // Two managed parameters come first in this function, so "dataAssets" has to stand second,
    // ahead of the conversation and task ids.
    table.add("data_download_preview",
              sync_command(&data_download_preview, {"state", "dataAssets", "conversationId", "taskId"}));
    table.add("jobs_start_auto",
              sync_command(&jobs_start_auto_command, {"state", "planId", "conversationId", "idempotencyKey"}));
    table.add("data_download_open_directory",
              sync_command(&data_download_open_directory, {"state", "conversationId", "taskId"}));
}

// Only a function pointer is stored here. The commands enter a table when the setup steps are run
// with one, so calling this function alone registers none of them.
void add_data_download_setup(app::SetupSteps& steps) {
    steps.commands.push_back(&add_data_download_commands);
    // The vector kind adds its own steps to the same `steps`, so a program that calls this
    // function gets them without a separate call.
    add_vector_kind_setup(steps);
}

}  // namespace tellan::data_jobs
