/*
 * Carries a page's commands to the host of a live run and tracks the follow-ups sent into a
 * running turn. Commands arrive through codex_command or, as a "steer", through
 * codex_followup_send and live_turn_steer, and meet in codex_command_deliver. There the run is
 * looked up under the live-runs lock, review answers and user waits are settled, and then, with
 * the lock released, the command is recorded and written to the host. A follow-up is entered in
 * the run streams before it is steered, so its outcome can be read back by its client request id.
 */
#include "codex_runtime/control.hpp"

#include <algorithm>

#include "app/managed_state.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/turn.hpp"
#include "codex_runtime/turn_attachments.hpp"
#include "codex_runtime/turn_images.hpp"
#include "codex_stream/callbacks.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "mcp_interaction/interactions.hpp"
#include "services/account.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::codex_runtime {
namespace {

// Counted in bytes of the string, not characters: an id of 160 bytes passes and one of 161 is
// refused.
constexpr std::size_t kClientRequestIdLimit = 160;

// The lines a live run's commands carry to its host.
constexpr std::string_view kCommandLines[] = {program_line_type<"steer">, program_line_type<"response">,
                                              program_line_type<"interrupt">, program_line_type<"userInputState">};

// Gives null for a value that is no object, a missing key or a member that is no string, so
// callers need one test. The pointer looks into `value` and is good only while that value lives
// unchanged.
const std::string* text_of(const json::Value& value, std::string_view key) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member && member->is_string() ? &member->as_string() : nullptr;
}

// An answer ends its request's wait on the user; "userInputState" says whether a page shows the
// card of a desktop step that waits on the user, and names no other request: the program
// releases only the steps it knows when their page goes away.
Result<void> note_user_waits(UserWaits* waits, const std::string& type, const json::Value& command) {
    // Runs under the live-runs lock held by codex_command_deliver and takes the waits' own mutex
    // inside it. Code that needs both locks must keep that order, or two threads can deadlock.
    const std::string* request = text_of(command, "requestId");
    if (type == program_line_type<"userInputState">) {
        const auto not_a_step = [] { return fail("CODEX_STEP_NOT_WAITING", "此请求不是等待你在桌面中完成的步骤，不能暂停它的时限"); };
        if (!waits || !request) return not_a_step();
        std::lock_guard lock(waits->mutex);
        // Membership in `steps` is required before `shown` may change, so `shown` gains no id that
        // is not a known step at that moment.
        if (!waits->steps.contains(*request)) return not_a_step();
        const json::Value* waiting = command.find("waiting");
        // Only a boolean true marks the card as shown. A missing `waiting`, false or a value of
        // another type takes the mark away.
        if (waiting && waiting->is_bool() && waiting->as_bool())
            waits->shown.insert(*request);
        else
            waits->shown.erase(*request);
    } else if (type == program_line_type<"response"> && waits && request) {
        std::lock_guard lock(waits->mutex);
        // The id leaves all three sets under one lock, so no other holder of the mutex sees an
        // answered request half removed. Erasing an absent id does nothing, which lets ordinary
        // tool answers pass here too.
        waits->open.erase(*request);
        waits->steps.erase(*request);
        waits->shown.erase(*request);
    }
    return {};
}

// Keeps order and duplicates; an empty list becomes an empty array, not null.
json::Value texts(const std::vector<std::string>& items) {
    json::Array out;
    for (const auto& item : items) out.emplace_back(item);
    return json::Value(std::move(out));
}

}  // namespace

// The order is check, settle, record, write. A failure at one stage returns at once, so a command
// that could not be recorded is not sent to the host. Success without a write is possible too: for
// an answer the run's review took, and for a repeated interrupt.
Result<void> codex_command_deliver(CodexState& codex, const std::string& owner, const std::string& run_id,
                                   json::Value command) {
    const std::string* type_text = text_of(command, "type");
    // Copied, because `command` is changed further down. A missing or non-text type becomes the
    // empty string and is refused by the list check.
    const std::string type = type_text ? *type_text : std::string();
    // A command's members are those its line declares.
    if (std::ranges::find(kCommandLines, type) == std::end(kCommandLines) ||
        undeclared_line_part(LineSide::program, command))
        return fail("CODEX_COMMAND_INVALID", "无效的 Codex 响应");
    // A shared pointer taken under the lock keeps the writer alive once the lock is gone, even if
    // the run leaves the registry before the line is written.
    std::shared_ptr<HostWriter> writer;
    {
        std::lock_guard lock(codex.live_runs->mutex);
        // A run of another owner gives the same error as an ended one, so the caller can't tell
        // the two apart.
        auto it = codex.live_runs->runs.find(run_id);
        if (it == codex.live_runs->runs.end() || it->second.owner != owner)
            return fail("CODEX_RUN_NOT_FOUND", "本轮对话已结束");
        if (type == program_line_type<"response"> && it->second.review) {
            // The run's own review takes its answer; any other answer settles a tool request.
            const std::string* request = text_of(command, "requestId");
            // Either member may be absent. The review is given a null in place of a missing
            // `value`, and the settled pair below has null in the empty place.
            const json::Value* value = command.find("value");
            const json::Value* error = command.find("error");
            auto& review = *it->second.review;
            // The monitor's lock nests inside the live-runs lock and is released at the end of
            // this block, before the waits' mutex is taken.
            std::lock_guard hold(review.monitor.lock);
            // Three outcomes: an error refuses the command before it is recorded or sent, true
            // means the review took the answer, and false means the id is not one of the review's.
            TELLAN_TRY(auto taken, execution_review_answer(review, request ? *request : std::string(),
                                                           value ? *value : json::Value()));
            // An answer taken by the review ends here: it is neither recorded as a tool reply nor
            // written to the host.
            if (taken) return {};
            // The pair is always [value, error]; an answer with value "ok" and no error settles as
            // ["ok", null].
            pending_tool_settle(review, request ? *request : std::string(),
                                json::Value(json::Array{value ? *value : json::Value(), error ? *error : json::Value()}));
        }
        // The exchange sets the flag and reads its old value in one step, so of two interrupts
        // arriving together just one sees false and goes on. The other reports success without
        // being recorded or written.
        if (type == program_line_type<"interrupt"> && it->second.stop_requested->exchange(true)) return {};
        TELLAN_RETURN_IF_ERROR(note_user_waits(it->second.waits.get(), type, command));
        writer = it->second.writer;
    }
    // Recording and writing happen outside the live-runs lock, so slow work here does not hold up
    // commands of other runs.
    if (auto recorded = execution_receipts::receipt_tool_reply_record(codex.receipts_path, owner, run_id, command);
        !recorded)
        return recorded;
    if (type == program_line_type<"response">)
        if (const std::string* request = text_of(command, "requestId"))
            if (auto recorded = codex_stream::run_reply_record(*codex.run_streams, owner, run_id, *request, command);
                !recorded)
                return recorded;
    // Added after the line check and both records, so what was checked and recorded is the command
    // as the caller passed it, save for this member.
    command["runId"] = run_id;
    return host_write_line(*writer, command);
}

// Prepares images and documents first and delivers last, so a refused image or a failed
// publication stops the message before the host sees it.
Result<void> live_turn_steer(app::ManagedState& state, CodexState& codex, const std::string& owner,
                             const std::string& run_id, const std::string& conversation_id,
                             const std::string& client_request_id, const std::string& text,
                             const std::string& display_text, const std::vector<std::string>& image_ids,
                             const std::vector<std::string>& document_ids) {
    {
        // An early check, so that no image is marked as sent for a turn that is already over. It
        // is also the only place where the run is matched to the conversation;
        // codex_command_deliver compares the owner alone. The lock is dropped afterwards, so the
        // run may still end meanwhile, and the delivery looks it up again.
        std::lock_guard lock(codex.live_runs->mutex);
        auto it = codex.live_runs->runs.find(run_id);
        if (it == codex.live_runs->runs.end() || it->second.owner != owner ||
            it->second.conversation_id != conversation_id)
            return fail("CODEX_TURN_NOT_ACTIVE", "当前回复已结束，消息尚未提交");
    }
    if (auto marked = turn_images_mark_sent(state, owner, conversation_id, image_ids); !marked) return marked;
    // Stays empty when no resolver is installed, and the capabilities are then asked for without a
    // route.
    std::optional<ModelRoute> route;
    if (const auto* routes = state.try_get<ModelRoutes>(); routes && routes->resolve) {
        TELLAN_TRY(auto resolved, routes->resolve(owner, conversation_id));
        route = std::move(resolved);
    }
    TELLAN_TRY(auto capabilities, route_capabilities(state, route));
    if (auto supported = image_support_check(capabilities, !image_ids.empty()); !supported) return supported;
    auto images = turn_images_resolve(state, owner, conversation_id, image_ids);
    if (!images) return std::unexpected(images.error());
    // Without an installed publisher this step is skipped, and the steer still names the document
    // ids.
    if (const auto* attachments = state.try_get<TurnAttachments>(); attachments && attachments->publish_documents)
        if (auto published = attachments->publish_documents(owner, conversation_id, document_ids); !published)
            return published;
    json::Value command = program_line<"steer">({{"text", text},
                                                 {"displayText", display_text},
                                                 {"requestId", client_request_id},
                                                 {"images", json::to_value(*images)},
                                                 {"imageIds", texts(image_ids)},
                                                 {"documentIds", texts(document_ids)}});
    return codex_command_deliver(codex, owner, run_id, std::move(command));
}

Result<json::Value> codex_command(app::CommandContext& ctx, app::Managed<CodexState> runtime,
                                  app::Managed<services::ServiceState> services, std::string runId, json::Value command) {
    TELLAN_TRY(auto owner, services::current_user_id(*services));
    // A reply to a pending server-to-user MCP request is checked and settled there first.
    if (auto* interactions = ctx.state.try_get<mcp_interaction::McpInteractions>())
        if (auto answered = mcp_interaction::agent_elicitation_reply_check(*interactions, owner, runId, command);
            !answered)
            return std::unexpected(answered.error());
    if (auto delivered = codex_command_deliver(*runtime, owner, runId, std::move(command)); !delivered)
        return std::unexpected(delivered.error());
    return json::Value();
}

Result<json::Value> codex_followup_send(app::CommandContext& ctx, app::Managed<CodexState> runtime,
                                        app::Managed<services::ServiceState> services, std::string runId,
                                        std::string conversationId, std::string clientRequestId, std::string text,
                                        std::string displayText, std::vector<std::string> imageIds,
                                        std::vector<std::string> documentIds) {
    TELLAN_TRY(auto owner, services::current_user_id(*services));
    if (clientRequestId.empty() || clientRequestId.size() > kClientRequestIdLimit || !turn_input_valid(text))
        return fail("CODEX_INPUT_INVALID", "对话输入无效或过长");
    const json::Value body = json::object(
        {{"text", text}, {"displayText", displayText}, {"imageIds", texts(imageIds)}, {"documentIds", texts(documentIds)}});
    TELLAN_TRY(auto fresh, codex_stream::followup_submit(*runtime->run_streams, owner, runId, conversationId,
                                                         clientRequestId, body));
    // Only a submission reported as fresh is steered; any other just gets its status read back. A
    // failed steer is recorded on the follow-up rather than returned, so callers must read the
    // status to learn of it. The call itself fails here only when that record cannot be made.
    if (fresh)
        if (auto steered = live_turn_steer(ctx.state, *runtime, owner, runId, conversationId, clientRequestId, text,
                                           displayText, imageIds, documentIds);
            !steered)
            if (auto recorded = codex_stream::followup_fail(*runtime->run_streams, owner, clientRequestId, steered.error());
                !recorded)
                return std::unexpected(recorded.error());
    return codex_stream::followup_status(*runtime->run_streams, owner, conversationId, clientRequestId);
}

Result<json::Value> codex_followup_status(app::CommandContext&, app::Managed<CodexState> runtime,
                                          app::Managed<services::ServiceState> services, std::string conversationId,
                                          std::string clientRequestId) {
    TELLAN_TRY(auto owner, services::current_user_id(*services));
    return codex_stream::followup_status(*runtime->run_streams, owner, conversationId, clientRequestId);
}

Result<json::Value> codex_callback_claim(app::CommandContext&, app::Managed<CodexState> runtime,
                                         app::Managed<services::ServiceState> services, std::string runId,
                                         std::string conversationId, std::string requestId) {
    TELLAN_TRY(auto owner, services::current_user_id(*services));
    return codex_stream::run_callback_claim(*runtime->run_streams, owner, runId, conversationId, requestId);
}

void add_control_commands(app::CommandTable& table) {
    // The names follow the order of each function's parameters after the context; change both
    // together.
    table.add("codex_command", app::sync_command(&codex_command, {"runtime", "services", "runId", "command"}));
    table.add("codex_followup_send",
              app::sync_command(&codex_followup_send, {"runtime", "services", "runId", "conversationId", "clientRequestId",
                                                       "text", "displayText", "imageIds", "documentIds"}));
    table.add("codex_followup_status",
              app::sync_command(&codex_followup_status, {"runtime", "services", "conversationId", "clientRequestId"}));
    table.add("codex_callback_claim", app::sync_command(&codex_callback_claim, {"runtime", "services", "runId",
                                                                                "conversationId", "requestId"}));
}

}  // namespace tellan::codex_runtime
