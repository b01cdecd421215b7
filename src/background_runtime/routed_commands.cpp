// The 57 routed rows with their argument types, the argument decoder and the result encoder.
#include "background_runtime/routed_commands.hpp"

#include <algorithm>
#include <unordered_map>

#include "agent_tasks/task_commands.hpp"
#include "ai_schedules/ai_schedule_commands.hpp"
#include "execution_receipts/billing_views.hpp"
#include "app/artifact_commands.hpp"
#include "app/command_vocabulary.hpp"
#include "app/imagery_job_commands.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_jobs/imagery_start_auto.hpp"
#include "data_schedules/data_schedule_commands.hpp"
#include "headless_tools/executor.hpp"
#include "imagery_task_cleanup/imagery_tasks.hpp"
#include "app/job_control.hpp"
#include "app/ledger_views.hpp"
#include "cache_management/cache_views.hpp"
#include "background_commands/commands.hpp"
#include "schedules/schedule_commands.hpp"
#include "tellan/base/command_error_json.hpp"
#include "tellan/base/json/args.hpp"

namespace tellan::background_runtime {
namespace {

using T = ArgType;

// Reads argument i as exactly the type its row declares: the index is not range checked, and
// std::get throws std::bad_variant_access when the slot holds another alternative. An optional
// argument must therefore be read as its std::optional, even when it has a value. The reference
// points into args and lives no longer than it.
template <class V>
const V& get(const RoutedArgs& args, std::size_t i) {
    // std::get by type compiles only while V appears once among the alternatives of ArgValue, so
    // two argument types that share a C++ type cannot both be added as separate alternatives.
    return std::get<V>(args[i]);
}

// Bridges bodies whose callee returns a typed record: an error passes through unchanged and a
// success is turned into JSON. Callees that already produce a JSON result are returned directly
// instead.
template <class R>
Result<json::Value> as_value(Result<R> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return json::to_value(*outcome);
}

// The row declares no arguments, so the list arrives empty and must not be indexed.
Result<json::Value> jobs_list(app::ManagedState& state, const RoutedArgs&) { return as_value(app::list_jobs(state)); }

Result<json::Value> jobs_for_plan(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(app::job_for_plan(state, get<std::string>(args, 0)));
}

// afterSeq is a required u64 in the row, so a caller has to name a starting point even when it
// wants the events from the beginning.
Result<json::Value> jobs_events(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(app::job_events(state, get<std::string>(args, 0), get<std::uint64_t>(args, 1)));
}

// Short form for required text arguments. It throws on an optional_text slot, because that slot
// holds std::optional<std::string> and not std::string.
const std::string& text(const RoutedArgs& args, std::size_t i) { return get<std::string>(args, i); }

// The request in slot 3 was already parsed into a DataRequest by the decoder, so a malformed one
// is rejected before this body runs.
Result<json::Value> data_download_plan(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_jobs::download_plan(state, text(args, 0), text(args, 1), text(args, 2),
                                             get<records::DataRequest>(args, 3)));
}
Result<json::Value> data_download_list(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_jobs::download_list(state, text(args, 0)));
}
Result<json::Value> data_download_get(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_jobs::download_get(state, text(args, 0), text(args, 1)));
}
// The decoder proves only that confirmed is a boolean. A false value still reaches download_start,
// which receives it along with planHash and the optional expectedStatus.
Result<json::Value> data_download_start(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_jobs::download_start(state, text(args, 0), text(args, 1), text(args, 2), get<bool>(args, 3),
                                              get<std::optional<std::string>>(args, 4)));
}
// This row has no confirmed argument, so expectedStatus sits in slot 3 here, where download_start
// has it in slot 4. Copying the index from one body to the other would throw at run time.
Result<json::Value> data_download_start_auto(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_jobs::download_start_auto(state, text(args, 0), text(args, 1), text(args, 2),
                                                   get<std::optional<std::string>>(args, 3)));
}
// An absent expectedStatus arrives as an empty optional and is handed on like that, which keeps it
// distinct from an empty string.
Result<json::Value> data_download_cancel(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_jobs::download_cancel(state, text(args, 0), text(args, 1), get<std::optional<std::string>>(args, 2)));
}
Result<json::Value> data_download_discard(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_jobs::download_discard(state, text(args, 0), text(args, 1)));
}
// action is plain text to the decoder, so any string gets through here and reaches
// download_cleanup; compare cache_maintenance_start, whose action is decoded to its own type.
Result<json::Value> data_download_cleanup(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_jobs::download_cleanup(state, text(args, 0), text(args, 1), text(args, 2)));
}

Result<json::Value> data_download_inspect(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_jobs::download_inspect(state, text(args, 0), text(args, 1)));
}

// The row lists conversationId last, in slot 4, while start_job takes it first after state. All
// five arguments are strings, so a mistaken index would neither fail to compile nor throw, but
// would pass the wrong value.
Result<json::Value> jobs_start(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(app::start_job(state, get<std::string>(args, 4), get<std::string>(args, 0),
                                   get<std::string>(args, 1), get<std::string>(args, 2), get<std::string>(args, 3)));
}

// Slots are planId, conversationId, idempotencyKey, which is a different order from jobs_start.
// The work is done in data_jobs and not in app, unlike the other jobs bodies.
Result<json::Value> jobs_start_auto(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_jobs::jobs_start_auto(state, text(args, 0), text(args, 1), text(args, 2)));
}

Result<json::Value> imagery_tasks_list(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(imagery_task_cleanup::imagery_tasks_list(state, text(args, 0)));
}

// as_value is not used because this result has its own serializer; the error branch that as_value
// would supply is therefore written out by hand.
Result<json::Value> imagery_tasks_cleanup(app::ManagedState& state, const RoutedArgs& args) {
    // planIds is a required list, so leaving it out fails in the decoder, while an empty list
    // decodes and is passed on.
    auto result = imagery_task_cleanup::imagery_tasks_cleanup(state, text(args, 0),
                                                              get<std::vector<std::string>>(args, 1), text(args, 2));
    if (!result) return std::unexpected(result.error());
    return imagery_task_cleanup::imagery_cleanup_result_serialize(*result);
}

// Resume, pause and cancel each identify the job by jobId alone; no conversation is passed that
// could narrow the lookup.
Result<json::Value> jobs_resume(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(app::resume_job(state, get<std::string>(args, 0)));
}

Result<json::Value> jobs_pause(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(app::pause_job(state, get<std::string>(args, 0)));
}

Result<json::Value> jobs_cancel(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(app::cancel_job(state, get<std::string>(args, 0)));
}

Result<json::Value> jobs_get(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(app::job_get(state, get<std::string>(args, 0)));
}

// The single argument is a jobId, not an identifier of an artifact.
Result<json::Value> artifacts_inspect(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(app::inspect_artifact(state, get<std::string>(args, 0)));
}

// Both arguments are optional, including conversationId, which the other conversation rows
// require. A call with an empty object decodes to two empty optionals. The callee already returns
// JSON, so no conversion is needed.
Result<json::Value> billing_runs_list(app::ManagedState& state, const RoutedArgs& args) {
    return execution_receipts::billing_runs_list(state, get<std::optional<std::string>>(args, 0),
                                                 get<std::optional<std::uint32_t>>(args, 1));
}
Result<json::Value> billing_run_snapshot(app::ManagedState& state, const RoutedArgs& args) {
    return execution_receipts::billing_run_snapshot(state, text(args, 0));
}

// The draft is decoded as a whole into AgentTaskDraft before this runs, and the idempotencyKey is
// passed on untouched for the callee to use.
Result<json::Value> agent_tasks_spawn(app::ManagedState& state, const RoutedArgs& args) {
    return agent_tasks::agent_tasks_spawn(state, text(args, 0), text(args, 1), get<records::AgentTaskDraft>(args, 2));
}
Result<json::Value> agent_tasks_list(app::ManagedState& state, const RoutedArgs& args) {
    return agent_tasks::agent_tasks_list(state, text(args, 0));
}
Result<json::Value> agent_tasks_get(app::ManagedState& state, const RoutedArgs& args) {
    return agent_tasks::agent_tasks_get(state, text(args, 0), text(args, 1));
}
Result<json::Value> agent_tasks_read_file(app::ManagedState& state, const RoutedArgs& args) {
    return agent_tasks::agent_tasks_read_file(state, text(args, 0), text(args, 1), text(args, 2));
}
Result<json::Value> agent_tasks_cancel(app::ManagedState& state, const RoutedArgs& args) {
    return agent_tasks::agent_tasks_cancel(state, text(args, 0), text(args, 1));
}

// The list is converted directly, with no error branch as in jobs_list. Its row is the one that
// sets raw, so the JSON built here is passed on without going through encode.
Result<json::Value> jobs_active(app::ManagedState& state, const RoutedArgs&) {
    return json::to_value(app::list_active_jobs(state));
}

// history is declared optional_json, so slot 6 holds a plain json::Value and is null when the
// caller left it out. It must be read as json::Value and not as an optional.
Result<json::Value> ai_create(app::ManagedState& state, const RoutedArgs& args) {
    return ai_schedules::ai_schedules_create(state, text(args, 0), text(args, 1), text(args, 2), get<UtcTime>(args, 3),
                                             get<std::optional<std::uint32_t>>(args, 4), text(args, 5),
                                             get<json::Value>(args, 6));
}
Result<json::Value> ai_list(app::ManagedState& state, const RoutedArgs& args) {
    return ai_schedules::ai_schedules_list(state, text(args, 0));
}
// nextRunAt is optional whichever way enabled is set; the decoder does not tie the two together,
// so enabling without a time still reaches the callee.
Result<json::Value> ai_set_enabled(app::ManagedState& state, const RoutedArgs& args) {
    return ai_schedules::ai_schedules_set_enabled(state, text(args, 0), get<bool>(args, 1),
                                                  get<std::optional<UtcTime>>(args, 2));
}
// The run bodies take a runId alone, whereas the list body above takes a conversationId; both are
// text, so mixing them up would not be caught by the types.
Result<json::Value> ai_run_events(app::ManagedState& state, const RoutedArgs& args) {
    return ai_schedules::ai_schedules_run_events(state, text(args, 0));
}
Result<json::Value> ai_cancel_run(app::ManagedState& state, const RoutedArgs& args) {
    return ai_schedules::ai_schedules_cancel_run(state, text(args, 0));
}
Result<json::Value> ai_retry_run(app::ManagedState& state, const RoutedArgs& args) {
    return ai_schedules::ai_schedules_retry_run(state, text(args, 0));
}

namespace commands = background_commands;

// The rows call these commands background_command_*, while the bodies here are named command_*.
// The table joins the two names, so a search for the command name finds only its row.
Result<json::Value> command_prepare(app::ManagedState& state, const RoutedArgs& args) {
    return commands::prepare(state, get<std::string>(args, 0), get<std::string>(args, 1),
                             get<records::BackgroundCommandDraft>(args, 2));
}

// offset is an optional u32; leaving it out gives an empty optional and not zero, so choosing a
// default is left to the callee.
Result<json::Value> command_list(app::ManagedState& state, const RoutedArgs& args) {
    return commands::list(state, get<std::string>(args, 0), get<std::optional<std::uint32_t>>(args, 1));
}

Result<json::Value> command_get(app::ManagedState& state, const RoutedArgs& args) {
    return commands::get(state, get<std::string>(args, 0), get<std::string>(args, 1));
}

// As with downloads, confirmed may be false at this point. It is forwarded with planHash so that
// commands::start receives both.
Result<json::Value> command_start(app::ManagedState& state, const RoutedArgs& args) {
    return commands::start(state, get<std::string>(args, 0), get<std::string>(args, 1), get<std::string>(args, 2),
                           get<bool>(args, 3));
}

Result<json::Value> command_stop(app::ManagedState& state, const RoutedArgs& args) {
    return commands::stop(state, get<std::string>(args, 0), get<std::string>(args, 1),
                          get<std::optional<std::string>>(args, 2));
}

// input is optional but closeStdin is required, so a call may ask to close standard input without
// sending text, and must state false when it does not want that.
Result<json::Value> command_write(app::ManagedState& state, const RoutedArgs& args) {
    return commands::write(state, get<std::string>(args, 0), get<std::string>(args, 1),
                           get<std::optional<std::string>>(args, 2), get<bool>(args, 3));
}

namespace cache = cache_management;

// A body without arguments still takes the list parameter, because the table stores plain function
// pointers that all share the RoutedBody signature.
Result<json::Value> cache_inventory(app::ManagedState& state, const RoutedArgs&) {
    return as_value(cache::cache_inventory(state));
}
Result<json::Value> cache_relocation_preflight(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(cache::cache_relocation_preflight(state, text(args, 0)));
}
// The optional list keeps two cases apart: no jobIds gives an empty optional, while an empty array
// gives an optional that holds an empty vector. Collapsing them here would hide the difference
// from the callee.
Result<json::Value> cache_maintenance_start(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(cache::cache_maintenance_start(state, get<records::MaintenanceAction>(args, 0),
                                                   get<std::optional<std::vector<std::string>>>(args, 1)));
}
Result<json::Value> cache_maintenance_status(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(cache::cache_maintenance_status(state, text(args, 0)));
}
// A window turn's tool whose work this runtime owns, run by the same executor; the desktop
// process has checked the turn it belongs to.
Result<json::Value> native_tool_run(app::ManagedState& state, const RoutedArgs& args) {
    // The initializer is positional and does not follow the row: it takes arguments (slot 2),
    // state, conversationId (0), tool (1), executionKey (3), then true. Three of these are
    // strings, so reordering the fields of HeadlessToolCall or the row could swap them without a
    // compile error. Absent arguments arrive as null.
    return headless_tools::headless_tool_execute(
        headless_tools::HeadlessToolCall{get<json::Value>(args, 2), state, text(args, 0), text(args, 1), text(args, 3), true});
}

// Success carries no data for the caller, so the callee's value is dropped and JSON null is
// returned. Null here means the call succeeded; a failure takes the error branch.
Result<json::Value> cache_maintenance_cancel(app::ManagedState& state, const RoutedArgs& args) {
    auto cancelled = cache::cache_maintenance_cancel(state, text(args, 0));
    if (!cancelled) return std::unexpected(cancelled.error());
    return json::Value();
}
// Takes the same targetPath as the preflight body but does not call it, so any need to run the
// preflight first is not enforced here.
Result<json::Value> cache_relocation_start(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(cache::cache_relocation_start(state, text(args, 0)));
}

// Imagery plan schedules and data schedules.
Result<json::Value> schedules_create(app::ManagedState& state, const RoutedArgs& args) {
    // The repeat interval is an optional u32 and maxRetries an optional u8. The two are distinct
    // alternatives, so reading slot 5 with the wider type would throw instead of converting.
    return as_value(schedules::schedules_create(state, text(args, 0), text(args, 1), text(args, 2),
                                                get<UtcTime>(args, 3), get<std::optional<std::uint32_t>>(args, 4),
                                                get<std::optional<std::uint8_t>>(args, 5), text(args, 6)));
}
Result<json::Value> schedules_list(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(schedules::schedules_list(state, text(args, 0)));
}
Result<json::Value> schedules_set_enabled(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(schedules::schedules_set_enabled(state, text(args, 0), get<bool>(args, 1),
                                                     get<std::optional<UtcTime>>(args, 2)));
}
Result<json::Value> schedules_runs(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(schedules::schedules_runs(state, text(args, 0)));
}
Result<json::Value> schedules_cancel_run(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(schedules::schedules_cancel_run(state, text(args, 0)));
}
// Differs from schedules_create in having no maxRetries, which moves executionId to slot 5 from
// slot 6, and in naming a taskId where that one has a planId.
Result<json::Value> data_schedules_create(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_schedules::data_schedules_create(state, text(args, 0), text(args, 1), text(args, 2),
                                                          get<UtcTime>(args, 3),
                                                          get<std::optional<std::uint32_t>>(args, 4), text(args, 5)));
}
Result<json::Value> data_schedules_list(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_schedules::data_schedules_list(state, text(args, 0)));
}
// Same row shape as the other two set_enabled commands: scheduleId, enabled, optional nextRunAt.
// The scheduleId is passed to data_schedules, so the command name alone decides which kind of
// schedule is changed.
Result<json::Value> data_schedules_set_enabled(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_schedules::data_schedules_set_enabled(state, text(args, 0), get<bool>(args, 1),
                                                               get<std::optional<UtcTime>>(args, 2)));
}
Result<json::Value> data_schedules_runs(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_schedules::data_schedules_runs(state, text(args, 0)));
}
Result<json::Value> data_schedules_cancel_run(app::ManagedState& state, const RoutedArgs& args) {
    return as_value(data_schedules::data_schedules_cancel_run(state, text(args, 0)));
}

// Built on the first call and constant afterwards, so row addresses stay valid for index and for
// callers that hold a pointer from routed_command. C++ makes the initialization of a function's
// static variable thread-safe.
const std::vector<RoutedCommand>& table() {
    // The order of arguments in a row is a contract with its body, which reads them by position.
    // In data_download_start, confirmed is fourth, so the body reads get<bool>(args, 3).
    // Inserting, moving or retyping an argument means changing the body's indices and types too,
    // and the compiler does not check that they agree. A row's fourth field is raw, false when
    // omitted.
    static const std::vector<RoutedCommand> rows = {
        {"billing_runs_list", {{"conversationId", T::optional_text}, {"offset", T::optional_u32}}, &billing_runs_list},
        {"billing_run_snapshot", {{"runId", T::text}}, &billing_run_snapshot},
        {"agent_tasks_spawn",
         {{"conversationId", T::text}, {"idempotencyKey", T::text}, {"draft", T::agent_task_draft}},
         &agent_tasks_spawn},
        {"agent_tasks_list", {{"conversationId", T::text}}, &agent_tasks_list},
        {"agent_tasks_get", {{"conversationId", T::text}, {"taskId", T::text}}, &agent_tasks_get},
        {"agent_tasks_read_file", {{"conversationId", T::text}, {"taskId", T::text}, {"path", T::text}},
         &agent_tasks_read_file},
        {"agent_tasks_cancel", {{"conversationId", T::text}, {"taskId", T::text}}, &agent_tasks_cancel},
        {"background_command_prepare",
         {{"conversationId", T::text}, {"idempotencyKey", T::text}, {"draft", T::command_draft}},
         &command_prepare},
        {"background_command_list", {{"conversationId", T::text}, {"offset", T::optional_u32}}, &command_list},
        {"background_command_get", {{"conversationId", T::text}, {"commandId", T::text}}, &command_get},
        {"background_command_start",
         {{"conversationId", T::text}, {"commandId", T::text}, {"planHash", T::text}, {"confirmed", T::boolean}},
         &command_start},
        {"background_command_stop",
         {{"conversationId", T::text}, {"commandId", T::text}, {"expectedStatus", T::optional_text}},
         &command_stop},
        {"background_command_write",
         {{"conversationId", T::text},
          {"commandId", T::text},
          {"input", T::optional_text},
          {"closeStdin", T::boolean}},
         &command_write},
        {"ai_schedules_create",
         {{"conversationId", T::text},
          {"name", T::text},
          {"prompt", T::text},
          {"nextRunAt", T::date_time},
          {"repeatSeconds", T::optional_u32},
          {"executionId", T::text},
          {"history", T::optional_json}},
         &ai_create},
        {"ai_schedules_list", {{"conversationId", T::text}}, &ai_list},
        {"ai_schedules_set_enabled",
         {{"scheduleId", T::text}, {"enabled", T::boolean}, {"nextRunAt", T::optional_date_time}},
         &ai_set_enabled},
        {"ai_schedules_run_events", {{"runId", T::text}}, &ai_run_events},
        {"ai_schedules_cancel_run", {{"runId", T::text}}, &ai_cancel_run},
        {"ai_schedules_retry_run", {{"runId", T::text}}, &ai_retry_run},
        {"jobs_start",
         {{"planId", T::text},
          {"planHash", T::text},
          {"approvalId", T::text},
          {"idempotencyKey", T::text},
          {"conversationId", T::text}},
         &jobs_start},
        {"jobs_start_auto",
         {{"planId", T::text}, {"conversationId", T::text}, {"idempotencyKey", T::text}},
         &jobs_start_auto},
        {"jobs_resume", {{"jobId", T::text}}, &jobs_resume},
        {"jobs_pause", {{"jobId", T::text}}, &jobs_pause},
        {"jobs_cancel", {{"jobId", T::text}}, &jobs_cancel},
        {"jobs_get", {{"jobId", T::text}}, &jobs_get},
        {"jobs_for_plan", {{"planId", T::text}}, &jobs_for_plan},
        {"jobs_list", {}, &jobs_list},
        {"jobs_active", {}, &jobs_active, true},
        {"jobs_events", {{"jobId", T::text}, {"afterSeq", T::u64}}, &jobs_events},
        {"artifacts_inspect", {{"jobId", T::text}}, &artifacts_inspect},
        {"imagery_tasks_list", {{"conversationId", T::text}}, &imagery_tasks_list},
        {"imagery_tasks_cleanup",
         {{"conversationId", T::text}, {"planIds", T::text_list}, {"action", T::text}},
         &imagery_tasks_cleanup},
        {"data_download_plan",
         {{"conversationId", T::text}, {"title", T::text}, {"idempotencyKey", T::text}, {"request", T::data_request}},
         &data_download_plan},
        {"data_download_list", {{"conversationId", T::text}}, &data_download_list},
        {"data_download_get", {{"conversationId", T::text}, {"taskId", T::text}}, &data_download_get},
        {"data_download_start",
         {{"conversationId", T::text},
          {"taskId", T::text},
          {"planHash", T::text},
          {"confirmed", T::boolean},
          {"expectedStatus", T::optional_text}},
         &data_download_start},
        {"data_download_start_auto",
         {{"conversationId", T::text}, {"taskId", T::text}, {"planHash", T::text}, {"expectedStatus", T::optional_text}},
         &data_download_start_auto},
        {"data_download_cancel",
         {{"conversationId", T::text}, {"taskId", T::text}, {"expectedStatus", T::optional_text}},
         &data_download_cancel},
        {"data_download_discard", {{"conversationId", T::text}, {"taskId", T::text}}, &data_download_discard},
        {"data_download_cleanup",
         {{"conversationId", T::text}, {"taskId", T::text}, {"action", T::text}},
         &data_download_cleanup},
        {"data_download_inspect", {{"conversationId", T::text}, {"taskId", T::text}}, &data_download_inspect},
        {"schedules_create",
         {{"conversationId", T::text},
          {"planId", T::text},
          {"name", T::text},
          {"nextRunAt", T::date_time},
          {"repeatSeconds", T::optional_u32},
          {"maxRetries", T::optional_u8},
          {"executionId", T::text}},
         &schedules_create},
        {"schedules_list", {{"conversationId", T::text}}, &schedules_list},
        {"schedules_set_enabled",
         {{"scheduleId", T::text}, {"enabled", T::boolean}, {"nextRunAt", T::optional_date_time}},
         &schedules_set_enabled},
        {"schedules_runs", {{"conversationId", T::text}}, &schedules_runs},
        {"schedules_cancel_run", {{"runId", T::text}}, &schedules_cancel_run},
        {"data_schedules_create",
         {{"conversationId", T::text},
          {"taskId", T::text},
          {"name", T::text},
          {"nextRunAt", T::date_time},
          {"repeatSeconds", T::optional_u32},
          {"executionId", T::text}},
         &data_schedules_create},
        {"data_schedules_list", {{"conversationId", T::text}}, &data_schedules_list},
        {"data_schedules_set_enabled",
         {{"scheduleId", T::text}, {"enabled", T::boolean}, {"nextRunAt", T::optional_date_time}},
         &data_schedules_set_enabled},
        {"data_schedules_runs", {{"conversationId", T::text}}, &data_schedules_runs},
        {"data_schedules_cancel_run", {{"runId", T::text}}, &data_schedules_cancel_run},
        {"cache_inventory", {}, &cache_inventory},
        {"cache_maintenance_start",
         {{"action", T::maintenance_action}, {"jobIds", T::optional_text_list}},
         &cache_maintenance_start},
        {"cache_maintenance_status", {{"operationId", T::text}}, &cache_maintenance_status},
        {"cache_maintenance_cancel", {{"operationId", T::text}}, &cache_maintenance_cancel},
        {"cache_relocation_preflight", {{"targetPath", T::text}}, &cache_relocation_preflight},
        {"cache_relocation_start", {{"targetPath", T::text}}, &cache_relocation_start},
        {"native_tool_run",
         {{"conversationId", T::text}, {"tool", T::text}, {"arguments", T::optional_json}, {"executionKey", T::text}},
         &native_tool_run},
    };
    return rows;
}

// Maps a name to its row without copying either: the keys are views of the rows' names and the
// values point into the vector owned by table. Both stay valid because that vector is never
// changed after it is built.
const std::unordered_map<std::string_view, const RoutedCommand*>& index() {
    // The lambda runs once, while the static is initialized, which lets the finished map be const.
    static const auto map = [] {
        std::unordered_map<std::string_view, const RoutedCommand*> m;
        // emplace keeps the first entry for a key, so a second row with the same name would be
        // unreachable by name, with no error, though still listed by routed_commands.
        for (const auto& row : table()) m.emplace(row.name, &row);
        return m;
    }();
    return map;
}

// Reads a member that must be present and valid, and turns the reader's error into the JSON form
// that decoding returns.
template <class V>
std::expected<ArgValue, json::Value> required(const json::Args& args, std::string_view key) {
    auto r = args.required<V>(key);
    if (!r) return std::unexpected(r.error().to_value());
    // Naming the alternative stores the value as exactly V, the type the body asks for with
    // get<V>, without relying on the variant's converting constructor.
    return ArgValue(std::in_place_type<V>, std::move(*r));
}

// Counterpart of required for members that may be missing. A present member that cannot be read as
// V is still an error, not an empty optional.
template <class V>
std::expected<ArgValue, json::Value> optional(const json::Args& args, std::string_view key) {
    auto r = args.optional<V>(key);
    if (!r) return std::unexpected(r.error().to_value());
    // The slot holds std::optional<V> whether or not a value was given, so a body uses one type
    // for both cases.
    return ArgValue(std::in_place_type<std::optional<V>>, std::move(*r));
}

}  // namespace

// Asks the command vocabulary and not the table. The two must agree: for a name routed by the
// vocabulary but lacking a row, this returns true while routed_command returns null.
bool routes(std::string_view name) { return app::vocabulary_routed(name); }

// The match is exact and case-sensitive. The pointer refers to a row in static storage, so the
// caller must not free it and may keep it.
const RoutedCommand* routed_command(std::string_view name) {
    auto it = index().find(name);
    return it == index().end() ? nullptr : it->second;
}

// A view of the static rows in table order, without a copy.
std::span<const RoutedCommand> routed_commands() { return table(); }

// Decodes the member named by spec.key into the alternative that belongs to spec.type. The pairing
// made in the switch is what the bodies rely on: text gives std::string, optional_u32 gives
// std::optional<std::uint32_t>, and so on.
std::expected<ArgValue, json::Value> arg(const json::Value& args, ArgSpec spec) {
    // An arguments value that is not an object reads every member as null.
    static const json::Value empty{json::Object{}};
    // With args such as an array or a string, object refers to the static empty object. Required
    // members then fail and optional ones come out empty, so a command without arguments accepts
    // any value here.
    const json::Value& object = args.is_object() ? args : empty;
    json::Args reader("", object, json::Args::Mode::routed);
    switch (spec.type) {
        case T::text: return required<std::string>(reader, spec.key);
        case T::optional_text: return optional<std::string>(reader, spec.key);
        case T::boolean: return required<bool>(reader, spec.key);
        case T::u64: return required<std::uint64_t>(reader, spec.key);
        case T::optional_u32: return optional<std::uint32_t>(reader, spec.key);
        case T::optional_u8: return optional<std::uint8_t>(reader, spec.key);
        case T::date_time: return required<UtcTime>(reader, spec.key);
        case T::optional_date_time: return optional<UtcTime>(reader, spec.key);
        case T::text_list: return required<std::vector<std::string>>(reader, spec.key);
        case T::optional_text_list: return optional<std::vector<std::string>>(reader, spec.key);
        // Handled without the reader because any JSON is acceptable. A missing key and an explicit
        // null both give null, so a body cannot tell them apart, and this case does not produce an
        // error.
        case T::optional_json: {
            const json::Value* v = object.find(spec.key);
            return ArgValue(std::in_place_type<json::Value>, v ? *v : json::Value());
        }
        case T::maintenance_action: return required<records::MaintenanceAction>(reader, spec.key);
        case T::data_request: return required<records::DataRequest>(reader, spec.key);
        case T::agent_task_draft: return required<records::AgentTaskDraft>(reader, spec.key);
        case T::command_draft: return required<records::BackgroundCommandDraft>(reader, spec.key);
    }
    // Each enumerator of ArgType returns from the switch, so this is reached only for a value
    // without a case. A new enumerator added without one would fail here at run time, whatever the
    // caller sent.
    return std::unexpected(failure("BACKGROUND_INPUT", "后台参数 " + std::string(spec.key) + " 无效"));
}

// Slot i of the result belongs to command.args[i], which is what lets bodies read by position. For
// jobs_events, jobId lands in slot 0 and afterSeq in slot 1, whatever their order in the JSON
// object. Members that the row does not name are ignored, and a row without arguments gives an
// empty list.
std::expected<RoutedArgs, json::Value> decode_args(const RoutedCommand& command, const json::Value& args) {
    RoutedArgs out;
    out.reserve(command.args.size());
    for (const auto& spec : command.args) {
        auto value = arg(args, spec);
        // Returning here drops the values decoded so far, so a body is not handed a shorter list
        // whose later slots it would index out of range.
        if (!value) return std::unexpected(value.error());
        out.push_back(std::move(*value));
    }
    return out;
}

// Keeps success and failure apart while giving both a JSON form: the command error is converted,
// the value is copied as it is. A null success, as from cache_maintenance_cancel, stays a success.
Outcome encode(const Result<json::Value>& outcome) {
    if (!outcome) return std::unexpected(json::to_value(outcome.error()));
    return *outcome;
}

}  // namespace tellan::background_runtime
